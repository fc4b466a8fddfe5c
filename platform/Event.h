// CXEvent: a manual-reset event. Once set it stays set, and every waiter passes, until reset.
// Several events can be waited for at once (waitAny). All operations are safe to call from any
// thread.
//
// Ordering: whatever a thread wrote before set() is visible to a thread that then finds the event
// set, by isSet(), wait(), waitFor() or waitAny() (release on set, acquire on every test), so a
// worker's results may be read without a lock once its "finished" event is seen.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace tdv {

class CXEvent {
public:
    explicit CXEvent(bool initiallySet = false) : m_set(initiallySet) {}
    ~CXEvent() = default;
    CXEvent(const CXEvent&) = delete;
    CXEvent& operator=(const CXEvent&) = delete;

    void set();
    void reset();

    // Tests without waiting; cheap enough for every item of a million-item loop.
    [[nodiscard]] bool isSet() const { return m_set.load(std::memory_order_acquire); }

    void wait() const;
    // True when the event was set within the time-out.
    [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout) const;

    // Waits until one of the events is set. Returns the position of the first set event in the
    // list, or -1 when the time-out (negative: none) passed first. An event that is set and
    // reset again while nobody looks may go unnoticed, as with any manual-reset event.
    [[nodiscard]] static int
    waitAny(std::initializer_list<const CXEvent*> events,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

private:
    struct Waiter;

    std::atomic<bool> m_set;
    // Guards m_waiters; set() holds it while it wakes them, so a waiter that has left the list
    // can go away safely.
    mutable std::mutex m_lock;
    mutable std::vector<Waiter*> m_waiters;
};

} // namespace tdv
