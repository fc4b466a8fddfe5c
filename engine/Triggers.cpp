/*
 * Decides when stored tasks start by themselves. CScheduleRegistry and CRealTimeRegistry each keep
 * copies of task records with the view to notify in a mutex-guarded vector, and own a background
 * thread that Register starts and Quit stops through the m_quit event. The schedule thread runs
 * CheckNow once per tick. The real-time thread polls the directory watcher and passes the change
 * records to HandleChanges, which either runs the task at once or arms its delay timer. The free
 * functions work out a real-time task's local folders and match a removable volume's tag against
 * task locations.
 */
#include "engine/Triggers.h"

#include <algorithm>

#include "engine/Backup.h"
#include "platform/CaseFold.h"
#include "platform/Volumes.h"

namespace tdv {
namespace {

// The pause between two schedule passes in threadMain.
constexpr std::chrono::milliseconds kScheduleTick{1000};
// The watcher's poll timeout and the pause after a failed poll. m_quit is checked only after poll
// returns, so Quit can wait about this long for the real-time thread to end.
constexpr int kPollMilliseconds = 20;

// A linear search by task number. It is a template so that const and non-const vectors each get
// their own iterator kind. Register checks for an existing entry before adding one, so a number
// appears at most once.
template <typename Entries> auto findEntry(Entries& entries, std::int64_t number) {
    return std::find_if(entries.begin(), entries.end(),
                        [number](const auto& entry) { return entry.task.number == number; });
}

} // namespace

CScheduleRegistry::CScheduleRegistry(const Clock& clock) : m_clock(clock) {}

CScheduleRegistry::~CScheduleRegistry() {
    Quit();
}

void CScheduleRegistry::Register(const STaskRecord& task, IAutoRunTarget* view) {
    {
        const std::lock_guard lock(m_lock);
        const auto found = findEntry(m_entries, task.number);
        if (found != m_entries.end()) {
            if (task.Trigger != kTriggerScheduled) {
                m_entries.erase(found);
            } else {
                // Only the schedule and the view are copied into an existing entry; the stored
                // record's other fields keep the values from the first registration.
                found->task.schedule = task.schedule;
                found->task.schedule.resetFired();
                found->view = view;
            }
        } else if (task.Trigger == kTriggerScheduled) {
            m_entries.push_back(Entry{task, view});
            m_entries.back().task.schedule.resetFired();
        }
    }
    // The thread starts on any Register, even one that schedules nothing, and starts again after a
    // Quit. m_quit is reset first so that the new thread does not stop at once.
    if (!m_thread.joinable()) {
        m_quit.reset();
        m_thread = std::thread([this] { threadMain(); });
    }
}

void CScheduleRegistry::Unregister(std::int64_t taskNumber) {
    const std::lock_guard lock(m_lock);
    const auto found = findEntry(m_entries, taskNumber);
    if (found != m_entries.end()) {
        m_entries.erase(found);
    }
}

void CScheduleRegistry::Quit() {
    m_quit.set();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CScheduleRegistry::CheckNow() {
    // The clock is read before the lock is taken. AutoRun is then sent for every due entry while
    // the lock is held.
    const std::int64_t now = m_clock.now();
    const std::tm local = m_clock.localTime(now);
    const std::lock_guard lock(m_lock);
    for (Entry& entry : m_entries) {
        if (scheduleCheck(entry.task.schedule, now, local)) {
            entry.view->AutoRun(kAutoRunAnalyse);
        }
    }
}

bool CScheduleRegistry::IsRegistered(std::int64_t taskNumber) const {
    const std::lock_guard lock(m_lock);
    return findEntry(m_entries, taskNumber) != m_entries.end();
}

std::int64_t CScheduleRegistry::NextRun(std::int64_t taskNumber) const {
    const std::int64_t now = m_clock.now();
    const std::lock_guard lock(m_lock);
    const auto found = findEntry(m_entries, taskNumber);
    return found == m_entries.end() ? 0 : nextScheduledRun(found->task.schedule, now, m_clock);
}

void CScheduleRegistry::threadMain() {
    // waitFor returns true once m_quit is set, which ends the loop; each tick that times out runs
    // one CheckNow.
    while (!m_quit.waitFor(kScheduleTick)) {
        CheckNow();
    }
}

std::vector<std::string> realTimeFolders(const STaskRecord& task) {
    std::vector<std::string> folders;
    const auto addFolders = [&folders](const std::string& location) {
        for (std::string& folder : splitPathList(location)) {
            std::string resolved;
            // A label path that fromLabelForm resolves is replaced by the resolved folder; any
            // other path is kept as split.
            folders.push_back(fromLabelForm(folder, resolved) ? resolved : std::move(folder));
        }
    };
    if (task.leftKind == kLocationLocal) {
        addFolders(task.leftPath);
    }
    // A backup task watches only its left side.
    if (task.kind != kTaskBackup && task.rightKind == kLocationLocal) {
        addFolders(task.rightPath);
    }
    return folders;
}

CRealTimeRegistry::CRealTimeRegistry() = default;

CRealTimeRegistry::~CRealTimeRegistry() {
    Quit();
}

void CRealTimeRegistry::watchFolders(const STaskRecord& task) {
    // A folder that cannot be watched is left out; the task then runs on its other folders.
    for (const std::string& folder : realTimeFolders(task)) {
        (void)m_watcher.startWatching(folder, task.number);
    }
}

void CRealTimeRegistry::Register(const STaskRecord& task, IAutoRunTarget* view) {
    bool any = false;
    {
        const std::lock_guard lock(m_lock);
        const auto found = findEntry(m_entries, task.number);
        if (found != m_entries.end()) {
            if (task.Trigger != kTriggerRealTime) {
                m_watcher.stopWatching(task.number);
                m_entries.erase(found);
            } else {
                // stopWatching drops every watch of the task number before the new folders are
                // added, so no folder from the old paths stays watched.
                if (found->task.leftPath != task.leftPath ||
                    found->task.rightPath != task.rightPath) {
                    m_watcher.stopWatching(task.number);
                    watchFolders(task);
                }
                // The whole record is replaced, so a changed delay applies from the next change
                // on.
                found->task = task;
                found->view = view;
            }
        } else if (task.Trigger == kTriggerRealTime) {
            watchFolders(task);
            m_entries.push_back(Entry{task, view});
        }
        any = !m_entries.empty();
    }
    // Unlike the schedule registry, the thread starts only once at least one task is registered.
    // any is read under the lock.
    if (any && !m_thread.joinable()) {
        m_quit.reset();
        m_thread = std::thread([this] { threadMain(); });
    }
}

void CRealTimeRegistry::Unregister(std::int64_t taskNumber) {
    const std::lock_guard lock(m_lock);
    const auto found = findEntry(m_entries, taskNumber);
    if (found != m_entries.end()) {
        m_watcher.stopWatching(taskNumber);
        m_entries.erase(found);
    }
}

void CRealTimeRegistry::Quit() {
    m_quit.set();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CRealTimeRegistry::IsRegistered(std::int64_t taskNumber) const {
    const std::lock_guard lock(m_lock);
    return findEntry(m_entries, taskNumber) != m_entries.end();
}

void CRealTimeRegistry::HandleChanges(const std::vector<SChangeRecord>& changes) {
    for (const SChangeRecord& change : changes) {
        // m_lastTask and m_lastTime persist across calls, so a repeat at the start of the next
        // poll is skipped as well. For example, the records (7, 100), (7, 100), (7, 101) notify
        // task 7 twice.
        if (change.taskNumber == m_lastTask && change.time == m_lastTime) {
            continue;
        }
        m_lastTask = change.taskNumber;
        m_lastTime = change.time;
        const std::lock_guard lock(m_lock);
        for (Entry& entry : m_entries) {
            if (entry.task.number != change.taskNumber) {
                continue;
            }
            // A delay of 0 or less runs the task at once. Otherwise the seconds become
            // milliseconds, so a delay of 5 gives SetDelayTimer(5000); while the task is busy, no
            // timer is set.
            if (entry.task.RealTimeDelay <= 0) {
                entry.view->AutoRun(kAutoRunAnalyse);
            } else if (!entry.view->QueryBusy()) {
                entry.view->SetDelayTimer(entry.task.RealTimeDelay * 1000);
            }
        }
    }
}

void CRealTimeRegistry::threadMain() {
    std::vector<SChangeRecord> changes;
    for (;;) {
        const int result = m_watcher.poll(changes, kPollMilliseconds);
        if (m_quit.isSet()) {
            return;
        }
        // waitFor returning true means Quit was called during the pause.
        if (result == kWatchPollFailed &&
            m_quit.waitFor(std::chrono::milliseconds(kPollMilliseconds))) {
            // Nothing to poll (no folder could be watched): wait instead of spinning.
            return;
        }
        HandleChanges(changes);
    }
}

// For example, "BACKUP" gives "[BACKUP]".
std::string volumeTag(const std::string& volumeName) {
    return volumeName.empty() ? std::string() : "[" + volumeName + "]";
}

bool taskMatchesVolume(const STaskRecord& task, const std::string& tag) {
    // Only removable-drive tasks match, and an empty tag matches no task at all.
    if (task.Trigger != kTriggerRemovableDrive || tag.empty()) {
        return false;
    }
    const std::string foldedTag = foldCase(tag);
    const std::string separated = " | " + foldedTag;
    for (const std::string* location : {&task.leftPath, &task.rightPath}) {
        const std::string folded = foldCase(*location);
        // The tag counts at the start of a location or just after a " | " separator. For example,
        // "[usb]" matches "[USB]/docs" and "/home | [usb]/x", but not "/mnt/[usb]".
        if (folded.rfind(foldedTag, 0) == 0 || folded.find(separated) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace tdv
