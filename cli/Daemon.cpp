/*
 * Runs stored tasks unattended. runDaemon loads the settings, blocks SIGINT and SIGTERM, and calls
 * a Daemon's turn() until one of them is pending. The Daemon keeps one DaemonTask per stored task
 * and registers it with the schedule and real-time registries, which call AutoRun and
 * SetDelayTimer. Volume arrivals, expired delay timers and a changed settings file are handled in
 * turn(). Each DaemonTask runs at most one run at a time on its own thread and writes through a
 * shared DaemonOutput that prefixes its task's name; shutDown stops every run and joins the
 * threads.
 */
#include "cli/Daemon.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "engine/TaskRun.h"
#include "engine/Triggers.h"
#include "persistence/SettingsStore.h"
#include "platform/Paths.h"
#include "platform/Volumes.h"

namespace tdv::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDaemonDetails =
    "Runs the stored tasks whose trigger is not manual: on their schedules, when their\n"
    "folders change (after the task's delay) and when their removable drives are mounted.\n"
    "A run analyses, applies and analyses again, and writes the task's log. The tasks are\n"
    "read again when the settings file changes. SIGTERM or SIGINT stops running tasks and\n"
    "ends the daemon.";

// The daemon's standard output, shared by the tasks: every line names its task.
class DaemonOutput {
public:
    explicit DaemonOutput(std::FILE* out) : m_out(out) {}

    void line(const std::string& text) {
        // The lock keeps lines from several task threads whole.
        const std::lock_guard guard(m_lock);
        std::fprintf(m_out, "%s\n", text.c_str());
        std::fflush(m_out);
    }

    // Log-pane text of one task; entries begin with a line feed, so the prefix goes after each.
    void paneText(const std::string& prefix, const std::string& text, bool& atLineStart) {
        const std::lock_guard guard(m_lock);
        for (const char c : text) {
            if (c == '\n') {
                if (!atLineStart) {
                    std::fputc('\n', m_out);
                }
                atLineStart = true;
                continue;
            }
            if (atLineStart) {
                std::fputs(prefix.c_str(), m_out);
                atLineStart = false;
            }
            std::fputc(c, m_out);
        }
        std::fflush(m_out);
    }

private:
    std::FILE* m_out;
    std::mutex m_lock;
};

class TaskPane : public LogSink {
public:
    TaskPane(DaemonOutput& output, std::string prefix)
        : m_output(output), m_prefix(std::move(prefix)) {}
    // Ends the task's last partial line, so the next output starts on a line of its own.
    ~TaskPane() override { m_output.paneText(m_prefix, "\n", m_atLineStart); }
    TaskPane(const TaskPane&) = delete;
    TaskPane& operator=(const TaskPane&) = delete;

    // The style is ignored: the text passes through as the pane wrote it.
    void appendToPane(const std::string& text, LogStyle /*style*/) override {
        m_output.paneText(m_prefix, text, m_atLineStart);
    }

private:
    DaemonOutput& m_output;
    std::string m_prefix;
    bool m_atLineStart = true;
};

const char* outcomeText(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Completed:
        return "completed";
    case RunOutcome::CompletedWithErrors:
        return "completed with errors";
    case RunOutcome::Refused:
        return "refused";
    case RunOutcome::Stopped:
        return "stopped";
    case RunOutcome::Failed:
        return "failed";
    }
    // Reached only for a value outside the listed enumerators.
    return "ended";
}

// What the desktop program's task view does for automatic runs: one run at a time, the delay
// timer of real-time tasks, and a stop when the daemon ends.
class DaemonTask : public IAutoRunTarget {
public:
    DaemonTask(const STaskRecord& record, SettingsStore& store, DaemonOutput& output)
        : m_record(record), m_store(store), m_output(output) {}
    ~DaemonTask() override {
        stop();
        join();
    }
    DaemonTask(const DaemonTask&) = delete;
    DaemonTask& operator=(const DaemonTask&) = delete;

    void AutoRun(int /*parameter*/) override {
        // exchange sets the flag and returns the old value, so only one of several concurrent
        // triggers proceeds. A trigger during a run is dropped, not queued.
        if (m_busy.exchange(true)) {
            return; // a run is going on
        }
        const std::lock_guard guard(m_lock);
        if (m_stopping) {
            // After stop() no run starts; the flag is cleared so QueryBusy reports idle.
            m_busy = false;
            return;
        }
        if (m_thread.joinable()) {
            m_thread.join(); // the last run has ended: it cleared the busy flag last
        }
        // The thread works on a copy, so update() may change m_record while it runs.
        STaskRecord record = m_record;
        m_thread = std::thread([this, record]() mutable {
            runOnce(record);
            // Cleared only after runOnce has returned, so the next AutoRun's join waits at most
            // for the thread to exit.
            m_busy = false;
        });
    }

