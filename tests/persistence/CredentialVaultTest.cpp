/*
 * Checks the credential vaults from the outside. FileVault gets the most checks: round-trips of
 * keys and secrets that text-based stores would mangle, a strict line format in which every
 * damaged or foreign file is refused and left untouched, owner-only modes, refusal of links,
 * folders and files owned by someone else, and several processes writing at once.
 * openCredentialVault picks the file vault when there is no application or no bus that answers,
 * and the keyring vault when a Secret Service is on the session bus. That case runs against a
 * private dbus-daemon and gnome-keyring-daemon started below the test's temporary folder.
 * fileVaultPath and keyringServiceName give each settings file its own vault file and service
 * name.
 */
#include "persistence/CredentialVault.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include "persistence/FileVault.h"
#include "platform/Files.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using namespace std::string_literals;

// One round-trip case: name labels the failure messages, key and secret are the exact bytes to
// store and read back.
struct Entry {
    const char* name;
    std::string key;
    std::string secret;
};

// Byte i is i * 7 mod 256, for example 0, 7, 14, and at i = 37 the value 259 wraps to 3. Because 7
// and 256 share no factor, every run of 256 consecutive bytes holds each byte value once, so 64
// KiB holds each value 256 times.
std::string everyByte(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 % 256);
    }
    return bytes;
}

// Keys and secrets a line-, text- or C-string-based store would damage.
std::vector<Entry> awkwardEntries() {
    // Some pairs exist to catch collisions: "k" next to "k\0ey" fails a store that cuts keys at
    // NUL, and "\xff" next to "\xfe" fails one that replaces invalid UTF-8 with one substitute. A
    // literal key that looks like an encoded form must not meet the "\xff" entry. The secrets of
    // those entries differ, so a merged key shows up as a wrong value.
    return {
        {"empty key and secret", "", ""},
        {"plain", "ftp:me@host:21", "hunter2"},
        {"newlines", "a\nb", "line1\nline2\n"},
        {"NUL bytes", "k\0ey"s, "\0se\0cret\0"s},
        {"64 KiB of every byte", "big", everyByte(64 * 1024)},
        {"non-ASCII", "сервер:ユーザー", "pässwörd ✓"},
        {"the key up to its NUL", "k", "not the one of k\\0ey"},
        {"invalid UTF-8", "\xff", "\xc3\x28"},
        {"other invalid UTF-8", "\xfe", "not the one of \\xff"},
        {"the encoded form of another key", "tandrevel-hex:ff", "not the one of \\xff"},
        {"looks like the file's own lines", "end 1", "tandrevel-credentials 1\nend 0\n"},
    };
}

using test::contentOf;
using test::modeOf;
using test::namesIn;

// Every entry is stored before any is read, so each later store must keep the earlier keys. The
// entry's name goes with each failure so the broken case can be seen.
void expectRoundTrip(CredentialVault& vault, CredentialVault& reader) {
    const auto entries = awkwardEntries();
    for (const auto& entry : entries) {
        EXPECT_TRUE(vault.store(entry.key, entry.secret)) << entry.name;
    }
    // All at once, through another object: each survives the others and the file.
    for (const auto& entry : entries) {
        EXPECT_EQ(reader.load(entry.key), entry.secret) << entry.name;
    }
}

// Two FileVault objects on one path: whatever the writer stores must be readable by the other
// object from the file. An unknown key gives nullopt, not an empty string.
TEST(FileVault, RoundTripsAwkwardKeysAndSecrets) {
    test::TempDir dir;
    FileVault writer(dir / "credentials");
    FileVault reader(dir / "credentials");
    expectRoundTrip(writer, reader);
    EXPECT_EQ(reader.load("missing"), std::nullopt);
}

