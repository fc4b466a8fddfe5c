// A task's schedule as a value: per weekday (0 Sunday to 6 Saturday, -1 every day) a list of
// time windows, each with the interval between two runs inside it, and the rule by which the
// task settings add an entry. When a schedule fires is the engine's (engine/Schedule.h).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace tdv {

// A window within one day; all four fields -1 mean the whole day.
struct SDuration {
    std::int8_t fromHour = -1;
    std::int8_t toHour = -1;
    std::int8_t fromMinute = -1;
    std::int8_t toMinute = -1;

    [[nodiscard]] bool wholeDay() const {
        return fromHour == -1 && toHour == -1 && fromMinute == -1 && toMinute == -1;
    }
    // Widens other so that it also covers this window.
    void MergeInto(SDuration& other) const;

    bool operator==(const SDuration&) const = default;
};

struct SDurInter : SDuration {
    std::int64_t interval = 0;  // seconds between two runs
    std::int64_t lastFired = 0; // seconds since 1970; 0 never (never stored)

    bool operator==(const SDurInter&) const = default;
};

class CTimeLimitsInter {
public:
    std::map<std::int8_t, std::vector<SDurInter>> days;

    [[nodiscard]] bool empty() const { return days.empty(); }
    // The same windows and intervals; the last-fired times are not part of a schedule's value.
    [[nodiscard]] bool sameEntries(const CTimeLimitsInter& other) const;
    // Sets every last-fired time back to never, as a schedule that was just loaded has it.
    void resetFired();
    bool operator==(const CTimeLimitsInter&) const = default;
};

inline constexpr std::int8_t kEveryDay = -1;

// The minute of the day (0 to 1439) of an hour and minute.
[[nodiscard]] constexpr int minuteOfDay(int hour, int minute) {
    return hour * 60 + minute;
}

// Adds an entry to a schedule as the task settings add it: the to time must be later than the
// from time (text 114 otherwise) and the interval at least 2 seconds (text 116); existing
// entries that the new one overlaps are merged into it. Returns 0 or the refusal's text number.
[[nodiscard]] int addScheduleEntry(CTimeLimitsInter& schedule, std::int8_t day, SDurInter entry);

} // namespace tdv
