/*
 * Runs real FTP, FTPS and SFTP servers as child processes for tests, each in its own temporary
 * folder, and takes them down again. A constructor builds the folder, keys or certificates and
 * settings, starts the program through spawn() and polls waitUntilReady() until the port accepts
 * connections; every failure sets m_skipReason and returns with m_pid still -1. Destructors call
 * stopServer() and then removeTree(). As root, all SFTP servers on the machine share the system
 * user kSftpUser through flock files in kUserStateDir: user.lock serialises changes to the
 * account, and each running server holds a shared lock on user.live. The FTP test hooks write or
 * remove marker files whose paths the script got on its command line.
 */
#include "tests/support/Servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tdv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous for a loaded CI machine; a healthy start takes a fraction of a second.
constexpr auto kStartDeadline = std::chrono::seconds(10);
// waitUntilReady() checks for exit and readiness every 10 ms, so a start can take up to about 1000
// polls before kStartDeadline.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How many fresh ports SftpServer tries when sshd exits at its start, for example because another
// process took the port first.
constexpr int kPortAttempts = 4;

// Fixed absolute paths, so no PATH lookup happens; executable() is checked before each one is
// used, and a missing program becomes a skip reason.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr const char* kSftpUser = "tdvsftp";
// Shared by every test process that uses kSftpUser, whose password is one for all of them.
constexpr const char* kUserStateDir = "/run/tandrevel-tests";

// An empty TMPDIR counts as unset, so the result is never an empty base that would make paths
// relative to "/".
std::string tempBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// mkdtemp replaces the six X characters in place and makes the folder with mode 0700; an empty
// result means failure, which callers turn into a skip reason.
std::string makeTempDir(const std::string& base, const std::string& prefix) {
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// Destructors call this even when makeTempDir failed, so an empty path must do nothing. Every
// error is ignored, so removal is best effort.
void removeTree(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::error_code ignored;
    // The servers' users may leave folders without write permission.
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are skipped because fs::permissions follows them and would change a target
        // outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path, ignored);
}

// A missing or unreadable file gives an empty string, which callers treat as absent (no port yet,
// no password, no key).
std::string readFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// open() applies mode only when it creates the file, and umask masks it, so fchmod gives an
// existing or masked file the exact mode. The loop resumes after partial writes and EINTR; a
// zero-byte write counts as failure. A failing close also returns false.
bool writeText(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        ok = written > 0;
        done += ok ? static_cast<std::size_t>(written) : 0;
    }
    return ::close(fd) == 0 && ok;
}

// Text that is only whitespace, or empty, gives an empty string.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The end of a log, for a skip reason.
std::string logTail(const std::string& log) {
    // Example: for "a\nb\nc" the first rfind from index 4 finds 3, the next from 2 finds 1, and
    // the next from 0 finds none, so the whole text is returned. With more lines, start stops on
    // the sixth newline from the end, and the last six lines are kept.
    const std::string text = trim(readFile(log));
    if (text.empty()) {
        return "(nothing in " + log + ")";
    }
    std::size_t start = text.size();
    for (int lines = 0; lines < 6 && start != std::string::npos && start > 0; ++lines) {
        start = text.rfind('\n', start - 1);
    }
    const std::string tail = start == std::string::npos ? text : text.substr(start + 1);
    return tail + " (" + log + ")";
}

// The distribution's upper bound is sizeof - 2 because the array also holds the terminating NUL,
// so the indices 0 to 61 cover the 62 letters and digits. Every character is drawn from
// std::random_device.
std::string randomToken(std::size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string token;
    for (std::size_t i = 0; i < length; ++i) {
        token += kAlphabet[pick(device)];
    }
    return token;
}

