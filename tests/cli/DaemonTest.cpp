// tandrevel-cli daemon as its own process: scheduled, real-time and removable-drive runs, the
// empty-side guard, run locks shared with other processes, reloading and stopping.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "persistence/SettingsStore.h"
#include "platform/RunLock.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Files.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::contentOrEmpty;
using test::logFileText;
using test::occurrences;

// Runs the CLI's daemon command as a child process whose standard output and error both go to one
// file, which the test polls. The destructor kills and reaps the child unless terminate() has
// already reaped it.
class Daemon {
public:
    Daemon(const std::string& settings, const std::string& outputPath) : m_output(outputPath) {
        // In the child, the output file is truncated so each daemon starts with an empty log. Both
        // streams are duplicated onto it so their lines land in one file in the order written. If
        // execl returns, _exit(127) leaves at once, without running the copied test process's
        // atexit handlers or flushing its stdio buffers.
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(TANDREVEL_CLI_PATH, "tandrevel-cli", "--settings", settings.c_str(), "daemon",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Daemon() {
        // The guard skips a pid already reaped by terminate() (set to -1) and a failed fork. The
        // child never reaches here, because it either execs or calls _exit.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Copies are deleted because two owners would kill and reap the same pid twice.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Re-reads the whole file on every call, so polling sees lines as soon as the daemon writes
    // them.
    [[nodiscard]] std::string output() const { return contentOrEmpty(m_output); }

    // Waits until the output holds the text count times.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout,
                 std::size_t count = 1) {
        // Polls every 50 ms. With count 2, a line must appear twice before this returns true. On
        // timeout it returns false and leaves the daemon running, so the caller's assertion can
        // print the output.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (occurrences(output(), text) >= count) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // SIGTERM, then the exit status and how long the daemon took to end.
    std::pair<int, Clock::duration> terminate() {
        // The clock starts before the signal, so the duration covers the daemon's whole shutdown.
        // waitpid blocks with no timeout of its own. Clearing m_pid stops the destructor from
        // signalling a reaped pid that may have been reused.
        const auto start = Clock::now();
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return {status, Clock::now() - start};
    }

private:
    std::string m_output;
    // -1 means there is no child left to kill.
    pid_t m_pid = -1;
};

// Each test gets a fresh temporary directory holding left, right and logs folders, plus a settings
// file path inside it that the CLI and daemon share.
class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() {
        fs::create_directories(dir / "left");
        fs::create_directories(dir / "right");
        fs::create_directories(dir / "logs");
    }

    // Adds a task through the CLI; returns its number.
    std::int64_t addTask(std::vector<std::string> options) {
        // Every task logs into dir/logs, where the tests read <name>.log.
        std::vector<std::string> args{"--settings", settings,       "task",
                                      "add",        "--log-folder", dir / "logs"};
        args.insert(args.end(), options.begin(), options.end());
        const test::CliResult result = test::runCli(args);
        EXPECT_EQ(result.status, 0) << result.err;
        // Reloads the settings file that the CLI just wrote, and takes the last task as the new
        // one. It returns 0 when nothing loaded.
        SettingsStore store(settings, nullptr);
        std::vector<std::string> labels;
        EXPECT_TRUE(store.LoadAll(labels));
        return store.tasks().empty() ? 0 : store.tasks().back()->number;
    }

    test::TempDir dir;
    std::string settings = dir / "settings.dat";
};

TEST_F(DaemonTest, RunsAScheduledTaskAndStopsOnSigterm) {
    dir.writeFile("left/a.txt", "alpha");
    dir.writeFile("left/sub/b.txt", "beta");
    addTask({"--name", "every2", "--kind", "one-way", "--left", dir / "left", "--right",
             dir / "right", "--trigger", "scheduled", "--schedule", "every,all,2"});
    // The task is stored before the daemon starts, so it is loaded at startup.
    Daemon daemon(settings, dir / "daemon.out");
    // The first sighting of the schedule comes after one second, the run one interval later.
    ASSERT_TRUE(daemon.waitFor("[every2] completed", 15s)) << daemon.output();
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));
    EXPECT_NE(logFileText(dir / "logs/every2.log").find("Scheduled"), std::string::npos)
        << "the log marks the run as started by its trigger";

