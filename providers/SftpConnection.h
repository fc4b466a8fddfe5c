// One SSH connection with its SFTP channel, as the SFTP operations (providers/SftpSession.cpp)
// use it: the socket, the host key checked against the program's known-hosts file (recorded on
// the first visit), the login, and the waiting that libssh2's non-blocking calls need. Every wait
// checks the request's stop token. Internal to the providers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <memory>
#include <poll.h>
#include <string>

#include "providers/Cloud.h"
#include "providers/SftpSession.h"

namespace tdv {

enum class SftpStep {
    Done,
    Failed,  // error says why
    Stopped, // the stop token or a callback: no message
    Lost,    // the connection broke; error says why
};

struct KnownHostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

class CSftpConnection {
public:
    CSftpConnection();
    ~CSftpConnection() { disconnect(); }
    CSftpConnection(const CSftpConnection&) = delete;
    CSftpConnection& operator=(const CSftpConnection&) = delete;

    // Runs body on the connection of login (made, or kept from the request before), once more
    // on a new connection when a kept one turns out to have been dropped before anything moved.
    // 0 done; 2 failed (error says why) or stopped (error empty).
    int request(const SSftpLogin& login, const StopToken& stop,
                const std::function<SftpStep()>& body);

    // Calls a libssh2 function until it no longer says "would block".
    template <typename Result, typename Call> SftpStep call(Result& result, const Call& function) {
        for (;;) {
            result = function();
            if (result != LIBSSH2_ERROR_EAGAIN) {
                return SftpStep::Done;
            }
            if (const SftpStep step = wait(); step != SftpStep::Done) {
                return step;
            }
        }
    }
    template <typename Object, typename Call>
    SftpStep callFor(Object*& object, const Call& function) {
        for (;;) {
            object = function();
            if (object || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN) {
                return SftpStep::Done;
            }
            if (const SftpStep step = wait(); step != SftpStep::Done) {
                return step;
            }
        }
    }
    // A call whose result is 0 or a failure code.
    template <typename Call> SftpStep simple(const std::string& action, const Call& function) {
        int rc = 0;
        const SftpStep step = call(rc, function);
        if (step != SftpStep::Done) {
            return step;
        }
        return rc == 0 ? SftpStep::Done : fault(rc, action);
    }

    // A failed libssh2 call: an SFTP status leaves the connection usable, anything else does not.
    SftpStep fault(int code, const std::string& action);
    SftpStep lastFault(const std::string& action);
    // Ends the request as stopped; the connection is left half way and given up.
    SftpStep stopped();
    [[nodiscard]] bool stopRequested() const {
        return m_stop != nullptr && m_stop->stopRequested();
    }
    SftpStep closeHandle(LIBSSH2_SFTP_HANDLE* handle, const std::string& action);
    // After a failure or a stop: the first message stays.
    SftpStep closeAfter(LIBSSH2_SFTP_HANDLE* handle, SftpStep step);

    // Things worth a log line (a new host key and its fingerprint).
    std::function<void(const std::string&)> onNotice;
    // Asked before a host key seen for the first time is recorded (see CSftpSession).
    std::function<bool(const std::string& server, const std::string& fingerprint)> onNewHostKey;
    std::string error;
    LIBSSH2_SFTP* sftp = nullptr;
    // The connection can no longer be used (a request ended half way, or it broke).
    bool broken = false;
    // Data or entries went to or came from the caller: a retry would repeat them.
    bool moved = false;

private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };
    static CSftpConnection& of(void** abstract) {
        return *static_cast<CSftpConnection*>(*abstract);
    }
    void link(Block* block);
    static void unlink(Block* block);
    void* allocate(std::size_t size);
    void release(void* pointer);
    void* reallocate(void* pointer, std::size_t size);
    void releaseAll();
    static void* onAlloc(std::size_t size, void** abstract);
    static void onFree(void* pointer, void** abstract);
    static void* onRealloc(void* pointer, std::size_t size, void** abstract);
    static void onPrompts(const char*, int, const char*, int, int count,
                          const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                          LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);

    [[nodiscard]] std::string sessionError() const;
    // What libssh2 waits for on the socket; without a direction, reading is the best guess.
    [[nodiscard]] pollfd readiness() const;
    // Waits until the socket is ready for what libssh2 is waiting for.
    SftpStep wait();
    // Gives the connection up; politely when it is still in order.
    void disconnect();
    void goodbye();
    void pollOnce() const;
    SftpStep connectSocket();
    // Offers the kinds of host key already on record first, so that a server with several keys
    // shows the one that can be checked.
    void preferKnownKeyTypes(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name);
    SftpStep readKnownHosts(const SSftpLogin& login, KnownHosts& hosts);
    SftpStep checkHostKey(const SSftpLogin& login, LIBSSH2_KNOWNHOSTS* hosts);
    // Done when logged in; Failed when every way was refused.
    SftpStep tryAgent(bool& in);
    static bool isTransportFault(int rc);
    SftpStep tryKeyFile(const std::string& file, bool& in, std::string& note);
    SftpStep logIn(const SSftpLogin& login);
    // Reuses the connection of the same login; otherwise makes one.
    SftpStep open(const SSftpLogin& login);
    SftpStep connect(const SSftpLogin& login);

    int sock = -1;
    LIBSSH2_SESSION* session = nullptr;
    // The login the connection was made for.
    std::string host;
    int port = 0;
    std::string user;
    std::string where; // "HOST:PORT" for messages
    const std::string* kbdPassword = nullptr;
    const StopToken* m_stop = nullptr; // the running request's
    // Every block libssh2 allocates is listed, because it keeps file handles and their queued
    // packets when a connection is dropped mid-request; those are freed with the session.
    Block blocks{&blocks, &blocks};
};

} // namespace tdv
