// The texts in which sizes, durations, dates and times of day are shown everywhere (lists, logs,
// summaries, the CLI).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tdv {

// "512 B", "2 KB", "1.50 MB", "3.20 GB": bytes below 1 024, kilobytes of 1 024 bytes below
// 1 000 000, then decimal megabytes and gigabytes. Negative counts keep their sign.
[[nodiscard]] std::string sizeText(std::int64_t bytes);

// "07 Secs", "01:01 Mins", "01:01:01 Hr" (the unit words are interface texts 43 to 45).
[[nodiscard]] std::string durationText(std::int64_t seconds);

// "3/7/2024 2:05:09 PM" in local time for seconds since 1970; text 138 "N/A" for 0 and for a time
// that cannot be converted.
[[nodiscard]] std::string dateTimeText(std::int64_t secondsSince1970);

// "14:05" on the 24-hour clock, "2:05 PM" on the 12-hour clock (hour 0 shown as 12 AM).
[[nodiscard]] std::string timeOfDayText(int hour, int minute, bool twelveHourClock);

// The text with every control character (below 0x20, and 0x7F) written as an escape: "\n",
// "\t", "\r", or "\xHH". Other bytes stay as they are. Names shown in an entry go through it,
// so that a name holding a line break can neither split an entry nor forge another.
[[nodiscard]] std::string escapeControls(std::string_view text);

} // namespace tdv
