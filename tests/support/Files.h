// Small file helpers the tests share: whole-file reads and writes, times, modes, folder names
// and the log file's text. Failures become test failures where a test could not go on sensibly.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tdv::test {

// The file's bytes; a file that cannot be read is a test failure (and gives "").
[[nodiscard]] std::string contentOf(const std::string& path);
// The file's bytes, or "" when there is no such file (for files a test polls or may not exist).
[[nodiscard]] std::string contentOrEmpty(const std::string& path);
// Writes (replaces) the file, making its parent folders; a failed write is a test failure.
void writeBytes(const std::string& path, const std::string& bytes);

// Sets the modification and access times; a symbolic link's own times, not its target's.
void setTime(const std::string& path, std::time_t seconds);
// The modification time in seconds (of a link itself, not its target).
[[nodiscard]] std::time_t modifiedOf(const std::string& path);
// The permission bits (07777) of the entry itself.
[[nodiscard]] mode_t modeOf(const std::string& path);

// The names in a folder, sorted; none when the folder does not exist.
[[nodiscard]] std::vector<std::string> namesIn(const std::string& folder);
// The temporary files of replacing copies (".~tdv-" names) anywhere below the folder.
[[nodiscard]] std::vector<std::string> temporaryFiles(const std::string& folder);
// A task's log file (UTF-16LE with byte-order mark) as UTF-8; a missing mark is a test failure.
[[nodiscard]] std::string logFileText(const std::string& path);

// How often part occurs in text, without overlaps.
[[nodiscard]] std::size_t occurrences(const std::string& text, const std::string& part);

} // namespace tdv::test
