// Every wait registers one waiter with each event it waits for; set() wakes the registered
// waiters under their own lock, so a waiter either sees the event set when it tests, or is
// already asleep and is woken. No waiter ever polls.
#include "platform/Event.h"

#include <algorithm>
#include <condition_variable>

namespace tdv {

struct CXEvent::Waiter {
    std::mutex lock;
    std::condition_variable woken;
};

void CXEvent::set() {
    std::lock_guard guard(m_lock);
    if (m_set.load(std::memory_order_relaxed)) {
        return;
    }
    m_set.store(true, std::memory_order_release);
    for (Waiter* waiter : m_waiters) {
        // Taking the waiter's lock orders this store before its next test of the events.
        std::lock_guard waiterGuard(waiter->lock);
        waiter->woken.notify_all();
    }
}

void CXEvent::reset() {
    m_set.store(false, std::memory_order_release);
}

void CXEvent::wait() const {
    [[maybe_unused]] const int index = waitAny({this});
}

bool CXEvent::waitFor(std::chrono::milliseconds timeout) const {
    return waitAny({this}, timeout) == 0;
}

int CXEvent::waitAny(std::initializer_list<const CXEvent*> events,
                     std::chrono::milliseconds timeout) {
    const auto firstSet = [&events] {
        int index = 0;
        for (const CXEvent* event : events) {
            if (event->isSet()) {
                return index;
            }
            ++index;
        }
        return -1;
    };
    int found = firstSet();
    if (found >= 0 || timeout.count() == 0) {
        return found;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Waiter waiter;
    for (const CXEvent* event : events) {
        std::lock_guard guard(event->m_lock);
        event->m_waiters.push_back(&waiter);
    }
    {
        std::unique_lock lock(waiter.lock);
        const auto ready = [&] {
            found = firstSet();
            return found >= 0;
        };
        if (timeout.count() < 0) {
            waiter.woken.wait(lock, ready);
        } else {
            waiter.woken.wait_until(lock, deadline, ready);
        }
    }
    for (const CXEvent* event : events) {
        std::lock_guard guard(event->m_lock);
        auto& waiters = event->m_waiters;
        waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
    }
    return found;
}

} // namespace tdv
