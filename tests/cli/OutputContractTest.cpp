// What a shell user may rely on from tandrevel-cli as its own process: ordinary entries on
// standard output and errors on standard error, one entry per line whatever the names hold, and
// an exit status that tells the kinds of failure apart.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "tests/support/Files.h"
#include "tests/support/Servers.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace tdv::cli {
namespace {

namespace fs = std::filesystem;

struct Process {
    int status = -1;
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> args;
    std::string input;         // standard input
    bool interrupted = false;  // a SIGINT is waiting when the program starts
    bool unprivileged = false; // as root: runs as kNobody, so permission bits count
};

Launch launchOf(std::vector<std::string> args, std::string input = {}) {
    Launch launch;
    launch.args = std::move(args);
    launch.input = std::move(input);
    return launch;
}

// Runs tandrevel-cli in a child process with its own HOME and XDG folders below dir.
Process runProcess(const test::TempDir& dir, const Launch& launch) {
    const std::string in = dir / "stdin";
    const std::string out = dir / "stdout";
    const std::string err = dir / "stderr";
    { std::ofstream(in) << launch.input << "\n"; }
    std::string program = TANDREVEL_CLI_PATH;
    if (launch.unprivileged && ::geteuid() == 0) {
        // The build may lie where the unprivileged user cannot reach it (a clone under /root):
        // that user runs a copy in a folder of the test's that it may read.
        const std::string folder = dir / "program";
        program = folder + "/tandrevel-cli";
        std::error_code error;
        fs::create_directories(folder, error);
        fs::copy_file(TANDREVEL_CLI_PATH, program, fs::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << error.message();
        ::chmod(folder.c_str(), 0755);
        ::chmod(program.c_str(), 0755);
    }
    std::vector<std::string> args{program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int inFd = ::open(in.c_str(), O_RDONLY);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (inFd < 0 || outFd < 0 || errFd < 0 || ::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 ||
            ::dup2(errFd, 2) < 0) {
            ::_exit(120);
        }
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const std::string folder = dir / ("env/" + std::string(name));
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0777);
            ::setenv(name, folder.c_str(), 1);
        }
        if (launch.unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(test::kNobody) != 0 ||
             ::setuid(test::kNobody) != 0)) {
            ::_exit(121);
        }
        if (launch.interrupted) {
            // A blocked signal stays pending across exec: the program finds it as it starts.
            sigset_t interrupt;
            sigemptyset(&interrupt);
            sigaddset(&interrupt, SIGINT);
            ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
            ::raise(SIGINT);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(122);
    }
    Process result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = test::contentOrEmpty(out);
    result.err = test::contentOrEmpty(err);
    return result;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The entries a run writes to standard output begin so, and so does its closing summary; a line
// that does not is the rest of an entry that a name broke apart.
bool isEntryLine(const std::string& line) {
    for (const char* head :
         {"Processing folder", "Analyzing", "Copying", "Deleting", "Creating", "Connecting to",
          "-----", "cancelled", "copied ", "stopped: copied "}) {
        if (line.starts_with(head)) {
            return true;
        }
    }
    return false;
}

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::FtpServer> server;
    std::string skip; // why the case cannot run here
};

struct OutputCase {
    const char* name;
    std::function<Launch(Fixture&)> setUp;
    int status;
    std::vector<std::string> outHas; // on standard output and not on standard error
    std::vector<std::string> errHas; // on standard error and not on standard output
    std::size_t errorLines;          // lines on standard error
    int outLines = -1;               // lines on standard output, where the count matters
    bool plan = false; // standard output holds a dry run's plan; its entries go to errors
};

// A server holding one file that it stops sending halfway (the connection dropped) while the
// two-way run downloads it; with listing set, the listing of the folder is cut instead.
Launch syncFromDroppingFtp(Fixture& f, bool listing) {
    f.server = std::make_unique<test::FtpServer>();
    if (!f.server->running()) {
        f.skip = f.server->skipReason();
        return {};
    }
    fs::create_directories(f.server->root() + "/remote");
    test::writeBytes(f.server->root() + "/remote/big.bin", std::string(1 << 20, 'b'));
    f.server->cutNext(listing ? "/remote" : "/remote/big.bin");
    fs::create_directories(f.dir / "local");
    return {{"sync", f.dir / "local", f.server->url() + "/remote/", "--user", f.server->user(),
             "--password-stdin"},
            f.server->password()};
}

