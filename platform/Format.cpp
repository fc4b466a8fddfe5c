/*
 * Formats a printf pattern into a std::string: first into a 256-byte stack buffer, and when the
 * result is longer, a second time into a string sized from the first pass's length.
 */
#include "platform/Format.h"

#include <cstdarg>
#include <cstdio>

namespace tdv {

std::string formatString(const char* pattern, ...) {
    char small[256];
    va_list args;
    va_start(args, pattern);
    va_list again;
    // The first vsnprintf consumes args, so the copy serves the second pass.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, pattern, args);
    va_end(args);
    std::string out;
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(length));
    } else if (length > 0) {
        out.resize(static_cast<std::size_t>(length));
        // The +1 leaves room for the terminator that vsnprintf writes at data()[size()].
        std::vsnprintf(out.data(), out.size() + 1, pattern, again);
    }
    va_end(again);
    return out;
}

} // namespace tdv
