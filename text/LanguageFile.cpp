#include "text/LanguageFile.h"

#include <climits>
#include <cstdint>

#include "platform/Files.h"
#include "platform/Utf.h"

namespace tdv {
namespace {

// Splits the bytes into lines: a line ends at a line feed, carriage returns are ignored, and a
// line longer than the limit is cut, its rest read as the next line.
class LineReader {
public:
    explicit LineReader(std::string_view bytes) : m_bytes(bytes) {}

    bool next(std::string& line) {
        line.clear();
        if (m_pos >= m_bytes.size()) {
            return false;
        }
        while (m_pos < m_bytes.size()) {
            const char c = m_bytes[m_pos++];
            if (c == '\n') {
                break;
            }
            if (c == '\r') {
                continue;
            }
            line += c;
            if (line.size() == kLanguageLineLimit) {
                break;
            }
        }
        return true;
    }

    // The next non-empty line, with the byte-order mark rule applied to the first one.
    bool nextNonEmpty(std::string& line) {
        while (next(line)) {
            if (line.empty()) {
                continue;
            }
            if (m_first) {
                m_first = false;
                if (line[0] != '#') {
                    line.erase(0, 3);
                }
            }
            return true;
        }
        return false;
    }

private:
    std::string_view m_bytes;
    std::size_t m_pos = 0;
    bool m_first = true;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The decimal number at the start of the text: leading blanks and a sign allowed, anything after
// the digits ignored, no digits giving 0; clamped to the int32 range.
std::int32_t leadingNumber(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && isBlank(text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + (text[pos] - '0');
        if (value > std::int64_t{INT32_MAX} + 1) {
            value = std::int64_t{INT32_MAX} + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT32_MAX) {
        value = INT32_MAX;
    }
    return static_cast<std::int32_t>(value);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string withoutLeadingBlanks(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && isBlank(text[pos])) {
        ++pos;
    }
    return std::string(text.substr(pos));
}

// Applies a "#" line to the header; other "#" lines are ignored.
void readHeaderLine(std::string_view line, LanguageHeader& header) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (equalsIgnoringAsciiCase(key, "#LanguageName")) {
        // The name is matched against the language list, which shows it without leading blanks.
        header.name = withoutLeadingBlanks(utf8KeepBasicPlane(value));
    } else if (equalsIgnoringAsciiCase(key, "#ID")) {
        header.number = leadingNumber(value);
    }
}

} // namespace

LanguageFile parseLanguageFile(std::string_view bytes) {
    LanguageFile file;
    LineReader reader(bytes);
    std::string line;
    while (reader.nextNonEmpty(line)) {
        if (!line.empty() && line[0] == '#') {
            readHeaderLine(line, file.header);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string_view view(line);
        file.entries.push_back(TextEntry{leadingNumber(view.substr(0, equals)),
                                         utf8KeepBasicPlane(view.substr(equals + 1))});
    }
    return file;
}

LanguageHeader parseLanguageHeader(std::string_view bytes) {
    LanguageHeader header;
    LineReader reader(bytes);
    std::string line;
    while (reader.nextNonEmpty(line) && !line.empty() && line[0] == '#') {
        readHeaderLine(line, header);
    }
    return header;
}

LanguageHeader ReadLanguageHeader(const std::string& path) {
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) {
        return {};
    }
    return parseLanguageHeader(bytes);
}

} // namespace tdv
