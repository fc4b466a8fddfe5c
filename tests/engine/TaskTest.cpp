#include "engine/Task.h"

#include <chrono>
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
    ~RecordingTask() override { endWorkerAndWait(); }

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
        for (int i = 0; i < 2000; ++i) {
            if (log().size() >= size) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    CXEvent running;
    CXEvent release;
    CXEvent exited;
    bool refuse = false;

protected:
    void record(const std::string& entry) {
        std::lock_guard guard(m_logLock);
        m_log.push_back(entry);
    }
    bool BeginCommand(SWorkerCommand& c) override {
        record("begin " + c.rootPath);
        return !refuse;
    }
    void Run(SWorkerCommand& c) override {
        record("run " + c.rootPath);
        if (c.rootPath == "block") {
            running.set();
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
    std::vector<std::string> m_log;
};

TEST(CTask, RunsBeginRunEndInOrder) {
    RecordingTask task;
    task.append(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(3));
    EXPECT_EQ(task.log(), (std::vector<std::string>{"begin a", "run a", "end a 0"}));
    // The busy mark goes just after EndCommand returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (task.isBusy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(task.isBusy());
}

TEST(CTask, EndCommandRunsWhenBeginCommandRefuses) {
    RecordingTask task;
    task.refuse = true;
    task.append(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(2));
    EXPECT_EQ(task.log(), (std::vector<std::string>{"begin a", "end a 0"}));
}

TEST(CTask, PostReplacingDropsPendingCommandsAndStopsTheRunningOne) {
    RecordingTask task;
    task.append(RecordingTask::command("block"));
    ASSERT_TRUE(task.running.waitFor(5s));
    task.append(RecordingTask::command("pending"));
    EXPECT_EQ(task.pendingCount(), 1u);

    task.postReplacing(RecordingTask::command("new"));
    EXPECT_TRUE(task.isStopping()) << "the running command must be asked to stop";
    ASSERT_TRUE(task.waitForLog(5));
    const std::vector<std::string> expected{"begin block", "run block", "end block 1", "begin new",
                                            "run new"};
    const auto log = task.log();
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5), expected);
    // The replaced command never reached a hook.
    for (const auto& entry : log) {
        EXPECT_EQ(entry.find("pending"), std::string::npos) << entry;
    }
}

TEST(CTask, PostReplacingWhileIdleDoesNotStop) {
    RecordingTask task;
    task.postReplacing(RecordingTask::command("a"));
    ASSERT_TRUE(task.waitForLog(3));
    EXPECT_FALSE(task.isStopping());
}

TEST(CTask, OneWakeRunsOneCommand) {
    RecordingTask task;
    task.append(RecordingTask::command("block"));
    ASSERT_TRUE(task.running.waitFor(5s));
    task.append(RecordingTask::command("a"));
    task.append(RecordingTask::command("b"));
    task.release.set();
    ASSERT_TRUE(task.waitForLog(6));
    std::this_thread::sleep_for(50ms);
    // Both appends set the same wake event: the worker woke once after "block" and ran "a".
    EXPECT_EQ(task.log().size(), 6u);
    EXPECT_EQ(task.pendingCount(), 1u);
    task.append(RecordingTask::command("c"));
    ASSERT_TRUE(task.waitForLog(9));
    EXPECT_EQ(task.log()[6], "begin b");
    EXPECT_EQ(task.pendingCount(), 1u);
}

TEST(CTask, EndingTheWorkerDropsPendingCommandsAndReportsExit) {
    RecordingTask task;
    task.append(RecordingTask::command("block"));
    ASSERT_TRUE(task.running.waitFor(5s));
    task.append(RecordingTask::command("never"));
    task.endWorker();
    task.release.set();
    ASSERT_TRUE(task.exited.waitFor(5s));
    const auto log = task.log();
    EXPECT_EQ(log.back(), "exit");
    for (const auto& entry : log) {
        EXPECT_EQ(entry.find("never"), std::string::npos) << entry;
    }
}

} // namespace
} // namespace tdv
