// The English texts that the program carries, the fallback for every numbered text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tdv {

struct TextEntryView {
    std::int32_t number;
    std::string_view text;
};

inline constexpr std::size_t kBuiltinTextCount = 195;
inline constexpr std::int32_t kHighestBuiltinText = 224;

// Ordered by number.
extern const std::array<TextEntryView, kBuiltinTextCount> kBuiltinTexts;

} // namespace tdv
