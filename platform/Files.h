// Small whole-file helpers for the program's own files (language files, configuration).
#pragma once

#include <string>

namespace tdv {

// Reads a whole file into bytes. Returns 0 or the errno code of the failure; bytes is
// unchanged on failure.
[[nodiscard]] int readWholeFile(const std::string& path, std::string& bytes);
// Reads from the descriptor's position to its end and appends it to bytes. Returns 0 or errno.
[[nodiscard]] int readDescriptor(int fd, std::string& bytes);

} // namespace tdv
