// SFTP on libssh2: one SSH session and SFTP channel kept between requests to the same server
// and user. Host keys are checked against a known-hosts file of the program's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "providers/Cloud.h"

namespace tdv {

struct SSftpLogin {
    std::string host;
    int port = 22;
    std::string user;     // empty: the name of the local user
    std::string password; // tried when not empty
    // Public-key login: the agent (SSH_AUTH_SOCK) first, then this private key file, or the
    // user's ~/.ssh/id_ed25519, id_ecdsa and id_rsa when it is empty.
    std::string privateKeyFile;
    std::string knownHostsFile; // the program's own known-hosts file (made when missing)
};

struct SSftpEntry {
    std::string name;
    bool folder = false;
    bool link = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // seconds since 1970, UTC
};

// Called on a request's thread each time one of its waits has heard nothing from the server
// for a poll's length (the server has stopped answering for now); null: nothing is called.
// Set it on the request's thread, or while no request runs.
void setServerSilentForTesting(std::function<void()> hook);

// Results: 0 done, 2 failed (error() tells why), and 2 without a message when stopped. Each
// request checks its stop token from its start to its end.
class CSftpSession {
public:
    CSftpSession();
    ~CSftpSession();
    CSftpSession(const CSftpSession&) = delete;
    CSftpSession& operator=(const CSftpSession&) = delete;

    // Called with the text of things worth a log line (a new host key and its fingerprint).
    std::function<void(const std::string&)> onNotice;
    // Asked, on the request's thread, before the host key of a server seen for the first time
    // is recorded: server is "HOST:PORT", fingerprint "SHA256:...". False refuses the key: the
    // request ends as stopped (result 2, no message) and nothing is recorded. Unset: the key is
    // recorded on first use. A key that differs from the recorded one is refused either way.
    std::function<bool(const std::string& server, const std::string& fingerprint)> onNewHostKey;

    // Every entry of the folder but "." and "..", with the name as the server sent it (which
    // may be empty or hold "/"): onEntry false stops the listing (result 2, no message).
    int list(const SSftpLogin& login, const std::string& path,
             const std::function<bool(const SSftpEntry&)>& onEntry, const StopToken& stop = {});
    // Streams the file into fd from its current position. onProgress(total, done) false stops.
    int download(const SSftpLogin& login, const std::string& path, int fd,
                 const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress,
                 const StopToken& stop = {});
    // Streams fd (from its current position, size bytes) into the file, replacing it, then
    // sets its modification time (SETSTAT); a failed time setting fails the upload.
    int upload(const SSftpLogin& login, const std::string& path, int fd, std::uint64_t size,
               std::int64_t modified,
               const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress,
               const StopToken& stop = {});
    int makeFolder(const SSftpLogin& login, const std::string& path, const StopToken& stop = {});
    int removeFile(const SSftpLogin& login, const std::string& path, const StopToken& stop = {});
    int removeFolder(const SSftpLogin& login, const std::string& path, const StopToken& stop = {});
    // Replaces to by from (to may exist).
    int rename(const SSftpLogin& login, const std::string& from, const std::string& to,
               const StopToken& stop = {});

    // Why the last request failed; empty after a stop.
    [[nodiscard]] const std::string& error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tdv
