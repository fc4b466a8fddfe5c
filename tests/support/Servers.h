// Real FTP, FTPS and SFTP servers for tests, on 127.0.0.1 and free ports, each with its own
// temporary root folder; stopped and removed when the object goes. A server also stops when the
// thread that made it ends, so that a crashed test leaves none behind.
#pragma once

#include <string>

namespace tdv::test {

class FtpServer {
public:
    // tls: explicit FTPS (AUTH TLS) with a certificate from a test CA made for this server.
    // hostileListing: every listing also names "../escape", "a/b" and "../../up".
    // port: 0 for any free one.
    // A folder holding a file ".list" answers LIST with its bytes as they stand and refuses
    // MLSD; one holding ".mlsd" answers MLSD with its bytes.
    explicit FtpServer(bool tls = false, bool hostileListing = false, int port = 0);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Empty when the server could not be started (skipReason() says why).
    [[nodiscard]] bool running() const { return m_pid > 0; }
    [[nodiscard]] const std::string& skipReason() const { return m_skipReason; }
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] const std::string& user() const { return m_user; }
    [[nodiscard]] const std::string& password() const { return m_password; }
    // The folder the user sees as "/".
    [[nodiscard]] const std::string& root() const { return m_root; }
    // The test CA's certificate (PEM) for TLS servers.
    [[nodiscard]] const std::string& caFile() const { return m_caFile; }
    // "ftp://127.0.0.1:PORT"
    [[nodiscard]] std::string url() const;
    // The server's log (every command and reply), worth printing when a test fails.
    [[nodiscard]] std::string logFile() const;

    // The next listing (MLSD) of the folder, or download of the file, at path as the server
    // names it ("/t/big.bin") sends half of its bytes and then drops the connection.
    void cutNext(const std::string& path) const;
    // The next download of the file at path sends half of its bytes and then nothing (the whole
    // server waits) until endStall(), or a minute has passed; then the connection is dropped.
    void stallNext(const std::string& path) const;
    void endStall() const;
    // From now on MFMT is answered as by a server without it (and FEAT does not name it).
    void refuseMfmt() const;
    // TLS servers: from now on AUTH TLS is taken but PROT P (a protected data connection) is
    // refused.
    void refuseProtectedData() const;

private:
    std::string m_dir;
    std::string m_root;
    std::string m_caFile;
    std::string m_user = "tester";
    std::string m_password;
    std::string m_skipReason;
    int m_port = 0;
    int m_pid = -1;
};

class SftpServer {
public:
    // hostileListing: listings name a file "hostile=TEXT" by TEXT with its %XX escapes decoded
    // ("hostile=" is an empty name, "hostile=a%2Fb" is "a/b"), before the other entries.
    explicit SftpServer(bool hostileListing = false);
    ~SftpServer();
    SftpServer(const SftpServer&) = delete;
    SftpServer& operator=(const SftpServer&) = delete;

    [[nodiscard]] bool running() const { return m_pid > 0; }
    [[nodiscard]] const std::string& skipReason() const { return m_skipReason; }
    [[nodiscard]] int port() const { return m_port; }
    // A user that may log in with password() and with the private key privateKeyFile(): as root
    // the system user "tdvsftp" (made when missing); otherwise the current user, by key only
    // (password() is empty then).
    [[nodiscard]] const std::string& user() const { return m_user; }
    [[nodiscard]] const std::string& password() const { return m_password; }
    [[nodiscard]] const std::string& privateKeyFile() const { return m_keyFile; }
    // A folder the user owns, for the tests' files (absolute path on the server).
    [[nodiscard]] const std::string& root() const { return m_root; }
    // The server's host public key in known_hosts form ("[127.0.0.1]:PORT ssh-ed25519 AAAA...").
    [[nodiscard]] const std::string& knownHostsLine() const { return m_knownHostsLine; }
    // "sftp://127.0.0.1:PORT"
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::string logFile() const;

    // Files the test makes below root() must belong to user() for the server to change them.
    // Writes a file below root() (making its parent folders) and hands it over.
    void writeFile(const std::string& relative, const std::string& bytes) const;
    // Hands path and everything below it over to user() (nothing to do when not root).
    void giveToUser(const std::string& path) const;
    // Drops every connection the server holds, at once: the client finds out when it next
    // reads or writes. Returns how many there were, once their processes have ended.
    int dropConnections() const;
    // Stops (true) or lets go on (false) the processes that serve the connections open now:
    // their clients wait for answers that do not come; new connections are served as ever.
    // Returns how many processes there were.
    int stallConnections(bool stalled) const;

private:
    std::string m_dir;
    std::string m_root;
    std::string m_user;
    std::string m_password;
    std::string m_keyFile;
    std::string m_knownHostsLine;
    std::string m_skipReason;
    int m_port = 0;
    int m_pid = -1;
    int m_uid = -1;
    int m_gid = -1;
    // Shared lock held while this server uses the system user's password.
    int m_userLock = -1;
};

} // namespace tdv::test