    bool QueryBusy() override { return m_busy.load(); }

    void SetDelayTimer(int milliseconds) override {
        const std::lock_guard guard(m_lock);
        // Each call replaces the deadline, so every call restarts the delay.
        m_deadline = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
    }

    // The delay timer fires: it is killed, then the task runs.
    void fireTimer(SteadyClock::time_point now) {
        {
            const std::lock_guard guard(m_lock);
            if (!m_deadline || *m_deadline > now) {
                return;
            }
            // The deadline is cleared and the lock released before AutoRun, which takes m_lock
            // itself. If a run is going on, the fired timer is lost.
            m_deadline.reset();
        }
        AutoRun(kAutoRunAnalyse);
    }

    [[nodiscard]] STaskRecord record() const {
        const std::lock_guard guard(m_lock);
        return m_record;
    }
    void update(const STaskRecord& record) {
        const std::lock_guard guard(m_lock);
        m_record = record;
    }

    void stop() {
        // m_stopping is never cleared. m_running is set only while runAll is going on.
        const std::lock_guard guard(m_lock);
        m_stopping = true;
        m_deadline.reset();
        if (m_running != nullptr) {
            m_running->stop();
        }
    }
    void join() {
        std::thread thread;
        {
            const std::lock_guard guard(m_lock);
            // The thread is moved out under the lock and joined outside it, because the run thread
            // takes m_lock in runWith and would wait forever otherwise.
            thread = std::move(m_thread);
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    RunOutcome runWith(CRunDriver& run) {
        run.setStoreTask([this](STaskRecord& record) {
            // Only the time: the rest of the row may have been changed by the user meanwhile.
            if (const SettingsResult stored = m_store.UpdateLastRun(record.number, record.lastRun);
                !stored) {
                m_output.line("[" + record.name + "] the last run was not saved: " + stored.text());
            }
        });
        {
            // The stop check and setting m_running share one lock, so stop() either finds the
            // running task or is seen here first.
            const std::lock_guard guard(m_lock);
            if (m_stopping) {
                return RunOutcome::Stopped;
            }
            m_running = &run.task();
        }
        const RunOutcome outcome = run.runAll(SRunOptions{false, true});
        const std::lock_guard guard(m_lock);
        m_running = nullptr;
        return outcome;
    }

    void runOnce(STaskRecord& record) {
        const std::string prefix = "[" + record.name + "] ";
        RunOutcome outcome;
        std::string refusal;
        {
            // The pane and the run end with this scope, before the outcome line, so the pane's
            // closing line feed ends any partial line first.
            TaskPane pane(m_output, prefix);
            const std::unique_ptr<CRunDriver> run =
                makeTaskRun(record, &pane, nullptr, {folderOfFile(m_store.path()), nullptr});
            if (const int error = run->takeRunLock(m_store.runLockPath(record.number));
                error != 0) {
                // EWOULDBLOCK means another process holds the run lock; any other error is shown
                // through strerror. Neither case runs the task.
                m_output.line(prefix + (error == EWOULDBLOCK
                                            ? std::string("not started: it is running in "
                                                          "another process")
                                            : "not started: cannot make its run lock: " +
                                                  std::string(std::strerror(error))));
                return;
            }
            m_output.line(prefix + "automatic run");
            outcome = runWith(*run);
            refusal = run->refusal();
        }
        std::string text = prefix + outcomeText(outcome);
        // Only a refusal adds its reason.
        if (outcome == RunOutcome::Refused && !refusal.empty()) {
            text += ": " + refusal;
        }
        m_output.line(text);
    }

    // Mutable so that the const record() can lock it.
    mutable std::mutex m_lock;
    STaskRecord m_record;
    SettingsStore& m_store;
    DaemonOutput& m_output;
    // Atomic because QueryBusy reads it without the lock.
    std::atomic<bool> m_busy{false};
    bool m_stopping = false;
    CTask* m_running = nullptr;
    std::optional<SteadyClock::time_point> m_deadline;
    std::thread m_thread;
};

// Enough of a file's identity to see that it was written or replaced.
struct FileStamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    // -1 marks the default stamp of a file that could not be read.
    std::int64_t size = -1;
    std::uint64_t inode = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
    struct stat status {};
    // A missing or unreadable file gives the default stamp, so deleting the file, or creating it
    // again, also counts as a change.
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return {static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec),
            static_cast<std::int64_t>(status.st_size), static_cast<std::uint64_t>(status.st_ino)};
}

