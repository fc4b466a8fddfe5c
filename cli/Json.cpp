/*
 * Builds the text pieces of the CLI's JSON output. jsonString yields a quoted literal that holds
 * only valid UTF-8 with the JSON escapes applied. escapedBytes gives a reversible byte-level form
 * of the same text. jsonNameMembers puts both forms side by side when the text is not valid UTF-8.
 * isoTime formats a Unix time in UTC.
 */
#include "cli/Json.h"

#include <ctime>

#include "platform/Format.h"
#include "platform/Utf.h"

namespace tdv::cli {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    // The round trip through UTF-16 is what replaces ill-formed bytes, so everything after it
    // works on valid UTF-8.
    const std::string valid = utf16ToUtf8(utf8ToUtf16(text));
    for (const char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += formatString("\\u%04x", byte);
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string escapedBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte sets the sequence length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4.
        // Continuation bytes and 0xF8 and above give 0 and are escaped.
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xE0) == 0xC0 ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        // A sequence is copied only when it is whole and valid. Otherwise only its lead byte is
        // escaped and the scan resumes at the next byte, e.g. "a\xC3" ends as "a\xc3".
        if (length > 0 && i + length <= text.size() && isValidUtf8(text.substr(i, length))) {
            // Doubling the backslash keeps a literal "\x41" in the text distinct from an escaped
            // byte.
            if (text[i] == '\\') {
                out += '\\';
            }
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        out += formatString("\\x%02x", lead);
        ++i;
    }
    return out;
}

std::string jsonNameMembers(std::string_view key, std::string_view text) {
    // The leading comma lets callers append these members directly after an existing member of an
    // object.
    std::string members = ",\"" + std::string(key) + "\":" + jsonString(text);
    if (!isValidUtf8(text)) {
        members += ",\"" + std::string(key) + "_bytes\":" + jsonString(escapedBytes(text));
    }
    return members;
}

std::string isoTime(std::int64_t secondsSince1970) {
    const auto time = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
    // A time that gmtime_r cannot convert yields an empty string.
    if (::gmtime_r(&time, &utc) == nullptr) {
        return {};
    }
    char text[32];
    // strftime returns 0 when the result does not fit; this format takes 20 characters, well
    // within the 32-byte buffer.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

} // namespace tdv::cli