    const auto [status, took] = daemon.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << daemon.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A daemon that is idle between runs must react to SIGTERM well within two seconds.
    EXPECT_LT(took, 2s);
    EXPECT_NE(daemon.output().find("daemon ended"), std::string::npos) << daemon.output();

    const test::CliResult shown = test::runCli({"--settings", settings, "task", "show", "every2"});
    // The absence of "N/A" shows the daemon saved the run's time to the settings file, and the
    // time survives after the daemon has ended.
    EXPECT_EQ(shown.out.find("Last run:      N/A"), std::string::npos) << shown.out;
}

TEST_F(DaemonTest, SigtermStopsARunningTaskCleanly) {
    {
        // Big enough that the copy is still going when the signal comes.
        std::ofstream big(dir / "left/big.bin", std::ios::binary);
        // A 1 MiB block written 768 times gives a 768 MiB file. Each pass changes byte i, so the
        // blocks are not all alike.
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 768; ++i) {
            block[static_cast<std::size_t>(i)] = static_cast<char>(i);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    dir.writeFile("right/big.bin", "the old content");
    addTask({"--name", "big", "--kind", "one-way", "--left", dir / "left", "--right", dir / "right",
             "--trigger", "scheduled", "--schedule", "every,all,2"});
    Daemon daemon(settings, dir / "daemon.out");
    // A name in right starting with ".~tdv-" marks the temporary file of a copy in progress. rfind
    // with position 0 is a prefix test.
    const auto copying = [this] {
        for (const auto& entry : fs::directory_iterator(dir / "right")) {
            if (entry.path().filename().string().rfind(".~tdv-", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    const auto deadline = Clock::now() + 15s;
    // Polls every millisecond, so a short copying window is not missed.
    while (!copying() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(copying()) << "the copy was never seen in progress\n" << daemon.output();
    const auto [status, took] = daemon.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << daemon.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, 2s) << daemon.output();
    EXPECT_NE(daemon.output().find("[big] stopped"), std::string::npos) << daemon.output();
    // The old content survives because the stopped copy only ever wrote to its temporary file.
    EXPECT_EQ(contentOrEmpty(dir / "right/big.bin"), "the old content");
    EXPECT_FALSE(copying()) << "a stopped copy leaves no temporary file";
}

TEST_F(DaemonTest, BurstOfChangesStartsOneRealTimeRun) {
    addTask({"--name", "live", "--kind", "one-way", "--left", dir / "left", "--right",
             dir / "right", "--trigger", "real-time", "--delay", "2"});
    Daemon daemon(settings, dir / "daemon.out");
    // Waits for the startup line that counts real-time tasks, so the watcher exists before any
    // file is written.
    ASSERT_TRUE(daemon.waitFor("1 on folder changes", 10s)) << daemon.output();
    // Three writes 700 ms apart form one burst, which the test expects to start a single automatic
    // run.
    for (int i = 0; i < 3; ++i) {
        dir.writeFile("left/file" + std::to_string(i), "change " + std::to_string(i));
        std::this_thread::sleep_for(700ms);
    }
    ASSERT_TRUE(daemon.waitFor("[live] completed", 10s)) << daemon.output();
    // The extra wait gives any second run time to show up in the output before the runs are
    // counted.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(occurrences(daemon.output(), "[live] automatic run"), 1u) << daemon.output();
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));
}

TEST_F(DaemonTest, EmptySourceOfATriggeredMirrorDeletesNothing) {
    // The source is an empty mount point: the drive that belongs there is not mounted.
    dir.writeFile("right/precious.txt", "the only copy");
    dir.writeFile("right/album/photo.jpg", "pixels");
    // A mirror with permanent deletion would remove everything in right because left is empty.
    addTask({"--name", "guarded", "--kind", "one-way", "--delete", "permanent", "--left",
             dir / "left", "--right", dir / "right", "--trigger", "scheduled", "--schedule",
             "every,all,2"});
    // Taken before the daemon starts, so any change the daemon makes would show in the comparison.
    const auto before = test::snapshot(dir / "right");
    Daemon daemon(settings, dir / "daemon.out");
    ASSERT_TRUE(daemon.waitFor("[guarded] refused", 15s)) << daemon.output();
    EXPECT_EQ(test::snapshot(dir / "right"), before);
    EXPECT_NE(logFileText(dir / "logs/guarded.log").find("is empty and the plan deletes 2 entries"),
              std::string::npos)
        << logFileText(dir / "logs/guarded.log");
}

TEST_F(DaemonTest, TaskRunningInAnotherProcessIsNotStartedTwice) {
    dir.writeFile("left/a.txt", "alpha");
    const std::int64_t number =
        addTask({"--name", "locked", "--kind", "one-way", "--left", dir / "left", "--right",
                 dir / "right", "--trigger", "scheduled", "--schedule", "every,all,2"});
    SettingsStore store(settings, nullptr);
    CRunLock held;
    // The test process holds the task's own run lock file, so the CLI and the daemon, each a
    // separate process, find it taken.
    ASSERT_TRUE(held.tryAcquire(store.runLockPath(number)));

    const test::CliResult run = test::runCli({"--settings", settings, "task", "run", "locked"});
    EXPECT_EQ(run.status, cli::kExitUsage);
    EXPECT_NE(run.err.find("running in another process"), std::string::npos) << run.err;

    Daemon daemon(settings, dir / "daemon.out");
    ASSERT_TRUE(daemon.waitFor("[locked] not started: it is running in another process", 15s))
        << daemon.output();
    // While the lock is held, nothing is copied.
    EXPECT_TRUE(test::snapshot(dir / "right").empty());
    held.release();
    // After release, a later scheduled attempt runs the task.
    ASSERT_TRUE(daemon.waitFor("[locked] completed", 15s)) << daemon.output();
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));
}

TEST(RunLock, LockOfAProcessThatDiedIsFree) {
    test::TempDir dir;
    const std::string path = dir / "locks/task-1.lock";
    int ready[2];
    // The pipe makes the parent wait until the child has actually tried for the lock. Otherwise
    // the parent could take it first.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        CRunLock lock;
        // The child reports 'y' or 'n', then pause() keeps it alive and holding the lock until
        // SIGKILL.
        const char held = lock.tryAcquire(path) ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    CRunLock mine;
    // While the child lives, the parent's own attempt on the same path fails.
    EXPECT_FALSE(mine.tryAcquire(path));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.tryAcquire(path)) << "the kernel released the crashed holder's lock";
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(DaemonTest, PicksUpTasksAddedWhileItRuns) {
    dir.writeFile("left/late.txt", "added later");
    Daemon daemon(settings, dir / "daemon.out");
    // "0 tasks" shows the daemon started empty. The task below therefore reaches it only through a
    // settings reload, not at startup.
    ASSERT_TRUE(daemon.waitFor("0 tasks", 10s)) << daemon.output();
    addTask({"--name", "late", "--kind", "one-way", "--left", dir / "left", "--right",
             dir / "right", "--trigger", "scheduled", "--schedule", "every,all,2"});
    ASSERT_TRUE(daemon.waitFor("settings changed", 10s)) << daemon.output();
    ASSERT_TRUE(daemon.waitFor("[late] completed", 15s)) << daemon.output();
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));
}

