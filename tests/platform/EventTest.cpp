#include "platform/Event.h"

#include <atomic>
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

} // namespace
} // namespace tdv
