/*
 * Tests the command queue of a task, which a worker thread drains one command at a time, calling
 * BeginCommand, Run and EndCommand on each and OnThreadExit when the worker ends. RecordingTask
 * logs every hook under a mutex and wakes waitForLog through a condition variable. A command
 * labelled "block" parks in Run until the test releases it or the task's stop event is set. The
 * cases check hook order, EndCommand after a refused begin, replacing the queue while busy,
 * draining several queued commands after one wake, and ending or restarting the worker.
 */
#include "engine/Task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tdv {
namespace {

using namespace std::chrono_literals;

// Records every hook; a command whose root path is "block" waits in Run until released or
// stopped.
class RecordingTask : public CTask {
public:
    // The root path serves only as the command's label in the log; the logs show the result
    // starting at 0.
    static std::unique_ptr<SWorkerCommand> command(const std::string& label, int type = 0) {
        auto made = std::make_unique<SWorkerCommand>();
        made->rootPath = label;
        made->type = type;
        return made;
    }

    std::vector<std::string> log() {
        std::lock_guard guard(m_logLock);
        return m_log;
    }

    bool waitForLog(std::size_t size) {
        std::unique_lock lock(m_logLock);
        // Waits up to 10 seconds for at least size entries. On timeout it returns false, which the
        // tests turn into a failed assertion instead of a hang.
        return m_logGrew.wait_for(lock, 10s, [&] { return m_log.size() >= size; });
    }

