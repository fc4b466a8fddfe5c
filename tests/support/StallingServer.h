// A server that accepts connections on 127.0.0.1 and then never says a word: the client waits
// for a greeting that does not come. For tests of what stays responsive while a server stalls.
// Connections stay open until the object goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tdv::test {

class StallingServer {
public:
    StallingServer();
    ~StallingServer();
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    [[nodiscard]] bool running() const { return m_listener >= 0; }
    [[nodiscard]] int port() const { return m_port; }
    // Waits until count connections have been accepted in all.
    void waitForConnections(int count);

private:
    void serve();

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_connections;
    std::thread m_thread;
};

} // namespace tdv::test
