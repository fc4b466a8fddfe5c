// The pieces of the CLI's JSON output: string literals, names that are not valid UTF-8, times.
// Every object the CLI prints is one line and carries a "type" member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tdv::cli {

// A JSON string literal (quotes included) for UTF-8 text; invalid bytes become U+FFFD.
[[nodiscard]] std::string jsonString(std::string_view text);

// The text with each byte that is not part of well-formed UTF-8 written as "\xHH" and each
// backslash doubled: two different byte strings never give the same result. Names that are not
// valid UTF-8 carry this beside their U+FFFD form.
[[nodiscard]] std::string escapedBytes(std::string_view text);

// ',"KEY":"..."' and, when the text is not valid UTF-8, ',"KEY_bytes":"..."' (escapedBytes).
[[nodiscard]] std::string jsonNameMembers(std::string_view key, std::string_view text);

// "2026-12-14T15:04:05Z": seconds since 1970 as ISO 8601 in UTC.
[[nodiscard]] std::string isoTime(std::int64_t secondsSince1970);

} // namespace tdv::cli
