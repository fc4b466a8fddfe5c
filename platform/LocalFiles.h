// Single operations on local paths that the apply passes use. Every function returns 0 or the
// errno code of its failure, and none follows a symbolic link in the last component unless it
// says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tdv {

struct LocalStatus {
    bool isFolder = false;
    bool isLink = false;
    unsigned mode = 0; // permission bits (07777)
    std::uint64_t size = 0;
    std::int64_t modified = 0; // 100-ns units since 1601
};

// The status of what a stat call described.
[[nodiscard]] LocalStatus localStatusFrom(const struct stat& info);
[[nodiscard]] int localStatus(const std::string& path, LocalStatus& status);
// Something is at the path, or the path cannot be examined for another reason than its absence
// (so callers never take a path they cannot see for a free one).
[[nodiscard]] bool localPathTaken(const std::string& path);

[[nodiscard]] int makeLocalFolder(const std::string& path);
[[nodiscard]] int removeLocalFolder(const std::string& path); // empty folders only
[[nodiscard]] int removeLocalFile(const std::string& path);
// rename(2): replaces an existing file at target; EXDEV across file systems.
[[nodiscard]] int renameLocal(const std::string& source, const std::string& target);
[[nodiscard]] int setLocalMode(const std::string& path, unsigned mode);
// The modification time of source onto target (access time untouched).
[[nodiscard]] int copyModificationTime(const std::string& source, const std::string& target);
// The whole text of the symbolic link at path (relative to folder, or AT_FDCWD). The buffer
// grows until the text fits, so a long target is never cut short. Returns 0 or errno.
[[nodiscard]] int readLinkTarget(int folder, const char* path, std::string& target);
// write(2) until all of data is written (short writes and EINTR go on). Returns 0 or errno.
[[nodiscard]] int writeAll(int fd, std::string_view data);

} // namespace tdv
