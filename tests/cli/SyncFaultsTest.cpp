// Synchronization runs when things go wrong: a killed process, a full disk, files and folders
// the run may not read or write. Nothing may be lost, and the run goes on past single failures.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "platform/Files.h"
#include "platform/Utf.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace tdv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::contentOf;
using test::temporaryFiles;

// Calls run() in this process with two temporary files standing in for standard output and error.
// Both are read back, output first and then errors, and appended to *output when one is given.
int runInProcess(std::vector<std::string> args, std::string* output = nullptr) {
    // The views point into args' strings, so args must outlive the call to run().
    std::vector<std::string_view> views(args.begin(), args.end());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run(views, out, err);
    if (output != nullptr) {
        for (std::FILE* file : {out, err}) {
            // run() leaves each file positioned after what it wrote, so the file is rewound before
            // reading it back.
            std::rewind(file);
            char buffer[4096];
            while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) {
                output->append(buffer, got);
            }
        }
    }
    std::fclose(out);
    std::fclose(err);
    return status;
}

// Writes the given number of 1 MiB blocks; for example, 256 gives a 256 MiB file. The ASSERTs
// return from this function only, so callers see the failure in the test's result.
void writeLargeFile(const std::string& path, std::size_t megabytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < megabytes; ++i) {
        for (std::size_t j = 0; j < block.size(); j += 4096) {
            // Every 4096th byte depends on the block index i, so successive blocks differ instead
            // of repeating one buffer.
            block[j] = static_cast<char>(i + j);
        }
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);
}

// Runs "tandrevel-cli sync --mirror" as its own process over a large file that replaces an older
// one, and sends it the signal as soon as the replacement is being written.
struct SignalledRun {
    // True once a temporary file of the copy was seen in the right folder before the signal was
    // sent.
    bool sawCopy = false;
    int status = 0;
};

// The right copy gets an old fixed time, so the freshly written left file is newer and the mirror
// run must replace it.
SignalledRun signalDuringReplacement(test::TempDir& dir, int signal) {
    fs::create_directories(dir / "left");
    fs::create_directories(dir / "right");
    writeLargeFile(dir / "left/big.bin", 256);
    dir.writeFile("right/big.bin", "the old content");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (dir / "right/big.bin").c_str(), old, 0), 0);

    SignalledRun run;
    const pid_t child = ::fork();
    // When fork fails, the result comes back with sawCopy false, so the caller's ASSERT on sawCopy
    // fails the test.
    if (child < 0) {
        return run;
    }
    // The child silences its output and becomes the built command line. _exit(127) ends it if exec
    // fails, so the child never goes on running test code.
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(TANDREVEL_CLI_PATH, "tandrevel-cli", "sync", (dir / "left").c_str(),
                (dir / "right").c_str(), "--mirror", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls at most 20000 times with 500 µs sleeps, about 10 s in all, and stops as soon as a
    // temporary file appears.
    for (int i = 0; i < 20000 && !run.sawCopy; ++i) {
        run.sawCopy = !temporaryFiles(dir / "right").empty();
        if (!run.sawCopy) {
            std::this_thread::sleep_for(500us);
        }
    }
    ::kill(child, signal);
    ::waitpid(child, &run.status, 0);
    return run;
}

// SIGKILL cannot be caught, so nothing the run does on a stop can help. The old file must still be
// whole because the new copy was still being written apart from it.
TEST(SyncFaults, KilledWhileReplacingAFileLeavesTheOldOneAndTheNextRunFinishes) {
    test::TempDir dir;
    const SignalledRun run = signalDuringReplacement(dir, SIGKILL);
    ASSERT_TRUE(run.sawCopy) << "the copy was never seen in progress";
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "the run ended before it could be killed";
    EXPECT_EQ(contentOf(dir / "right/big.bin"), "the old content");

    // The half-written copy is not the user's data; once it is stale the next run removes it.
    std::this_thread::sleep_for(1100ms);
    std::string output;
    EXPECT_EQ(runInProcess({"sync", dir / "left", dir / "right", "--mirror"}, &output), 0)
        << output;
    // The leftover from the killed run must not show up in the second run's output, including its
    // errors.
    EXPECT_EQ(output.find(".~tdv-"), std::string::npos) << output;
    EXPECT_EQ(contentOf(dir / "right/big.bin"), contentOf(dir / "left/big.bin"));
    EXPECT_TRUE(temporaryFiles(dir / "right").empty());
}

