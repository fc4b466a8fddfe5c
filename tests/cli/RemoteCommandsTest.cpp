// The command line with server locations: a login given on standard input, never on the
// command line or in settings.dat.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/Servers.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the CLI with the text as standard input; returns the exit status, output in *output.
int runCli(const test::TempDir& dir, const std::string& arguments, const std::string& input,
           std::string* output) {
    std::ofstream(dir / "stdin") << input << "\n";
    const std::string command = std::string("'") + TANDREVEL_CLI_PATH + "' " + arguments + " <'" +
                                (dir / "stdin") + "' >'" + (dir / "stdout") + "' 2>&1";
    const int status = std::system(command.c_str());
    *output = readAll(dir / "stdout");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    EXPECT_EQ(test::snapshot(server.root() + "/adhoc"), test::snapshot(dir / "local"));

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
    EXPECT_EQ(runCli(dir, "--settings '" + settings + "' task run up", "", &output), 0) << output;
    EXPECT_EQ(test::snapshot(server.root() + "/stored"), test::snapshot(dir / "local"));
    EXPECT_EQ(readAll(settings).find(server.password()), std::string::npos)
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
    EXPECT_EQ(runCli(dir,
                     "sync '" + (dir / "local") + "' " + server.url() + "/ --mirror --user " +
                         server.user() + " --password-stdin",
                     "wrong", &output),
              3)
        << output;
    EXPECT_NE(output.find("530"), std::string::npos) << output;
}

} // namespace
} // namespace tdv
