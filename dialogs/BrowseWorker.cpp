/*
 * Runs a browse dialog's remote jobs on one detached thread. That thread, the worker object and
 * every Channel hold the same reference-counted Shared block. post() queues a job and wakes the
 * thread, and run() takes the jobs one by one and runs each outside the lock with the provider, a
 * stop token over the shared event and a Channel. Channel::deliver() queues a call on the
 * receiver's event loop, and ask() blocks the worker thread until the GUI thread answers.
 * abandon() sets the flag under the lock, drops the receiver and the queue and sets the stop
 * event; run() then leaves its loop, destroys the provider and calls the ended hook.
 */
#include "dialogs/BrowseWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <QMetaObject>

#include "platform/Event.h"

namespace tdv {

// Everything the thread uses lives here, shared with the thread: an abandoned thread may outlive
// the dialog and its worker object.
struct CBrowseWorker::Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool abandoned = false;
    // Cleared under the lock when abandoned, so nothing is posted to a receiver that goes.
    QObject* receiver = nullptr;
    CXEvent stop;
    std::unique_ptr<CCloud> provider;
    std::function<void()> endedHook;
    // The answer of the question open now.
    std::optional<bool> answer;
    // Counts the questions asked. An answer is stored only while its number is still the latest,
    // so a late reply to an older question cannot answer a newer one.
    unsigned question = 0;

    void run(const std::shared_ptr<Shared>& self) {
        for (;;) {
            Job job;
            {
                std::unique_lock guard(lock);
                // Wakes on a new job or on abandon. Abandon wins over queued jobs, which abandon()
                // has already cleared.
                changed.wait(guard, [this]() { return abandoned || !jobs.empty(); });
                if (abandoned) {
                    break;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // The job runs without the lock, so post(), abandon() and the job's own deliver() and
            // ask() can take the lock meanwhile.
            job(provider.get(), StopToken(stop), Channel(self));
        }
        // The provider is destroyed on this thread before the hook runs, so the hook sees it gone.
        provider.reset();
        std::function<void()> hook;
        {
            const std::lock_guard guard(lock);
            // The hook is moved out under the lock and called after the lock is released.
            hook = std::move(endedHook);
        }
        if (hook) {
            hook();
        }
    }
};

CBrowseWorker::CBrowseWorker(std::unique_ptr<CCloud> provider, QObject* receiver)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->provider = std::move(provider);
    m_shared->receiver = receiver;
    // The thread keeps its own copy of the shared pointer, so Shared lives until both the thread
    // and the worker object let go of it.
    std::thread([shared = m_shared]() { shared->run(shared); }).detach();
}

CBrowseWorker::~CBrowseWorker() {
    abandon();
}

void CBrowseWorker::post(Job job) {
    const std::lock_guard guard(m_shared->lock);
    if (m_shared->abandoned) {
        return;
    }
    m_shared->jobs.push_back(std::move(job));
    m_shared->changed.notify_all();
}

void CBrowseWorker::Channel::deliver(std::function<void()> fn) const {
    const std::lock_guard guard(m_shared->lock);
    if (m_shared->abandoned || m_shared->receiver == nullptr) {
        return;
    }
    // Posted under the lock: abandon() cannot let the receiver go half way through.
    QMetaObject::invokeMethod(
        m_shared->receiver,
        [shared = m_shared, fn = std::move(fn)]() {
            {
                const std::lock_guard inner(shared->lock);
                if (shared->abandoned) {
                    return;
                }
            }
            fn();
        },
        Qt::QueuedConnection);
}

bool CBrowseWorker::Channel::ask(std::function<bool()> question) const {
    const std::shared_ptr<Shared>& shared = m_shared;
    unsigned number = 0;
    {
        const std::lock_guard guard(shared->lock);
        number = ++shared->question;
        shared->answer.reset();
    }
    deliver([shared, number, question = std::move(question)]() {
        const bool yes = question();
        const std::lock_guard guard(shared->lock);
        if (shared->question == number) {
            shared->answer = yes;
            shared->changed.notify_all();
        }
    });
    std::unique_lock guard(shared->lock);
    shared->changed.wait(guard,
                         [&shared]() { return shared->abandoned || shared->answer.has_value(); });
    // When the worker is abandoned the answer may never have been set. The abandoned check comes
    // first, so the empty optional is not read.
    return !shared->abandoned && *shared->answer;
}

void CBrowseWorker::abandon() {
    const std::lock_guard guard(m_shared->lock);
    if (m_shared->abandoned) {
        return;
    }
    // This takes the same lock as deliver(), so once it returns no new call is queued on the
    // receiver. Calls already queued return early on the flag.
    m_shared->abandoned = true;
    m_shared->receiver = nullptr;
    m_shared->jobs.clear();
    m_shared->stop.set();
    m_shared->changed.notify_all();
}

bool CBrowseWorker::abandoned() const {
    const std::lock_guard guard(m_shared->lock);
    return m_shared->abandoned;
}

void CBrowseWorker::setEndedHookForTesting(std::function<void()> hook) {
    const std::lock_guard guard(m_shared->lock);
    m_shared->endedHook = std::move(hook);
}

} // namespace tdv