// The leftovers sit in both roots and in a subfolder. Three kinds of dry run must keep all of
// them, and only the applying run removes them.
TEST(SyncFaults, DryRunsLeaveStaleCopiesToTheRunThatApplies) {
    test::TempDir dir;
    dir.writeFile("left/a.txt", "alpha");
    dir.writeFile("right/sub/b.txt", "beta");
    // What killed copies leave behind, long unlocked: in either root and below.
    const std::vector<std::string> leftovers = {"left/.~tdv-00000000000000d1.part",
                                                "right/.~tdv-00000000000000d2.part",
                                                "right/sub/.~tdv-00000000000000d3.part"};
    for (const std::string& relative : leftovers) {
        dir.writeFile(relative, "half a copy");
        // The old fixed time is what makes these files count as long unlocked, like copies left by
        // a run that died.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / relative).c_str(), old, 0), 0);
    }
    const std::vector<std::vector<std::string>> dryRuns = {
        {"sync", dir / "left", dir / "right", "--mirror", "--dry-run"},
        {"sync", dir / "left", dir / "right", "--dry-run", "--json"},
        {"organize", dir / "right", "--dry-run"},
    };
    for (const auto& args : dryRuns) {
        std::string output;
        EXPECT_EQ(runInProcess(args, &output), 0) << output;
        for (const std::string& relative : leftovers) {
            EXPECT_TRUE(fs::exists(dir / relative)) << args.front() << " removed " << relative;
        }
    }
    std::string output;
    EXPECT_EQ(runInProcess({"sync", dir / "left", dir / "right"}, &output), 0) << output;
    for (const std::string& relative : leftovers) {
        EXPECT_FALSE(fs::exists(dir / relative)) << relative;
    }
}

// Unlike SIGKILL, SIGINT lets the run stop itself. It exits normally with kExitStopped, keeps the
// old file and removes its own partial copy.
TEST(SyncFaults, InterruptStopsTheRunCleanly) {
    test::TempDir dir;
    const SignalledRun run = signalDuringReplacement(dir, SIGINT);
    ASSERT_TRUE(run.sawCopy) << "the copy was never seen in progress";
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), kExitStopped);
    EXPECT_EQ(contentOf(dir / "right/big.bin"), "the old content");
    EXPECT_TRUE(temporaryFiles(dir / "right").empty()) << "a stopped copy removes its file";
}

// Mounts a 1 MiB tmpfs over the right folder. The two 700 KiB files (716800 bytes each, 1400 KiB
// in all) cannot both fit, so at least one copy must fail for lack of space.
TEST(SyncFaults, FullDiskReportsErrorsAndLosesNothing) {
    test::TempDir dir;
    fs::create_directories(dir / "right");
    if (::mount("tmpfs", (dir / "right").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); the full-disk case needs one";
    }
    // Unmounts when the test ends, even if an assertion fails. MNT_DETACH lets the unmount go
    // ahead while something still uses the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir / "right"};

    dir.writeFile("right/precious.txt", "keep me");
    dir.writeFile("right/a.bin", "old a");
    dir.writeFile("left/a.bin", std::string(700 << 10, 'a'));
    dir.writeFile("left/b.bin", std::string(700 << 10, 'b'));
    dir.writeFile("left/small.txt", "fits");

    std::string output;
    // Running out of space is a failure of the run (kExitFailed), and the reason appears in the
    // output.
    EXPECT_EQ(runInProcess({"sync", dir / "left", dir / "right"}, &output), kExitFailed) << output;
    EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
    EXPECT_EQ(contentOf(dir / "right/precious.txt"), "keep me");
    // Each file on the right is either its old self or the whole new copy.
    const std::string a = contentOf(dir / "right/a.bin");
    EXPECT_TRUE(a == "old a" || a == std::string(700 << 10, 'a'));
    // b.bin may be missing if its copy was the one that did not fit, but if present it must be
    // complete.
    if (fs::exists(dir / "right/b.bin")) {
        EXPECT_EQ(contentOf(dir / "right/b.bin"), std::string(700 << 10, 'b'));
    }
    EXPECT_EQ(contentOf(dir / "right/small.txt"), "fits") << "the run goes on after a failure";
    EXPECT_TRUE(temporaryFiles(dir / "right").empty());
    // The source side is only read, so left/a.bin keeps its full content.
    EXPECT_EQ(contentOf(dir / "left/a.bin"), std::string(700 << 10, 'a'));
}