TEST(FileVault, ReplacesAndRemoves) {
    test::TempDir dir;
    FileVault vault(dir / "credentials");
    // Removing from a file that does not exist counts as success and must create neither the vault
    // file nor its lock file.
    EXPECT_TRUE(vault.remove("a")) << "a missing file holds nothing to remove";
    EXPECT_FALSE(std::filesystem::exists(dir / "credentials"));
    EXPECT_FALSE(std::filesystem::exists(dir / "credentials.lock"));

    ASSERT_TRUE(vault.store("a", "first"));
    ASSERT_TRUE(vault.store("b", "other"));
    // Storing an existing key replaces its secret, and the record count does not grow.
    ASSERT_TRUE(vault.store("a", "second"));
    EXPECT_EQ(vault.load("a"), "second");
    EXPECT_TRUE(vault.remove("a"));
    EXPECT_EQ(vault.load("a"), std::nullopt);
    // A second remove of a key that is already gone still reports success.
    EXPECT_TRUE(vault.remove("a"));
    EXPECT_EQ(vault.load("b"), "other");
    // The file is a header line, one line per record (key and secret in lower-case hex, split by
    // one space) and an end line with the record count. After the removal only b is left, so the
    // count is 1.
    EXPECT_EQ(contentOf(dir / "credentials"), "tandrevel-credentials 1\n62 6f74686572\nend 1\n");
}

TEST(FileVault, EveryProperPrefixOfAVaultFileIsDamage) {
    // The records come in ascending key order and include an empty key, a key with a newline and a
    // secret with a NUL. The parser demands that order, as the "unsorted" case further down shows.
    const FileVault::Records records = {{"", ""}, {"a\n", "x\0y"s}, {"b", "secret"}};
    const std::string bytes = FileVault::format(records);
    FileVault::Records parsed;
    ASSERT_TRUE(FileVault::parse(bytes, parsed));
    EXPECT_EQ(parsed, records);
    // Every length from 0 up to one byte short of the whole must fail, including a cut just before
    // the final newline. Only the complete text parses.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(FileVault::parse(bytes.substr(0, size), parsed)) << size;
    }
}

// A damaged file is left as it is: nothing is read from it and nothing replaces it, so the keys
// it holds can still be recovered.
TEST(FileVault, DamagedFileIsNeitherReadNorReplaced) {
    // The damaged cases below build on this header, except the two that test the header itself.
    const std::string header = "tandrevel-credentials 1\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", header},
        {"no end line", header + "61 62\n"},
        {"odd hex", header + "61 6\nend 1\n"},
        {"not hex", header + "61 6g\nend 1\n"},
        {"upper-case hex", header + "6A 62\nend 1\n"},
        {"no separator", header + "6162\nend 1\n"},
        {"wrong count", header + "61 62\nend 2\n"},
        {"unsorted", header + "62 01\n61 02\nend 2\n"},
        {"key twice", header + "61 01\n61 02\nend 2\n"},
        {"bytes after the end", header + "61 62\nend 1\nx"},
        {"other version", "tandrevel-credentials 2\nend 0\n"},
    };
    // Each case gets its own folder, so one case's file or lock file cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        dir.writeFile("credentials", c.bytes);
        FileVault vault(dir / "credentials");
        EXPECT_EQ(vault.load("a"), std::nullopt);
        // A store that was refused must not write a fresh file over the damaged one. Otherwise the
        // records the damaged file still holds would be lost.
        EXPECT_FALSE(vault.store("c", "new"));
        EXPECT_FALSE(vault.remove("a"));
        EXPECT_EQ(contentOf(dir / "credentials"), c.bytes);
        // Exactly two names remain. The lock file may exist, but no temporary or backup file may
        // be left next to the damaged one.
        EXPECT_EQ(namesIn(dir.path()),
                  (std::vector<std::string>{"credentials", "credentials.lock"}));
    }
}

