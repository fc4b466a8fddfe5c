// Turns SIGINT and SIGTERM into a stop of a run while it lasts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "engine/Task.h"

namespace tdv::cli {

// Made before the run's worker thread so that the thread inherits the blocked signals and only
// this watcher receives them.
class StopOnSignal {
public:
    StopOnSignal() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, &m_previous);
        // A signal that is already waiting stops the run before it starts.
        const timespec now{0, 0};
        if (sigtimedwait(&signals, nullptr, &now) > 0) {
            m_stopped = true;
        }
        m_thread = std::thread([this, signals] { watchSignals(signals); });
    }
    ~StopOnSignal() {
        m_done = true;
        m_thread.join();
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    // Stops the task when a signal comes (at once when one came already); null watches none.
    // Returns only when no stop of the task watched before is in progress, so the caller may
    // destroy that task as soon as this returns.
    void watch(CTask* task) {
        std::unique_lock lock(m_lock);
        m_task = task;
        if (m_stopInProgress && m_waitingForStopForTesting) {
            m_waitingForStopForTesting();
        }
        m_stopDone.wait(lock, [this] { return !m_stopInProgress; });
        if (task != nullptr && m_stopped) {
            task->stop();
        }
    }

    // Called with the lock held when watch() has to wait for the watcher's stop() to return.
    void setWaitingForStopForTesting(std::function<void()> hook) {
        std::lock_guard guard(m_lock);
        m_waitingForStopForTesting = std::move(hook);
    }

private:
    void watchSignals(const sigset_t& signals) {
        const timespec tick{0, 20 * 1000 * 1000};
        while (!m_done.load()) {
            if (sigtimedwait(&signals, nullptr, &tick) <= 0) {
                continue;
            }
            std::unique_lock lock(m_lock);
            m_stopped = true;
            CTask* task = m_task;
            if (task == nullptr) {
                continue;
            }
            // stop() may take a while (providers abort their requests); it runs without the
            // lock, and watch() waits for it before the task can go away.
            m_stopInProgress = true;
            lock.unlock();
            task->stop();
            lock.lock();
            m_stopInProgress = false;
            m_stopDone.notify_all();
        }
    }

    std::atomic<bool> m_done{false};
    std::mutex m_lock; // guards the members below
    std::condition_variable m_stopDone;
    bool m_stopped = false;
    bool m_stopInProgress = false;
    CTask* m_task = nullptr;
    std::function<void()> m_waitingForStopForTesting;
    sigset_t m_previous{};
    std::thread m_thread;
};

} // namespace tdv::cli