Launch syncToFtp(Fixture& f, bool tls, const std::string& password) {
    f.server = std::make_unique<test::FtpServer>(tls);
    if (!f.server->running()) {
        f.skip = f.server->skipReason();
        return {};
    }
    f.dir.writeFile("local/a.txt", "alpha");
    return {{"sync", f.dir / "local", f.server->url() + "/", "--mirror", "--user", f.server->user(),
             "--password-stdin"},
            password.empty() ? f.server->password() : password};
}

TEST(OutputContract, StreamsLinesAndExitStatusPerOutcome) {
    const OutputCase cases[] = {
        {"a clean run over names holding a line feed, a tab and an escape",
         [](Fixture& f) {
             f.dir.writeFile("left/new\nline.txt", "1");
             f.dir.writeFile("left/tab\there.txt", "2");
             f.dir.writeFile("left/esc\x1b[2J.txt", "3");
             fs::create_directories(f.dir / "right");
             return launchOf({"sync", f.dir / "left", f.dir / "right"});
         },
         kExitOk,
         {"new\\nline.txt\"", "tab\\there.txt\"", "esc\\x1b[2J.txt\"", "----- Completed"},
         {},
         0},
        {"a refused start: a folder that does not exist",
         [](Fixture& f) {
             fs::create_directories(f.dir / "right");
             return launchOf({"sync", f.dir / "missing", f.dir / "right"});
         },
         kExitUsage,
         {},
         {"No such file or directory"},
         2},
        {"a usage error",
         [](Fixture&) {
             return launchOf({"sync", "--no-such-option"});
         },
         kExitUsage,
         {},
         {"unknown option '--no-such-option'"},
         2},
        {"stopped by a signal",
         [](Fixture& f) {
             f.dir.writeFile("left/a.txt", "a");
             fs::create_directories(f.dir / "right");
             Launch launch = launchOf({"sync", f.dir / "left", f.dir / "right"});
             launch.interrupted = true;
             return launch;
         },
         kExitStopped,
         {"cancelled"},
         {},
         0},
        {"a server that refuses the login",
         [](Fixture& f) { return syncToFtp(f, false, "wrong"); },
         kExitUnreachable,
         {"----- Completed"},
         {"Access denied: 530"},
         1},
        {"a server whose certificate is not trusted",
         [](Fixture& f) { return syncToFtp(f, true, ""); },
         kExitUnreachable,
         {"----- Completed"},
         {"certificate"},
         1},
        {"errors during the run: a target folder that may not be written",
         [](Fixture& f) {
             f.dir.writeFile("left/a.txt", "a");
             f.dir.writeFile("left/b.txt", "b");
             fs::create_directories(f.dir / "right");
             for (const auto& entry : fs::recursive_directory_iterator(f.dir.path())) {
                 EXPECT_EQ(::lchown(entry.path().c_str(), test::kNobody, test::kNobody), 0);
             }
             EXPECT_EQ(::chown(f.dir.path().c_str(), test::kNobody, test::kNobody), 0);
             EXPECT_EQ(::chmod((f.dir / "right").c_str(), 0555), 0);
             Launch launch = launchOf({"sync", f.dir / "left", f.dir / "right"});
             launch.unprivileged = true;
             return launch;
         },
         kExitFailed,
         {"Errors: 2 -----"},
         {"b.txt\"......Permission denied", "a.txt\"......Permission denied"},
         2},
        {"a server that drops the connection during a download",
         [](Fixture& f) { return syncFromDroppingFtp(f, false); },
         kExitFailed,
         {"----- Completed", "copied 0 files"},
         {"big.bin\"......"},
         1},
        {"a server that drops the connection during a listing",
         [](Fixture& f) { return syncFromDroppingFtp(f, true); },
         kExitUnreachable,
         {"----- Completed", "copied 0 files"},
         {"Cannot list"},
         1},
        {"quiet: errors and the summary only",
         [](Fixture& f) {
             f.dir.writeFile("left/a.txt", "a");
             fs::create_directories(f.dir / "right");
             return launchOf({"sync", f.dir / "left", f.dir / "right", "-q"});
         },
         kExitOk,
         {"copied 1 file (1 B), deleted 0, errors 0, "},
         {},
         0,
         1},
        {"verbose: a dry run also lists what stays unchanged",
         [](Fixture& f) {
             f.dir.writeFile("left/same.txt", "s");
             f.dir.writeFile("left/new.txt", "n");
             fs::create_directories(f.dir / "right");
             fs::copy(f.dir / "left/same.txt", f.dir / "right/same.txt",
                      fs::copy_options::copy_symlinks);
             fs::last_write_time(f.dir / "right/same.txt",
                                 fs::last_write_time(f.dir / "left/same.txt"));
             return launchOf({"sync", f.dir / "left", f.dir / "right", "--dry-run", "-v"});
         },
         kExitOk,
         {"(dry run)", "No change", "same.txt", "new.txt"},
         {},
         0,
         -1,
         true},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        const Launch launch = c.setUp(fixture);
        if (!fixture.skip.empty()) {
            std::printf("skipped \"%s\": %s\n", c.name, fixture.skip.c_str());
            continue;
        }
        const Process run = runProcess(fixture.dir, launch);
        const std::string both = "stdout:\n" + run.out + "stderr:\n" + run.err;
        EXPECT_EQ(run.status, c.status) << both;
        for (const std::string& text : c.outHas) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << both;
            EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << both;
        }
        for (const std::string& text : c.errHas) {
            EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << both;
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << both;
        }
        for (const std::string* text : {&run.out, &run.err}) {
            EXPECT_TRUE(text->empty() || text->back() == '\n') << both;
        }
        // Not a terminal: no progress line, nothing drawn over.
        EXPECT_EQ(run.out.find_first_of("\r\033"), std::string::npos) << both;
        if (c.outLines >= 0) {
            EXPECT_EQ(linesOf(run.out).size(), static_cast<std::size_t>(c.outLines)) << both;
        }
        if (c.status != kExitUsage && !c.plan) {
            for (const std::string& line : linesOf(run.out)) {
                EXPECT_TRUE(isEntryLine(line)) << "a line that is no entry: " << line << "\n"
                                               << both;
            }
        }
        if (c.plan) {
            // A dry run's log entries go to standard error, beside the plan.
            continue;
        }
        const std::vector<std::string> errors = linesOf(run.err);
        EXPECT_EQ(errors.size(), c.errorLines) << both;
        for (const std::string& line : errors) {
            // An error ends its step: no "done" may follow it.
            EXPECT_FALSE(line.ends_with("done")) << both;
        }
    }
}