// Each loose mode is set after a good store. A plain load must then both return the secret and set
// the mode back to 0600.
TEST(FileVault, LooseModeIsTightened) {
    for (const mode_t loose : {0644, 0660, 0606, 0777}) {
        SCOPED_TRACE(loose);
        test::TempDir dir;
        FileVault vault(dir / "credentials");
        ASSERT_TRUE(vault.store("a", "secret"));
        ASSERT_EQ(::chmod((dir / "credentials").c_str(), loose), 0);
        EXPECT_EQ(vault.load("a"), "secret");
        EXPECT_EQ(modeOf(dir / "credentials"), 0600u);
    }
}

// A captureless lambda converts to the plain function pointer in prepare. Each case replaces or
// changes the vault file after one good store.
TEST(FileVault, RefusesAFileItDoesNotOwnOrThatIsNoFile) {
    const struct {
        const char* name;
        bool needsRoot;
        void (*prepare)(const test::TempDir& dir);
    } cases[] = {
        {"owned by another user", true,
         [](const test::TempDir& dir) {
             // Gives the file to an uid and gid that is not the test's own; chown for another user
             // works only as root.
             ASSERT_EQ(::chown((dir / "credentials").c_str(), 12345, 12345), 0);
         }},
        {"symbolic link to a vault", false,
         [](const test::TempDir& dir) {
             // The link points at a real, intact vault file, so the refusal has to come from the
             // link itself and not from the content.
             std::filesystem::rename(dir / "credentials", dir / "elsewhere");
             std::filesystem::create_symlink(dir / "elsewhere", dir / "credentials");
         }},
        {"folder", false,
         [](const test::TempDir& dir) {
             // A folder where the file should be.
             std::filesystem::remove(dir / "credentials");
             std::filesystem::create_directory(dir / "credentials");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // needsRoot cases cannot be set up without root, so they are skipped.
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // giving a file away needs root
        }
        test::TempDir dir;
        FileVault vault(dir / "credentials");
        ASSERT_TRUE(vault.store("a", "secret"));
        c.prepare(dir);
        EXPECT_EQ(vault.load("a"), std::nullopt);
        EXPECT_FALSE(vault.store("a", "planted"));
        EXPECT_FALSE(vault.remove("a"));
        FileVault::Records records;
        // is_regular_file follows links, so this runs for the chown and the symlink cases, and the
        // link's target is read. The folder case is skipped. The check proves the refused store
        // did not plant its secret in the file.
        if (std::filesystem::is_regular_file(dir / "credentials")) {
            ASSERT_TRUE(FileVault::parse(contentOf(dir / "credentials"), records));
            EXPECT_EQ(records, (FileVault::Records{{"a", "secret"}}));
        }
    }
}

// Four processes each store 30 keys and remove every third one (n = 0, 3, …, 27, so 10 keys each)
// through one file. The file must end with every process's other 20 keys and no leftover temporary
// file.
TEST(FileVault, ConcurrentProcessesKeepEachOthersKeys) {
    test::TempDir dir;
    constexpr int kProcesses = 4;
    constexpr int kKeysEach = 30;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char ignored;
            // Starts when the parent closes the pipe, so all writers run at once.
            (void)!::read(gate[0], &ignored, 1);
            // Each child opens the vault only after the gate, so all four touch the file at the
            // same moment.
            FileVault vault(dir / "credentials");
            int failures = 0;
            for (int n = 0; n < kKeysEach; ++n) {
                const std::string key = std::to_string(process) + "/" + std::to_string(n);
                failures += vault.store(key, "secret " + key) ? 0 : 1;
                if (n % 3 == 0) {
                    failures += vault.remove(key) ? 0 : 1;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a store or remove failed";
    }
    FileVault vault(dir / "credentials");
    for (int process = 0; process < kProcesses; ++process) {
        for (int n = 0; n < kKeysEach; ++n) {
            const std::string key = std::to_string(process) + "/" + std::to_string(n);
            // Keys with n a multiple of three were removed and must be absent. Every other key
            // must hold "secret " followed by the key.
            EXPECT_EQ(vault.load(key), n % 3 == 0 ? std::nullopt : std::optional("secret " + key))
                << key;
        }
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"credentials", "credentials.lock"}))
        << "no temporary file is left behind";
}