// access() checks with the real user id, which is the one that runs these programs here.
bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// Starts a program in a process group of its own, its output appended to log and its input
// from inputFile (or /dev/null). -1 when fork fails.
int spawn(const std::vector<std::string>& args, const std::string& log,
          const std::string& inputFile = {}) {
    // argv points into the strings of args, which live until execv, because the child does not
    // return from this function.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The path is chosen before fork so the child does not need to allocate.
    const std::string input = inputFile.empty() ? "/dev/null" : inputFile;
    // Taken before fork so the child can tell whether its parent has already died.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // setpgid runs in both parent and child, so the group exists whichever runs first;
    // stopServer() relies on killing -pid.
    if (pid != 0) {
        if (pid > 0) {
            ::setpgid(pid, pid);
        }
        return pid;
    }
    // Only async-signal-safe calls from here: the test may have threads.
    ::setpgid(0, 0);
    // A crashed test takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // ends here instead.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Ignored signals and the signal mask survive execv, so the settings inherited from the test
    // are reset for the server.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // O_APPEND lets several helper runs and the server share one log without overwriting each
    // other.
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Exit code 127 makes run() report the start as failed, because it is not 0.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        ::_exit(127);
    }
    // Sockets of the test must close when the test closes them, not live on in a server.
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// The exit code, or -1 when the program could not run or was killed.
int run(const std::vector<std::string>& args, const std::string& log,
        const std::string& inputFile = {}) {
    // Waits for this child only, retrying when a signal interrupts waitpid; death by a signal also
    // gives -1.
    const int pid = spawn(args, log, inputFile);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a helper program; on failure returns why, with the end of the log.
std::string runStep(const std::vector<std::string>& args, const std::string& log,
                    const std::string& inputFile = {}) {
    // An empty result means success, so callers test why.empty().
    if (run(args, log, inputFile) == 0) {
        return {};
    }
    return args.front() + " failed: " + logTail(log);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A port nobody listens on now; the caller retries when another process takes it first.
int freePort() {
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. Closing the
    // socket frees the port again for the server; 0 means failure.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The result of waitUntilReady().
enum class Start { Ready, Exited, TimedOut };

// Exited means the process is gone and reaped.
Start waitUntilReady(int pid, const std::function<bool()>& ready) {
    const auto deadline = Clock::now() + kStartDeadline;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return Start::Exited;
        }
        if (ready()) {
            return Start::Ready;
        }
        if (Clock::now() >= deadline) {
            return Start::TimedOut;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Only numeric entries of /proc are processes. A process that ends during the scan gives an empty
// stat, which has no ')' and is skipped.
std::vector<int> childrenOf(int parent) {
    std::vector<int> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The command name in parentheses may hold anything; the parent's pid follows it.
        const std::string stat = readFile("/proc/" + name + "/stat");
        // The last ')' closes the command name even when the name itself contains one; state and
        // parent pid come after it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        int ppid = 0;
        if (rest >> state >> ppid && ppid == parent) {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

// A pid of zero or less does nothing, so destructors may call this for a server that never started
// or after it was stopped. Children are killed both as groups and singly, because they may have
// left the server's group.
void stopServer(int& pid) {
    if (pid <= 0) {
        return;
    }
    // Frozen first so that it starts no connection while its children are found.
    ::kill(-pid, SIGSTOP);
    // sshd's connection processes start sessions of their own, out of the group's reach.
    for (const int child : childrenOf(pid)) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    // Reaps the group leader so no zombie stays behind; the loop repeats only on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// Returns 0 until the file holds only digits; at most five digits keeps std::stoi from
// overflowing. Example: "2121\n" trims to "2121" and gives 2121.
int readPort(const std::string& file) {
    const std::string text = trim(readFile(file));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 5) {
        return 0;
    }
    return std::stoi(text);
}

// A test CA and a server certificate for 127.0.0.1 and localhost signed by it, in dir. Returns
// why it failed, or nothing.
std::string makeCertificates(const std::string& dir, const std::string& log) {
    // Three openssl steps in order: a self-signed CA, then a server key with a signing request,
    // then that request signed by the CA with the extensions file. Each step needs the files of
    // the one before; the first failure is returned.
    if (!executable(kOpenssl)) {
        return std::string("FTPS needs ") + kOpenssl + " (package openssl)";
    }
    const std::string extensions = dir + "/server.ext";
    if (!writeText(extensions,
                   "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "subjectKeyIdentifier=hash\n"
                   "authorityKeyIdentifier=keyid\n",
                   0600)) {
        return "cannot write " + extensions;
    }
    // Both keys use the P-256 curve.
    const std::string curve = "ec_paramgen_curve:prime256v1";
    const std::vector<std::vector<std::string>> steps = {
        {kOpenssl,  "req",
         "-x509",   "-newkey",
         "ec",      "-pkeyopt",
         curve,     "-nodes",
         "-keyout", dir + "/ca.key",
         "-out",    dir + "/ca.pem",
         "-days",   "2",
         "-subj",   "/CN=Tandrevel test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
         dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {kOpenssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-days", "2", "-sha256",
         "-extfile", extensions, "-out", dir + "/server.pem"},
    };
    for (const auto& step : steps) {
        if (std::string why = runStep(step, log); !why.empty()) {
            return why;
        }
    }
    return {};
}

// Closes a descriptor when it goes.
class Fd {
public:
    // Owns one descriptor and closes it on destruction; release() hands it out, so it is not
    // closed here.
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Retries flock after EINTR. It blocks unless the operation includes LOCK_NB.
bool lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string userStateFile(const char* name) {
    return std::string(kUserStateDir) + "/" + name;
}

// Held while the user's account or password changes, across test processes. -1 on failure.
int lockUserState() {
    // Only the root path uses this folder, so 0700 is enough; EEXIST means another process made it
    // first. The returned descriptor holds the exclusive lock until it is closed, which callers do
    // through Fd.
    if (::mkdir(kUserStateDir, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    Fd guard(::open(userStateFile("user.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (guard.get() < 0 || !lock(guard.get(), LOCK_EX)) {
        return -1;
    }
    return guard.release();
}

// error is empty on success. liveLock is -1 unless the claim succeeded, and then it holds a shared
// lock on user.live.
struct SftpUser {
    std::string error;
    std::string password;
    int uid = -1;
    int gid = -1;
    int liveLock = -1;
};

// The first server of all test processes gives kSftpUser a fresh password; later ones, while
// it still runs, use the same, as one account has one password.
SftpUser claimSftpUser(const std::string& dir, const std::string& log) {
    // All of this runs under the exclusive user.lock, so no other process can claim or release the
    // account at the same time.
    SftpUser user;
    const Fd guard(lockUserState());
    if (guard.get() < 0) {
        user.error = std::string("cannot lock ") + kUserStateDir + "/user.lock";
        return user;
    }
    const passwd* entry = ::getpwnam(kSftpUser);
    if (entry == nullptr) {
        // useradd runs only when the account is missing; -r makes a system account and -m its
        // home.
        if (std::string why = runStep({"/usr/sbin/useradd", "-r", "-m", "-s", "/bin/sh", "-c",
                                       "Tandrevel test SFTP user", kSftpUser},
                                      log);
            !why.empty()) {
            user.error = "cannot make the user " + std::string(kSftpUser) + ": " + why;
            return user;
        }
        entry = ::getpwnam(kSftpUser);
        if (entry == nullptr) {
            user.error = "useradd made no user " + std::string(kSftpUser);
            return user;
        }
    }
    user.uid = static_cast<int>(entry->pw_uid);
    user.gid = static_cast<int>(entry->pw_gid);

    Fd live(::open(userStateFile("user.live").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const std::string passwordFile = userStateFile("user.password");
    if (live.get() < 0) {
        user.error = "cannot open " + userStateFile("user.live");
        return user;
    }
    // A non-blocking exclusive lock succeeds only when no other process holds user.live, which
    // marks this as the first server, so it sets a new password.
    if (::flock(live.get(), LOCK_EX | LOCK_NB) == 0) {
        user.password = randomToken(24);
        // The password goes to chpasswd on its input from a 0600 file in this server's folder
        // rather than on its command line. The file is removed whether or not chpasswd succeeds.
        const std::string input = dir + "/chpasswd.in";
        const bool written =
            writeText(input, std::string(kSftpUser) + ":" + user.password + "\n", 0600);
        std::string why =
            written ? runStep({"/usr/sbin/chpasswd"}, log, input) : "cannot write " + input;
        ::unlink(input.c_str());
        // Saved so that servers in other test processes that start while this one runs can read
        // the same password.
        if (why.empty() && !writeText(passwordFile, user.password, 0600)) {
            why = "cannot write " + passwordFile;
        }
        if (!why.empty()) {
            user.error = "cannot set the password of " + std::string(kSftpUser) + ": " + why;
            return user;
        }
    } else {
        // A later server takes the saved password; empty means it could not be read.
        user.password = trim(readFile(passwordFile));
        if (user.password.empty()) {
            user.error = "another test's server uses " + std::string(kSftpUser) +
                         " and its password is not in " + passwordFile;
            return user;
        }
    }
    // flock turns this process's exclusive lock into a shared one, or waits for a shared one
    // beside the other servers, so each live server holds user.live shared.
    if (!lock(live.get(), LOCK_SH)) {
        user.error = "cannot lock " + userStateFile("user.live");
        return user;
    }
    user.liveLock = live.release();
    return user;
}

// Under user.lock, the exclusive non-blocking lock succeeds only when no other process holds
// user.live shared; this process's own shared lock is converted. The descriptor is closed in every
// case, which drops this server's share.
void releaseSftpUser(int liveLock, const std::string& log) {
    const Fd guard(lockUserState());
    if (guard.get() >= 0 && ::flock(liveLock, LOCK_EX | LOCK_NB) == 0) {
        // The last server is gone: no other sshd on this machine should take the password.
        run({"/usr/sbin/usermod", "-L", kSftpUser}, log);
        ::unlink(userStateFile("user.password").c_str());
    }
    ::close(liveLock);
}

// sftp: the program that serves SFTP, "internal-sftp" or a command line.
std::string sshdConfig(const std::string& dir, int port, const std::string& user, bool passwords,
                       const std::string& sftp) {
    // passwords is true only as root. StrictModes no lets sshd use key and config files whose
    // owner or modes it would otherwise reject. The high MaxStartups and MaxSessions allow many
    // parallel connections from one test.
    std::string config;
    config += "ListenAddress 127.0.0.1\n";
    config += "Port " + std::to_string(port) + "\n";
    config += "HostKey " + dir + "/host_key\n";
    config += "PidFile " + dir + "/sshd.pid\n";
    config += "AuthorizedKeysFile " + dir + "/authorized_keys\n";
    config += "AllowUsers " + user + "\n";
    config += "PasswordAuthentication " + std::string(passwords ? "yes" : "no") + "\n";
    config += "PubkeyAuthentication yes\n"
              "KbdInteractiveAuthentication no\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "PermitRootLogin no\n"
              "DisableForwarding yes\n"
              "PermitTTY no\n"
              "MaxStartups 100\n"
              "MaxSessions 100\n"
              "LogLevel VERBOSE\n";
    config += "Subsystem sftp " + sftp + "\n";
    // The account has a password and a shell: this server gives it SFTP only.
    config += "ForceCommand " + sftp + "\n";
    return config;
}

// The parent, state and name of a process, from /proc.
bool processInfo(pid_t pid, pid_t& parent, char& state, std::string& name) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) {
        return false;
    }
    name = text.substr(open + 1, close - open - 1);
    state = text[close + 2];
    parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
    return true;
}

// A process gone from /proc counts as ended, and so does a zombie ('Z') or dead ('X') one still
// waiting to be reaped by its parent.
bool ended(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    std::string name;
    return !processInfo(pid, parent, state, name) || state == 'Z' || state == 'X';
}

} // namespace

// Each early return leaves m_pid at -1, so running() is false and skipReason() says why; the
// destructor still removes m_dir.
FtpServer::FtpServer(bool tls, bool hostileListing, int port) {
    m_dir = makeTempDir(tempBase(), "tandrevel-ftp-");
    if (m_dir.empty()) {
        m_skipReason = "cannot make a temporary folder in " + tempBase();
        return;
    }
    m_root = m_dir + "/root";
    if (::mkdir(m_root.c_str(), 0700) != 0) {
        m_skipReason = "cannot make " + m_root;
        return;
    }
    if (!executable(kPython)) {
        m_skipReason = std::string("the FTP server needs ") + kPython + " with python3-pyftpdlib";
        return;
    }
    m_password = randomToken(24);
    const std::string log = logFile();
    const std::string portFile = m_dir + "/port";
    // -E: the variables of another Python (PYTHONPATH, PYTHONHOME) must not reach this one.
    std::vector<std::string> args = {kPython, "-E", TANDREVEL_FTP_SERVER_SCRIPT};
    args.insert(args.end(), {"--root", m_root, "--user", m_user, "--password", m_password});
    args.insert(args.end(), {"--port", std::to_string(port), "--port-file", portFile});
    if (hostileListing) {
        args.emplace_back("--hostile-listing");
    }
    // The marker files do not exist yet; cutNext(), stallNext(), refuseMfmt() and
    // refuseProtectedData() make them later.
    args.insert(args.end(),
                {"--cut-file", m_dir + "/cut", "--stall-file", m_dir + "/stall", "--no-mfmt-file",
                 m_dir + "/no-mfmt", "--no-prot-file", m_dir + "/no-prot"});
    if (tls) {
        if (std::string why = makeCertificates(m_dir, log); !why.empty()) {
            m_skipReason = why;
            return;
        }
        m_caFile = m_dir + "/ca.pem";
        args.insert(args.end(), {"--cert", m_dir + "/server.pem", "--key", m_dir + "/server.key"});
    }
    int pid = spawn(args, log);
    if (pid < 0) {
        m_skipReason = "fork failed";
        return;
    }
    // Set on every poll from the port file, so when port is 0 the port the server reports is the
    // one kept. Ready needs both a valid port file and an accepting connection.
    int listening = 0;
    switch (waitUntilReady(pid, [&] {
        listening = readPort(portFile);
        return listening > 0 && accepts(listening);
    })) {
    case Start::Ready:
        m_pid = pid;
        m_port = listening;
        return;
    case Start::Exited:
        m_skipReason = "the FTP server ended at its start: " + logTail(log);
        return;
    case Start::TimedOut:
        // The process still runs after a time-out and must be stopped; after Exited it is already
        // reaped.
        stopServer(pid);
        m_skipReason = "the FTP server did not accept connections in time: " + logTail(log);
        return;
    }
}

FtpServer::~FtpServer() {
    stopServer(m_pid);
    removeTree(m_dir);
}

// Gives port 0 when the server is not running.
std::string FtpServer::url() const {
    return "ftp://127.0.0.1:" + std::to_string(m_port);
}

// Empty when no folder could be made.
std::string FtpServer::logFile() const {
    return m_dir.empty() ? std::string() : m_dir + "/server.log";
}

SftpServer::SftpServer(bool hostileListing) {
    // As root the server lets kSftpUser in by password and key; otherwise only the current user
    // may log in, by key.
    const bool asRoot = ::geteuid() == 0;
    if (!executable(kSshd) || !executable(kSshKeygen)) {
        m_skipReason = std::string("the SFTP server needs ") + kSshd + " and " + kSshKeygen +
                       " (package openssh-server)";
        return;
    }
    // The user of the server must reach its files in here; /tmp is open to everyone.
    m_dir = makeTempDir(asRoot ? "/tmp" : tempBase(), "tandrevel-sftp-");
    // mkdtemp made the folder 0700; 0711 lets the server's user pass through to the files below
    // without listing the folder.
    if (m_dir.empty() || ::chmod(m_dir.c_str(), 0711) != 0) {
        m_skipReason = "cannot make a temporary folder";
        return;
    }
    const std::string log = logFile();
    if (asRoot) {
        SftpUser user = claimSftpUser(m_dir, log);
        // Copied before the error check: claimSftpUser returns -1 on failure, and the destructor
        // releases only a lock of zero or more.
        m_userLock = user.liveLock;
        if (!user.error.empty()) {
            m_skipReason = user.error;
            return;
        }
        m_user = kSftpUser;
        m_password = user.password;
        m_uid = user.uid;
        m_gid = user.gid;
        // sshd's privilege separation wants it; nothing else makes it without systemd.
        if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
            m_skipReason = "cannot make /run/sshd";
            return;
        }
    } else {
        // Without root, sshd lets in nobody but the user it runs as, and by key only (it cannot
        // read the shadow passwords).
        const passwd* entry = ::getpwuid(::geteuid());
        if (entry == nullptr) {
            m_skipReason = "the current user has no name";
            return;
        }
        m_user = entry->pw_name;
    }

    m_root = m_dir + "/root";
    if (::mkdir(m_root.c_str(), 0700) != 0) {
        m_skipReason = "cannot make " + m_root;
        return;
    }
    m_keyFile = m_dir + "/client_key";
    // One ed25519 key for the host and one for the client, both without passphrase or comment;
    // each call writes the key file and its ".pub".
    for (const std::string& key : {m_dir + "/host_key", m_keyFile}) {
        if (std::string why =
                runStep({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key}, log);
            !why.empty()) {
            m_skipReason = why;
            return;
        }
    }
    try {
        // giveToUser throws on a failed lchown, which becomes the skip reason here.
        giveToUser(m_root);
    } catch (const std::exception& error) {
        m_skipReason = error.what();
        return;
    }
    // sshd reads it as the user.
    if (!writeText(m_dir + "/authorized_keys", readFile(m_keyFile + ".pub"), 0644)) {
        m_skipReason = "cannot write the authorized keys";
        return;
    }
    // The first two fields of the public key file, type and base64 data, form the known_hosts
    // line.
    std::istringstream hostKey(readFile(m_dir + "/host_key.pub"));
    std::string keyType;
    std::string keyData;
    hostKey >> keyType >> keyData;

    std::string sftp = "internal-sftp";
    if (hostileListing) {
        // Copied where the server's user can read it.
        const std::string filter = m_dir + "/sftp_hostile.py";
        if (!executable(kPython) || !executable(kSftpServer) ||
            !writeText(filter, readFile(TANDREVEL_SFTP_HOSTILE_SCRIPT), 0644)) {
            m_skipReason =
                std::string("the hostile SFTP server needs ") + kPython + " and " + kSftpServer;
            return;
        }
        // sshd runs this command line both as the sftp subsystem and as ForceCommand, so every
        // session goes through the filter.
        sftp = std::string(kPython) + " -E " + filter + " " + kSftpServer;
    }
    const std::string config = m_dir + "/sshd_config";
    const std::string pidFile = m_dir + "/sshd.pid";
    // The port was free a moment ago; another process may take it before sshd binds it.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        const int port = freePort();
        ::unlink(pidFile.c_str());
        // The old pid file is removed first, so one left by an exited attempt cannot count as
        // ready.
        if (port == 0 || !writeText(config, sshdConfig(m_dir, port, m_user, asRoot, sftp), 0600)) {
            m_skipReason = "cannot find a free port or write " + config;
            return;
        }
        // -D keeps sshd in the foreground, so pid is the listening sshd itself, and -e sends its
        // log to stderr, which goes to the log file.
        int pid = spawn({kSshd, "-D", "-e", "-f", config}, log);
        if (pid < 0) {
            m_skipReason = "fork failed";
            return;
        }
        // sshd writes its pid file once it listens: then the port is its own.
        switch (waitUntilReady(pid, [&] {
            std::error_code ignored;
            return fs::exists(pidFile, ignored) && accepts(port);
        })) {
        case Start::Ready:
            m_pid = pid;
            m_port = port;
            m_knownHostsLine =
                "[127.0.0.1]:" + std::to_string(port) + " " + keyType + " " + keyData;
            // Clears the reason left by an earlier attempt that failed.
            m_skipReason.clear();
            return;
        case Start::Exited:
            m_skipReason = "sshd ended at its start: " + logTail(log);
            continue;
        case Start::TimedOut:
            stopServer(pid);
            m_skipReason = "sshd did not accept connections in time: " + logTail(log);
            return;
        }
    }
}

// sshd is stopped before the user lock is released, so when the last server locks the account none
// of this object's processes still use it.
SftpServer::~SftpServer() {
    stopServer(m_pid);
    if (m_userLock >= 0) {
        releaseSftpUser(m_userLock, logFile());
    }
    removeTree(m_dir);
}

std::string SftpServer::url() const {
    return "sftp://127.0.0.1:" + std::to_string(m_port);
}

std::string SftpServer::logFile() const {
    return m_dir.empty() ? std::string() : m_dir + "/server.log";
}

// Throws when the file cannot be written. Afterwards the whole of root is handed over again,
// covering any parent folders made here.
void SftpServer::writeFile(const std::string& relative, const std::string& bytes) const {
    const fs::path file = fs::path(m_root) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
    giveToUser(m_root);
}

// Does nothing when m_uid is -1, that is when not root. lchown and symlink_status act on links
// themselves, and the directory iterator does not follow directory links, so nothing outside path
// changes owner. The first failure throws.
void SftpServer::giveToUser(const std::string& path) const {
    if (m_uid < 0) {
        return;
    }
    const auto give = [this](const fs::path& item) {
        if (::lchown(item.c_str(), static_cast<uid_t>(m_uid), static_cast<gid_t>(m_gid)) != 0) {
            throw std::runtime_error("cannot hand " + item.string() + " to " + m_user);
        }
    };
    give(path);
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            give(entry.path());
        }
    }
}

// Writing the path arms the cut, replacing any path armed before; a failed write throws.
void FtpServer::cutNext(const std::string& path) const {
    if (!writeText(m_dir + "/cut", path, 0600)) {
        throw std::runtime_error("cannot arm the cut of " + path);
    }
}

void FtpServer::stallNext(const std::string& path) const {
    // The hold is in place before the stall is armed, so the stall cannot outrun it.
    if (!writeText(m_dir + "/stall.hold", "", 0600) || !writeText(m_dir + "/stall", path, 0600)) {
        throw std::runtime_error("cannot arm the stall of " + path);
    }
}

// Missing files are ignored, so this may be called when no stall is armed.
void FtpServer::endStall() const {
    std::error_code ignored;
    fs::remove(m_dir + "/stall", ignored);
    fs::remove(m_dir + "/stall.hold", ignored);
}

// An empty marker file is enough; nothing here removes it, so the setting lasts for the rest of
// the server's life.
void FtpServer::refuseMfmt() const {
    if (!writeText(m_dir + "/no-mfmt", "", 0600)) {
        throw std::runtime_error("cannot switch MFMT off");
    }
}

// Like refuseMfmt(), the empty marker file stays for the rest of the server's life.
void FtpServer::refuseProtectedData() const {
    if (!writeText(m_dir + "/no-prot", "", 0600)) {
        throw std::runtime_error("cannot switch PROT P off");
    }
}

namespace {

// The processes below pid, pid not among them.
std::vector<int> descendantsOf(int pid) {
    // Walks the process tree depth-first with a stack; processes started after their parent was
    // scanned are not found. A pid of zero or less gives none.
    std::vector<int> found;
    std::vector<int> pending = pid > 0 ? childrenOf(pid) : std::vector<int>();
    while (!pending.empty()) {
        const int next = pending.back();
        pending.pop_back();
        found.push_back(next);
        for (const int child : childrenOf(next)) {
            pending.push_back(child);
        }
    }
    return found;
}

} // namespace

// Only the descendants are signalled and never the listening sshd, so new connections are still
// accepted. The count is of processes, which may be more than the connections.
int SftpServer::stallConnections(bool stalled) const {
    const std::vector<int> served = descendantsOf(m_pid);
    for (const int pid : served) {
        ::kill(pid, stalled ? SIGSTOP : SIGCONT);
    }
    return static_cast<int>(served.size());
}

int SftpServer::dropConnections() const {
    // Every process below the listening sshd serves one connection.
    std::vector<int> victims;
    // Collects every descendant the same way as descendantsOf().
    std::vector<int> pending = m_pid > 0 ? childrenOf(m_pid) : std::vector<int>();
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        victims.push_back(pid);
        for (const int child : childrenOf(pid)) {
            pending.push_back(child);
        }
    }
    for (const int pid : victims) {
        ::kill(pid, SIGKILL);
    }
    // Waits up to 1000 times 10 ms, that is 10 seconds, for each process to end or become a
    // zombie; one that does not end makes this throw.
    for (const int pid : victims) {
        for (int i = 0; i < 1000 && !ended(pid); ++i) {
            ::usleep(10'000);
        }
        if (!ended(pid)) {
            throw std::runtime_error("a connection of the SFTP server did not end");
        }
    }
    return static_cast<int>(victims.size());
}

} // namespace tdv::test
