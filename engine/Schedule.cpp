#include "engine/Schedule.h"

#include <algorithm>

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

constexpr std::int64_t kSecondsPerDay = std::int64_t{24} * 3600;

// The first second at or after from when the entry's window is open on its day (kEveryDay: on
// any day); 0 when there is none within a week.
std::int64_t nextOpen(std::int8_t day, const SDurInter& entry, std::int64_t from,
                      const Clock& clock) {
    const std::tm local = clock.localTime(from);
    const std::int64_t midnight = from - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    const std::int64_t opens =
        entry.wholeDay() ? 0 : minuteOfDay(entry.fromHour, entry.fromMinute) * 60;
    const std::int64_t closes =
        entry.wholeDay() ? kSecondsPerDay - 1 : minuteOfDay(entry.toHour, entry.toMinute) * 60 + 59;
    for (int ahead = 0; ahead <= 7; ++ahead) {
        if (day != kEveryDay && day != (local.tm_wday + ahead) % 7) {
            continue;
        }
        const std::int64_t dayStart = midnight + ahead * kSecondsPerDay;
        const std::int64_t start = std::max(from, dayStart + opens);
        if (start <= dayStart + closes) {
            return start;
        }
    }
    return 0;
}

std::int64_t nextFiring(std::int8_t day, const SDurInter& entry, std::int64_t now,
                        const Clock& clock) {
    if (entry.lastFired == 0 || now < entry.lastFired) {
        // The first sighting (or the restart after the clock went back) only starts the
        // interval.
        const std::int64_t seen = nextOpen(day, entry, now, clock);
        return seen == 0 ? 0 : nextOpen(day, entry, seen + entry.interval, clock);
    }
    return nextOpen(day, entry, std::max(now, entry.lastFired + entry.interval), clock);
}

} // namespace

std::int64_t nextScheduledRun(const CTimeLimitsInter& schedule, std::int64_t now,
                              const Clock& clock) {
    std::int64_t next = 0;
    for (const auto& [day, entries] : schedule.days) {
        for (const SDurInter& entry : entries) {
            const std::int64_t firing = nextFiring(day, entry, now, clock);
            if (firing != 0 && (next == 0 || firing < next)) {
                next = firing;
            }
        }
    }
    return next;
}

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