// With umask 0 the mask clears no mode bits. The 0700 and 0600 expected below therefore come from
// the modes the vault asks for itself. The mask is set back to 022 afterwards.
TEST(FileVault, CreatesMissingFoldersPrivate) {
    test::TempDir dir;
    ::umask(0);
    FileVault vault(dir / "a/b/credentials");
    const bool stored = vault.store("k", "v");
    ::umask(022);
    ASSERT_TRUE(stored);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
    EXPECT_EQ(modeOf(dir / "a/b/credentials"), 0600u);
}

// Without a QCoreApplication instance openCredentialVault must give the file vault.
// XDG_CONFIG_HOME is pointed at the temporary folder so the user's own config is never touched.
TEST(CredentialVault, WithoutAnApplicationTheFileVaultInThePrivateConfigFolder) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    // The old mask is put back right after the store, before any assertion can return from the
    // test and leave the process with umask 0.
    const mode_t oldMask = ::umask(0);
    auto vault = openCredentialVault();
    const bool stored = vault->store("a", "secret");
    ::umask(oldMask);
    ASSERT_NE(vault, nullptr);
    EXPECT_EQ(vault->kind(), "file");
    ASSERT_TRUE(stored);
    EXPECT_EQ(modeOf(dir / "config/Tandrevel"), 0700u);
    EXPECT_EQ(modeOf(dir / "config/Tandrevel/credentials"), 0600u);
    // A vault opened on the expected path reads the secret, which proves the file vault used that
    // path.
    EXPECT_EQ(openFileVault(dir / "config/Tandrevel/credentials")->load("a"), "secret");
}

// Where a settings file's logins go: beside it, and under a keyring service of its own, so two
// files never share one; the user's own file keeps the places it always had.
TEST(CredentialVault, EachSettingsFileHasAVaultOfItsOwn) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    std::filesystem::create_directories(dir / "elsewhere/sub");
    std::filesystem::create_directories(dir / "config/Tandrevel");
    // The default settings path inside the program's folder under XDG_CONFIG_HOME. Cases that name
    // it, directly or through "..", must map to the same places as the empty name.
    const std::string own = dir / "config/Tandrevel/settings.dat";
    struct Case {
        std::string settings;
        std::string vaultFile;
        std::string service;
    };
    // An empty name, the default file and a ".." spelling of it all get the shared credentials
    // file and the bare service name. A settings file elsewhere gets a vault beside it: plain
    // "credentials" when it is named settings.dat, otherwise its own name plus ".credentials". Its
    // service name is the bare name followed by the normalized path.
    const Case cases[] = {
        {"", dir / "config/Tandrevel/credentials", "Tandrevel"},
        {own, dir / "config/Tandrevel/credentials", "Tandrevel"},
        {dir / "config/Tandrevel/../Tandrevel/settings.dat", dir / "config/Tandrevel/credentials",
         "Tandrevel"},
        {dir / "elsewhere/settings.dat", dir / "elsewhere/credentials",
         "Tandrevel " + (dir / "elsewhere/settings.dat")},
        {dir / "elsewhere/work.dat", dir / "elsewhere/work.dat.credentials",
         "Tandrevel " + (dir / "elsewhere/work.dat")},
        {dir / "elsewhere/sub/../work.dat", dir / "elsewhere/work.dat.credentials",
         "Tandrevel " + (dir / "elsewhere/work.dat")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileVaultPath(c.settings), c.vaultFile) << c.settings;
        EXPECT_EQ(keyringServiceName(c.settings), c.service) << c.settings;
    }
    {
        // A relative name is the file in the working folder.
        const std::filesystem::path before = std::filesystem::current_path();
        // The working folder is set back before the expectation, so a failure cannot leave later
        // tests in the wrong folder.
        std::filesystem::current_path(dir / "elsewhere");
        const std::string vaultFile = fileVaultPath("work.dat");
        std::filesystem::current_path(before);
        EXPECT_EQ(vaultFile, dir / "elsewhere/work.dat.credentials");
    }

    // Without a keyring the same key of two files is two logins.
    auto mine = openCredentialVault();
    auto other = openCredentialVault(dir / "elsewhere/work.dat");
    ASSERT_TRUE(mine->store("task-1-t2l", "mine"));
    ASSERT_TRUE(other->store("task-1-t2l", "other"));
    EXPECT_EQ(mine->load("task-1-t2l"), "mine");
    EXPECT_EQ(other->load("task-1-t2l"), "other");
    EXPECT_EQ(openFileVault(dir / "elsewhere/work.dat.credentials")->load("task-1-t2l"), "other");
}

