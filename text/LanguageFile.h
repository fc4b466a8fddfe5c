// Reading of language files ("tdv-de.lng" and its siblings): UTF-8 lines of a number, "=" and a
// text, with "#LanguageName=" and "#ID=" header lines. The parsers take the file's bytes, never
// fail and never read past them; any input gives some (possibly empty) result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdv {

struct TextEntry {
    std::int32_t number = 0;
    std::string text; // UTF-8, characters of the basic plane only
};

struct LanguageHeader {
    std::string name;        // empty when the file names none
    std::int32_t number = 0; // 0 when the file gives none
};

struct LanguageFile {
    LanguageHeader header;
    std::vector<TextEntry> entries; // in file order; a number may repeat (the first one counts)
};

// Longest line; the rest of a longer line is read as the next line.
inline constexpr std::size_t kLanguageLineLimit = 257;

// The whole file as the program loads it: header lines anywhere, every other line with "=" an
// entry. When the first non-empty line does not start with "#", its first three bytes (the
// byte-order mark) are dropped.
[[nodiscard]] LanguageFile parseLanguageFile(std::string_view bytes);

// Only the leading run of "#" lines, as the language list reads it; leading blanks of the name
// are dropped.
[[nodiscard]] LanguageHeader parseLanguageHeader(std::string_view bytes);

// Reads the header of a file; an unreadable file gives an empty header.
[[nodiscard]] LanguageHeader ReadLanguageHeader(const std::string& path);

} // namespace tdv
