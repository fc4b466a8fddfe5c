/*
 * Tests the FTP and SFTP test servers by driving them with the machine's curl and sftp programs
 * through a shell. The tests check listings, uploads, timestamps, TLS trust, key and password
 * logins, and that a destroyed server stops listening and removes its root folder. shell merges
 * standard error into the text it returns, accepts probes a loopback port, and curl builds the
 * common command prefix. Each test skips when its server cannot start or a client program is
 * missing. Servers are held in std::optional so that reset() can end one mid-test before the port
 * and folder are checked.
 */
#include "tests/support/Servers.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tdv::test {
namespace {

// Fixed paths, checked with access(X_OK) before use, so a missing client skips the test instead of
// failing it.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kSftp = "/usr/bin/sftp";

struct Output {
    // Stays -1 when popen fails or the command did not exit normally, for example when it was
    // killed by a signal.
    int status = -1;
    std::string text; // standard output and error
};

// Appending 2>&1 puts curl's error messages into text, so a failed expectation shows why. pclose
// waits for the command and gives its wait status.
Output shell(const std::string& command) {
    Output output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.text.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A missing or unreadable file gives an empty string, because the iterators then meet at once.
std::string readAll(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Proxies from the environment must not take loopback traffic elsewhere.
std::string curl(const std::string& user, const std::string& password) {
    // The trailing space lets callers append options and the URL directly.
    return std::string(kCurl) + " -sS --noproxy '*' -u '" + user + ":" + password + "' ";
}

TEST(FtpServerTest, ListsUploadsAndSetsTimesThenStops) {
    // Built in place inside the optional so that reset() can destroy the server before the test
    // ends.
    std::optional<FtpServer> server(std::in_place);
    if (!server->running()) {
        GTEST_SKIP() << server->skipReason();
    }
    if (::access(kCurl, X_OK) != 0) {
        GTEST_SKIP() << "needs " << kCurl;
    }
    // GoogleTest streams a message only when the expectation fails, so the log is read only then
    // and shows its contents at that moment.
    const auto log = [&] {
        return "\nserver log: " + readAll(server->logFile());
    };
    TempDir local;
    local.writeFile("hello.txt", "hello");
    local.writeFile("upload.txt", "uploaded");
    // A file copied straight into the served root must show up in the listing.
    std::filesystem::copy_file(local / "hello.txt", server->root() + "/hello.txt");
    const std::string login = curl(server->user(), server->password());

    // -Q sends MFMT before the MLSD listing, so the listing's modify fact must carry exactly the
    // time that was set. The name is searched with its leading space because each MLSD line has
    // the facts, a space, then the name.
    const Output listing =
        shell(login + "-Q 'MFMT 20200102030405 hello.txt' -X MLSD " + server->url() + "/");
    EXPECT_EQ(listing.status, 0) << listing.text << log();
    EXPECT_NE(listing.text.find("modify=20200102030405;"), std::string::npos) << listing.text;
    EXPECT_NE(listing.text.find(" hello.txt"), std::string::npos) << listing.text;

    // --ftp-create-dirs makes curl ask the server to create "new" first, so the upload also tests
    // folder creation.
    const Output upload = shell(login + "--ftp-create-dirs -T '" + (local / "upload.txt") + "' " +
                                server->url() + "/new/upload.txt");
    EXPECT_EQ(upload.status, 0) << upload.text << log();
    EXPECT_EQ(readAll(server->root() + "/new/upload.txt"), "uploaded");

    // A wrong password must make curl exit with a non-zero status.
    const Output refused =
        shell(curl(server->user(), "wrong") + "--list-only " + server->url() + "/");
    EXPECT_NE(refused.status, 0) << refused.text;

    // Port and root are copied first because the server object no longer exists after reset().
    const int port = server->port();
    const std::string root = server->root();
    server.reset();
    EXPECT_FALSE(accepts(port));
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(FtpServerTest, TlsCertificateFromTheTestCaIsTrustedForLoopbackNames) {
    // --ssl-reqd makes curl fail rather than continue unencrypted, so a successful listing proves
    // TLS was used.
    FtpServer server(true);
    if (!server.running()) {
        GTEST_SKIP() << server.skipReason();
    }
    if (::access(kCurl, X_OK) != 0) {
        GTEST_SKIP() << "needs " << kCurl;
    }
    std::ofstream(server.root() + "/secret.txt") << "secret";
    const std::string login = curl(server.user(), server.password()) + "--ssl-reqd --list-only ";
    const std::string path = ":" + std::to_string(server.port()) + "/";

    // Both the address and the name are tried, so the certificate must be valid for each of them.
    for (const std::string host : {"ftp://127.0.0.1", "ftp://localhost"}) {
        const Output listing = shell(login + "--cacert '" + server.caFile() + "' " + host + path);
        EXPECT_EQ(listing.status, 0)
            << host << ": " << listing.text << "\nserver log: " << readAll(server.logFile());
        EXPECT_NE(listing.text.find("secret.txt"), std::string::npos) << listing.text;
    }
    // Without the test CA the certificate is not trusted: it really is the one presented.
    const Output untrusted = shell(login + "--cacert /dev/null " + server.url() + "/");
    EXPECT_NE(untrusted.status, 0) << untrusted.text;
}

TEST(SftpServerTest, KeyLoginListsAndUploadsAsTheUserThenStops) {
    std::optional<SftpServer> server(std::in_place);
    if (!server->running()) {
        GTEST_SKIP() << server->skipReason();
    }
    if (::access(kSftp, X_OK) != 0) {
        GTEST_SKIP() << "needs " << kSftp;
    }
    server->writeFile("folder/hello.txt", "hello");
    TempDir local;
    local.writeFile("known_hosts", server->knownHostsLine() + "\n");
    local.writeFile("upload.txt", "uploaded");
    // The batch lists the folder and then uploads into it. With -b, sftp stops at the first
    // failing command and exits non-zero.
    local.writeFile("batch", "ls -1 " + server->root() + "/folder\nput " + (local / "upload.txt") +
                                 " " + server->root() + "/folder/upload.txt\n");
    // No configuration, agent or known host of the machine's own may take part.
    const Output session = shell(
        std::string(kSftp) + " -F /dev/null -b '" + (local / "batch") + "' -i '" +
        server->privateKeyFile() +
        "' -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes"
        " -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile='" +
        (local / "known_hosts") + "' -P " + std::to_string(server->port()) + " " + server->user() +
        "@127.0.0.1");
    EXPECT_EQ(session.status, 0) << session.text << "\nserver log: " << readAll(server->logFile());
    EXPECT_NE(session.text.find("hello.txt"), std::string::npos) << session.text;

    // The uploaded file must belong to the server's account, as looked up with getpwnam, showing
    // the server writes as that user.
    const std::string uploaded = server->root() + "/folder/upload.txt";
    EXPECT_EQ(readAll(uploaded), "uploaded");
    struct stat info {};
    const passwd* user = ::getpwnam(server->user().c_str());
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::stat(uploaded.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user->pw_uid);

    // Copied before reset() for the same reason as in the FTP test: afterwards the port must
    // refuse connections and the root must be gone.
    const int port = server->port();
    const std::string root = server->root();
    server.reset();
    EXPECT_FALSE(accepts(port));
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(SftpServerTest, PasswordLoginWorksForEveryServerAlive) {
    // Two servers run at once and share one account. The first is then destroyed, so the login is
    // checked on a server that outlived another.
    std::optional<SftpServer> first(std::in_place);
    SftpServer second;
    if (!first->running() || !second.running()) {
        GTEST_SKIP() << first->skipReason() << second.skipReason();
    }
    // An empty password means the servers offer no password login, so there is nothing to test.
    if (second.password().empty()) {
        GTEST_SKIP() << "no password login without root";
    }
    if (::access(kCurl, X_OK) != 0) {
        GTEST_SKIP() << "needs " << kCurl;
    }
    // One system account has one password.
    EXPECT_EQ(first->password(), second.password());
    first.reset();

    second.writeFile("hello.txt", "hello");
    // curl checks the host key against $HOME/.ssh/known_hosts, here the server's line only.
    TempDir home;
    home.writeFile(".ssh/known_hosts", second.knownHostsLine() + "\n");
    // The command is split around the password, so the same prefix and target serve both the
    // correct password and "wrong". The target path is the server's absolute root.
    const std::string command = "env HOME='" + home.path() + "' " + std::string(kCurl) +
                                " -sS --noproxy '*' --list-only -u '" + second.user() + ":";
    const std::string target = "' " + second.url() + second.root() + "/";
    const Output listing = shell(command + second.password() + target);
    EXPECT_EQ(listing.status, 0) << listing.text << "\nserver log: " << readAll(second.logFile());
    EXPECT_NE(listing.text.find("hello.txt"), std::string::npos) << listing.text;

    const Output refused = shell(command + "wrong" + target);
    EXPECT_NE(refused.status, 0) << refused.text;
}

} // namespace
} // namespace tdv::test
