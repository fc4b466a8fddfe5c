// CXEvent: a manual-reset event. Once set it stays set, and every waiter passes, until reset.
// Backed by an eventfd, so an event can also be waited for together with other descriptors
// (poll on nativeHandle()) and several events can be waited for at once (waitAny).
// All operations are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>

namespace tdv {

class CXEvent {
public:
    // Throws std::system_error when the process is out of descriptors, as allocation does when
    // it is out of memory.
    explicit CXEvent(bool initiallySet = false);
    ~CXEvent();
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
    // list, or -1 when the time-out (negative: none) passed first.
    [[nodiscard]] static int
    waitAny(std::initializer_list<const CXEvent*> events,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

    // Readable while the event is set; for poll loops that also watch other descriptors.
    [[nodiscard]] int nativeHandle() const { return m_fd; }

private:
    int m_fd = -1;
    // Mirrors the descriptor's state so that testing needs no system call; set and reset change
    // both under the lock.
    std::atomic<bool> m_set{false};
    std::mutex m_lock;
};

} // namespace tdv
