#include "platform/Event.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tdv {
namespace {

using namespace std::chrono_literals;

TEST(CXEvent, StaysSetUntilReset) {
    CXEvent event;
    EXPECT_FALSE(event.isSet());
    event.set();
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.isSet()) << "testing must not consume the event";
    EXPECT_TRUE(event.waitFor(0ms));
    event.reset();
    EXPECT_FALSE(event.isSet());
    event.reset();
    EXPECT_FALSE(event.isSet());

    CXEvent initiallySet(true);
    EXPECT_TRUE(initiallySet.isSet());
}

TEST(CXEvent, WaitForTimesOutWhenNotSet) {
    CXEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.waitFor(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(CXEvent, SetReleasesEveryWaiter) {
    CXEvent event;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            event.wait();
            ++released;
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(released.load(), 0);
    event.set();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 4);
}

TEST(CXEvent, WaitAnyReportsTheFirstSetEvent) {
    CXEvent quit;
    CXEvent wake;
    EXPECT_EQ(CXEvent::waitAny({&quit, &wake}, 0ms), -1);
    wake.set();
    EXPECT_EQ(CXEvent::waitAny({&quit, &wake}), 1);
    quit.set();
    EXPECT_EQ(CXEvent::waitAny({&quit, &wake}), 0);

    CXEvent late;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        late.set();
    });
    EXPECT_EQ(CXEvent::waitAny({&late}, 10s), 0);
    setter.join();
}

// A waiter that finds the event set sees everything the setter wrote before setting it, whichever
// way it looks; ThreadSanitizer reports a race here when the event does not order them.
TEST(CXEvent, SettingPublishesTheSettersWrites) {
    enum class Look { Wait, WaitFor, WaitAnySecond, IsSet };
    for (const Look look : {Look::Wait, Look::WaitFor, Look::WaitAnySecond, Look::IsSet}) {
        CXEvent other;
        CXEvent done;
        std::string result; // deliberately no lock and no atomic
        std::thread worker([&] {
            result = "written by the worker";
            done.set();
        });
        switch (look) {
        case Look::Wait:
            done.wait();
            break;
        case Look::WaitFor:
            ASSERT_TRUE(done.waitFor(10s));
            break;
        case Look::WaitAnySecond:
            ASSERT_EQ(CXEvent::waitAny({&other, &done}), 1);
            break;
        case Look::IsSet:
            while (!done.isSet()) {
                std::this_thread::yield();
            }
            break;
        }
        EXPECT_EQ(result, "written by the worker");
        worker.join();
    }
}

// Many waiters coming and going on one event while another thread sets and resets it: every
// waiter ends once the event stays set (none is left asleep, none outlives its registration).
TEST(CXEvent, WaitersComingAndGoingAreAllReleased) {
    CXEvent event;
    CXEvent other;
    std::atomic<bool> finished{false};
    std::thread toggler([&] {
        while (!finished.load()) {
            event.set();
            event.reset();
        }
        event.set();
    });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                static_cast<void>(CXEvent::waitAny({&other, &event}, 1ms));
            }
            event.wait();
        });
    }
    finished = true;
    for (auto& waiter : waiters) {
        waiter.join();
    }
    toggler.join();
    EXPECT_TRUE(event.isSet());
}

} // namespace
} // namespace tdv
