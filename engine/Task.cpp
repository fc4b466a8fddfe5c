/*
 * Keeps a task's pending worker commands in a deque guarded by m_lock and signals the worker
 * through m_wake. The worker thread started by CTaskWorker takes the commands one at a time and
 * frames each with m_busy, which postReplacing reads to decide whether to set the stop event.
 * Ending the worker sets m_quit, which runCommands checks both between waits and between commands.
 */
#include "engine/Task.h"

#include <cassert>

namespace tdv {

void CTask::postReplacing(std::unique_ptr<SWorkerCommand> command) {
    // The pending commands are swapped into this local deque, so they are destroyed at the end of
    // the call, after the lock is released.
    std::deque<std::unique_ptr<SWorkerCommand>> replaced;
    {
        std::lock_guard guard(m_lock);
        replaced.swap(m_queue);
        m_queue.push_back(std::move(command));
    }
    // The stop event is set only while a command runs; an idle task gets the new command without
    // being stopped.
    if (m_busy.isSet()) {
        m_stop.set();
    }
    m_wake.set();
}

void CTask::append(std::unique_ptr<SWorkerCommand> command) {
    {
        std::lock_guard guard(m_lock);
        m_queue.push_back(std::move(command));
    }
    m_wake.set();
}

void CTask::stop() {
    m_stop.set();
}

void CTask::Cancel() {
    m_stop.set();
}

bool CTask::BeginCommand(SWorkerCommand& /*command*/) {
    return true;
}

void CTask::EndCommand(SWorkerCommand& /*command*/) {}

void CTask::OnThreadExit() {}

std::size_t CTask::pendingCount() {
    std::lock_guard guard(m_lock);
    return m_queue.size();
}

std::unique_ptr<SWorkerCommand> CTask::takeCommand() {
    std::lock_guard guard(m_lock);
    if (m_queue.empty()) {
        return nullptr;
    }
    auto command = std::move(m_queue.front());
    m_queue.pop_front();
    return command;
}

void CTask::runCommands(const CXEvent& quit) {
    for (;;) {
        // Which event woke the wait does not matter: quit and the queue are both checked below.
        static_cast<void>(CXEvent::waitAny({&quit, &m_wake}));
        // Reset before taking commands: a command queued from here on sets the event again.
        m_wake.reset();
        if (quit.isSet()) {
            break;
        }
        // Quit is checked before each command, so after end() the commands still queued are not
        // run.
        while (!quit.isSet()) {
            auto command = takeCommand();
            if (!command) {
                break;
            }
            // Busy covers BeginCommand, Run, EndCommand and the command's destruction.
            m_busy.set();
            if (BeginCommand(*command)) {
                Run(*command);
            }
            EndCommand(*command);
            command.reset();
            m_busy.reset();
        }
    }
    {
        // Commands left after quit are destroyed without any hook, then OnThreadExit runs.
        std::lock_guard guard(m_lock);
        m_queue.clear();
    }
    OnThreadExit();
}

CTaskWorker::~CTaskWorker() {
    endAndWait();
}

void CTaskWorker::start() {
    assert(!m_thread.joinable());
    // Resetting quit lets a worker that has ended be started again.
    m_quit.reset();
    m_thread = std::thread([this] { m_task.runCommands(m_quit); });
}

void CTaskWorker::end() {
    m_quit.set();
}

void CTaskWorker::endAndWait() {
    end();
    if (m_thread.joinable()) {
        assert(m_thread.get_id() != std::this_thread::get_id());
        m_thread.join();
    }
}

} // namespace tdv
