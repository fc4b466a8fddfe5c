/*
 * Tests when automatic runs start and when they are refused. scheduleCheck and nextScheduledRun
 * read per-day windows that carry an interval and a lastFired mark, and addScheduleEntry checks
 * and merges new windows. CScheduleRegistry checks scheduled tasks against a Clock and calls
 * AutoRun on a task's view when it is due. CRealTimeRegistry watches a task's folders and turns
 * batches of changes into runs or delay timers. CSyncRun then runs one-way tasks in a temporary
 * folder to show that automatic runs refuse an empty source and that the safety rails refuse plans
 * that delete too much, leaving the right side unchanged.
 */
#include "engine/Triggers.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "engine/SyncRun.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using namespace std::chrono_literals;

// A moment of a week: weekday 0 (Sunday) to 6, in a week that starts at second 0.
struct Moment {
    // The seconds that the schedule compares against lastFired and the interval.
    std::int64_t now;
    // Only the weekday, hour, minute and second are set, and scheduleCheck receives them as given,
    // so they need not match a real calendar date for now.
    std::tm local;
};

// Places a moment in a week that starts at second 1 000 000 000. For example, at(3, 9, 0) is 1 000
// 000 000 + (3 * 24 + 9) * 3600 = 1 000 291 600.
Moment at(int day, int hour, int minute, int second = 0, int week = 0) {
    Moment moment{};
    moment.now = 1'000'000'000 + (((week * 7 + day) * 24 + hour) * 60 + minute) * 60 + second;
    moment.local.tm_wday = day;
    moment.local.tm_hour = hour;
    moment.local.tm_min = minute;
    moment.local.tm_sec = second;
    return moment;
}

bool check(CTimeLimitsInter& schedule, const Moment& moment) {
    return scheduleCheck(schedule, moment.now, moment.local);
}

// Builds an entry from its bounds and an interval in seconds; the cases pass -1 for all four
// bounds where they want a whole day.
SDurInter window(int fromHour, int fromMinute, int toHour, int toMinute, std::int64_t interval) {
    SDurInter entry;
    entry.fromHour = static_cast<std::int8_t>(fromHour);
    entry.fromMinute = static_cast<std::int8_t>(fromMinute);
    entry.toHour = static_cast<std::int8_t>(toHour);
    entry.toMinute = static_cast<std::int8_t>(toMinute);
    entry.interval = interval;
    return entry;
}

TEST(ScheduleCheck, EveryDayWindowFirstRunsOneIntervalAfterItOpensThenAtItsStart) {
    CTimeLimitsInter schedule;
    schedule.days[kEveryDay].push_back(window(8, 0, 18, 0, 3600));
    const int wednesday = 3;
    EXPECT_FALSE(check(schedule, at(wednesday, 7, 30)));
    EXPECT_FALSE(check(schedule, at(wednesday, 7, 59, 59)));
    EXPECT_EQ(schedule.days[kEveryDay][0].lastFired, 0) << "a closed window sets nothing";
    // The first check inside an open window only sets lastFired to now, and the interval counts
    // from there.
    EXPECT_FALSE(check(schedule, at(wednesday, 8, 0))) << "first sighting";
    EXPECT_FALSE(check(schedule, at(wednesday, 8, 59, 59)));
    // 8:00 plus 3600 seconds makes the entry due at 9:00, and lastFired moves to 9:00, so nothing
    // is due a second later.
    EXPECT_TRUE(check(schedule, at(wednesday, 9, 0)));
    EXPECT_FALSE(check(schedule, at(wednesday, 9, 0, 1)));
    // lastFired is 9:00 and nothing was checked in between, so at 18:00:30 the entry is overdue,
    // and the window still counts as open during its closing minute.
    EXPECT_TRUE(check(schedule, at(wednesday, 18, 0, 30))) << "the end is inclusive to the minute";
    EXPECT_FALSE(check(schedule, at(wednesday, 18, 1)));
    EXPECT_FALSE(check(schedule, at(wednesday + 1, 7, 59)));
    // lastFired is 18:00:30 of the day before, well over an interval ago, so the window fires on
    // its first second.
    EXPECT_TRUE(check(schedule, at(wednesday + 1, 8, 0))) << "next day: as soon as it opens";
}

