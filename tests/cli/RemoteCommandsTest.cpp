// The command line with server locations: a login given on standard input, never on the
// command line or in settings.dat.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/Servers.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

using test::contentOrEmpty;

// Runs the CLI with the text as standard input; returns the exit status, output in *output.
int runCli(const test::TempDir& dir, const std::string& arguments, const std::string& input,
           std::string* output) {
    // The newline ends the input as a line; an empty input still yields one empty line.
    std::ofstream(dir / "stdin") << input << "\n";
    // Each path is wrapped in single quotes, so a path holding one would break the shell command;
    // 2>&1 puts errors into the same output as the log.
    const std::string command = std::string("'") + TANDREVEL_CLI_PATH + "' " + arguments + " <'" +
                                (dir / "stdin") + "' >'" + (dir / "stdout") + "' 2>&1";
    const int status = std::system(command.c_str());
    *output = contentOrEmpty(dir / "stdout");
    // std::system returns a wait status: a run ended by a signal gives -1 rather than a status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One server covers an ad hoc sync, the refusal of a password given as an argument, and a stored
// task whose password must show neither in settings.dat nor in "task show".
TEST(RemoteCommands, SyncAndStoredTasksLogInToAnFtpServer) {
    test::FtpServer server;
    if (!server.running()) {
        GTEST_SKIP() << server.skipReason();
    }
    test::TempDir dir;
    dir.writeFile("local/a.txt", "alpha");
    dir.writeFile("local/sub/b.txt", "beta");
    fs::create_directories(server.root() + "/adhoc");
    fs::create_directories(server.root() + "/stored");
    const std::string settings = dir / "settings.dat";
    std::string output;

    EXPECT_EQ(runCli(dir,
                     "sync '" + (dir / "local") + "' " + server.url() + "/adhoc/ --mirror --user " +
                         server.user() + " --password-stdin",
                     server.password(), &output),
              0)
        << output;
    // With --mirror the server folder must hold the same tree and contents as the local one.
    EXPECT_EQ(test::snapshot(server.root() + "/adhoc"), test::snapshot(dir / "local"));

    // A password given with --password on the command line ends with the usage status 2.
    EXPECT_EQ(runCli(dir, "sync '" + (dir / "local") + "' " + server.url() + "/adhoc/ --password x",
                     "", &output),
              2)
        << "a password on the command line is refused";

    ASSERT_EQ(runCli(dir,
                     "--settings '" + settings + "' task add --name up --kind one-way --left '" +
                         (dir / "local") + "' --right " + server.url() + "/stored/ --user " +
                         server.user() + " --password-stdin",
                     server.password(), &output),
              0)
        << output;
    // The run gets an empty standard input and still succeeds, although settings.dat holds no copy
    // of the password.
    EXPECT_EQ(runCli(dir, "--settings '" + settings + "' task run up", "", &output), 0) << output;
    EXPECT_EQ(test::snapshot(server.root() + "/stored"), test::snapshot(dir / "local"));
    EXPECT_EQ(contentOrEmpty(settings).find(server.password()), std::string::npos)
        << "the password is kept out of settings.dat";
    EXPECT_EQ(runCli(dir, "--settings '" + settings + "' task show up", "", &output), 0);
    EXPECT_EQ(output.find(server.password()), std::string::npos) << output;
}

TEST(RemoteCommands, WrongPasswordFailsTheRunWithTheServersAnswer) {
    test::FtpServer server;
    if (!server.running()) {
        GTEST_SKIP() << server.skipReason();
    }
    test::TempDir dir;
    dir.writeFile("local/a.txt", "alpha");
    std::string output;
    // A refused login ends with 4, the status for an unreachable server, and the server's 530
    // answer reaches the output.
    EXPECT_EQ(runCli(dir,
                     "sync '" + (dir / "local") + "' " + server.url() + "/ --mirror --user " +
                         server.user() + " --password-stdin",
                     "wrong", &output),
              4)
        << "a server that refuses the login could not be reached: neither done with errors nor "
           "stopped\n"
        << output;
    EXPECT_NE(output.find("530"), std::string::npos) << output;
}

// A server once reached over TLS that later offers none (a stripping attack looks just so) gets
// no login in the clear; removing its line from the file beside the settings allows it again.
TEST(RemoteCommands, PlainFtpIsRefusedToAServerOnceReachedOverTls) {
    test::TempDir dir;
    // HOME and the XDG folders point into the test's folder, so the default location of
    // tls_servers under config can be checked below to stay unused.
    const test::ScopedEnv home("HOME", dir / "home");
    const test::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    const test::ScopedEnv data("XDG_DATA_HOME", dir / "data");
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir / "runtime");
    dir.writeFile("local/a.txt", "alpha");
    const std::string settings = dir / "own/settings.dat";
    const std::string remembered = dir / "own/tls_servers";
    fs::create_directories(dir / "own");
    int port = 0;
    std::string output;
    const auto sync = [&](const test::FtpServer& server, const std::string& extra) {
        return runCli(dir,
                      "--settings '" + settings + "' sync '" + (dir / "local") + "' " +
                          server.url() + "/ --mirror --user " + server.user() +
                          " --password-stdin" + extra,
                      server.password(), &output);
    };
    {
        test::FtpServer secure(true);
        if (!secure.running()) {
            GTEST_SKIP() << secure.skipReason();
        }
        port = secure.port();
        ASSERT_EQ(sync(secure, " --ca-file '" + secure.caFile() + "'"), 0) << output;
        EXPECT_NE(output.find("offers TLS: recorded in " + remembered), std::string::npos)
            << output;
    }
    const std::string key = "ftp://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(contentOrEmpty(remembered), key + "\n");
    EXPECT_FALSE(fs::exists(dir / "config/Tandrevel/tls_servers"))
        << "kept beside the settings file in use";

    test::FtpServer plain(false, false, port);
    ASSERT_TRUE(plain.running()) << plain.skipReason();
    dir.writeFile("local/b.txt", "beta");
    // The refusal ends with status 4, and the message names both the server and the line to
    // remove.
    EXPECT_EQ(sync(plain, ""), 4) << output;
    EXPECT_NE(output.find(key + " was reached over TLS before and now offers no TLS"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("remove the line \"" + key + "\" from " + remembered), std::string::npos)
        << output;
    // No PASS command in the server's log shows the password never crossed in the clear, and
    // nothing was uploaded.
    EXPECT_EQ(contentOrEmpty(plain.logFile()).find("PASS"), std::string::npos)
        << "no login was sent to the plain server";
    EXPECT_TRUE(test::snapshot(plain.root()).empty());

    // As the message says: without the line, plain FTP to it works, and is not remembered.
    std::ofstream(remembered, std::ios::trunc) << "# edited by hand\n";
    EXPECT_EQ(sync(plain, ""), 0) << output;
    EXPECT_EQ(test::snapshot(plain.root()), test::snapshot(dir / "local"));
    // A successful plain run does not record the server again: the file is left exactly as written
    // by hand.
    EXPECT_EQ(contentOrEmpty(remembered), "# edited by hand\n");
}

} // namespace
} // namespace tdv
