/*
 * Adds schedule entries by widening the new entry over each existing one it absorbs, then storing
 * it under its day. Also widens one window over another, compares schedules without their
 * last-fired times and clears those times. Whole-day windows count as minutes 0 to 1439.
 */
#include "model/Schedule.h"

namespace tdv {
namespace {

int fromMinuteOf(const SDuration& window) {
    return window.wholeDay() ? 0 : minuteOfDay(window.fromHour, window.fromMinute);
}

int toMinuteOf(const SDuration& window) {
    return window.wholeDay() ? 24 * 60 - 1 : minuteOfDay(window.toHour, window.toMinute);
}

// Whether the new entry of day takes in an existing entry of existingDay: a weekday entry takes
// in the same day's entries that share a minute with it (touching ends count); an every-day
// entry takes in the every-day entries that share a minute and the weekday entries that lie
// wholly inside it.
bool absorbs(const SDuration& added, std::int8_t day, const SDuration& existing,
             std::int8_t existingDay) {
    // Touching ends count: 10:00–11:00 and 11:00–12:00 share minute 660.
    const bool sharesMinute =
        fromMinuteOf(existing) <= toMinuteOf(added) && toMinuteOf(existing) >= fromMinuteOf(added);
    if (day == existingDay) {
        return sharesMinute;
    }
    // Any other pair of days, such as a weekday entry against an every-day one, never absorbs.
    return day == kEveryDay && fromMinuteOf(existing) >= fromMinuteOf(added) &&
           toMinuteOf(existing) <= toMinuteOf(added);
}

} // namespace

int addScheduleEntry(CTimeLimitsInter& schedule, std::int8_t day, SDurInter entry) {
    if (minuteOfDay(entry.toHour, entry.toMinute) <=
        minuteOfDay(entry.fromHour, entry.fromMinute)) {
        return 114;
    }
    if (entry.interval < 2) {
        return 116;
    }
    entry.lastFired = 0;
    // Passes repeat until none merges, since a widened entry can reach one already passed: adding
    // 10:00–11:00 to a day holding 11:30–12:00 then 10:30–11:30 first skips 11:30–12:00, then
    // merges the second into 10:00–11:30, and the next pass merges 11:30–12:00 at minute 690.
    for (bool merged = true; merged;) {
        merged = false;
        for (auto& [existingDay, entries] : schedule.days) {
            for (auto it = entries.begin(); it != entries.end();) {
                if (absorbs(entry, day, *it, existingDay)) {
                    // Only the window widens; the new entry's interval is kept and the absorbed
                    // entry's is dropped.
                    it->MergeInto(entry);
                    it = entries.erase(it);
                    merged = true;
                } else {
                    ++it;
                }
            }
        }
    }
    // Days left empty by merging are removed, so no day maps to an empty list and map sizes stay
    // comparable in sameEntries.
    std::erase_if(schedule.days, [](const auto& pair) { return pair.second.empty(); });
    schedule.days[day].push_back(entry);
    return 0;
}

void SDuration::MergeInto(SDuration& other) const {
    if (other.wholeDay()) {
        return;
    }
    if (wholeDay()) {
        other = *this;
        return;
    }
    if (minuteOfDay(fromHour, fromMinute) < minuteOfDay(other.fromHour, other.fromMinute)) {
        other.fromHour = fromHour;
        other.fromMinute = fromMinute;
    }
    if (minuteOfDay(toHour, toMinute) > minuteOfDay(other.toHour, other.toMinute)) {
        other.toHour = toHour;
        other.toMinute = toMinute;
    }
}

bool CTimeLimitsInter::sameEntries(const CTimeLimitsInter& other) const {
    if (days.size() != other.days.size()) {
        return false;
    }
    // Both maps are ordered by day and equal in size, so stepping them together pairs entries at
    // the same position.
    for (auto mine = days.begin(), theirs = other.days.begin(); mine != days.end();
         ++mine, ++theirs) {
        if (mine->first != theirs->first || mine->second.size() != theirs->second.size()) {
            return false;
        }
        for (std::size_t i = 0; i < mine->second.size(); ++i) {
            const SDurInter& a = mine->second[i];
            const SDurInter& b = theirs->second[i];
            if (static_cast<const SDuration&>(a) != static_cast<const SDuration&>(b) ||
                a.interval != b.interval) {
                return false;
            }
        }
    }
    return true;
}

void CTimeLimitsInter::resetFired() {
    for (auto& [day, entries] : days) {
        for (SDurInter& entry : entries) {
            entry.lastFired = 0;
        }
    }
}

} // namespace tdv