// A small ext4 image with a label, loop-mounted by the test.
class LabelledVolume {
public:
    // Makes an 8 MiB image file and formats it as ext4 with the label. m_made records whether both
    // shell commands succeeded, and mount() tries nothing when they did not.
    LabelledVolume(const test::TempDir& dir, const std::string& label)
        : m_image(dir / "volume.img"), m_mountPoint(dir / "mnt") {
        fs::create_directories(m_mountPoint);
        m_made = std::system(("truncate -s 8M '" + m_image + "' && mkfs.ext4 -q -L " + label +
                              " '" + m_image + "' >/dev/null 2>&1")
                                 .c_str()) == 0;
    }
    ~LabelledVolume() { unmount(); }
    LabelledVolume(const LabelledVolume&) = delete;
    LabelledVolume& operator=(const LabelledVolume&) = delete;

    bool mount() {
        m_mounted =
            m_made &&
            std::system(("mount -o loop '" + m_image + "' '" + m_mountPoint + "' >/dev/null 2>&1")
                            .c_str()) == 0;
        return m_mounted;
    }
    // Only a successful mount is undone. "umount -d" also detaches the loop device.
    void unmount() {
        if (m_mounted) {
            (void)std::system(("umount -d '" + m_mountPoint + "' >/dev/null 2>&1").c_str());
            m_mounted = false;
        }
    }
    [[nodiscard]] const std::string& mountPoint() const { return m_mountPoint; }

private:
    std::string m_image;
    std::string m_mountPoint;
    bool m_made = false;
    bool m_mounted = false;
};