bool scheduleChanged(const STaskRecord& before, const STaskRecord& after) {
    return before.Trigger != after.Trigger || !before.schedule.sameEntries(after.schedule);
}

class Daemon {
public:
    Daemon(SettingsStore& store, CredentialVault* vault, DaemonOutput& output)
        : m_store(store), m_vault(vault), m_output(output) {}

    void start() {
        for (const auto& task : m_store.tasks()) {
            addTask(*task);
        }
        // The stamp is taken after the tasks are loaded; a write in between makes the first check
        // reload.
        m_stamp = stampOf(m_store.path());
        report();
    }

    // One turn of the main loop; waits up to the volume watcher's time-out.
    void turn() {
        // The volume watcher's 100 ms wait paces the whole loop.
        for (const SVolume& volume : m_volumes.waitForArrivals(100)) {
            arrived(volume);
        }
        const auto now = SteadyClock::now();
        for (const auto& task : m_tasks) {
            task->fireTimer(now);
        }
        // The file is checked at most once a second, the first time one second after the Daemon
        // was built.
        if (now - m_lastReload >= std::chrono::seconds(1)) {
            m_lastReload = now;
            const FileStamp stamp = stampOf(m_store.path());
            if (!(stamp == m_stamp)) {
                m_stamp = stamp;
                reload();
            }
        }
    }

    void shutDown() {
        // The registries quit first, so no trigger starts a run during shutdown.
        m_schedules.Quit();
        m_realTime.Quit();
        // Every task, retired ones included, is stopped before any is joined, so the runs wind
        // down together.
        for (const auto* list : {&m_tasks, &m_retired}) {
            for (const auto& task : *list) {
                task->stop();
            }
        }
        for (const auto* list : {&m_tasks, &m_retired}) {
            for (const auto& task : *list) {
                task->join();
            }
        }
    }

private:
    void addTask(const STaskRecord& record) {
        m_tasks.push_back(std::make_unique<DaemonTask>(record, m_store, m_output));
        m_schedules.Register(record, m_tasks.back().get());
        m_realTime.Register(record, m_tasks.back().get());
    }

    void report() {
        int counts[4] = {};
        for (const auto& task : m_tasks) {
            const std::uint8_t trigger = task->record().Trigger;
            // A trigger value of 4 or more is counted in slot 0.
            ++counts[trigger < 4 ? trigger : 0];
        }
        m_output.line(formatCount(m_tasks.size(), "task") + ": " +
                      std::to_string(counts[kTriggerScheduled]) + " scheduled, " +
                      std::to_string(counts[kTriggerRealTime]) + " on folder changes, " +
                      std::to_string(counts[kTriggerRemovableDrive]) + " on removable drives");
    }

    static std::string formatCount(std::size_t count, const char* noun) {
        // Adds an "s" for every count but 1, e.g. "0 tasks", "1 task".
        return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
    }

    void arrived(const SVolume& volume) {
        const std::string tag = volumeTag(volumeName(volume));
        // An empty tag ends handling of this volume.
        if (tag.empty()) {
            return; // nothing names a volume without label or UUID
        }
        m_output.line("volume " + tag + " mounted at " + volume.mountPoint);
        // Every matching task is started; one already running ignores the call.
        for (const auto& task : m_tasks) {
            if (taskMatchesVolume(task->record(), tag)) {
                task->AutoRun(kAutoRunAnalyse);
            }
        }
    }

