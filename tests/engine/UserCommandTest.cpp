#include "engine/UserCommand.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Summary.h"
#include "platform/Spawn.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

// The words a shell would hand the program, with nothing expanded.
TEST(UserCommand, SplitsTheCommandLineByTheShellsQuotingRules) {
    using Words = std::vector<std::string>;
    const std::tuple<const char*, bool, Words> cases[] = {
        {"\"/opt/my tools/run.sh\" -v", true, {"/opt/my tools/run.sh", "-v"}},
        {"notify-send done", true, {"notify-send", "done"}},
        {"backup.sh", true, {"backup.sh"}},
        {"rsync -a /a /b", true, {"rsync", "-a", "/a", "/b"}},
        {"say \"hello world\"", true, {"say", "hello world"}},
        {"sh -c \"tar czf /b/x.tgz /a && echo ok\"",
         true,
         {"sh", "-c", "tar czf /b/x.tgz /a && echo ok"}},
        {"sh -c 'echo \"$HOME\"; ls'", true, {"sh", "-c", "echo \"$HOME\"; ls"}},
        {"  spaced\t  out  ", true, {"spaced", "out"}},
        {"a\\ b c\\\"d", true, {"a b", "c\"d"}},
        {"\"in \\\"quotes\\\" \\$x \\n\"", true, {"in \"quotes\" $x \\n"}},
        {"one\" two \"'three'", true, {"one two three"}},
        {"empty '' \"\"", true, {"empty", "", ""}},
        {"$HOME/bin/x *.txt ~ a;b|c", true, {"$HOME/bin/x", "*.txt", "~", "a;b|c"}},
        {"trailing\\", true, {"trailing\\"}},
        {"", true, {}},
        {"say \"unclosed", false, {}},
        {"say 'unclosed", false, {}},
    };
    for (const auto& [text, splits, expected] : cases) {
        SCOPED_TRACE(text);
        Words words;
        EXPECT_EQ(splitCommandLine(text, words), splits);
        if (splits) {
            EXPECT_EQ(words, expected);
        }
    }
}

TEST(UserCommand, StartsTheProgramWithoutAShell) {
    test::TempDir dir;
    const std::string marker = dir / "ran;echo";
    // Through a shell the ";" would end the command and create a file named "ran" instead.
    ASSERT_EQ(startUserCommand("touch " + marker), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_NE(startUserCommand("/nonexistent/program --flag"), 0);
}

// What a started command wrote into the FIFO before it closed it or ended.
std::string readFifo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return "cannot open the FIFO";
    }
    std::string text;
    bool writerSeen = false;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // Only a bound for a command that never starts; a started one ends in milliseconds.
        if (::poll(&ready, 1, 30000) <= 0) {
            text += "[no writer]";
            break;
        }
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            writerSeen = true;
        } else if (got == 0 && (writerSeen || (ready.revents & POLLHUP) != 0)) {
            break;
        }
    }
    ::close(fd);
    return text;
}

// The run's worker blocks SIGINT and SIGTERM, and a program may ignore signals; a user command
// starts with neither, so the signal kills it as it would a command started from a shell.
TEST(UserCommand, TheCommandReceivesTheSignalsItsStarterBlocksOrIgnores) {
    test::TempDir dir;
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const bool ignored : {false, true}) {
            SCOPED_TRACE(std::to_string(signal) + (ignored ? " ignored" : " blocked"));
            const std::string fifo =
                dir / ("fifo" + std::to_string(signal) + (ignored ? "i" : "b"));
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, signal);
            sigset_t previousMask;
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            struct sigaction previousAction {};
            if (ignored) {
                ASSERT_EQ(::sigaction(signal, &ignore, &previousAction), 0);
            } else {
                ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
            }
            // The shell sends itself the signal; only a shell that survives it writes.
            const int started = startUserCommand("\"/bin/sh\" -c \"exec >" + fifo + "; kill -" +
                                                 std::to_string(signal) + " $$; echo survived\"");
            if (ignored) {
                ::sigaction(signal, &previousAction, nullptr);
            } else {
                pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
            }
            ASSERT_EQ(started, 0);
            EXPECT_EQ(readFifo(fifo), "");
        }
    }
}

// A command written as one would type it in a shell starts with the words the shell would give
// it; one that cannot start says why.
TEST(UserCommand, AShellCommandLineStartsWithItsWords) {
    test::TempDir dir;
    const std::string fifo = dir / "out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(startUserCommand("sh -c \"exec >" + fifo + "; echo 'one  two'; echo three\""), 0);
    EXPECT_EQ(readFifo(fifo), "one  two\nthree\n");

    const std::tuple<const char*, int, const char*> failures[] = {
        {"/nonexistent/program --flag", ENOENT, "No such file"},
        {"sh -c \"echo unclosed", EINVAL, "quote"},
        {"   ", ENOENT, "No such file"},
    };
    for (const auto& [text, code, why] : failures) {
        SCOPED_TRACE(text);
        std::string reason;
        EXPECT_EQ(startUserCommand(text, &reason), code);
        EXPECT_NE(reason.find(why), std::string::npos) << reason;
    }
}

TEST(Summary, LineWithAndWithoutErrors) {
    EXPECT_EQ(summaryLine(0, 59), "----- Completed, Total Time: 59 Secs -----\n");
    EXPECT_EQ(summaryLine(0, 61), "----- Completed, Total Time: 01:01 Mins -----\n");
    EXPECT_EQ(summaryLine(2, 3661), "----- Completed, Total Time: 01:01:01 Hr, Errors: 2 -----\n");
}

} // namespace
} // namespace tdv
