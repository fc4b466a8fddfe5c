#include "engine/Schedule.h"

namespace tdv {
namespace {

// An entry whose window is open now (both ends inclusive to the minute) either takes now as its
// first sighting or fires when its interval has passed.
bool entryFires(SDurInter& entry, std::int64_t now, int currentMinute) {
    if (!entry.wholeDay() && (minuteOfDay(entry.fromHour, entry.fromMinute) > currentMinute ||
                              minuteOfDay(entry.toHour, entry.toMinute) < currentMinute)) {
        return false;
    }
    if (entry.lastFired == 0) {
        entry.lastFired = now;
        return false;
    }
    if (now < entry.lastFired) {
        // The clock was set back: the interval starts again rather than firing early.
        entry.lastFired = now;
    }
    if (now - entry.lastFired >= entry.interval) {
        entry.lastFired = now;
        return true;
    }
    return false;
}

} // namespace

std::int64_t Clock::now() const {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::tm Clock::localTime(std::int64_t time) const {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

Clock& systemClock() {
    static Clock clock;
    return clock;
}

bool scheduleCheck(CTimeLimitsInter& schedule, std::int64_t now, const std::tm& local) {
    const int currentMinute = minuteOfDay(local.tm_hour, local.tm_min);
    for (const std::int8_t day : {static_cast<std::int8_t>(local.tm_wday), kEveryDay}) {
        const auto found = schedule.days.find(day);
        if (found == schedule.days.end()) {
            continue;
        }
        for (SDurInter& entry : found->second) {
            if (entryFires(entry, now, currentMinute)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tdv