// Permission bits stop everyone but root; as root the run goes to a child that has given up
// its privileges.
TEST(SyncFaults, FilesAndFoldersWithoutPermissionAreErrorsAndTheRunGoesOn) {
    test::TempDir dir;
    dir.writeFile("left/ok.txt", "ok");
    dir.writeFile("left/secret.txt", "no reading");
    dir.writeFile("left/locked/inside.txt", "hidden");
    dir.writeFile("left/ro/new.txt", "cannot land");
    dir.writeFile("right/ro/existing.txt", "x");
    dir.writeFile("right/readonly.txt", "old");
    dir.writeFile("left/readonly.txt", "new");
    const timespec newer[2] = {{1900000000, 0}, {1900000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "left/readonly.txt").c_str(), newer, 0), 0);
    // Every entry, then the root, goes to the id held in nobody. lchown changes a link itself
    // instead of what it points to.
    const uid_t nobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    // The unreadable file and the unlistable folder fail on the left. right/ro can be read but not
    // written. readonly.txt is read-only, but its folder is writable, so it can still be replaced.
    ASSERT_EQ(::chmod((dir / "left/secret.txt").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "left/locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "right/ro").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((dir / "right/readonly.txt").c_str(), 0444), 0);

    // Returns an empty string when the run behaved as expected, otherwise the first broken
    // expectation with the run's output. The result is what runUnprivileged hands back to the
    // test.
    const auto check = [&]() -> std::string {
        std::string output;
        const int status = runInProcess({"sync", dir / "left", dir / "right"}, &output);
        if (status != kExitFailed) {
            return "exit status " + std::to_string(status) + "\n" + output;
        }
        // Counts every "Permission denied" in the output. pos is moved one past each match before
        // the next search so that the same match is not found twice.
        std::size_t denied = 0;
        for (std::size_t pos = 0;
             (pos = output.find("Permission denied", pos)) != std::string::npos; ++pos) {
            ++denied;
        }
        // Three is the lowest count that covers the unreadable file, the unlistable folder and the
        // unwritable target folder.
        if (denied < 3) {
            return "expected error entries for the file, the folder and the read-only target "
                   "folder\n" +
                   output;
        }
        std::string copied;
        if (readWholeFile(dir / "right/ok.txt", copied) != 0 || copied != "ok") {
            return "the run did not go on past the failures\n" + output;
        }
        std::string replaced;
        if (readWholeFile(dir / "right/readonly.txt", replaced) != 0 || replaced != "new") {
            return "a read-only target in a writable folder is replaced\n" + output;
        }
        // The new copy must end with the old target's mode 0444, not the mode of the left file.
        struct stat info {};
        if (::stat((dir / "right/readonly.txt").c_str(), &info) != 0 ||
            (info.st_mode & 0777) != 0444) {
            return "the replaced file keeps the old target's permissions\n" + output;
        }
        return {};
    };

    EXPECT_EQ(test::runUnprivileged(check), "");
}

// The log starts with the bytes FF FE and is read as little-endian 16-bit units before its text is
// checked.
TEST(SyncLogFile, IsUtf16WithMarkEntriesAndClosingLine) {
    test::TempDir dir;
    dir.writeFile("left/a.txt", "a");
    fs::create_directories(dir / "right");
    std::string output;
    ASSERT_EQ(
        runInProcess({"sync", dir / "left", dir / "right", "--log-folder", dir / "logs"}, &output),
        0)
        << output;
    std::string bytes;
    ASSERT_EQ(readWholeFile(dir / "logs/sync.log", bytes), 0);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    std::u16string units;
    // Joins each pair of bytes, low byte first, into one code unit. With an odd size, the loop
    // bound i + 1 < size leaves the last byte out.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    // The entries' stamps are ctime-style and 24 characters long, which is why the separator of
    // the first entry is checked at offset 24.
    const std::string log = utf16ToUtf8(units);
    // An entry ends with "\r\n", while the text between the stamp and the action starts with " -
    // \n".
    const std::string copy = " - \nCopying (Left only) \"" + (dir / "left/a.txt") + "\" to \"" +
                             (dir / "right/a.txt") + "\"\r\n";
    EXPECT_NE(log.find(copy), std::string::npos) << log;
    EXPECT_NE(log.find(" - done\r\n"), std::string::npos);
    // The seconds are those of the clock, so a run that crosses a second's boundary reads 01.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(" - ----- Completed, Total Time: [0-9]{2} Secs -----\n\r\n")))
        << log;
    // Every entry starts with a ctime-style stamp: "Sun Dec 13 20:49:38 2026 - ".
    EXPECT_EQ(log.substr(24, 3), " - ");
}

} // namespace
} // namespace tdv::cli
