/*
 * Tests CSftpSession against one local SFTP server that test support starts for the whole suite,
 * covering listings, transfers, folder and file requests, host keys, logins, reconnection and
 * stops. Each test gets its own remote folder, named after the test, and a local temp folder whose
 * known_hosts already holds the server's line. HOME points at an empty temp folder and
 * SSH_AUTH_SOCK is emptied, so only the login the test builds takes part. Every request goes
 * through login(), and every listing check goes through listing(), which fails the test on a
 * nonzero result.
 */
#include "providers/SftpSession.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/support/Files.h"
#include "tests/support/Servers.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

using test::contentOf;
using Progress = std::function<bool(std::uint64_t, std::uint64_t)>;

// Gives the same bytes for the same seed, so a transfer can be compared byte for byte; each byte
// is the low eight bits of one generator output.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// Sets both the access time and the modification time to the same whole second.
// AT_SYMLINK_NOFOLLOW changes a link's own times, not its target's. The ASSERT only returns from
// this helper, not from the calling test.
void setModified(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// stat follows links and gives whole seconds; on failure the EXPECT is recorded and the zeroed
// struct makes this return 0.
std::int64_t modifiedOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtime;
}

// Owns one descriptor for the length of a scope. A failed open leaves a negative value, which the
// destructor skips.
class Fd {
public:
    // O_CLOEXEC keeps the descriptor out of the processes started by popen and system; mode 0600
    // only matters when O_CREAT is passed.
    Fd(const std::string& path, int flags) : m_fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Copying is deleted so that no two objects close the same descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

// The parent and name of a process, from /proc.
class SftpSessionTest : public ::testing::Test {
protected:
    // One server serves every test of the suite, and of SftpTransferTest, which derives from it;
    // it is destroyed once the suite ends.
    static void SetUpTestSuite() { s_server = std::make_unique<test::SftpServer>(); }
    static void TearDownTestSuite() { s_server.reset(); }

    // Each test skips, with the server's own reason, when no server could be started.
    void SetUp() override {
        if (!s_server->running()) {
            GTEST_SKIP() << s_server->skipReason();
        }
        // The remote folder is the server root plus the test name, e.g.
        // "<root>/ListsAnEmptyFolderAsNothing".
        m_remote =
            server().root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Test names of parameterized cases hold a slash.
        std::replace(m_remote.begin() + static_cast<std::ptrdiff_t>(server().root().size()) + 1,
                     m_remote.end(), '/', '-');
        // The folder is handed to the server's user after it is made, so that the logged-in user
        // can write and remove inside it.
        fs::create_directories(m_remote);
        server().giveToUser(m_remote);
        // Seeding known_hosts with the server's line means most tests connect without any question
        // or notice about the host key.
        m_local.writeFile("known_hosts", server().knownHostsLine() + "\n");
    }
    // m_remote stays empty when SetUp skipped, so nothing is removed then; failures to remove are
    // ignored.
    void TearDown() override {
        std::error_code ignored;
        if (!m_remote.empty()) {
            fs::remove_all(m_remote, ignored);
        }
    }

    static const test::SftpServer& server() { return *s_server; }

    // By key: it works whether the tests run as root or not.
    SSftpLogin login() const {
        SSftpLogin login;
        login.host = "127.0.0.1";
        login.port = server().port();
        login.user = server().user();
        login.privateKeyFile = server().privateKeyFile();
        login.knownHostsFile = m_local / "known_hosts";
        return login;
    }

    // A file below this test's remote folder, owned by the server's user.
    std::string remoteFile(const std::string& relative, const std::string& bytes,
                           std::int64_t modified = 0) {
        // The folder is handed over again after writing, so that new subfolders and the file
        // belong to the server's user as well. A modified value of 0 keeps the time the write
        // left.
        const std::string path = m_remote + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        server().giveToUser(m_remote);
        if (modified != 0) {
            setModified(path, modified);
        }
        return path;
    }

