#include "cli/StopOnSignal.h"

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace tdv::cli {
namespace {

using namespace std::chrono_literals;

// A task whose stop() lasts until the test lets it end (at most ten seconds, so that a watcher
// that does not wait fails the test instead of hanging it).
class SlowStopTask : public CTask {
public:
    void stop() override {
        record("stop begins");
        entered.set();
        static_cast<void>(release.waitFor(10s));
        CTask::stop();
        record("stop ends");
    }
    void record(const std::string& entry) {
        std::lock_guard guard(m_lock);
        m_log.push_back(entry);
    }
    std::vector<std::string> log() {
        std::lock_guard guard(m_lock);
        return m_log;
    }

    CXEvent entered;
    CXEvent release;

protected:
    void Run(SWorkerCommand& /*command*/) override {}

private:
    std::mutex m_lock;
    std::vector<std::string> m_log;
};

// The main thread lets go of a run (and destroys it) while the signal watcher is inside the run's
// stop(): letting go must wait until that stop() has returned.
TEST(StopOnSignal, LettingGoOfARunWaitsForTheStopInProgress) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        SlowStopTask task;
        StopOnSignal stopper;
        stopper.setWaitingForStopForTesting([&task] { task.release.set(); });
        stopper.watch(&task);
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        ASSERT_TRUE(task.entered.waitFor(10s));
        stopper.watch(nullptr);
        task.record("let go");
        EXPECT_EQ(task.log(), (std::vector<std::string>{"stop begins", "stop ends", "let go"}));
        EXPECT_TRUE(task.isStopping());
    }
}

} // namespace
} // namespace tdv::cli