TEST(ScheduleCheck, WeekdayEntryFiresBeforeTheEveryDayEntry) {
    CTimeLimitsInter schedule;
    const int monday = 1;
    schedule.days[kEveryDay].push_back(window(0, 0, 23, 59, 60));
    schedule.days[monday].push_back(window(0, 0, 23, 59, 60));
    EXPECT_FALSE(check(schedule, at(monday, 10, 0)));
    // Both are due one interval later: the weekday entry takes this second, the other the next.
    EXPECT_TRUE(check(schedule, at(monday, 10, 1)));
    // A check fires at most one entry: the weekday entry takes this one, and the every-day entry
    // keeps its 10:00 mark until the next second.
    EXPECT_EQ(schedule.days[monday][0].lastFired, at(monday, 10, 1).now);
    EXPECT_EQ(schedule.days[kEveryDay][0].lastFired, at(monday, 10, 0).now);
    EXPECT_TRUE(check(schedule, at(monday, 10, 1, 1)));
    EXPECT_EQ(schedule.days[kEveryDay][0].lastFired, at(monday, 10, 1, 1).now);
    // Both marks now lie within the last minute.
    EXPECT_FALSE(check(schedule, at(monday, 10, 1, 2)));
    // On another weekday only the every-day entry applies.
    EXPECT_TRUE(check(schedule, at(monday + 1, 10, 0)));
    // On Tuesday the Monday entry is not consulted and keeps its old mark.
    EXPECT_EQ(schedule.days[monday][0].lastFired, at(monday, 10, 1).now);
    EXPECT_EQ(schedule.days[kEveryDay][0].lastFired, at(monday + 1, 10, 0).now);
}

TEST(ScheduleCheck, ClockSetBackRestartsTheInterval) {
    CTimeLimitsInter schedule;
    schedule.days[kEveryDay].push_back(window(0, 0, 23, 59, 1800));
    EXPECT_FALSE(check(schedule, at(2, 12, 0)));
    EXPECT_FALSE(check(schedule, at(2, 12, 20)));
    // An hour back: nothing fires early, and the half hour counts from the new now.
    EXPECT_FALSE(check(schedule, at(2, 11, 20)));
    EXPECT_FALSE(check(schedule, at(2, 11, 49, 59)));
    // 11:20 plus 1800 seconds gives 11:50.
    EXPECT_TRUE(check(schedule, at(2, 11, 50)));
}

TEST(ScheduleCheck, WholeDayEntryAndEmptySchedule) {
    CTimeLimitsInter schedule;
    // An empty schedule never fires.
    EXPECT_FALSE(check(schedule, at(0, 0, 0)));
    SDurInter wholeDay;
    // A default-built entry covers the whole day, so only its interval is set.
    wholeDay.interval = 2;
    schedule.days[kEveryDay].push_back(wholeDay);
    EXPECT_FALSE(check(schedule, at(0, 23, 59, 58)));
    // Seen on Sunday at 23:59:58, the entry fires two seconds later at Monday 0:00:00, because the
    // interval runs across midnight.
    EXPECT_TRUE(check(schedule, at(1, 0, 0, 0)));
}

TEST(ScheduleEntries, AddingValidatesAndMergesOverlaps) {
    struct Case {
        const char* what;
        std::int8_t existingDay;
        SDurInter existing;
        std::int8_t day;
        SDurInter added;
        int refusal;
        std::size_t entriesAfter;
        SDuration merged; // the added entry's window afterwards
    };
    // Each case starts from this 9:00 to 12:00 entry on existingDay and adds one entry on day.
    const SDurInter nine = window(9, 0, 12, 0, 600);
    // An SDuration is brace-built as fromHour, toHour, fromMinute, toMinute, so {12, 13, 1, 0}
    // means 12:01 to 13:00. A refused entry leaves the schedule unchanged. A window that overlaps
    // or touches one on the same day absorbs it. An every-day window absorbs weekday entries it
    // fully covers, but not those it only overlaps.
    const Case cases[] = {
        {"to before from", 1, nine, 1, window(10, 0, 9, 59, 60), 114, 1, {}},
        {"to equal to from", 1, nine, 1, window(10, 0, 10, 0, 60), 114, 1, {}},
        {"interval below two seconds", 1, nine, 1, window(13, 0, 14, 0, 1), 116, 1, {}},
        {"overlap on the same day", 1, nine, 1, window(11, 0, 14, 0, 60), 0, 1, {9, 14, 0, 0}},
        {"touching ends merge", 1, nine, 1, window(12, 0, 13, 0, 60), 0, 1, {9, 13, 0, 0}},
        {"another weekday stays", 2, nine, 1, window(10, 0, 11, 0, 60), 0, 2, {10, 11, 0, 0}},
        {"apart on the same day", 1, nine, 1, window(12, 1, 13, 0, 60), 0, 2, {12, 13, 1, 0}},
        {"every day takes a weekday inside",
         3,
         nine,
         kEveryDay,
         window(8, 0, 13, 0, 60),
         0,
         1,
         {8, 13, 0, 0}},
        {"every day leaves a weekday sticking out",
         3,
         nine,
         kEveryDay,
         window(10, 0, 13, 0, 60),
         0,
         2,
         {10, 13, 0, 0}},
        {"a weekday leaves every-day entries",
         kEveryDay,
         nine,
         3,
         window(10, 0, 11, 0, 60),
         0,
         2,
         {10, 11, 0, 0}},
    };
    for (const Case& c : cases) {
        CTimeLimitsInter schedule;
        schedule.days[c.existingDay].push_back(c.existing);
        // Returns 0 when the entry is accepted, otherwise the refusal code.
        EXPECT_EQ(addScheduleEntry(schedule, c.day, c.added), c.refusal) << c.what;
        std::size_t count = 0;
        for (const auto& [day, entries] : schedule.days) {
            // No day may be left with an empty list: a day whose last entry was merged away is
            // removed from the map.
            EXPECT_FALSE(entries.empty()) << c.what;
            count += entries.size();
        }
        EXPECT_EQ(count, c.entriesAfter) << c.what;
        if (c.refusal == 0) {
            // The added entry, widened by any merge, ends up last on its day.
            const SDurInter& added = schedule.days[c.day].back();
            EXPECT_EQ(static_cast<const SDuration&>(added), c.merged) << c.what;
            // A merge keeps the interval of the added entry, not that of the one it absorbed.
            EXPECT_EQ(added.interval, c.added.interval) << c.what << ": the new interval stays";
        }
    }
}