    CXEvent running;
    CXEvent release;
    CXEvent exited;
    bool refuse = false;

protected:
    void record(const std::string& entry) {
        std::lock_guard guard(m_logLock);
        m_log.push_back(entry);
        m_logGrew.notify_all();
    }
    bool BeginCommand(SWorkerCommand& c) override {
        record("begin " + c.rootPath);
        // When refuse is set, BeginCommand reports failure; the tests then expect Run to be
        // skipped while EndCommand still runs.
        return !refuse;
    }
    void Run(SWorkerCommand& c) override {
        record("run " + c.rootPath);
        if (c.rootPath == "block") {
            running.set();
            // waitAny returns the index of the event that was set: 0 for release, 1 for the task's
            // stop event, and only a stop marks the command as stopped.
            if (CXEvent::waitAny({&release, &m_stop}) == 1) {
                c.result = kResultStopped;
            }
        }
    }
    void EndCommand(SWorkerCommand& c) override {
        record("end " + c.rootPath + " " + std::to_string(c.result));
    }
    void OnThreadExit() override {
        record("exit");
        exited.set();
    }

private:
    std::mutex m_logLock;
    std::condition_variable m_logGrew;
    std::vector<std::string> m_log;
};

using Log = std::vector<std::string>;

TEST(CTask, RunsBeginRunEndInOrder) {
    RecordingTask task;
    CTaskWorker worker(task);
    worker.start();
    task.append(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(3));
    // endAndWait returns after the exit hook, so the whole log, "exit" included, is in place for
    // the comparison.
    worker.endAndWait();
    EXPECT_EQ(task.log(), (Log{"begin a", "run a", "end a 0", "exit"}));
    EXPECT_FALSE(task.isBusy()) << "the busy mark goes when the command is done";
}

TEST(CTask, EndCommandRunsWhenBeginCommandRefuses) {
    RecordingTask task;
    CTaskWorker worker(task);
    worker.start();
    task.refuse = true;
    task.append(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(2));
    EXPECT_EQ(task.log(), (Log{"begin a", "end a 0"}));
}

TEST(CTask, PostReplacingDropsPendingCommandsAndStopsTheRunningOne) {
    RecordingTask task;
    CTaskWorker worker(task);
    worker.start();
    task.append(RecordingTask::command("block"));
    ASSERT_TRUE(task.running.waitFor(5s));
    task.append(RecordingTask::command("pending"));
    EXPECT_EQ(task.pendingCount(), 1u);

    // The pending command is dropped and the running one is asked to stop. As a result "new" runs
    // after "block" ends with the stopped result 1.
    task.postReplacing(RecordingTask::command("new"));
    EXPECT_TRUE(task.isStopping()) << "the running command must be asked to stop";
    ASSERT_TRUE(task.waitForLog(5));
    const Log expected{"begin block", "run block", "end block 1", "begin new", "run new"};
    const auto log = task.log();
    // Only the first five entries are compared, since waitForLog(5) guarantees no more than five
    // and "end new" may not have arrived yet.
    EXPECT_EQ(Log(log.begin(), log.begin() + 5), expected);
    // The replaced command never reached a hook.
    for (const auto& entry : log) {
        EXPECT_EQ(entry.find("pending"), std::string::npos) << entry;
    }
}

TEST(CTask, PostReplacingWhileIdleDoesNotStop) {
    RecordingTask task;
    CTaskWorker worker(task);
    worker.start();
    task.postReplacing(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(3));
    EXPECT_FALSE(task.isStopping());
}

// Commands queued while the worker is busy, or before it starts, all run in order without
// another wake.
TEST(CTask, OneWakeRunsEveryQueuedCommand) {
    {
        RecordingTask task;
        CTaskWorker worker(task);
        worker.start();
        task.append(RecordingTask::command("block"));
        ASSERT_TRUE(task.running.waitFor(5s));
        // Both commands are queued while "block" still runs, so releasing it must carry the worker
        // through "a" and "b" with no further append.
        task.append(RecordingTask::command("a"));
        task.append(RecordingTask::command("b"));
        task.release.set();
        ASSERT_TRUE(task.waitForLog(9)) << testing::PrintToString(task.log());
        EXPECT_EQ(task.log(), (Log{"begin block", "run block", "end block 0", "begin a", "run a",
                                   "end a 0", "begin b", "run b", "end b 0"}));
        EXPECT_EQ(task.pendingCount(), 0u);
    }
    {
        RecordingTask task;
        // These are queued before any worker exists. Starting one runs both, so entry 3, the one
        // after the three entries of "a", is "begin b".
        task.append(RecordingTask::command("a"));
        task.append(RecordingTask::command("b"));
        CTaskWorker worker(task);
        worker.start();
        ASSERT_TRUE(task.waitForLog(6)) << testing::PrintToString(task.log());
        EXPECT_EQ(task.log()[3], "begin b");
    }
}

TEST(CTask, EndingTheWorkerDropsPendingCommandsAndReportsExit) {
    RecordingTask task;
    CTaskWorker worker(task);
    worker.start();
    task.append(RecordingTask::command("block"));
    ASSERT_TRUE(task.running.waitFor(5s));
    task.append(RecordingTask::command("never"));
    // end does not wait. The worker drops "never" and exits once "block" returns, which the
    // release below allows.
    worker.end();
    task.release.set();
    ASSERT_TRUE(task.exited.waitFor(5s));
    const auto log = task.log();
    EXPECT_EQ(log.back(), "exit");
    for (const auto& entry : log) {
        EXPECT_EQ(entry.find("never"), std::string::npos) << entry;
    }
}

// Waiting for the worker waits for the running command's last hook: after it returns no hook
// can run on the task, so the task may go away. A new worker then runs the task again.
TEST(CTask, WaitingForTheWorkerOutlastsTheRunningCommandAndAllowsAnother) {
    RecordingTask task;
    {
        CTaskWorker worker(task);
        worker.start();
        task.append(RecordingTask::command("block"));
        ASSERT_TRUE(task.running.waitFor(5s));
        // Sets the task's stop event, so "block" ends with result 1 before endAndWait returns.
        task.stop();
        worker.endAndWait();
        EXPECT_EQ(task.log(), (Log{"begin block", "run block", "end block 1", "exit"}));
        EXPECT_FALSE(task.isBusy());
    }
    // Clears the stop request left over from the first worker before a new worker runs the task.
    task.resetStop();
    CTaskWorker again(task);
    again.start();
    task.append(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(7));
    // The first worker left four entries, so "a" fills entries 4 to 6, and entry 6 is its end.
    EXPECT_EQ(task.log()[6], "end a 0");
}

} // namespace
} // namespace tdv
