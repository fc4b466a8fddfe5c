/*
 * Checks the size, duration, date-time and time-of-day texts against tables of inputs and expected
 * outputs, including unit boundaries, negative and extreme values, the loaded language and the
 * time zone.
 */
#include "text/Formats.h"

#include <climits>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "text/Texts.h"

namespace tdv {
namespace {

TEST(Formats, SizeTextChangesUnitAtEachBoundary) {
    // KB divides by 1024 and rounds half up: 1535/1024 is about 1.499 and gives 1, while 1536/1024
    // is exactly 1.5 and gives 2. MB and GB are decimal with two places: 999999999 bytes is
    // 999.999999 MB, which rounds to 1000.00 and stays MB. INT64_MIN is -9223372036.854775808 GB,
    // which shows as .85.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},
        {999999, "977 KB"},
        {1000000, "1.00 MB"},
        {1234567, "1.23 MB"},
        {999999999, "1000.00 MB"},
        {1000000000, "1.00 GB"},
        {5368709120, "5.37 GB"},
        {-1023, "-1023 B"},
        {-1024, "-1 KB"},
        {-2000000, "-2.00 MB"},
        {INT64_MIN, "-9223372036.85 GB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(sizeText(bytes), expected) << bytes;
    }
}

TEST(Formats, DurationTextPicksTheUnitByLength) {
    // Under 60 the text is two-digit seconds, under 3600 it is MM:SS, and from 3600 it is
    // HH:MM:SS. Hours are not capped, so 360000 seconds is 100 hours.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00 Secs"},        {7, "07 Secs"},        {59, "59 Secs"},
        {60, "01:00 Mins"},    {61, "01:01 Mins"},    {3599, "59:59 Mins"},
        {3600, "01:00:00 Hr"}, {3661, "01:01:01 Hr"}, {360000, "100:00:00 Hr"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(durationText(seconds), expected) << seconds;
    }
}

TEST(Formats, DurationUnitsFollowTheLoadedLanguage) {
    // The loaded texts replace only the Secs and Hr units, so Mins keeps its default.
    setLoadedLanguageForTesting(LanguageFile{{"Deutsch", 1031}, {{43, "Sek."}, {45, "Std."}}});
    EXPECT_EQ(durationText(5), "05 Sek.");
    EXPECT_EQ(durationText(61), "01:01 Mins");
    EXPECT_EQ(durationText(3661), "01:01:01 Std.");
    // Clearing the language lets later tests see the default units, even if an expectation above
    // failed.
    setLoadedLanguageForTesting({});
}

class DateTimeText : public ::testing::Test {
protected:
    // Members are initialized before the constructor body, so TZ is already UTC0 when tzset
    // rereads it.
    DateTimeText() { ::tzset(); }
    ~DateTimeText() override { ::tzset(); }
    test::ScopedEnv timeZone{"TZ", "UTC0"};
};

TEST_F(DateTimeText, ShowsMonthDayYearOnTheTwelveHourClock) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1709820309, "3/7/2024 2:05:09 PM"},  // afternoon
        {1709769600, "3/7/2024 12:00:00 AM"}, // midnight
        {1709812800, "3/7/2024 12:00:00 PM"}, // noon
        {1709855999, "3/7/2024 11:59:59 PM"}, {1, "1/1/1970 12:00:01 AM"},
        {4102444800, "1/1/2100 12:00:00 AM"}, // past 2038
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(dateTimeText(seconds), expected) << seconds;
    }
}

TEST_F(DateTimeText, ZeroAndUnconvertibleTimesAreNotAvailable) {
    // Zero, negative times and times too large to convert to a calendar date all show N/A.
    EXPECT_EQ(dateTimeText(0), "N/A");
    EXPECT_EQ(dateTimeText(-5), "N/A");
    EXPECT_EQ(dateTimeText(INT64_MAX), "N/A");
}

TEST_F(DateTimeText, LocalTimeZoneApplies) {
    // TZ is changed again inside the fixture, and tzset makes the time functions reread it.
    // Midnight UTC is five hours earlier in EST5, which is 7 PM on the previous day.
    test::ScopedEnv eastern{"TZ", "EST5"};
    ::tzset();
    EXPECT_EQ(dateTimeText(1709769600), "3/6/2024 7:00:00 PM");
}

TEST(Formats, TimeOfDayOnBothClocks) {
    struct Case {
        int hour;
        int minute;
        const char* twentyFour;
        const char* twelve;
    };
    // On the twelve-hour clock hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM. Hours are never
    // zero-padded, and minutes always have two digits.
    const Case cases[] = {
        {0, 0, "0:00", "12:00 AM"},    {0, 5, "0:05", "12:05 AM"},   {1, 30, "1:30", "1:30 AM"},
        {11, 59, "11:59", "11:59 AM"}, {12, 0, "12:00", "12:00 PM"}, {13, 7, "13:07", "1:07 PM"},
        {23, 59, "23:59", "11:59 PM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timeOfDayText(c.hour, c.minute, false), c.twentyFour)
            << c.hour << ":" << c.minute;
        EXPECT_EQ(timeOfDayText(c.hour, c.minute, true), c.twelve) << c.hour << ":" << c.minute;
    }
}

} // namespace
} // namespace tdv
