// CTask: one unit of work whose commands run on a worker thread. A view (or the CLI) posts
// worker commands; the worker runs them one at a time, first in first out: BeginCommand, then
// Run when BeginCommand agreed, then EndCommand in every case. A wake of the worker runs every
// command queued by then.
//
// CTaskWorker: the thread that runs a task's commands. Its owner starts it once the task is fully
// built and ends it (or destroys it) before the task goes away, so no hook is ever called on a
// task that is being destroyed. Declare it after the task it runs, or keep it inside one call.
//
// Threads: Run, BeginCommand, EndCommand and OnThreadExit run on the worker thread. The other
// public operations may be called from any thread.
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
    CTask() = default;
    virtual ~CTask() = default;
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

private:
    friend class CTaskWorker;

    // The worker's loop; returns when quit is set.
    void runCommands(const CXEvent& quit);
    std::unique_ptr<SWorkerCommand> takeCommand();

    CXEvent m_wake;
    std::mutex m_lock; // guards m_queue only
    std::deque<std::unique_ptr<SWorkerCommand>> m_queue;
};

class CTaskWorker {
public:
    // Does not start the thread; the task must outlive this worker.
    explicit CTaskWorker(CTask& task) : m_task(task) {}
    // Ends the worker and waits for it.
    ~CTaskWorker();
    CTaskWorker(const CTaskWorker&) = delete;
    CTaskWorker& operator=(const CTaskWorker&) = delete;

    // Starts the thread. One worker at a time runs a task; a worker may be started again once
    // it has ended.
    void start();
    // Asks the worker to end without waiting: the running command finishes (stop the task to
    // hurry it), pending commands are destroyed unseen, OnThreadExit runs, the thread ends.
    void end();
    // Ends the worker and waits for its thread. Not to be called on the worker thread.
    void endAndWait();

private:
    CTask& m_task;
    CXEvent m_quit;
    std::thread m_thread;
};

} // namespace tdv
