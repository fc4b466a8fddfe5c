// Comparison of names without regard to case: Unicode simple case folding of code points.
#pragma once

#include <string>
#include <string_view>

namespace tdv {

// The case-folded form of a UTF-8 text. ASCII takes a fast path; a text that is not valid UTF-8
// has only its ASCII letters folded, so distinct byte names stay distinct.
[[nodiscard]] std::string foldCase(std::string_view text);

// foldCase(a) == foldCase(b), without building both strings for ASCII names.
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace tdv
