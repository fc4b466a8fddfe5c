#include "engine/UserCommand.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/Summary.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

TEST(UserCommand, SplitsProgramAndParameters) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"\"/opt/my tools/run.sh\" -v", "\"/opt/my tools/run.sh\"", " -v"},
        {"notify-send done", "notify-send", "done"},
        {"backup.sh", "backup.sh", ""},
        {"rsync -a /a /b", "rsync", "-a /a /b"},
        {"say \"hello world\"", "say \"hello world\"", ""},
    };
    for (const auto& [text, program, parameters] : cases) {
        const SUserCommand command = splitUserCommand(text);
        EXPECT_EQ(command.program, program) << text;
        EXPECT_EQ(command.parameters, parameters) << text;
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

TEST(Summary, LineWithAndWithoutErrors) {
    EXPECT_EQ(summaryLine(0, 59), "----- Completed, Total Time: 59 Secs -----\n");
    EXPECT_EQ(summaryLine(0, 61), "----- Completed, Total Time: 01:01 Mins -----\n");
    EXPECT_EQ(summaryLine(2, 3661), "----- Completed, Total Time: 01:01:01 Hr, Errors: 2 -----\n");
}

} // namespace
} // namespace tdv
