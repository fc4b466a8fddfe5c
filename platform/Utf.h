// Conversions between UTF-8 and UTF-16, the one place where either encoding is turned into the
// other. Text inside the program is UTF-8; UTF-16 exists only where a stored or wire format asks
// for it (log files, the settings database, JSON escapes).
#pragma once

#include <string>
#include <string_view>

namespace tdv {

// Decodes UTF-8 into UTF-16. Four-byte sequences become surrogate pairs. Bytes that do not form a
// valid sequence (stray continuation bytes, truncated, overlong or surrogate encodings, values
// past U+10FFFF) each become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8. A surrogate pair becomes one four-byte sequence; an unpaired
// surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The decoding of interface texts: one-, two- and three-byte sequences give one character each;
// a byte that does not start a complete sequence of at most three bytes (a stray continuation
// byte, a four-byte lead, a truncated sequence) is skipped, so characters beyond U+FFFF are
// dropped. The result is always valid UTF-8 without characters beyond U+FFFF.
std::string utf8KeepBasicPlane(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
[[nodiscard]] int hexDigitValue(char c);

} // namespace tdv