    void reload() {
        // A separate store on the same file, so a failed load leaves the current tasks as they
        // are.
        SettingsStore fresh(m_store.path(), m_vault);
        std::vector<std::string> labels;
        if (const SettingsResult loaded = fresh.LoadAll(labels); !loaded) {
            m_output.line("cannot read the settings file again (" + loaded.text() +
                          "); the tasks stay as they were");
            return;
        }
        std::vector<std::unique_ptr<DaemonTask>> kept;
        bool changed = false;
        for (const auto& record : fresh.tasks()) {
            // Tasks are matched by number. Matched entries are moved out and left null, hence the
            // null check.
            auto found = std::find_if(m_tasks.begin(), m_tasks.end(), [&record](const auto& task) {
                return task && task->record().number == record->number;
            });
            if (found == m_tasks.end()) {
                // New tasks save their last run through m_store, not through the store made for
                // reloading.
                kept.push_back(std::make_unique<DaemonTask>(*record, m_store, m_output));
                m_schedules.Register(*record, kept.back().get());
                m_realTime.Register(*record, kept.back().get());
                changed = true;
                continue;
            }
            const STaskRecord before = (*found)->record();
            (*found)->update(*record);
            // The schedule is registered again only when the trigger or schedule changed; the
            // real-time registration is redone for every kept task.
            if (scheduleChanged(before, *record)) {
                m_schedules.Register(*record, found->get());
                changed = true;
            }
            // changed only decides whether the change is reported.
            changed = changed || before.Trigger != record->Trigger ||
                      before.leftPath != record->leftPath || before.rightPath != record->rightPath;
            m_realTime.Register(*record, found->get());
            kept.push_back(std::move(*found));
        }
        for (auto& task : m_tasks) {
            // Entries still set after the loop are tasks no longer in the file.
            if (task) {
                // A deleted task: no trigger reaches it again; a run going on ends by itself.
                const std::int64_t number = task->record().number;
                m_schedules.Unregister(number);
                m_realTime.Unregister(number);
                // Retired tasks live until the daemon ends, since a run may still be using them;
                // their destructors stop and join them.
                m_retired.push_back(std::move(task));
                changed = true;
            }
        }
        m_tasks = std::move(kept);
        if (changed) {
            m_output.line("settings changed");
            report();
        }
    }

    SettingsStore& m_store;
    CredentialVault* m_vault;
    DaemonOutput& m_output;
    // The tasks outlive the registries that point at them: declared first, destroyed last.
    std::vector<std::unique_ptr<DaemonTask>> m_tasks;
    std::vector<std::unique_ptr<DaemonTask>> m_retired;
    CScheduleRegistry m_schedules;
    CRealTimeRegistry m_realTime;
    CVolumeWatcher m_volumes;
    FileStamp m_stamp;
    SteadyClock::time_point m_lastReload = SteadyClock::now();
};

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, so that the main
// loop takes them in its own time.
class BlockedStopSignals {
public:
    BlockedStopSignals() {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        // The previous mask is kept for the destructor to restore.
        pthread_sigmask(SIG_BLOCK, &m_signals, &m_previous);
    }
    ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    BlockedStopSignals(const BlockedStopSignals&) = delete;
    BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

    [[nodiscard]] int pending() const {
        const timespec now{0, 0};
        // A zero time-out only polls: it takes a pending signal and returns its number, or returns
        // -1 when none is pending.
        return sigtimedwait(&m_signals, nullptr, &now);
    }

private:
    sigset_t m_signals{};
    sigset_t m_previous{};
};

int runDaemon(const CommandContext& context) {
    const std::string& settingsPath = context.settingsPath;
    std::FILE* const out = context.out;
    std::FILE* const err = context.err;
    // Built first, before any thread exists.
    const BlockedStopSignals signals;
    std::unique_ptr<CredentialVault> vault = openCredentialVault(settingsPath);
    // An empty settings path means the user's own settings file.
    SettingsStore store(settingsPath.empty() ? SettingsStore::settingsFilePath() : settingsPath,
                        vault.get());
    std::vector<std::string> labels;
    if (const SettingsResult loaded = store.LoadAll(labels); !loaded) {
        std::fprintf(err, "tandrevel-cli daemon: cannot open the settings file %s: %s\n",
                     store.path().c_str(), loaded.text().c_str());
        // When the settings cannot be loaded, the daemon does not start and status 1 is returned.
        return kExitFailed;
    }
    for (const std::string& notice : store.takeNotices()) {
        std::fprintf(err, "tandrevel-cli daemon: %s\n", notice.c_str());
    }
    DaemonOutput output(out);
    output.line("tandrevel-cli daemon started (settings: " + store.path() + ")");
    int signal = 0;
    {
        // The Daemon has its own scope, so its destruction, which ends every task, comes before
        // the closing line.
        Daemon daemon(store, vault.get(), output);
        daemon.start();
        // Loops while sigtimedwait finds no signal and returns -1.
        while ((signal = signals.pending()) <= 0) {
            daemon.turn();
        }
        output.line(std::string("stopping (") + strsignal(signal) + ")");
        daemon.shutDown();
    }
    output.line("tandrevel-cli daemon ended");
    return kExitOk;
}

} // namespace

void addDaemonCommand(CLI::App& root, CommandTable& table) {
    CLI::App* command =
        addCommand(root, "daemon", "daemon",
                   "run the stored tasks on their triggers (daemon --help)", kDaemonDetails);
    // The daemon command's action is runDaemon.
    table.add(command, runDaemon);
}

} // namespace tdv::cli
