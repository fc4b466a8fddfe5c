/*
 * Turns byte counts, second counts, timestamps and clock times into display texts, and escapes
 * control bytes. Sizes choose their unit by magnitude, durations choose one of three layouts with
 * unit words looked up by text number, and dates and times of day share the 12-hour helpers below.
 */
#include "text/Formats.h"

#include <cstdlib>
#include <ctime>

#include "platform/Format.h"
#include "text/Texts.h"

namespace tdv {
namespace {

const char* dayHalf(int hour) {
    return hour < 12 ? "AM" : "PM";
}

// Hour 0 becomes 12, 13 becomes 1, and 12 stays 12.
int twelveHour(int hour) {
    const int h = hour % 12;
    return h == 0 ? 12 : h;
}

} // namespace

std::string sizeText(std::int64_t bytes) {
    const auto n = static_cast<double>(bytes);
    // |INT64_MIN| does not fit; it is far past the gigabyte limit either way.
    const std::uint64_t m =
        bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    // The unit is chosen by magnitude but the printed value keeps its sign; 1500 gives "1 KB"
    // (1.46 rounded), 999 999 gives "977 KB", and 1 000 000 gives "1.00 MB".
    if (m < 1024) {
        return formatString("%.0f B", n);
    }
    if (m < 1000000) {
        return formatString("%.0f KB", n / 1024);
    }
    if (m < 1000000000) {
        return formatString("%.2f MB", n / 1000000);
    }
    return formatString("%.2f GB", n / 1000000000);
}

std::string durationText(std::int64_t seconds) {
    const long long s = seconds;
    // For 3725 s: 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, giving "01:02:05" with
    // text 45. Negative counts take this first form.
    if (s < 60) {
        return formatString("%02lld %s", s, LookupText(43).c_str());
    }
    if (s < 3600) {
        return formatString("%02lld:%02lld %s", s / 60, s % 60, LookupText(44).c_str());
    }
    return formatString("%02lld:%02lld:%02lld %s", s / 3600, s / 60 % 60, s % 60,
                        LookupText(45).c_str());
}

std::string dateTimeText(std::int64_t secondsSince1970) {
    std::tm local{};
    const auto time = static_cast<std::time_t>(secondsSince1970);
    if (secondsSince1970 <= 0 || ::localtime_r(&time, &local) == nullptr) {
        return LookupText(138);
    }
    // tm_mon counts from 0 and tm_year from 1900, hence the + 1 and + 1900.
    return formatString("%d/%d/%d %d:%02d:%02d %s", local.tm_mon + 1, local.tm_mday,
                        local.tm_year + 1900, twelveHour(local.tm_hour), local.tm_min, local.tm_sec,
                        dayHalf(local.tm_hour));
}

std::string timeOfDayText(int hour, int minute, bool twelveHourClock) {
    if (!twelveHourClock) {
        return formatString("%d:%02d", hour, minute);
    }
    return formatString("%d:%02d %s", twelveHour(hour), minute, dayHalf(hour));
}

std::string escapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through, so multibyte UTF-8 stays intact; byte 0x1B becomes
        // "\x1b", high nibble first.
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            static const char digits[] = "0123456789abcdef";
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 0xF];
        }
    }
    return escaped;
}

} // namespace tdv
