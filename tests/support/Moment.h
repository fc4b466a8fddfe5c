// A test thread that acts at the moment another thread reaches: that thread calls reached(),
// which wakes the test thread, waits while it acts and then lets the caller go on. Each side
// waits for the other's signal; nothing sleeps.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tdv::test {

class ActAtMoment {
public:
    explicit ActAtMoment(std::function<void()> action)
        : m_thread([this, action = std::move(action)] {
              std::unique_lock lock(m_lock);
              m_changed.wait(lock, [this] { return m_reached || m_ending; });
              if (m_reached) {
                  lock.unlock();
                  action();
                  lock.lock();
                  m_acted = true;
                  m_changed.notify_all();
              }
          }) {}

    ~ActAtMoment() {
        {
            const std::lock_guard guard(m_lock);
            m_ending = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    ActAtMoment(const ActAtMoment&) = delete;
    ActAtMoment& operator=(const ActAtMoment&) = delete;

    // Only the first call acts; later calls return at once.
    void reached() {
        std::unique_lock lock(m_lock);
        if (m_reached) {
            return;
        }
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_acted; });
    }

    [[nodiscard]] bool acted() {
        const std::lock_guard guard(m_lock);
        return m_acted;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_acted = false;
    bool m_ending = false;
    std::thread m_thread; // last: it starts once the members above exist
};

} // namespace tdv::test
