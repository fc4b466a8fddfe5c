// CBrowseWorker: the one thread on which a browse dialog talks to a remote store. It owns the
// provider; jobs run on it one at a time, in the order they were posted, and hand their results
// back to the GUI thread through deliver(). The GUI thread never waits for it: abandon() (and
// the destructor) stops the running request through its stop token, drops the jobs not yet
// begun and lets the thread end on its own, however long the server takes to notice.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "providers/Cloud.h"

namespace tdv {

class CBrowseWorker {
    struct Shared;

public:
    // What a running job uses to reach the GUI thread. It never refers to the dialog or to the
    // worker object, which may be gone while an abandoned job still runs.
    class Channel {
    public:
        // Runs fn later on the receiver's thread, unless the worker is abandoned first.
        void deliver(std::function<void()> fn) const;
        // Asks on the receiver's thread (a question box) and waits for the answer. False when
        // the worker is abandoned before or while the question is open.
        [[nodiscard]] bool ask(std::function<bool()> question) const;

    private:
        friend class CBrowseWorker;
        explicit Channel(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        std::shared_ptr<Shared> m_shared;
    };
    // provider: null for a kind that has none yet.
    using Job = std::function<void(CCloud* provider, const StopToken& stop, const Channel& gui)>;

    // receiver: the GUI-thread object that delivered results run on (its thread's event loop).
    CBrowseWorker(std::unique_ptr<CCloud> provider, QObject* receiver);
    ~CBrowseWorker();
    CBrowseWorker(const CBrowseWorker&) = delete;
    CBrowseWorker& operator=(const CBrowseWorker&) = delete;

    // GUI thread. Queues a job behind the ones posted before; dropped once abandoned.
    void post(Job job);

    // GUI thread, never blocks: stops the running request, drops the queue and anything still to
    // be delivered. The thread ends once the request has seen its stop.
    void abandon();
    [[nodiscard]] bool abandoned() const;

    // Called on the worker thread as its very last step (after the provider is gone).
    void setEndedHookForTesting(std::function<void()> hook);

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace tdv
