// CTask: one unit of work with its own worker thread. A view (or the CLI) posts worker commands;
// the worker runs them one at a time: BeginCommand, then Run when BeginCommand agreed, then
// EndCommand in every case. One wake of the worker runs at most one command; every post and
// append wakes it again.
//
// Threads: Run, BeginCommand, EndCommand and OnThreadExit run on the worker thread. The other
// public operations may be called from any thread. The most-derived class must call
// endWorkerAndWait() in its destructor, before its own members go away.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/WorkerCommand.h"
#include "platform/Event.h"

namespace tdv {

class CTask {
public:
    CTask();
    virtual ~CTask();
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;

    // Destroys every pending command (no hook sees them), appends this one, stops the running
    // command if there is one, and wakes the worker. Callers that start a new run reset the
    // stop event first.
    void postReplacing(std::unique_ptr<SWorkerCommand> command);
    // Appends a command behind the pending ones and wakes the worker.
    void append(std::unique_ptr<SWorkerCommand> command);
    // Asks the running command to end as soon as it can; the event stays set until reset.
    virtual void stop();
    void resetStop() { m_stop.reset(); }

    // Ends the worker: pending commands are destroyed, OnThreadExit runs, the thread ends.
    void endWorker();
    void endWorkerAndWait();

    [[nodiscard]] bool isBusy() const { return m_busy.isSet(); }
    [[nodiscard]] bool isStopping() const { return m_stop.isSet(); }
    [[nodiscard]] std::size_t pendingCount();

protected:
    virtual void Run(SWorkerCommand& command) = 0;
    // Sets the stop event; enumerating tasks replace it with nothing, their owner stops them.
    virtual void Cancel();
    virtual bool BeginCommand(SWorkerCommand& command);
    virtual void EndCommand(SWorkerCommand& command);
    virtual void OnThreadExit();

    CXEvent m_stop;
    CXEvent m_busy;
    CXEvent m_wake;
    CXEvent m_quit;

private:
    void workerLoop();

    std::mutex m_lock; // guards m_queue only
    std::deque<std::unique_ptr<SWorkerCommand>> m_queue;
    std::thread m_worker;
};

} // namespace tdv
