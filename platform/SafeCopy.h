// Copying a local file so that the target is never damaged: the data goes to a temporary file in
// the target's folder, which is renamed over the target only once it is complete. A copy that
// fails or is stopped removes its temporary file and leaves the old target as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tdv {

// Temporary files are named kTemporaryPrefix + random + kTemporarySuffix; listings leave such
// names out, and a later run removes the ones left behind by a crash.
inline constexpr std::string_view kTemporaryPrefix = ".~tdv-";
inline constexpr std::string_view kTemporarySuffix = ".part";

[[nodiscard]] bool isTemporaryName(std::string_view name);

// Removes a temporary file that no copy is writing any more (its writer ended without removing
// it, as after a crash or a kill). A copy holds a lock on its temporary file while it writes;
// a file changed within the last second is left alone, as its writer may not hold the lock yet.
// Returns true when the file was removed.
bool removeStaleTemporaryFile(const std::string& path);

enum class CopyResult { Done, Stopped, Failed };

// Called after every chunk with the bytes copied so far and the total; false stops the copy.
using CopyProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Copies source over target (which may exist), with the source's mode bits and modification
// time. Symbolic links are copied as links. error receives the errno code of a failure.
// A target that already existed is replaced only after the new data is on disk (fsync), so not
// even a power failure leaves it half written.
[[nodiscard]] CopyResult copyFileSafely(const std::string& source, const std::string& target,
                                        const CopyProgress& progress, int& error);

// Writes a new file at target the same safe way when the data comes from elsewhere (a
// download): write(fd) fills the temporary file (false: stopped or failed, error set or 0);
// on success the file gets the mode and modification time and is renamed over target.
[[nodiscard]] CopyResult writeFileSafely(const std::string& target, unsigned mode,
                                         std::int64_t modifiedNanoseconds,
                                         const std::function<bool(int fd)>& write, int& error);

} // namespace tdv
