// Holds worker threads at a point of a run until the test opens it, so a test acts while a run
// is known to be under way; nothing sleeps.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tdv::test {

class Gate {
public:
    static constexpr int kHoldEvery = -1;
    // kHoldEvery: every arrival waits for open(); n: only the n-th arrival (from 1) does, and
    // 0 holds none.
    explicit Gate(int holdAt = kHoldEvery) : m_holdAt(holdAt) {}

    void arrive() {
        std::unique_lock lock(m_lock);
        const int arrival = ++m_arrived;
        m_changed.notify_all();
        if (m_holdAt == kHoldEvery || arrival == m_holdAt) {
            m_changed.wait(lock, [this]() { return m_open; });
        }
    }
    void waitForArrivals(int count) {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this, count]() { return m_arrived >= count; });
    }
    // Until the held arrival has come (holdAt n), or the first one (kHoldEvery).
    void waitForHold() { waitForArrivals(m_holdAt == kHoldEvery ? 1 : m_holdAt); }
    void open() {
        const std::lock_guard guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_holdAt;
    int m_arrived = 0;
    bool m_open = false;
};

// Opens the gate when a test leaves its scope, a failed check too, so no held worker outlives it.
struct GateOpener {
    Gate& gate;
    ~GateOpener() { gate.open(); }
};

} // namespace tdv::test
