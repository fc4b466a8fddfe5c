// What starts a task by itself: the schedule registry (checks every registered task's schedule
// once a second), the real-time registry (folder changes, then the task's delay) and the
// matching of an arriving removable volume to the tasks that name it. The registries only ask a
// task's front end (IAutoRunTarget: the daemon's task today) to run; it decides (it ignores the
// request while it runs).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Schedule.h"
#include "model/TaskRecord.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Event.h"

namespace tdv {

inline constexpr int kAutoRunAnalyse = 0;

// The side of a task's front end that the triggers talk to. Called on the registries' threads with
// their lock held, so none of these may wait for a thread that registers.
class IAutoRunTarget {
public:
    virtual ~IAutoRunTarget() = default;
    // Starts an automatic run unless one is going on.
    virtual void AutoRun(int parameter) = 0;
    // True while the task runs.
    [[nodiscard]] virtual bool QueryBusy() = 0;
    // The real-time delay: AutoRun(kAutoRunAnalyse) when it expires; setting it again replaces
    // the running timer.
    virtual void SetDelayTimer(int milliseconds) = 0;
};

class CScheduleRegistry {
public:
    explicit CScheduleRegistry(const Clock& clock = systemClock());
    ~CScheduleRegistry();
    CScheduleRegistry(const CScheduleRegistry&) = delete;
    CScheduleRegistry& operator=(const CScheduleRegistry&) = delete;

    // Adds, refreshes or (when its trigger is no longer the schedule) removes the task. A
    // changed schedule starts again from never fired.
    void Register(const STaskRecord& task, IAutoRunTarget* view);
    // A deleted task.
    void Unregister(std::int64_t taskNumber);
    // Ends the thread; no AutoRun is sent after it returns.
    void Quit();
    // One pass of the thread: checks every schedule at the clock's now.
    void CheckNow();
    [[nodiscard]] bool IsRegistered(std::int64_t taskNumber) const;
    // When the registered task runs next (nextScheduledRun at the clock's now, with the times
    // the thread has seen); 0 when it is not registered or never runs.
    [[nodiscard]] std::int64_t NextRun(std::int64_t taskNumber) const;

private:
    struct Entry {
        STaskRecord task;
        IAutoRunTarget* view;
    };
    void threadMain();

    const Clock& m_clock;
    mutable std::mutex m_lock;
    CXEvent m_quit;
    std::vector<Entry> m_entries;
    std::thread m_thread;
};

// The local folders a real-time task watches: the left location when it is local, and the
// right one when the task is no backup and it is local; each split at "|", trailing blanks cut.
// Label paths are resolved to where the volume is mounted now.
[[nodiscard]] std::vector<std::string> realTimeFolders(const STaskRecord& task);

class CRealTimeRegistry {
public:
    CRealTimeRegistry();
    ~CRealTimeRegistry();
    CRealTimeRegistry(const CRealTimeRegistry&) = delete;
    CRealTimeRegistry& operator=(const CRealTimeRegistry&) = delete;

    // Adds, refreshes or removes the task; its folders are watched again only when a path
    // changed.
    void Register(const STaskRecord& task, IAutoRunTarget* view);
    void Unregister(std::int64_t taskNumber);
    void Quit();
    // What the thread does with one poll's changes. A change of the same task within the same
    // second as the one before it adds nothing.
    void HandleChanges(const std::vector<SChangeRecord>& changes);
    [[nodiscard]] bool IsRegistered(std::int64_t taskNumber) const;
    [[nodiscard]] CDirectoryWatcher& watcher() { return m_watcher; }

private:
    struct Entry {
        STaskRecord task;
        IAutoRunTarget* view;
    };
    void watchFolders(const STaskRecord& task);
    void threadMain();

    mutable std::mutex m_lock;
    CXEvent m_quit;
    std::vector<Entry> m_entries;
    CDirectoryWatcher m_watcher;
    std::thread m_thread;
    // The last change handled, carried from one poll to the next.
    std::int64_t m_lastTask = 0;
    std::int64_t m_lastTime = -1;
};

// "[LABEL]" for a volume's name (label, or UUID without one); empty when it has neither.
[[nodiscard]] std::string volumeTag(const std::string& volumeName);
// A task started by its removable drives names the volume in its left or right location: one
// of them starts with the tag or holds " | " and the tag, case ignored.
[[nodiscard]] bool taskMatchesVolume(const STaskRecord& task, const std::string& tag);

} // namespace tdv