// Walks PATH one colon-separated entry at a time and returns the first entry/name that may be
// executed, or an empty string. With "/usr/bin:/bin" it tries "/usr/bin/name", then "/bin/name":
// for the last entry find gives npos, end becomes 4, and the prefix removal empties the view.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t end = std::min(folders.find(':'), folders.size());
        const std::string candidate = std::string(folders.substr(0, end)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        folders.remove_prefix(std::min(end + 1, folders.size()));
    }
    return {};
}

// Starts a program with the environment given; its standard input and output are the given
// descriptors (or /dev/null for -1). Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int input, int output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(input >= 0 ? input : null, 0);
        ::dup2(output >= 0 ? output : null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// A private session bus with its own Secret Service (gnome-keyring-daemon with an unlocked login
// keyring below the test's folder), so the test never reaches the user's keyring. The bus has no
// service folders: nothing else is started on it.
class PrivateSecretService {
public:
    // A missing program leaves installed() false and starts nothing. Any later failure returns
    // early and leaves started() false.
    explicit PrivateSecretService(const test::TempDir& dir) {
        const std::string busDaemon = findProgram("dbus-daemon");
        const std::string keyringDaemon = findProgram("gnome-keyring-daemon");
        m_installed = !busDaemon.empty() && !keyringDaemon.empty();
        if (!m_installed) {
            return;
        }
        // The bus listens on a socket file in the test's folder, authenticates by EXTERNAL and
        // lets any client send, listen and own any name.
        dir.writeFile("bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                  "Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                  "busconfig.dtd\">\n"
                                  "<busconfig><type>session</type>"
                                  "<listen>unix:path=" +
                                      (dir / "bus") +
                                      "</listen><auth>EXTERNAL</auth>"
                                      "<policy context=\"default\"><allow send_destination=\"*\" "
                                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>\n");
        int addressPipe[2];
        // O_CLOEXEC keeps the pipe ends out of other programs started later. dup2 clears the flag
        // on the copy that becomes the daemon's standard output, so the daemon still writes to it.
        if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
            return;
        }
        // --print-address=1 writes the bus address to standard output, the pipe's write end.
        // --nofork keeps the daemon in the spawned process, so the pid can be signalled and
        // reaped.
        m_bus = spawn(
            {busDaemon, "--config-file=" + (dir / "bus.conf"), "--nofork", "--print-address=1"},
            {"PATH=/usr/bin:/bin"}, -1, addressPipe[1]);
        ::close(addressPipe[1]);
        char buffer[512];
        pollfd wait{addressPipe[0], POLLIN, 0};
        // Reads until a newline has arrived. Each wait lasts up to 10 s, and a timeout, end of
        // file or read error stops the loop with no complete line.
        while (m_address.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) == 1) {
            const ssize_t got = ::read(addressPipe[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            m_address.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(addressPipe[0]);
        if (m_bus < 0 || m_address.find('\n') == std::string::npos) {
            return;
        }
        // Keeps the address without its newline and anything after it.
        m_address.erase(m_address.find('\n'));

        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "run");
        // With the default replace option the runtime folder gets exactly owner_all, that is mode
        // 0700.
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        int passwordPipe[2];
        if (::pipe2(passwordPipe, O_CLOEXEC) != 0) {
            return;
        }
        // --unlock reads the password from standard input, here the read end of the second pipe.
        // The environment holds only these variables, so the keyring files go under the test's
        // home and the daemon registers on the private bus.
        m_keyring =
            spawn({keyringDaemon, "--foreground", "--unlock", "--components=secrets"},
                  {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home"),
                   "XDG_DATA_HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "home"),
                   "XDG_RUNTIME_DIR=" + (dir / "run"), "DBUS_SESSION_BUS_ADDRESS=" + m_address},
                  passwordPipe[0], -1);
        ::close(passwordPipe[0]);
        (void)!::write(passwordPipe[1], "test", 4);
        ::close(passwordPipe[1]);
    }

    // Stops the keyring before the bus it is connected to. waitpid reaps each one, so no zombie
    // outlives the test.
    ~PrivateSecretService() {
        for (const pid_t pid : {m_keyring, m_bus}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    [[nodiscard]] bool installed() const { return m_installed; }
    // True only when both daemons were spawned and the bus printed its address. It does not mean
    // the keyring has registered yet.
    [[nodiscard]] bool started() const { return m_bus > 0 && m_keyring > 0 && !m_address.empty(); }
    [[nodiscard]] const std::string& address() const { return m_address; }

private:
    bool m_installed = false;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    std::string m_address;
};

TEST(KeyringVault, KeepsSecretsInTheSecretService) {
    test::TempDir dir;
    PrivateSecretService service(dir);
    if (!service.installed()) {
        GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
    }
    ASSERT_TRUE(service.started());
    // Points every session-bus connection of this process at the private bus.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
    test::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    int argc = 1;
    char programName[] = "persistence_tests";
    char* argv[] = {programName, nullptr};
    // A QCoreApplication instance lets openCredentialVault try the keyring; the earlier test shows
    // the file vault is picked without one.
    QCoreApplication application(argc, argv);
    // Stored while no keyring answered, e.g. by the CLI.
    FileVault earlier(dir / "config/Tandrevel/credentials");
    ASSERT_TRUE(earlier.store("legacy", "stored in the file"));

    // The keyring registers on the bus a moment after it starts.
    std::unique_ptr<CredentialVault> vault;
    // Retries every 50 ms for up to 15 s until the vault reports the keyring kind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((!vault || vault->kind() != "keyring") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vault = openCredentialVault();
    }
    ASSERT_EQ(vault->kind(), "keyring");

    auto reader = openCredentialVault();
    expectRoundTrip(*vault, *reader);
    // Nothing the keyring vault stores may land in the plain file.
    for (const auto& entry : awkwardEntries()) {
        EXPECT_EQ(earlier.load(entry.key), std::nullopt) << entry.name << " reached the file";
    }

    // A key found only in the file is still returned by the keyring vault.
    EXPECT_EQ(vault->load("legacy"), "stored in the file");
    EXPECT_TRUE(vault->store("legacy", "moved"));
    // Storing the key through the keyring vault removes its copy from the plain file.
    EXPECT_EQ(earlier.load("legacy"), std::nullopt) << "the plain copy outlived the move";
    EXPECT_EQ(reader->load("legacy"), "moved");
    EXPECT_TRUE(vault->remove("legacy"));
    EXPECT_EQ(reader->load("legacy"), std::nullopt);
    EXPECT_TRUE(vault->remove("legacy"));

    // Another settings file's logins are entries of their own in the keyring.
    auto other = openCredentialVault(dir / "elsewhere/work.dat");
    ASSERT_EQ(other->kind(), "keyring");
    EXPECT_TRUE(vault->store("task-1-t2l", "mine"));
    EXPECT_TRUE(other->store("task-1-t2l", "other"));
    EXPECT_EQ(reader->load("task-1-t2l"), "mine");
    EXPECT_EQ(other->load("task-1-t2l"), "other");
    EXPECT_TRUE(other->remove("task-1-t2l"));
    EXPECT_EQ(reader->load("task-1-t2l"), "mine");
    EXPECT_TRUE(vault->remove("task-1-t2l"));

    // From a worker thread, while this thread runs the application's event loop.
    bool stored = false;
    // The worker calls the vault while the main thread runs loop.exec. Queuing quit on the loop's
    // thread ends the loop only after both calls have returned.
    std::optional<std::string> loaded;
    QEventLoop loop;
    std::thread worker([&] {
        stored = vault->store("worker", "from a worker");
        loaded = vault->load("worker");
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(loaded, "from a worker");
}

// Each case runs in a process of its own under ctest: Qt keeps its session bus connection for
// the life of the process.
struct NoKeyringCase {
    const char* name;
    // The value of DBUS_SESSION_BUS_ADDRESS; "<dir>" stands for the test's folder.
    std::string busAddress;
    // Whether the bound socket also listens. Without listen a connect is refused; with it the
    // connect is queued but nobody accepts or answers.
    bool listeningSocket;
};

// gtest prints the case by its name instead of its bytes.
void PrintTo(const NoKeyringCase& c, std::ostream* out) {
    *out << c.name;
}

class CredentialVaultWithoutKeyring : public testing::TestWithParam<NoKeyringCase> {};

TEST_P(CredentialVaultWithoutKeyring, FallsBackToTheFileVaultQuickly) {
    test::TempDir dir;
    std::string address = GetParam().busAddress;
    // "<dir>" is five characters long, which is why five characters are replaced with the folder
    // path.
    if (const auto at = address.find("<dir>"); at != std::string::npos) {
        address.replace(at, 5, dir.path());
    }
    // A socket nobody accepts on: connecting is refused, or hangs where a bus would be stuck.
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    const std::string socketPath = dir / "bus";
    // snprintf writes at most sizeof sun_path bytes including the terminator, so a longer path is
    // cut rather than overflowing.
    std::snprintf(socketAddress.sun_path, sizeof socketAddress.sun_path, "%s", socketPath.c_str());
    // bind creates the socket file at dir/bus, which the NotListening and NeverAnswers addresses
    // name.
    ASSERT_EQ(
        ::bind(socketFd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress),
        0);
    if (GetParam().listeningSocket) {
        ASSERT_EQ(::listen(socketFd, 1), 0);
    }
    test::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir / "run");
    int argc = 1;
    char programName[] = "persistence_tests";
    char* argv[] = {programName, nullptr};
    QCoreApplication application(argc, argv);

    // Times only openCredentialVault, which is where the fallback decision is made.
    const auto started = std::chrono::steady_clock::now();
    auto vault = openCredentialVault();
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(socketFd);
    ASSERT_NE(vault, nullptr);
    EXPECT_EQ(vault->kind(), "file");
    // However the bus fails (no address, no socket, refused, silent), the fallback must come in
    // under 3 s.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(vault->store("a", "secret"));
    EXPECT_EQ(openFileVault(dir / "config/Tandrevel/credentials")->load("a"), "secret");
}

// The fourth argument names each instance after its case, for example
// Buses/CredentialVaultWithoutKeyring.FallsBackToTheFileVaultQuickly/NeverAnswers.
INSTANTIATE_TEST_SUITE_P(
    Buses, CredentialVaultWithoutKeyring,
    testing::Values(NoKeyringCase{"NoAddress", "", false},
                    NoKeyringCase{"NoSocket", "unix:path=<dir>/none", false},
                    NoKeyringCase{"NotListening", "unix:path=<dir>/bus", false},
                    NoKeyringCase{"NeverAnswers", "unix:path=<dir>/bus", true}),
    [](const testing::TestParamInfo<NoKeyringCase>& testInfo) { return testInfo.param.name; });

} // namespace
} // namespace tdv