TEST(OutputContract, ProgressLineOnATerminalOnlyAndNeverAcrossAnEntry) {
    test::TempDir dir;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        test::writeBytes(dir / ("left/" + std::string(name)), std::string(4 << 20, 'x'));
    }
    fs::create_directories(dir / "right");
    std::vector<std::string> args{TANDREVEL_CLI_PATH, "sync", dir / "left", dir / "right"};
    // A raw terminal: the program's bytes arrive as written, line feeds without carriage returns.
    termios raw{};
    ::cfmakeraw(&raw);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, &raw, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const std::string folder = dir / ("env/" + std::string(name));
            fs::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(122);
    }
    std::string output;
    char buffer[4096];
    // Linux ends the reads with EIO once the program has gone and closed the terminal.
    for (ssize_t got = 0; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), kExitOk) << output;

    EXPECT_NE(output.find("\r\033[K"), std::string::npos) << "no progress line drawn:\n" << output;
    // What the terminal shows once the run is over: "\r\033[K" wipes the line being written.
    std::vector<std::string> shown{""};
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output.compare(i, 4, "\r\033[K") == 0) {
            shown.back().clear();
            i += 3;
        } else if (output[i] == '\n') {
            shown.emplace_back();
        } else {
            shown.back() += output[i];
        }
    }
    EXPECT_EQ(shown.back(), "") << "the progress line is wiped at the end";
    shown.pop_back();
    for (const std::string& line : shown) {
        EXPECT_TRUE(isEntryLine(line)) << "progress mixed into an entry: " << line;
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().starts_with("copied 3 files (12.6 MB), deleted 0, errors 0, "))
        << shown.back();
}

} // namespace
} // namespace tdv::cli
