/*
 * Runs a loopback TCP server that accepts connections and never sends anything. The constructor
 * binds to port 0, which lets the kernel choose a port; getsockname reads it back, a wake pipe is
 * opened and a thread runs serve. serve waits on both the listener and the pipe, stores each
 * accepted descriptor under the lock and notifies waiters. The destructor writes to the pipe to
 * end the loop, joins the thread, then closes every descriptor.
 */
#include "tests/support/StallingServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tdv::test {

StallingServer::StallingServer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // On any failure m_listener stays -1, so running() is false and no thread starts.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(listener);
        return;
    }
    m_port = ntohs(address.sin_port);
    m_listener = listener;
    m_thread = std::thread([this]() { serve(); });
}

StallingServer::~StallingServer() {
    if (m_thread.joinable()) {
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    for (const int fd : m_connections) {
        ::close(fd);
    }
    for (const int fd : {m_listener, m_wake[0], m_wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void StallingServer::serve() {
    for (;;) {
        pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(entries, 2, -1) < 0) {
            continue;
        }
        // The wake pipe is checked before accepting, so shutdown wins even when a connection is
        // pending.
        if (entries[1].revents != 0) {
            return;
        }
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            const std::lock_guard guard(m_lock);
            m_connections.push_back(connection);
            m_changed.notify_all();
        }
    }
}

// count is a running total of accepted connections. Because the predicate is checked under the
// lock, a notification sent before the wait begins is not lost.
void StallingServer::waitForConnections(int count) {
    std::unique_lock guard(m_lock);
    m_changed.wait(guard,
                   [this, count]() { return static_cast<int>(m_connections.size()) >= count; });
}

} // namespace tdv::test
