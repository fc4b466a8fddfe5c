/*
 * Checks the UTF-8/UTF-16 conversions and the basic-plane filter against table cases: valid
 * sequences of one to four bytes, surrogate pairs, and malformed input. In the tables, each byte
 * of a rejected sequence becomes a U+FFFD of its own. The two-byte truncated case yields two, the
 * encoded surrogate three, and the case past U+10FFFF four.
 */
#include "platform/Utf.h"

#include <gtest/gtest.h>

namespace tdv {
namespace {

struct Utf8To16Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(Utf, Utf8ToUtf16FollowsTheEncodings) {
    // The embedded-NUL case builds both strings with an explicit length, since a plain literal
    // would end at the NUL.
    const Utf8To16Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes give a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"stray continuation",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"truncated sequence", "\xE2\x82", u"\uFFFD\uFFFD"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
    }
}

TEST(Utf, Utf16ToUtf8FollowsTheEncodings) {
    EXPECT_EQ(utf16ToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Unpaired surrogates, leading and trailing.
    EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf16ToUtf8(std::u16string{u'x', 0xDC00}), "x\xEF\xBF\xBD");
}

TEST(Utf, ValidTextRoundTrips) {
    const std::string text = "Stra\xC3\x9F"
                             "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x81 /x";
    EXPECT_TRUE(isValidUtf8(text));
    // Valid text must come back byte for byte after going to UTF-16 and back.
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
    EXPECT_FALSE(isValidUtf8("\xFF"));
}

TEST(Utf, KeepBasicPlaneSkipsWhatItCannotDecode) {
    const std::pair<std::string, std::string> cases[] = {
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "Gr\xC3\xB6\xC3\x9F"
         "e"},
        {"a\x80\xBF"
         "b",
         "ab"},                       // stray continuation bytes
        {"x\xF0\x9F\x98\x80y", "xy"}, // beyond U+FFFF
        {"\xE2\x82"
         "A",
         "A"}, // truncated three-byte sequence
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"end\xC3", "end"}, // cut in the middle of a character
    };
    // utf8KeepBasicPlane drops bytes it cannot decode and characters above U+FFFF instead of
    // replacing them, and keeps everything else in place. A sequence cut off at the end of the
    // input simply vanishes.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utf8KeepBasicPlane(input), expected);
    }
}

} // namespace
} // namespace tdv