TEST(ScheduleEntries, MergeIntoWidensToCoverBoth) {
    SDuration wide = window(9, 30, 10, 0, 0);
    // MergeInto widens its argument to cover the caller's window as well, so 9:00 to 9:45 joined
    // with 9:30 to 10:00 gives 9:00 to 10:00.
    window(9, 0, 9, 45, 0).MergeInto(wide);
    EXPECT_EQ(wide, (SDuration{9, 10, 0, 0}));
    // 9:50 to 10:15 only stretches the end, giving 9:00 to 10:15.
    window(9, 50, 10, 15, 0).MergeInto(wide);
    EXPECT_EQ(wide, (SDuration{9, 10, 0, 15}));
    // A default SDuration is a whole day, and merging one into the target makes the target a whole
    // day too.
    SDuration(/*whole day*/).MergeInto(wide);
    EXPECT_TRUE(wide.wholeDay());
}

// The registry takes now from this clock, so the tests move time by changing moment. It is atomic
// because the registry's thread reads it while the test writes it.
class FakeClock : public Clock {
public:
    std::int64_t now() const override { return moment.load(); }
    std::tm localTime(std::int64_t time) const override {
        const std::time_t t = static_cast<std::time_t>(time);
        std::tm local{};
        // gmtime_r makes local time UTC, so times built with timegm read back with the same
        // fields.
        gmtime_r(&t, &local);
        return local;
    }
    std::atomic<std::int64_t> moment{1'700'000'000};
};

// The view side of a task: counts the runs asked for and keeps the delay timer.
class FakeView : public IAutoRunTarget {
public:
    // Registries may call this from their own thread, so the list is guarded, and every call is
    // expected to ask for kAutoRunAnalyse.
    void AutoRun(int parameter) override {
        EXPECT_EQ(parameter, kAutoRunAnalyse);
        const std::lock_guard guard(lock);
        runs.push_back(std::chrono::steady_clock::now());
    }
    // Lets a test mark the task as running; the real-time registry then ignores changes.
    bool QueryBusy() override { return busy.load(); }
    // Each call sets a new deadline, so a later timer replaces an earlier one.
    void SetDelayTimer(int milliseconds) override {
        const std::lock_guard guard(lock);
        timers.push_back(milliseconds);
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
    // What the view's timer does when it expires.
    void fireDueTimer() {
        bool due = false;
        {
            const std::lock_guard guard(lock);
            if (deadline && *deadline <= std::chrono::steady_clock::now()) {
                deadline.reset();
                due = true;
            }
        }
        // AutoRun is called only after the lock is released, because it takes the same
        // non-recursive mutex.
        if (due) {
            AutoRun(kAutoRunAnalyse);
        }
    }
    std::size_t runCount() {
        const std::lock_guard guard(lock);
        return runs.size();
    }

    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> runs;
    std::vector<int> timers;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::atomic<bool> busy{false};
};

// A scheduled task with a single whole-day entry that falls due every interval seconds.
STaskRecord scheduledTask(std::int64_t number, std::int64_t interval) {
    STaskRecord task;
    task.number = number;
    task.Trigger = kTriggerScheduled;
    SDurInter wholeDay;
    wholeDay.interval = interval;
    task.schedule.days[kEveryDay].push_back(wholeDay);
    return task;
}

TEST(ScheduleRegistry, RegistrationFollowsTheTrigger) {
    FakeClock clock;
    CScheduleRegistry registry(clock);
    FakeView view;
    STaskRecord task = scheduledTask(7, 10);
    registry.Register(task, &view);
    EXPECT_TRUE(registry.IsRegistered(7));
    registry.CheckNow(); // first sighting
    clock.moment += 10;
    registry.CheckNow();
    // Ten seconds after the first sighting the entry is due, which gives one run.
    EXPECT_EQ(view.runCount(), 1u);

    // A registration again starts the schedule from never fired.
    registry.Register(task, &view);
    clock.moment += 10;
    registry.CheckNow();
    // The entry was reset, so this check is a new first sighting and nothing runs.
    EXPECT_EQ(view.runCount(), 1u);
    clock.moment += 10;
    registry.CheckNow();
    EXPECT_EQ(view.runCount(), 2u);

    task.Trigger = kTriggerRealTime;
    // Registering with another trigger removes the task, and later checks no longer reach its
    // view.
    registry.Register(task, &view);
    EXPECT_FALSE(registry.IsRegistered(7));
    clock.moment += 100;
    registry.CheckNow();
    EXPECT_EQ(view.runCount(), 2u);

    // Tasks with other triggers are never added.
    registry.Register(task, &view);
    EXPECT_FALSE(registry.IsRegistered(7));
}

TEST(ScheduleRegistry, ThreadSendsAutoRunWhenDueAndQuits) {
    FakeClock clock;
    FakeView view;
    CScheduleRegistry registry(clock);
    // A whole-day entry with a two-second interval.
    registry.Register(scheduledTask(1, 2), &view);
    // The thread's first pass sights the entry; then the clock jumps past the interval.
    std::this_thread::sleep_for(1200ms);
    // Moving the fake clock 5 seconds passes the interval; the loop then gives the thread up to
    // five real seconds to send AutoRun.
    clock.moment += 5;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (view.runCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(view.runCount(), 1u);
    // After Quit nothing more is sent, even with the clock 100 seconds further on and time enough
    // for another pass.
    registry.Quit();
    clock.moment += 100;
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(view.runCount(), 1u) << "nothing is sent after Quit";
}

// Wednesday 15 November 2023 at that time, on the fake clock's UTC.
std::int64_t wednesday(int hour, int minute, int dayOffset = 0) {
    // tm_mon counts from 0, so 10 is November. timegm normalises a tm_mday past the month's end,
    // and a dayOffset of 5 lands on Monday the 20th.
    std::tm date{};
    date.tm_year = 2023 - 1900;
    date.tm_mon = 10;
    date.tm_mday = 15 + dayOffset;
    date.tm_hour = hour;
    date.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&date));
}

TEST(ScheduleNextRun, FollowsTheWindowsTheIntervalAndTheLastFiring) {
    FakeClock clock;
    const int monday = 1;
    struct Case {
        const char* what;
        std::int8_t day;
        SDurInter entry;
        std::int64_t lastFired;
        std::int64_t now;
        std::int64_t expected;
    };
    // In these cases an unseen window checked at 7:30 runs one interval after 8:00, at 9:00, and
    // one seen inside at 10:15 runs at 11:15. After a firing at 9:00 an hourly entry runs at
    // 10:00, while a 600-second entry is overdue and runs now. 17:30 plus an hour passes the 18:00
    // minute, giving 8:00 the next day, but 17:30 plus half an hour is 18:00, still inside. The
    // Monday entry runs at Monday 8:10, and the whole-day entry a minute after 23:59:30, past
    // midnight.
    const Case cases[] = {
        {"before a window not yet seen: one interval after it opens", kEveryDay,
         window(8, 0, 18, 0, 3600), 0, wednesday(7, 30), wednesday(9, 0)},
        {"inside a window not yet seen: one interval from now", kEveryDay,
         window(8, 0, 18, 0, 3600), 0, wednesday(10, 15), wednesday(11, 15)},
        {"one interval after the last firing", kEveryDay, window(8, 0, 18, 0, 3600),
         wednesday(9, 0), wednesday(9, 30), wednesday(10, 0)},
        {"overdue: now", kEveryDay, window(8, 0, 18, 0, 600), wednesday(9, 0), wednesday(9, 30),
         wednesday(9, 30)},
        {"past the window's end: when it opens the next day", kEveryDay, window(8, 0, 18, 0, 3600),
         wednesday(17, 30), wednesday(17, 45), wednesday(8, 0, 1)},
        {"the window's end is inclusive to the minute", kEveryDay, window(8, 0, 18, 0, 1800),
         wednesday(17, 30), wednesday(17, 45), wednesday(18, 0)},
        {"a weekday entry waits for its day", monday, window(8, 0, 9, 0, 600), 0, wednesday(10, 0),
         wednesday(8, 10, 5)},
        {"a whole day", kEveryDay, window(-1, -1, -1, -1, 60), 0, wednesday(23, 59, 0) + 30,
         wednesday(0, 0, 1) + 30},
        {"a clock set back starts the interval again", kEveryDay, window(-1, -1, -1, -1, 60),
         wednesday(12, 0), wednesday(11, 0), wednesday(11, 1)},
    };
    for (const Case& c : cases) {
        CTimeLimitsInter schedule;
        SDurInter entry = c.entry;
        entry.lastFired = c.lastFired;
        schedule.days[c.day].push_back(entry);
        EXPECT_EQ(nextScheduledRun(schedule, c.now, clock), c.expected) << c.what;
    }
    // An empty schedule has no next run and gives 0.
    EXPECT_EQ(nextScheduledRun(CTimeLimitsInter{}, wednesday(9, 0), clock), 0);
}

TEST(ScheduleNextRun, TheEarliestEntryAndTheRegistrysOwnFirings) {
    FakeClock clock;
    clock.moment = wednesday(10, 0);
    STaskRecord task = scheduledTask(3, 3600);
    // Adds a Wednesday entry, 10:00 to 11:00 every ten minutes, beside the hourly whole-day entry.
    task.schedule.days[3].push_back(window(10, 0, 11, 0, 600)); // Wednesday
    CScheduleRegistry registry(clock);
    EXPECT_EQ(registry.NextRun(3), 0) << "not registered";
    FakeView view;
    registry.Register(task, &view);
    // Neither entry has been seen yet, so the hourly one would run at 11:00 and the Wednesday one
    // at 10:10, and the earlier time is returned.
    EXPECT_EQ(registry.NextRun(3), wednesday(10, 10));
    registry.CheckNow(); // both entries sighted at 10:00
    clock.moment = wednesday(10, 10);
    registry.CheckNow(); // the Wednesday entry fires
    EXPECT_EQ(view.runCount(), 1u);
    // The Wednesday entry fired at 10:10, so its next run at 10:20 comes before the whole-day
    // 11:00.
    EXPECT_EQ(registry.NextRun(3), wednesday(10, 20));
    registry.Quit();
}

TEST(RealTimeRegistry, FoldersOfATask) {
    STaskRecord sync;
    // The folders of one side are separated by "|", and the spaces around them are trimmed.
    sync.leftPath = "/data/a | /data/b  ";
    sync.rightPath = "/backup/x";
    EXPECT_EQ(realTimeFolders(sync), (std::vector<std::string>{"/data/a", "/data/b", "/backup/x"}));
    sync.rightKind = kLocationSftp;
    // A right side of SFTP kind adds no folder.
    EXPECT_EQ(realTimeFolders(sync), (std::vector<std::string>{"/data/a", "/data/b"}));
    STaskRecord backup;
    backup.kind = kTaskBackup;
    backup.leftPath = "/data/a|/data/b";
    backup.rightPath = "/backup/x";
    EXPECT_EQ(realTimeFolders(backup), (std::vector<std::string>{"/data/a", "/data/b"}))
        << "a backup watches its sources, not its destinations";
}

TEST(RealTimeRegistry, ChangesBecomeRunsOrDelayTimers) {
    CRealTimeRegistry registry;
    FakeView immediate;
    FakeView delayed;
    STaskRecord first;
    first.number = 1;
    first.Trigger = kTriggerRealTime;
    STaskRecord second = first;
    second.number = 2;
    // The second task waits 10 seconds after a change before it runs.
    second.RealTimeDelay = 10;
    registry.Register(first, &immediate);
    registry.Register(second, &delayed);

    // Each change names a task, a path, a kind and a second. For task 1 the two changes in second
    // 100 make one run and the change in second 101 another, 2 in all. Task 2 gets a 10 000 ms
    // delay timer instead of a run.
    registry.HandleChanges({{1, "/a/x", kChangeAdded, 100},
                            {1, "/a/y", kChangeModified, 100}, // same task and second: once
                            {2, "/b/x", kChangeModified, 100},
                            {1, "/a/z", kChangeRemoved, 101}});
    EXPECT_EQ(immediate.runCount(), 2u);
    EXPECT_EQ(delayed.runCount(), 0u);
    EXPECT_EQ(delayed.timers, (std::vector<int>{10000}));
    // The pair carries over to the next poll.
    registry.HandleChanges({{1, "/a/z", kChangeModified, 101}});
    // Task 1 was already handled for second 101, so there is no third run.
    EXPECT_EQ(immediate.runCount(), 2u);

    // While the view reports busy, the change is dropped and no new timer is set.
    delayed.busy = true;
    registry.HandleChanges({{2, "/b/y", kChangeAdded, 102}});
    EXPECT_EQ(delayed.timers.size(), 1u) << "a running task ignores changes";

    second.Trigger = kTriggerManual;
    // A manual trigger unregisters the task, and its changes are then ignored even when it is not
    // busy.
    registry.Register(second, &delayed);
    EXPECT_FALSE(registry.IsRegistered(2));
    delayed.busy = false;
    registry.HandleChanges({{2, "/b/z", kChangeAdded, 103}});
    EXPECT_EQ(delayed.timers.size(), 1u);
}

TEST(RealTimeRegistry, RegistrationWatchesTheTaskFolders) {
    test::TempDir dir;
    dir.writeFile("left/sub/file", "x");
    dir.writeFile("right/file", "x");
    dir.writeFile("other/a/b/file", "x");
    CRealTimeRegistry registry;
    FakeView view;
    STaskRecord task;
    task.number = 4;
    task.Trigger = kTriggerRealTime;
    task.leftPath = dir / "left";
    task.rightPath = dir / "right";
    registry.Register(task, &view);
    // One watch per folder: left, left/sub and right.
    EXPECT_EQ(registry.watcher().watchCount(), 3u);
    task.RealTimeDelay = 5; // same paths: the watches stay
    registry.Register(task, &view);
    EXPECT_EQ(registry.watcher().watchCount(), 3u);
    task.rightPath = dir / "other";
    registry.Register(task, &view);
    // left and left/sub stay, and other, other/a and other/a/b replace right, giving 5.
    EXPECT_EQ(registry.watcher().watchCount(), 5u);
    task.Trigger = kTriggerScheduled;
    registry.Register(task, &view);
    // A scheduled trigger removes the task from the real-time registry along with all its watches.
    EXPECT_EQ(registry.watcher().watchCount(), 0u);
}

TEST(RealTimeRegistry, BurstOfChangesStartsOneRunAfterTheDelay) {
    test::TempDir dir;
    dir.writeFile("left/keep", "x");
    dir.writeFile("right/keep", "x");
    CRealTimeRegistry registry;
    FakeView view;
    STaskRecord task;
    task.number = 9;
    task.Trigger = kTriggerRealTime;
    task.RealTimeDelay = 2;
    task.leftPath = dir / "left";
    task.rightPath = dir / "right";
    registry.Register(task, &view);

    std::atomic<bool> done{false};
    // Acts as the view's timer: every 10 ms it fires AutoRun once a deadline set through
    // SetDelayTimer has passed.
    std::thread timers([&] {
        while (!done.load()) {
            view.fireDueTimer();
            std::this_thread::sleep_for(10ms);
        }
    });
    std::chrono::steady_clock::time_point lastChange;
    // Three changes 600 ms apart, each well inside the 2-second delay; the test expects them to
    // give a single run.
    for (int i = 0; i < 3; ++i) {
        dir.writeFile("left/new" + std::to_string(i), "change");
        lastChange = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(600ms);
    }
    // Waits 4 seconds past the last change, longer than the delay, before counting runs.
    const auto end = lastChange + 4s;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    timers.join();
    ASSERT_EQ(view.runCount(), 1u);
    EXPECT_GE(view.runs[0] - lastChange, 1s) << "the run waits for the delay after the last change";
}

// Keeps each pane piece with its style, so a test can compare the exact split and styles.
class PaneLines : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle style) override {
        lines.emplace_back(text, style);
    }
    std::vector<std::pair<std::string, LogStyle>> lines;
};

