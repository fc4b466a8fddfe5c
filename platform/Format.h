// printf-style formatting into a std::string, of any length; the compiler checks the arguments
// against the pattern.
#pragma once

#include <string>

namespace tdv {

[[nodiscard]] std::string formatString(const char* pattern, ...)
    __attribute__((format(printf, 1, 2)));

} // namespace tdv
