// When a task's schedule fires, and the clock the schedule thread reads.
#pragma once

#include <cstdint>
#include <ctime>

#include "model/Schedule.h"

namespace tdv {

// Where the schedule thread takes the time from; tests put in their own.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970.
    [[nodiscard]] virtual std::int64_t now() const;
    [[nodiscard]] virtual std::tm localTime(std::int64_t time) const;
};
[[nodiscard]] Clock& systemClock();

// True when the task is due now. local is now as local time (weekday, hour, minute). Updates
// the last-fired times of the entries it looks at.
[[nodiscard]] bool scheduleCheck(CTimeLimitsInter& schedule, std::int64_t now,
                                 const std::tm& local);

// When the schedule fires next, seen at now with the entries' last-fired times as they are:
// seconds since 1970, or 0 when it never does (no entry). An entry not yet seen open first
// fires one interval after it is; its window bounds the firing as scheduleCheck does. Days are
// taken as 24 hours long, so on a day the clock shifts the answer may be off by the shift.
[[nodiscard]] std::int64_t nextScheduledRun(const CTimeLimitsInter& schedule, std::int64_t now,
                                            const Clock& clock);

} // namespace tdv
