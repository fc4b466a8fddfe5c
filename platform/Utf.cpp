/*
 * Converts text between UTF-8 and UTF-16 and checks whether bytes are valid UTF-8. Every UTF-8
 * reader goes through decodeOne, which accepts only well-formed sequences and returns length 0 for
 * anything else. Each caller then moves forward by a single byte, so every byte of a broken
 * sequence is replaced, skipped or rejected on its own. appendUtf8 is the encoding half, used for
 * the UTF-16 to UTF-8 direction.
 */
#include "platform/Utf.h"

#include <cstdint>

namespace tdv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one well-formed sequence at text[pos]. Returns its length, or 0 when the bytes there
// do not begin one; maxLength limits the accepted sequence length.
std::size_t decodeOne(std::string_view text, std::size_t pos, std::size_t maxLength,
                      char32_t& out) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // Leads C0 and C1 could only give values below 0x80, so two-byte overlong forms fail here.
    // Leads above F4 would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text fails before any byte past the end is read.
    if (length > maxLength || pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!isContinuation(byte)) {
            return 0;
        }
        // Example: E2 82 AC starts at value 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) |
        // 0x2C = 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    // minimum rejects overlong three- and four-byte forms: E0 80 80 decodes to 0, which is below
    // 0x800. The range D800 to DFFF rejects encoded surrogates.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    out = value;
    return length;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Each byte gives at most one UTF-16 unit, and a four-byte sequence gives two units, so
    // text.size() is enough room.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t length = decodeOne(text, pos, 4, c);
        if (length == 0) {
            out += static_cast<char16_t>(kReplacement);
            ++pos;
            continue;
        }
        pos += length;
        if (c >= 0x10000) {
            // Example: U+1F600 becomes 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 +
            // 0x200 = 0xDE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate is joined only with a low surrogate that comes right after it. Any
        // other value in the surrogate range falls through to the replacement below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string utf8KeepBasicPlane(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        // A maxLength of 3 makes every four-byte lead fail, so that lead and each of its
        // continuation bytes are skipped one at a time.
        const std::size_t length = decodeOne(text, pos, 3, c);
        if (length == 0) {
            ++pos;
            continue;
        }
        // The original bytes are copied rather than encoded again, because decodeOne has already
        // shown them to be well-formed.
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t length = decodeOne(text, pos, 4, c);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace tdv
