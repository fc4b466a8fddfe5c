#include "engine/Task.h"

namespace tdv {

CTask::CTask() : m_worker([this] { workerLoop(); }) {}

CTask::~CTask() {
    endWorkerAndWait();
}

void CTask::postReplacing(std::unique_ptr<SWorkerCommand> command) {
    std::deque<std::unique_ptr<SWorkerCommand>> replaced;
    {
        std::lock_guard guard(m_lock);
        replaced.swap(m_queue);
        m_queue.push_back(std::move(command));
    }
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

void CTask::endWorker() {
    m_quit.set();
    m_wake.set();
}

void CTask::endWorkerAndWait() {
    endWorker();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) {
        m_worker.join();
    }
}

void CTask::workerLoop() {
    while (!m_quit.isSet()) {
        m_wake.wait();
        m_wake.reset();
        if (m_quit.isSet()) {
            break;
        }
        std::unique_ptr<SWorkerCommand> command;
        {
            std::lock_guard guard(m_lock);
            if (!m_queue.empty()) {
                command = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (!command) {
            continue;
        }
        m_busy.set();
        if (BeginCommand(*command)) {
            Run(*command);
        }
        EndCommand(*command);
        command.reset();
        m_busy.reset();
    }
    {
        std::lock_guard guard(m_lock);
        m_queue.clear();
    }
    OnThreadExit();
}

} // namespace tdv
