// A task's schedule: per weekday (0 Sunday to 6 Saturday, -1 every day) a list of time windows,
// each with the interval between two runs inside it.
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
    bool operator==(const CTimeLimitsInter&) const = default;
};

} // namespace tdv
