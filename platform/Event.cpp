#include "platform/Event.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tdv {
namespace {

// poll() with EINTR retried against the remaining time.
int pollEvents(std::vector<pollfd>& fds, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int wait = -1;
        if (!forever) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

} // namespace

CXEvent::CXEvent(bool initiallySet) {
    m_fd = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    m_set = initiallySet;
}

CXEvent::~CXEvent() {
    ::close(m_fd);
}

void CXEvent::set() {
    std::lock_guard guard(m_lock);
    if (m_set.load()) {
        return;
    }
    m_set.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // The counter was 0, so this write cannot fail for lack of room.
    [[maybe_unused]] const auto written = ::write(m_fd, &one, sizeof one);
}

void CXEvent::reset() {
    std::lock_guard guard(m_lock);
    if (!m_set.load()) {
        return;
    }
    m_set.store(false, std::memory_order_release);
    std::uint64_t count = 0;
    // Reading takes the whole counter to zero; EAGAIN means it was not set.
    [[maybe_unused]] const auto read = ::read(m_fd, &count, sizeof count);
}

void CXEvent::wait() const {
    [[maybe_unused]] const int index = waitAny({this});
}

bool CXEvent::waitFor(std::chrono::milliseconds timeout) const {
    return waitAny({this}, timeout) == 0;
}

int CXEvent::waitAny(std::initializer_list<const CXEvent*> events,
                     std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (const CXEvent* event : events) {
        fds.push_back(pollfd{event->m_fd, POLLIN, 0});
    }
    if (pollEvents(fds, timeout) <= 0) {
        return -1;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace tdv
