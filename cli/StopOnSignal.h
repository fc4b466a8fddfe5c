// Turns SIGINT and SIGTERM into a stop of a run while it lasts.
#pragma once

#include <atomic>
#include <csignal>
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
        m_thread = std::thread([this, signals] {
            const timespec tick{0, 20 * 1000 * 1000};
            while (!m_done.load()) {
                if (sigtimedwait(&signals, nullptr, &tick) > 0) {
                    m_stopped = true;
                    if (CTask* task = m_task.load()) {
                        task->stop();
                    }
                }
            }
        });
    }
    ~StopOnSignal() {
        m_done = true;
        m_thread.join();
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    void watch(CTask* task) {
        m_task = task;
        if (task != nullptr && m_stopped.load()) {
            task->stop();
        }
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<CTask*> m_task{nullptr};
    sigset_t m_previous{};
    std::thread m_thread;
};

} // namespace tdv::cli