// The empty-side guard of automatic runs.
class EmptySideGuard : public ::testing::Test {
protected:
    // The right side holds a.txt, sub and sub/b.txt, and the left side is an empty folder. The
    // one-way task deletes for good, so applying its plan from this empty left would remove
    // everything on the right.
    EmptySideGuard() {
        dir.writeFile("right/a.txt", "a");
        dir.writeFile("right/sub/b.txt", "b");
        ::mkdir((dir / "left").c_str(), 0700);
        record.name = "guard";
        record.kind = kTaskOneWay;
        record.applyRulePreset();
        record.DeleteType = kDeleteForGood;
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
        record.UseLog = true;
        record.LogPath = dir / "logs";
    }
    test::TempDir dir;
    STaskRecord record;
};

// Joins all pane text, ignoring the style, for substring searches.
class PaneText : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { all += text; }
    std::string all;
};

TEST_F(EmptySideGuard, AutomaticMirrorOfAnEmptyFolderDeletesNothing) {
    const auto before = test::snapshot(dir / "right");
    PaneText pane;
    CSyncRun run(record, &pane);
    // The second member of SRunOptions marks the run as automatic, and the guard refuses it before
    // anything on the right changes.
    EXPECT_EQ(run.run(SRunOptions{false, true}), RunOutcome::Refused);
    EXPECT_EQ(test::snapshot(dir / "right"), before);
    // The refusal names the empty folder.
    EXPECT_NE(run.refusal().find(record.leftPath + " is empty"), std::string::npos)
        << run.refusal();
    EXPECT_NE(pane.all.find("Not applied"), std::string::npos) << pane.all;
    std::ifstream log(dir / "logs/guard.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(log)), {});
    // The search text puts a zero byte after each character of "Not applied", 21 bytes in all, so
    // the file is expected to hold its text in two-byte units.
    EXPECT_NE(bytes.find(std::string("N\0o\0t\0 \0a\0p\0p\0l\0i\0e\0d", 21)), std::string::npos)
        << "the reason is in the task's log file";
}

TEST_F(EmptySideGuard, FoldersWithoutAnyFileCountAsEmpty) {
    struct Case {
        const char* what;
        std::vector<std::string> leftFolders;
        std::string leftFile; // empty: none
        bool refused;
    };
    // Folders alone, even lost+found or nested empty ones, count as empty, while a single file
    // anywhere means the side holds data.
    const Case cases[] = {
        {"the lost+found of an empty file system", {"lost+found"}, "", true},
        {"empty folders within folders", {"a/b/c", "d"}, "", true},
        {"one file deep down is data", {"a/b/c"}, "a/b/c/note.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir caseDir;
        caseDir.writeFile("right/a.txt", "a");
        caseDir.writeFile("right/sub/b.txt", "b");
        for (const std::string& folder : c.leftFolders) {
            std::filesystem::create_directories(caseDir / ("left/" + folder));
        }
        if (!c.leftFile.empty()) {
            caseDir.writeFile("left/" + c.leftFile, "x");
        }
        STaskRecord task = record;
        task.leftPath = caseDir / "left";
        task.rightPath = caseDir / "right";
        task.UseLog = false;
        const auto before = test::snapshot(caseDir / "right");
        PaneText pane;
        CSyncRun run(task, &pane);
        if (c.refused) {
            EXPECT_EQ(run.run(SRunOptions{false, true}), RunOutcome::Refused) << pane.all;
            EXPECT_EQ(test::snapshot(caseDir / "right"), before);
            EXPECT_NE(run.refusal().find(task.leftPath + " is empty"), std::string::npos)
                << run.refusal();
        } else {
            EXPECT_EQ(run.run(SRunOptions{false, true}), RunOutcome::Completed) << pane.all;
            // With a file on the left, the run completes and the right ends up with the same
            // entries as the left, losing its own a.txt and sub.
            EXPECT_EQ(test::snapshot(caseDir / "right"), test::snapshot(caseDir / "left"));
        }
    }
}

TEST_F(EmptySideGuard, AutomaticRunWritesWhyItDidNotStart) {
    struct Case {
        const char* what;
        std::string left;
        std::vector<std::pair<std::string, LogStyle>> pane;
    };
    // A path under the temporary folder that is never created.
    const std::string missing = dir / "unplugged";
    // A folder that cannot be read shows in the pane as its path, a line of dots and the system's
    // error message, while an empty left path gives one emphasised line. None of these counts as
    // an error of the run.
    const Case cases[] = {
        {"a missing folder: path, dots, then the system's message",
         missing,
         {{"\n" + missing, LogStyle::Plain},
          {"\n...", LogStyle::Plain},
          {"No such file or directory", LogStyle::Error}}},
        {"a volume that is not mounted fails the same way",
         "[NOT-MOUNTED-VOLUME]:/photos",
         {{"\n[NOT-MOUNTED-VOLUME]:/photos", LogStyle::Plain},
          {"\n...", LogStyle::Plain},
          {"No such file or directory", LogStyle::Error}}},
        {"other refusals are one emphasised line",
         "",
         {{"\nLeft folder is empty", LogStyle::Emphasised}}},
    };
    for (const Case& c : cases) {
        STaskRecord task = record;
        task.leftPath = c.left;
        task.UseLog = false;
        PaneLines pane;
        CSyncRun run(task, &pane);
        EXPECT_EQ(run.run(SRunOptions{false, true}), RunOutcome::Refused) << c.what;
        EXPECT_EQ(pane.lines, c.pane) << c.what;
        EXPECT_EQ(run.errorCount(), 0u) << c.what;
        // A run someone started sees the refusal instead; the log stays empty.
        PaneLines manual;
        CSyncRun manualRun(task, &manual);
        // A manual run is refused too, but writes nothing to the pane.
        EXPECT_EQ(manualRun.run(SRunOptions{false, false}), RunOutcome::Refused) << c.what;
        EXPECT_TRUE(manual.lines.empty()) << c.what;
    }
}

TEST_F(EmptySideGuard, OtherRunsApply) {
    struct Case {
        const char* what;
        bool automatic;
        bool leftHasFile;
        std::uint8_t kind;
        std::size_t rightEntriesAfter;
        bool allowEmptySource = false;
    };
    // The right side starts with 3 entries: a.txt, sub and sub/b.txt. A manual run, or an
    // automatic run that allows an empty source, mirrors the empty left and leaves 0. With a file
    // on the left only only.txt remains, which gives 1. The two-way preset deletes nothing, so all
    // 3 stay.
    const Case cases[] = {
        {"a manual run applies the plan", false, false, kTaskOneWay, 0},
        {"an automatic run of a task that allows it", true, false, kTaskOneWay, 0, true},
        {"both sides hold entries", true, true, kTaskOneWay, 1},
        {"the plan deletes nothing", true, false, kTaskTwoWay, 3},
    };
    for (const Case& c : cases) {
        test::TempDir caseDir;
        caseDir.writeFile("right/a.txt", "a");
        caseDir.writeFile("right/sub/b.txt", "b");
        ::mkdir((caseDir / "left").c_str(), 0700);
        if (c.leftHasFile) {
            caseDir.writeFile("left/only.txt", "x");
        }
        STaskRecord task = record;
        task.kind = c.kind;
        task.applyRulePreset();
        task.leftPath = caseDir / "left";
        task.rightPath = caseDir / "right";
        task.UseLog = false;
        // AllowEmptySource lifts the empty-side guard for automatic runs.
        task.AllowEmptySource = c.allowEmptySource;
        PaneText pane;
        CSyncRun run(task, &pane);
        EXPECT_EQ(run.run(SRunOptions{false, c.automatic}), RunOutcome::Completed) << c.what;
        EXPECT_EQ(test::snapshot(caseDir / "right").size(), c.rightEntriesAfter) << c.what;
    }
}

// The rails of automatic runs and of hand runs held to them: checked after the analysis, and a
// refused plan changes nothing.
TEST(SafetyRails, RefuseEmptySourcesAndPlansThatDeleteTooMuch) {
    struct Case {
        const char* what;
        int leftFiles;  // files "f0".."fN" on the left, the same on the right
        int rightExtra; // files only on the right: the mirror deletes them
        bool allowEmptySource;
        std::int32_t maxDelete;
        bool percent;
        const char* refusal; // empty: applied
    };
    // With 2 shared files and 3 extras the right holds 5 entries and the mirror deletes 3 of them,
    // which is 60%, so a limit of 60 passes and 59 refuses. A count limit of 3 passes the 3
    // deletions, and 2 refuses them. A limit of -1 sets no count limit in the cases that use it.
    // An empty source that is allowed is still held to an explicit limit.
    const Case cases[] = {
        {"an empty source is refused with the count", 0, 3, false, -1, false,
         "is empty and the plan deletes 3 entries on the other side"},
        {"unless allowed", 0, 3, true, -1, false, ""},
        {"deletions up to the limit apply", 2, 3, false, 3, false, ""},
        {"one more is refused", 2, 3, false, 2, false,
         "the plan deletes 3 entries, more than the limit of 2"},
        {"a limit of 0 refuses every deletion", 2, 1, false, 0, false,
         "the plan deletes 1 entry, more than the limit of 0"},
        {"a percentage of the side's entries: 3 of 5 is 60%", 2, 3, false, 60, true, ""},
        {"above it is refused", 2, 3, false, 59, true, "the plan deletes 3 of the 5 entries in"},
        {"the limit holds for an allowed empty source too", 0, 3, true, 2, false,
         "more than the limit of 2"},
        {"a plan without deletions passes any limit", 3, 0, false, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case runs once as a hand run and once as an automatic run;
        // setSafetyRailsForHandRuns below holds hand runs to the same checks.
        for (const bool automatic : {false, true}) {
            test::TempDir dir;
            std::filesystem::create_directories(dir / "left");
            std::filesystem::create_directories(dir / "right");
            for (int i = 0; i < c.leftFiles; ++i) {
                dir.writeFile("left/f" + std::to_string(i), "same");
                dir.writeFile("right/f" + std::to_string(i), "same");
            }
            for (int i = 0; i < c.rightExtra; ++i) {
                dir.writeFile("right/extra" + std::to_string(i), "x");
            }
            STaskRecord task;
            task.name = "rails";
            task.kind = kTaskOneWay;
            task.applyRulePreset();
            task.DeleteType = kDeleteForGood;
            task.leftPath = dir / "left";
            task.rightPath = dir / "right";
            task.AllowEmptySource = c.allowEmptySource;
            task.MaxDelete = c.maxDelete;
            task.MaxDeletePercent = c.percent;
            const auto before = test::snapshot(dir / "right");
            PaneText pane;
            CSyncRun run(task, &pane);
            run.setSafetyRailsForHandRuns(true);
            const RunOutcome outcome = run.run(SRunOptions{false, automatic});
            if (*c.refusal != '\0') {
                EXPECT_EQ(outcome, RunOutcome::Refused) << pane.all;
                EXPECT_NE(run.refusal().find(c.refusal), std::string::npos) << run.refusal();
                // A refused plan leaves the right side exactly as it was.
                EXPECT_EQ(test::snapshot(dir / "right"), before);
            } else {
                EXPECT_EQ(outcome, RunOutcome::Completed) << run.refusal() << pane.all;
                // An applied plan makes the right side match the left.
                EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));
            }
        }
    }
}

} // namespace
} // namespace tdv