    // Collects a listing into a map keyed by name, which sorts the names and fails the test on a
    // repeated name. The callback returns true to ask for every entry.
    std::map<std::string, SSftpEntry> listing(CSftpSession& session, const std::string& path) {
        std::map<std::string, SSftpEntry> entries;
        const int result = session.list(login(), path, [&](const SSftpEntry& entry) {
            EXPECT_TRUE(entries.emplace(entry.name, entry).second) << entry.name;
            return true;
        });
        EXPECT_EQ(result, 0) << session.error();
        return entries;
    }

    // Shared by every test of the suite; set and reset in SetUpTestSuite and TearDownTestSuite.
    static std::unique_ptr<test::SftpServer> s_server;
    // Neither an agent nor the keys in the home folder of whoever runs the tests take part.
    test::ScopedEnv m_noAgent{"SSH_AUTH_SOCK", ""};
    test::TempDir m_home;
    // Relies on m_home being declared, and so built, before it, because it reads m_home.path().
    test::ScopedEnv m_ownHome{"HOME", m_home.path()};
    test::TempDir m_local;
    std::string m_remote;
};

std::unique_ptr<test::SftpServer> SftpSessionTest::s_server;

// An empty remote folder must give a zero result and no entries.
TEST_F(SftpSessionTest, ListsAnEmptyFolderAsNothing) {
    CSftpSession session;
    EXPECT_TRUE(listing(session, m_remote).empty());
}

// Checks each kind of entry the listing reports: a plain file, a folder, links to a folder and to
// a file, and a dangling link.
TEST_F(SftpSessionTest, ListsFoldersFilesAndLinksWithSizeAndTime) {
    remoteFile("top.bin", "abc", 1'500'000'000);
    remoteFile("folder/inner.txt", "hello", 1'600'000'000);
    fs::create_directory(m_remote + "/folder/empty");
    fs::create_symlink("folder", m_remote + "/to-folder");
    fs::create_symlink("top.bin", m_remote + "/to-file");
    fs::create_symlink("nowhere", m_remote + "/dangling");
    server().giveToUser(m_remote);
    // The folder's time is set last, because creating "inner.txt" and "empty" inside it would
    // change its modification time.
    setModified(m_remote + "/folder", 1'400'000'000);

    struct Expected {
        const char* name;
        bool folder;
        bool link;
        std::uint64_t size;    // not checked for links
        std::int64_t modified; // 0: not checked
    };
    const Expected top[] = {
        {"top.bin", false, false, 3, 1'500'000'000},
        {"folder", true, false, 0, 1'400'000'000},
        {"to-folder", true, true, 0, 0},
        {"to-file", false, true, 0, 0},
        {"dangling", false, true, 0, 0},
    };
    const Expected inner[] = {
        {"inner.txt", false, false, 5, 1'600'000'000},
        {"empty", true, false, 0, 0},
    };
    CSftpSession session;
    // The second folder ends in a slash, so the path is accepted in that form too.
    for (const auto& [folder, expected] :
         {std::pair{m_remote, std::vector<Expected>(std::begin(top), std::end(top))},
          std::pair{m_remote + "/folder/",
                    std::vector<Expected>(std::begin(inner), std::end(inner))}}) {
        const auto entries = listing(session, folder);
        EXPECT_EQ(entries.size(), expected.size()) << folder;
        for (const Expected& want : expected) {
            SCOPED_TRACE(want.name);
            const auto found = entries.find(want.name);
            ASSERT_NE(found, entries.end());
            EXPECT_EQ(found->second.folder, want.folder);
            EXPECT_EQ(found->second.link, want.link);
            // Sizes are only compared for plain files; links and folders are not checked for size.
            if (!want.link && !want.folder) {
                EXPECT_EQ(found->second.size, want.size);
            }
            if (want.modified != 0) {
                EXPECT_EQ(found->second.modified, want.modified);
            }
        }
    }
}

// Checks a listing far longer than one reply, and that the callback can end it.
TEST_F(SftpSessionTest, ListsAThousandEntriesAndStopsWhenTold) {
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        names.push_back("file-" + std::to_string(i));
        std::ofstream(m_remote + "/" + names.back()) << i;
    }
    server().giveToUser(m_remote);
    CSftpSession session;

    const auto entries = listing(session, m_remote);
    std::vector<std::string> listed;
    for (const auto& [name, entry] : entries) {
        listed.push_back(name);
    }
    // Sorting the names as strings, e.g. "file-10" before "file-2", gives the same order as the
    // map in listing().
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listed, names);

    int calls = 0;
    // The callback returns false on its tenth call; list then returns 2 with an empty error, and
    // no entry reaches the callback after the stop.
    EXPECT_EQ(session.list(login(), m_remote, [&](const SSftpEntry&) { return ++calls < 10; }), 2);
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(session.error(), "");
    // The stop leaves the connection usable.
    EXPECT_EQ(listing(session, m_remote).size(), 1000u);
}

// Each request on a path that does not exist must return 2 with a message that names the path and
// the server's reason.
TEST_F(SftpSessionTest, MissingPathsFailWithTheirNameAndReason) {
    CSftpSession session;
    const std::string missing = m_remote + "/missing";
    // The download only needs a descriptor to write into; with the remote file missing, nothing
    // should reach it.
    const Fd sink(m_local / "sink", O_WRONLY | O_CREAT);
    struct Case {
        const char* what;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"list",
         [&] {
             return session.list(login(), missing, [](const SSftpEntry&) { return true; });
         }},
        {"download",
         [&] {
             return session.download(login(), missing, sink.get(), nullptr);
         }},
        {"remove file",
         [&] {
             return session.removeFile(login(), missing);
         }},
        {"remove folder",
         [&] {
             return session.removeFolder(login(), missing);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // One session runs all four cases, so each failure also shows that the connection survived
        // the one before.
        EXPECT_EQ(test.run(), 2);
        EXPECT_NE(session.error().find(missing), std::string::npos) << session.error();
        EXPECT_NE(session.error().find("No such file"), std::string::npos) << session.error();
    }
    // A failed request leaves the connection usable.
    EXPECT_TRUE(listing(session, m_remote).empty());
}

// Runs the transfer test once for each size given to INSTANTIATE_TEST_SUITE_P.
class SftpTransferTest : public SftpSessionTest,
                         public ::testing::WithParamInterface<std::size_t> {};

// Uploads a file whose bytes and time depend on the size, then downloads it again, checking the
// bytes, the time and the last progress report each way.
TEST_P(SftpTransferTest, UploadAndDownloadKeepBytesAndTime) {
    const std::size_t size = GetParam();
    // Using the size as the seed gives each case its own bytes and modification time.
    const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
    const std::int64_t modified = 1'234'567'890 + static_cast<std::int64_t>(size);
    // The local sides start past a head, to show that the descriptors' positions count.
    m_local.writeFile("source", "head" + bytes);
    // A longer file in the way must not leave its tail behind.
    const std::string remote = remoteFile("file", std::string(size + 100, 'x'));
    CSftpSession session;

    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    // Starting at {1, 1} makes the check after the transfer fail if progress was never reported,
    // even for the 0-byte case, where the final report must be {0, 0}.
    Pair last{1, 1};
    const Progress track = [&](std::uint64_t total, std::uint64_t done) {
        EXPECT_LE(done, total);
        last = {total, done};
        return true;
    };
    {
        const Fd source(m_local / "source", O_RDONLY);
        // Moving the source to offset 4 skips "head", so the upload must read from the
        // descriptor's current position.
        ASSERT_EQ(::lseek(source.get(), 4, SEEK_SET), 4);
        ASSERT_EQ(session.upload(login(), remote, source.get(), size, modified, track), 0)
            << session.error();
    }
    // The last report must show the whole size done, e.g. {10485760, 10485760} for the largest
    // case.
    EXPECT_EQ(last, (Pair{size, size}));
    EXPECT_TRUE(contentOf(remote) == bytes) << "the uploaded bytes differ";
    EXPECT_EQ(modifiedOf(remote), modified);

    m_local.writeFile("target", "head");
    last = {1, 1};
    {
        // O_APPEND after "head" means the download must write at the descriptor's position, giving
        // "head" plus the bytes.
        const Fd target(m_local / "target", O_WRONLY | O_APPEND);
        ASSERT_EQ(session.download(login(), remote, target.get(), track), 0) << session.error();
    }
    EXPECT_EQ(last, (Pair{size, size}));
    EXPECT_TRUE(contentOf(m_local / "target") == "head" + bytes) << "the downloaded bytes differ";
}

// Runs sizes 0, 1 and 10u << 20, i.e. 10485760 bytes, named "0Bytes", "1Bytes" and
// "10485760Bytes".
INSTANTIATE_TEST_SUITE_P(Sizes, SftpTransferTest, ::testing::Values(0, 1, 10u << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& size) {
                             return std::to_string(size.param) + "Bytes";
                         });

// Each case must fail with 2 and a message naming both the cause and the remote path.
TEST_F(SftpSessionTest, UploadRefusesTimesSftpCannotHoldAndShortSources) {
    m_local.writeFile("source", "12345");
    struct Case {
        const char* name;
        std::uint64_t size;
        std::int64_t modified;
        const char* message;
    };
    // -1 lies before 1970, and 1 << 32, i.e. 4294967296, is one past the largest unsigned 32-bit
    // time that SFTP carries; the short source offers 5 bytes where 6 are promised.
    const Case cases[] = {
        {"before-1970", 5, -1, "modification time"},
        {"after-2106", 5, std::int64_t{1} << 32, "modification time"},
        {"short-source", 6, 1'600'000'000, "ended after 5 of 6 bytes"},
    };
    CSftpSession session;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new descriptor for each case starts reading at offset 0.
        const Fd source(m_local / "source", O_RDONLY);
        const std::string remote = m_remote + "/" + test.name;
        EXPECT_EQ(session.upload(login(), remote, source.get(), test.size, test.modified, nullptr),
                  2);
        EXPECT_NE(session.error().find(test.message), std::string::npos) << session.error();
        EXPECT_NE(session.error().find(remote), std::string::npos) << session.error();
    }
    // A time that does not fit is refused before anything reaches the server.
    EXPECT_FALSE(fs::exists(m_remote + "/before-1970"));
    // The short-source case is left out of this check, since its bytes may already have reached
    // the server before the source ran out.
    EXPECT_FALSE(fs::exists(m_remote + "/after-2106"));
}

// Makes a folder, fails to make it twice, fails to remove it while it holds a file, then removes
// the file and the folder.
TEST_F(SftpSessionTest, MakesAndRemovesFoldersAndFiles) {
    CSftpSession session;
    const std::string folder = m_remote + "/made";
    ASSERT_EQ(session.makeFolder(login(), folder), 0) << session.error();
    ASSERT_TRUE(fs::is_directory(folder));
    // The new folder must carry rwxr-xr-x.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    // Making a folder that already exists must fail with 2 and name the folder.
    EXPECT_EQ(session.makeFolder(login(), folder), 2);
    EXPECT_NE(session.error().find(folder), std::string::npos) << session.error();

    const std::string file = remoteFile("made/file", "x");
    // A folder that still holds a file is not removed, and neither is its file.
    EXPECT_EQ(session.removeFolder(login(), folder), 2);
    EXPECT_NE(session.error().find(folder), std::string::npos) << session.error();
    EXPECT_TRUE(fs::exists(file));

    EXPECT_EQ(session.removeFile(login(), file), 0) << session.error();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(session.removeFolder(login(), folder), 0) << session.error();
    EXPECT_FALSE(fs::exists(folder));
}

// A first connection with no known_hosts file and no question set records the key and reports it
// once.
TEST_F(SftpSessionTest, FirstConnectionRecordsTheHostKeyLaterOnesCheckIt) {
    // The folder of the file does not exist yet either.
    const std::string knownHosts = m_local / "config/ssh/known_hosts";
    SSftpLogin first = login();
    first.knownHostsFile = knownHosts;
    std::vector<std::string> notices;
    {
        CSftpSession session;
        session.onNotice = [&](const std::string& text) {
            notices.push_back(text);
        };
        ASSERT_EQ(session.list(first, m_remote, [](const SSftpEntry&) { return true; }), 0)
            << session.error();
    }
    ASSERT_EQ(notices.size(), 1u);
    const std::string where = "127.0.0.1:" + std::to_string(server().port());
    EXPECT_NE(notices[0].find("Host key of " + where + " recorded: SHA256:"), std::string::npos)
        << notices[0];
    // The recorded line must match the server's own line exactly, with one trailing line end.
    EXPECT_EQ(contentOf(knownHosts), server().knownHostsLine() + "\n");
    // The new file must be readable and writable by its owner alone.
    EXPECT_EQ(fs::status(knownHosts).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The fingerprint is the one OpenSSH shows for the key.
    FILE* keygen =
        ::popen(("ssh-keygen -l -E sha256 -f '" + knownHosts + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(keygen, nullptr);
    // If ssh-keygen prints nothing, the fingerprint comparison below is skipped.
    char line[512] = {};
    const bool gotLine = std::fgets(line, sizeof line, keygen) != nullptr;
    ::pclose(keygen);
    if (gotLine) {
        std::string fingerprint(line);
        // Keeps the text from "SHA256:" up to the next space; the notice must end with exactly
        // that text.
        fingerprint = fingerprint.substr(fingerprint.find("SHA256:"));
        fingerprint = fingerprint.substr(0, fingerprint.find(' '));
        EXPECT_EQ(notices[0].substr(notices[0].find("SHA256:")), fingerprint);
    }

    notices.clear();
    // A second session reading the same file must connect without a notice and leave the file
    // unchanged.
    CSftpSession again;
    again.onNotice = [&](const std::string& text) {
        notices.push_back(text);
    };
    EXPECT_EQ(again.list(first, m_remote, [](const SSftpEntry&) { return true; }), 0)
        << again.error();
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(contentOf(knownHosts), server().knownHostsLine() + "\n");
}

// With onNewHostKey set, the key is recorded only when it returns true; each answer uses its own
// known_hosts path, so one answer cannot affect the other.
TEST_F(SftpSessionTest, ANewHostKeyIsRecordedOnlyWhenTheQuestionSaysYes) {
    const std::string where = "127.0.0.1:" + std::to_string(server().port());
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "yes" : "no");
        // Neither file exists yet, so each connection meets the key as new.
        const std::string knownHosts = m_local / (answer ? "yes/known_hosts" : "no/known_hosts");
        SSftpLogin first = login();
        first.knownHostsFile = knownHosts;
        std::vector<std::string> asked;
        std::vector<std::string> notices;
        CSftpSession session;
        session.onNewHostKey = [&](const std::string& host, const std::string& fingerprint) {
            asked.push_back(host + " " + fingerprint);
            return answer;
        };
        session.onNotice = [&](const std::string& text) {
            notices.push_back(text);
        };
        bool listed = false;
        const int result = session.list(first, m_remote, [&](const SSftpEntry&) {
            listed = true;
            return true;
        });
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].rfind(where + " SHA256:", 0), 0u) << asked[0];
        if (!answer) {
            // Refused like a stop: no message, nothing recorded, nothing listed.
            EXPECT_EQ(result, 2);
            EXPECT_EQ(session.error(), "");
            EXPECT_FALSE(fs::exists(knownHosts));
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(result, 0) << session.error();
        EXPECT_EQ(contentOf(knownHosts), server().knownHostsLine() + "\n");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(asked[0].substr(asked[0].find("SHA256:"))), std::string::npos);

        // A recorded key is not asked about again.
        CSftpSession again;
        again.onNewHostKey = [&](const std::string&, const std::string&) {
            ADD_FAILURE() << "asked about a recorded key";
            return false;
        };
        EXPECT_EQ(again.list(first, m_remote, [](const SSftpEntry&) { return true; }), 0)
            << again.error();
    }
}

// Generates a second key pair to put in known_hosts in place of the server's key.
TEST_F(SftpSessionTest, RefusesAChangedHostKeyButNotAKeyOfAnotherPort) {
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C '' -f '" + (m_local / "other") +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::string otherKey = contentOf(m_local / "other.pub");
    // Drops the trailing space and line end of the public key so it can be placed inside a
    // known_hosts line.
    otherKey = otherKey.substr(0, otherKey.find_last_not_of(" \n") + 1);
    // For a port other than 22, known_hosts names the host in brackets with the port.
    const std::string ourName = "[127.0.0.1]:" + std::to_string(server().port());
    struct Case {
        const char* what;
        std::string knownHosts;
        int result;
    };
    // The first file keeps a comment line above the other key; the second file has no trailing
    // line end.
    const Case cases[] = {
        {"another key for this port", "# kept\n" + ourName + " " + otherKey + "\n", 2},
        // OpenSSH files the key of port 22 under the bare address: it says nothing of ours.
        {"another key for port 22", "127.0.0.1 " + otherKey, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        m_local.writeFile("known_hosts", test.knownHosts);
        std::vector<std::string> notices;
        CSftpSession session;
        session.onNotice = [&](const std::string& text) {
            notices.push_back(text);
        };
        int asked = 0;
        if (test.result == 2) {
            // A changed key is refused even where a question would take a new one.
            session.onNewHostKey = [&](const std::string&, const std::string&) {
                ++asked;
                return true;
            };
        }
        EXPECT_EQ(session.list(login(), m_remote, [](const SSftpEntry&) { return true; }),
                  test.result)
            << session.error();
        if (test.result == 2) {
            EXPECT_NE(session.error().find("has changed"), std::string::npos) << session.error();
            EXPECT_NE(session.error().find(login().knownHostsFile), std::string::npos)
                << session.error();
            EXPECT_TRUE(notices.empty());
            EXPECT_EQ(contentOf(login().knownHostsFile), test.knownHosts);
            EXPECT_EQ(asked, 0);
        } else {
            // The server's key is taken as new, reported once and appended; since the file lacked
            // a last line end, a line end comes before the new line.
            EXPECT_EQ(notices.size(), 1u);
            // Added on a line of its own.
            EXPECT_EQ(contentOf(login().knownHostsFile),
                      test.knownHosts + "\n" + server().knownHostsLine() + "\n");
        }
    }
}

// Checks a login by password alone, by key alone, and two logins the server refuses.
TEST_F(SftpSessionTest, LogsInByPasswordOrKeyAndNamesAFailedLogin) {
    if (server().password().empty()) {
        GTEST_SKIP() << "the server takes passwords only when the tests run as root";
    }
    struct Case {
        const char* what;
        std::string password;
        std::string keyFile;
        int result;
    };
    const Case cases[] = {
        {"password", server().password(), "", 0},
        {"key", "", server().privateKeyFile(), 0},
        {"wrong password", server().password() + "x", "", 2},
        {"key of another", "", m_local / "other", 2},
    };
    // The key of another is generated here; the case list above only holds its path.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C '' -f '" + (m_local / "other") +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        SSftpLogin attempt = login();
        attempt.password = test.password;
        attempt.privateKeyFile = test.keyFile;
        CSftpSession session;
        EXPECT_EQ(session.list(attempt, m_remote, [](const SSftpEntry&) { return true; }),
                  test.result)
            << session.error();
        if (test.result != 0) {
            const std::string expected = "Login to 127.0.0.1:" + std::to_string(server().port()) +
                                         " as " + server().user() + " failed";
            EXPECT_NE(session.error().find(expected), std::string::npos) << session.error();
        }
    }
}

// One session used with a different user must fail for that user, and then still list for the
// first login.
TEST_F(SftpSessionTest, AnotherLoginMakesANewConnection) {
    CSftpSession session;
    EXPECT_TRUE(listing(session, m_remote).empty());
    SSftpLogin stranger = login();
    stranger.user = "tdv-no-such-user";
    // The failed login's message names the user that was tried.
    EXPECT_EQ(session.list(stranger, m_remote, [](const SSftpEntry&) { return true; }), 2);
    EXPECT_NE(session.error().find("as tdv-no-such-user failed"), std::string::npos)
        << session.error();
    // The first login works again after the failure.
    EXPECT_TRUE(listing(session, m_remote).empty());
}

// After the server drops its connections, the next request on the same session must still list the
// one file.
TEST_F(SftpSessionTest, AConnectionTheServerDroppedIsMadeAgain) {
    remoteFile("file", "content");
    CSftpSession session;
    EXPECT_EQ(listing(session, m_remote).size(), 1u);
    // Requires at least one connection to have been dropped, so the second listing really runs
    // over a new connection.
    ASSERT_GT(server().dropConnections(), 0);
    EXPECT_EQ(listing(session, m_remote).size(), 1u);
}

// A progress callback that returns false on its first call ends a transfer with 2, an empty error
// and no second call.
TEST_F(SftpSessionTest, StopsATransferWhenProgressSaysSo) {
    const std::string bytes = randomBytes(8u << 20, 7);
    const std::string remote = remoteFile("big", bytes);
    m_local.writeFile("source", bytes);
    CSftpSession session;
    int calls = 0;
    const Progress stop = [&](std::uint64_t, std::uint64_t) {
        ++calls;
        return false;
    };
    {
        const Fd target(m_local / "target", O_WRONLY | O_CREAT);
        EXPECT_EQ(session.download(login(), remote, target.get(), stop), 2);
        EXPECT_EQ(session.error(), "");
        EXPECT_EQ(calls, 1);
        // The download stopped before the whole 8 MiB reached the local file.
        EXPECT_LT(fs::file_size(m_local / "target"), bytes.size());
    }
    calls = 0;
    {
        const Fd source(m_local / "source", O_RDONLY);
        EXPECT_EQ(session.upload(login(), m_remote + "/copy", source.get(), bytes.size(),
                                 1'600'000'000, stop),
                  2);
        EXPECT_EQ(session.error(), "");
        EXPECT_EQ(calls, 1);
    }
    // The stopped upload leaves the session able to list; "big" must still be there.
    EXPECT_EQ(listing(session, m_remote).count("big"), 1u);
}

// A StopToken set from another thread ends a running download with 2 and no message, and a stop
// left set ends the next request too.
TEST_F(SftpSessionTest, AStopFromAnotherThreadEndsADownloadAndTheNextRequestWorks) {
    const std::string remote = m_remote + "/huge";
    {
        const Fd file(remote, O_WRONLY | O_CREAT);
        // ftruncate makes a 200 MiB remote file without writing its bytes.
        ASSERT_EQ(::ftruncate(file.get(), 200 << 20), 0);
    }
    server().giveToUser(remote);
    CSftpSession session;
    CXEvent stop;
    std::promise<void> progressed;
    std::promise<void> stopped;
    // Waits for the first progress report, sets the stop, then lets the blocked callback go on.
    std::thread stopper([&] {
        progressed.get_future().wait();
        stop.set();
        stopped.set_value();
    });
    std::uint64_t reached = 0;
    bool first = true;
    const Fd target(m_local / "target", O_WRONLY | O_CREAT);
    const int result = session.download(
        login(), remote, target.get(),
        [&](std::uint64_t, std::uint64_t done) {
            reached = done;
            // Only the first report blocks, so the stop is certain to be set while the download is
            // still running.
            if (first) {
                first = false;
                progressed.set_value();
                // Only once the stop is set does the download go on.
                stopped.get_future().wait();
            }
            return true;
        },
        StopToken(stop));
    stopper.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(session.error(), "");
    EXPECT_LT(reached, std::uint64_t{200} << 20);
    // The local file must hold exactly the bytes the last report counted as done.
    EXPECT_EQ(static_cast<std::uint64_t>(fs::file_size(m_local / "target")), reached);

    // A stop that is still set when the next request starts ends that one too, before it reads.
    remoteFile("small", "small");
    const Fd small(m_local / "small", O_WRONLY | O_CREAT);
    // The stop is still set, so this download returns 2 and writes nothing.
    EXPECT_EQ(session.download(login(), m_remote + "/small", small.get(), nullptr, StopToken(stop)),
              2);
    EXPECT_EQ(fs::file_size(m_local / "small"), 0u);
    // Once reset, the same descriptor, still at offset 0 after nothing was written, receives the
    // whole file.
    stop.reset();
    EXPECT_EQ(session.download(login(), m_remote + "/small", small.get(), nullptr, StopToken(stop)),
              0)
        << session.error();
    EXPECT_EQ(contentOf(m_local / "small"), "small");
}

} // namespace
} // namespace tdv