TEST_F(DaemonTest, ArrivingVolumeRunsTheTasksThatNameIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a file-system image needs root";
    }
    // "TDV" plus at most five digits stays within ext4's 16-byte label limit and differs between
    // test processes running at once.
    const std::string label = "TDV" + std::to_string(::getpid() % 100000);
    LabelledVolume volume(dir, label);
    if (!volume.mount()) {
        GTEST_SKIP() << "loop devices cannot be mounted here (no loop device or no privilege)";
    }
    // writeFile takes a path relative to dir, so the mount point's prefix and separator are
    // stripped. The file goes onto the volume, which is then unmounted so it is absent when the
    // daemon starts.
    dir.writeFile(volume.mountPoint().substr(dir.path().size() + 1) + "/photos/p1.jpg", "one");
    volume.unmount();

    fs::create_directories(dir / "other");
    // The label is written in another case than the volume's: matching ignores case.
    std::string lower = label;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The camera task names the volume by label in lower case with the removable trigger. The
    // manual task names the same volume in its own case, and it must not run when the volume
    // arrives.
    addTask({"--name", "camera", "--kind", "one-way", "--left", "[" + lower + "]:/photos",
             "--right", dir / "right", "--trigger", "removable"});
    addTask({"--name", "manual", "--kind", "one-way", "--left", "[" + label + "]:/photos",
             "--right", dir / "other", "--trigger", "manual"});
    Daemon daemon(settings, dir / "daemon.out");
    // Only the camera task counts as a removable-drive task.
    ASSERT_TRUE(daemon.waitFor("1 on removable drives", 10s)) << daemon.output();
    std::this_thread::sleep_for(300ms); // the watcher has taken the mount table as it is
    // Mounting now makes the volume arrive while the daemon watches.
    ASSERT_TRUE(volume.mount());
    ASSERT_TRUE(daemon.waitFor("[camera] completed", 15s)) << daemon.output();
    // Compared while the volume is still mounted, so its photos folder can be read.
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(volume.mountPoint() + "/photos"));
    EXPECT_EQ(daemon.output().find("[manual]"), std::string::npos) << daemon.output();
    EXPECT_TRUE(test::snapshot(dir / "other").empty());
    // The daemon is stopped and reaped before the volume is unmounted. Its exit status is not
    // checked here.
    daemon.terminate();
    volume.unmount();
}

} // namespace
} // namespace tdv
