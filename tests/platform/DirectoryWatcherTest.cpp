/*
 * Exercises CDirectoryWatcher, which watches folder trees through Linux inotify on behalf of
 * numbered tasks and hands back SChangeRecord values (task, path, action, time) from poll. Each
 * test starts one or more tasks on folders, changes the file system, and then polls until the
 * wanted records arrive or kDeadline passes, using watchCount to check how many folders hold a
 * watch. pollUntil and pollQuietly collect records across many short polls, because one change may
 * come in several batches. Some checks run in a forked child or a death-test child, because they
 * lower process or namespace limits that must not leak into other tests.
 */
#include "platform/DirectoryWatcher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Records = std::vector<SChangeRecord>;
using Clock = std::chrono::steady_clock;

// Events come within milliseconds; the deadline only bounds a failing test.
constexpr auto kDeadline = 5s;
// How long "nothing is reported" is watched for.
constexpr auto kQuiet = 300ms;

// A record that a test expects, with fields matching SChangeRecord's taskNumber, path and action.
// The time field is left out on purpose.
struct Want {
    std::int64_t task;
    std::string path;
    int action;
};

// A record matches only when task, path and action are all equal. Extra records never make a match
// fail.
bool has(const Records& records, const Want& want) {
    for (const SChangeRecord& record : records) {
        if (record.taskNumber == want.task && record.path == want.path &&
            record.action == want.action) {
            return true;
        }
    }
    return false;
}

// Returns true for an empty wants list, so a poll loop driven by it ends at once.
bool hasAll(const Records& records, const std::vector<Want>& wants) {
    for (const Want& want : wants) {
        if (!has(records, want)) {
            return false;
        }
    }
    return true;
}

// Caps the listing at 40 lines so that a flood, such as after an overflow, keeps failure messages
// readable. The total count still shows the full size.
std::string describe(const Records& records) {
    std::ostringstream text;
    text << records.size() << " records:\n";
    for (std::size_t i = 0; i < records.size() && i < 40; ++i) {
        text << "  task " << records[i].taskNumber << " action " << records[i].action << " "
             << records[i].path << "\n";
    }
    return text.str();
}

// Checks done before each 50 ms poll, so a predicate that ignores the records, such as one on
// watchCount, also ends the loop. A batch is appended only when poll reports kWatchOk. Timeouts
// and failures just loop again until the deadline, and whatever was gathered is returned either
// way.
Records pollUntil(CDirectoryWatcher& watcher, const std::function<bool(const Records&)>& done) {
    Records all;
    Records batch;
    const auto deadline = Clock::now() + kDeadline;
    while (!done(all) && Clock::now() < deadline) {
        if (watcher.poll(batch, 50) == kWatchOk) {
            all.insert(all.end(), batch.begin(), batch.end());
        }
    }
    return all;
}

// Polls until every wanted record came and checks that they did.
Records expectRecords(CDirectoryWatcher& watcher, const std::vector<Want>& wants) {
    Records records = pollUntil(watcher, [&](const Records& all) { return hasAll(all, wants); });
    for (const Want& want : wants) {
        EXPECT_TRUE(has(records, want))
            << "missing task " << want.task << " action " << want.action << " " << want.path << "\n"
            << describe(records);
    }
    return records;
}

// Unlike pollUntil, this always runs for the whole kQuiet period and returns everything seen in
// it. Tests use it to show that some action produced no record.
Records pollQuietly(CDirectoryWatcher& watcher) {
    Records all;
    Records batch;
    const auto end = Clock::now() + kQuiet;
    while (Clock::now() < end) {
        if (watcher.poll(batch, 50) == kWatchOk) {
            all.insert(all.end(), batch.begin(), batch.end());
        }
    }
    return all;
}

// Opening in append mode creates a missing file. For that reason the "create" case expects both an
// added and a modified record for one call.
void append(const std::string& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::app);
    stream << bytes;
    ASSERT_TRUE(stream.good()) << path;
}

// Relative paths ending in "/" are folders, others files.
void makeAll(const test::TempDir& dir, const std::string& below,
             const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (path.ends_with('/')) {
            fs::create_directories(dir / (below + "/" + path));
        } else {
            dir.writeFile(below + "/" + path, "data");
        }
    }
}

// Each test gets a fresh temporary folder holding "tree" and "outside". Members are initialised in
// declaration order, so m_dir must come before the paths built from it. m_watcher is declared
// last, so it is destroyed first, while the folders still exist.
class DirectoryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_tree);
        fs::create_directories(m_outside);
    }

    test::TempDir m_dir;
    const std::string m_tree = m_dir / "tree";
    const std::string m_outside = m_dir / "outside";
    CDirectoryWatcher m_watcher;
};

TEST_F(DirectoryWatcherTest, NameChangesReportTheirActionAndPath) {
    struct Case {
        const char* name;
        std::vector<std::string> before; // below the tree; "outside/..." below the outside
        std::function<void(const std::string& tree, const std::string& outside)> act;
        std::vector<std::pair<std::string, int>> wanted; // below the tree; "." the tree itself
    };
    // Files that exist before the watch starts are listed in before, so their creation never shows
    // up in the records.
    const std::vector<Case> cases = {
        {"create",
         {},
         [](const auto& tree, const auto&) { append(tree + "/new.txt", "x"); },
         {{"new.txt", kChangeAdded}, {"new.txt", kChangeModified}}},
        {"append",
         {"a.txt"},
         [](const auto& tree, const auto&) { append(tree + "/a.txt", "more"); },
         {{"a.txt", kChangeModified}}},
        {"change mode",
         {"a.txt"},
         [](const auto& tree, const auto&) { ::chmod((tree + "/a.txt").c_str(), 0600); },
         {{"a.txt", kChangeModified}}},
        {"change mode of the watched folder itself",
         {},
         [](const auto& tree, const auto&) { ::chmod(tree.c_str(), 0750); },
         {{".", kChangeModified}}},
        {"delete",
         {"a.txt"},
         [](const auto& tree, const auto&) { fs::remove(tree + "/a.txt"); },
         {{"a.txt", kChangeRemoved}}},
        {"rename",
         {"a.txt"},
         [](const auto& tree, const auto&) { fs::rename(tree + "/a.txt", tree + "/b.txt"); },
         {{"a.txt", kChangeRenamedOld}, {"b.txt", kChangeRenamedNew}}},
        {"edit deep in a folder that existed before",
         {"sub/deep/f.txt"},
         [](const auto& tree, const auto&) { append(tree + "/sub/deep/f.txt", "more"); },
         {{"sub/deep/f.txt", kChangeModified}}},
        {"move between folders",
         {"one/f.txt", "two/"},
         [](const auto& tree, const auto&) {
             fs::rename(tree + "/one/f.txt", tree + "/two/f.txt");
         },
         {{"one/f.txt", kChangeRenamedOld}, {"two/f.txt", kChangeRenamedNew}}},
        {"move in from outside",
         {},
         [](const auto& tree, const auto& outside) {
             // in.txt is created in an unwatched folder, so the only record expected is the rename
             // that brings it into the tree.
             append(outside + "/in.txt", "x");
             fs::rename(outside + "/in.txt", tree + "/in.txt");
         },
         {{"in.txt", kChangeRenamedNew}}},
        {"move out",
         {"a.txt"},
         [](const auto& tree, const auto& outside) {
             fs::rename(tree + "/a.txt", outside + "/a.txt");
         },
         {{"a.txt", kChangeRenamedOld}}},
        {"delete an empty folder",
         {"empty/"},
         [](const auto& tree, const auto&) { fs::remove(tree + "/empty"); },
         {{"empty", kChangeRemoved}}},
    };
    // Every case builds its own folders and watcher, so leftover events from one case cannot
    // satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string tree = dir / "tree";
        const std::string outside = dir / "outside";
        fs::create_directories(tree);
        fs::create_directories(outside);
        makeAll(dir, "tree", c.before);
        CDirectoryWatcher watcher;
        ASSERT_EQ(watcher.startWatching(tree, 7), kWatchOk);

        // Record times are compared in whole seconds against this and the current time, so the
        // check holds even when a second boundary is crossed.
        const std::int64_t start = std::time(nullptr);
        c.act(tree, outside);
        std::vector<Want> wants;
        for (const auto& [path, action] : c.wanted) {
            // "." in a wanted entry stands for the tree's own path, as in the chmod of the watched
            // folder.
            wants.push_back({7, path == "." ? tree : tree + "/" + path, action});
        }
        const Records records = expectRecords(watcher, wants);
        for (const SChangeRecord& record : records) {
            EXPECT_EQ(record.taskNumber, 7);
            // Even the moves to and from "outside" must be reported only under paths inside the
            // tree.
            EXPECT_TRUE(record.path == tree || record.path.starts_with(tree + "/")) << record.path;
            EXPECT_GE(record.time, start);
            EXPECT_LE(record.time, std::time(nullptr));
        }
    }
}

// A new folder must be walked at once: after a, b and c appear, the count goes from 1 (the tree)
// to 4. In the moved-in case the whole subtree arrives in one rename, with no creation event for b
// or c.
TEST_F(DirectoryWatcherTest, NewFolderIsWatchedWithEverythingBelowIt) {
    struct Case {
        const char* name;
        bool movedIn; // made outside with its subfolders, then moved in whole
        int action;
    };
    for (const Case& c :
         {Case{"made", false, kChangeAdded}, Case{"moved in", true, kChangeRenamedNew}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string tree = dir / "tree";
        fs::create_directories(tree);
        CDirectoryWatcher watcher;
        ASSERT_EQ(watcher.startWatching(tree, 1), kWatchOk);
        ASSERT_EQ(watcher.watchCount(), 1u);

        if (c.movedIn) {
            fs::create_directories(dir / "outside/a/b/c");
            fs::rename(dir / "outside/a", tree + "/a");
        } else {
            fs::create_directories(tree + "/a/b/c");
        }
        expectRecords(watcher, {{1, tree + "/a", c.action}});
        EXPECT_EQ(watcher.watchCount(), 4u);

        // The file in the deepest folder is reported as added only if c really got its own watch.
        dir.writeFile("tree/a/b/c/deep.txt", "x");
        expectRecords(watcher, {{1, tree + "/a/b/c/deep.txt", kChangeAdded}});
    }
}

// Starts with tree/a/b/c/f.txt, so four folders are watched. Removing or moving a out must drop a,
// b and c, leaving 1. Renaming it inside the tree keeps all 4, and later changes must be reported
// under the new name.
TEST_F(DirectoryWatcherTest, FolderThatLeavesTheTreeDropsItsWatches) {
    struct Case {
        const char* name;
        std::function<void(const std::string& tree, const std::string& outside)> act;
        std::vector<std::pair<std::string, int>> wanted;
        std::size_t watchesAfter;
        // A file below the folder, where it is now, and where that file is reported (empty:
        // nowhere).
        std::string fileNow;
        std::string reportedAs;
    };
    const std::vector<Case> cases = {
        {"removed",
         [](const auto& tree, const auto&) { fs::remove_all(tree + "/a"); },
         {{"a/b/c/f.txt", kChangeRemoved}, {"a", kChangeRemoved}},
         1,
         "",
         ""},
        {"moved out",
         [](const auto& tree, const auto& outside) { fs::rename(tree + "/a", outside + "/a"); },
         {{"a", kChangeRenamedOld}},
         1,
         "outside/a/b/c/f.txt",
         ""},
        {"renamed within",
         [](const auto& tree, const auto&) { fs::rename(tree + "/a", tree + "/z"); },
         {{"a", kChangeRenamedOld}, {"z", kChangeRenamedNew}},
         4,
         "tree/z/b/c/f.txt",
         "z/b/c/f.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string tree = dir / "tree";
        fs::create_directories(dir / "outside");
        // writeFile creates the missing folders on the way to the file.
        dir.writeFile("tree/a/b/c/f.txt", "x");
        CDirectoryWatcher watcher;
        ASSERT_EQ(watcher.startWatching(tree, 1), kWatchOk);
        ASSERT_EQ(watcher.watchCount(), 4u);

        c.act(tree, dir / "outside");
        std::vector<Want> wants;
        for (const auto& [path, action] : c.wanted) {
            wants.push_back({1, tree + "/" + path, action});
        }
        expectRecords(watcher, wants);
        // Waits on the count alone, since watches may be dropped after the matching records have
        // already been delivered.
        pollUntil(watcher, [&](const Records&) { return watcher.watchCount() == c.watchesAfter; });
        EXPECT_EQ(watcher.watchCount(), c.watchesAfter);

        if (c.fileNow.empty()) {
            continue;
        }
        append(dir / c.fileNow, "more");
        if (c.reportedAs.empty()) {
            // After "moved out", the folder's watches are gone, so writing to the file at its
            // outside path must give no record at all.
            EXPECT_EQ(pollQuietly(watcher).size(), 0u);
        } else {
            const Records records =
                expectRecords(watcher, {{1, tree + "/" + c.reportedAs, kChangeModified}});
            for (const SChangeRecord& record : records) {
                // No record may still carry the old a/ path after the rename to z.
                EXPECT_FALSE(record.path.starts_with(tree + "/a/")) << "stale path";
            }
        }
    }
}

// The root and its one subfolder hold 2 watches. Losing the root must be reported under the root's
// own path, and then every watch must go, leaving 0.
TEST_F(DirectoryWatcherTest, RootThatGoesAwayIsReportedAndUnwatched) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& outside)> act;
        int action;
    };
    const std::vector<Case> cases = {
        {"removed", [](const auto& root, const auto&) { fs::remove_all(root); }, kChangeRemoved},
        {"renamed",
         [](const auto& root, const auto& outside) { fs::rename(root, outside + "/moved"); },
         kChangeRenamedOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string root = dir / "root";
        fs::create_directories(dir / "outside");
        dir.writeFile("root/sub/f.txt", "x");
        CDirectoryWatcher watcher;
        ASSERT_EQ(watcher.startWatching(root, 5), kWatchOk);
        ASSERT_EQ(watcher.watchCount(), 2u);

        c.act(root, dir / "outside");
        expectRecords(watcher, {{5, root, c.action}});
        pollUntil(watcher, [&](const Records&) { return watcher.watchCount() == 0; });
        EXPECT_EQ(watcher.watchCount(), 0u);
    }
}

// Tasks 1 and 2 share the tree, and task 3 watches only sub, yet tree, sub and sub/x hold just 3
// watches. A change is reported once for each task whose folder covers it. Stopping a task
// releases only the folders no other task still needs.
TEST_F(DirectoryWatcherTest, TasksShareFoldersAndStopIndependently) {
    fs::create_directories(m_tree + "/sub/x");
    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);
    ASSERT_EQ(m_watcher.startWatching(m_tree, 2), kWatchOk);
    ASSERT_EQ(m_watcher.startWatching(m_tree + "/sub", 3), kWatchOk);
    EXPECT_EQ(m_watcher.watchCount(), 3u) << "one watch per folder however many tasks";

    m_dir.writeFile("tree/sub/x/f.txt", "x");
    const std::string deep = m_tree + "/sub/x/f.txt";
    expectRecords(m_watcher,
                  {{1, deep, kChangeAdded}, {2, deep, kChangeAdded}, {3, deep, kChangeAdded}});

    m_dir.writeFile("tree/top.txt", "x");
    const std::string top = m_tree + "/top.txt";
    Records records = expectRecords(m_watcher, {{1, top, kChangeAdded}, {2, top, kChangeAdded}});
    // top.txt lies above sub, so task 3 must not get it even though its folders are watched
    // through the same watcher.
    EXPECT_FALSE(has(records, {3, top, kChangeAdded})) << "above task 3's folder";

    m_watcher.stopWatching(1);
    // Task 2 still covers every folder, so stopping task 1 leaves the count unchanged.
    EXPECT_EQ(m_watcher.watchCount(), 3u);
    m_dir.writeFile("tree/sub/x/g.txt", "x");
    const std::string second = m_tree + "/sub/x/g.txt";
    records = expectRecords(m_watcher, {{2, second, kChangeAdded}, {3, second, kChangeAdded}});
    for (const SChangeRecord& record : records) {
        EXPECT_NE(record.taskNumber, 1) << record.path;
    }

    m_watcher.stopWatching(2);
    // Only task 3 remains, so the tree's top watch goes and sub with sub/x stay, giving 2.
    EXPECT_EQ(m_watcher.watchCount(), 2u) << "the tree's top is no longer needed";
    m_dir.writeFile("tree/top2.txt", "x");
    EXPECT_EQ(pollQuietly(m_watcher).size(), 0u);
    m_dir.writeFile("tree/sub/h.txt", "x");
    expectRecords(m_watcher, {{3, m_tree + "/sub/h.txt", kChangeAdded}});

    // Stopping a task that was never started changes nothing. The final stop brings the count to
    // 0.
    m_watcher.stopWatching(99);
    m_watcher.stopWatching(3);
    EXPECT_EQ(m_watcher.watchCount(), 0u);
}

// stopAll must also throw away events that were queued but never polled (unread.txt) and must not
// pick up changes made while stopped. A start afterwards must work from a clean state.
TEST_F(DirectoryWatcherTest, StopAllEndsEverythingAndANewStartWorks) {
    fs::create_directories(m_tree + "/sub");
    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);
    ASSERT_EQ(m_watcher.startWatching(m_tree + "/sub", 2), kWatchOk);
    m_dir.writeFile("tree/unread.txt", "x");

    m_watcher.stopAll();
    EXPECT_EQ(m_watcher.watchCount(), 0u);
    Records changes;
    // With nothing watched, poll reports kWatchPollFailed rather than waiting out its timeout.
    EXPECT_EQ(m_watcher.poll(changes, 10), kWatchPollFailed) << "nothing to poll";
    m_dir.writeFile("tree/sub/while-stopped.txt", "x");

    ASSERT_EQ(m_watcher.startWatching(m_tree, 3), kWatchOk);
    m_dir.writeFile("tree/sub/after.txt", "x");
    const Records records =
        expectRecords(m_watcher, {{3, m_tree + "/sub/after.txt", kChangeAdded}});
    for (const SChangeRecord& record : records) {
        EXPECT_EQ(record.taskNumber, 3) << record.path;
        EXPECT_EQ(record.path.find("while-stopped"), std::string::npos);
        EXPECT_EQ(record.path.find("unread"), std::string::npos);
    }
}

// Opening and reading files, and listing folders again for a second start, must give no records. A
// real append afterwards shows the watch is still live.
TEST_F(DirectoryWatcherTest, ReadingTheTreeIsNoChange) {
    m_dir.writeFile("tree/a.txt", "some bytes");
    m_dir.writeFile("tree/sub/b.txt", "more bytes");
    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);

    for (const auto& entry : fs::recursive_directory_iterator(m_tree)) {
        if (entry.is_regular_file()) {
            std::ifstream stream(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(stream), {}};
            EXPECT_FALSE(bytes.empty());
        }
    }
    // Another task's start lists the same folders.
    ASSERT_EQ(m_watcher.startWatching(m_tree, 2), kWatchOk);
    EXPECT_EQ(pollQuietly(m_watcher).size(), 0u);

    append(m_tree + "/sub/b.txt", "x");
    expectRecords(m_watcher, {{1, m_tree + "/sub/b.txt", kChangeModified}});
}

TEST_F(DirectoryWatcherTest, FolderThatCannotBeOpenedIsRefused) {
    m_dir.writeFile("file.txt", "x");
    struct Case {
        std::string folder;
        int error;
    };
    for (const Case& c : {Case{m_dir / "missing", ENOENT}, Case{m_dir / "missing/below", ENOENT},
                          Case{m_dir / "file.txt", ENOTDIR}, Case{"", ENOENT}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(m_watcher.startWatching(c.folder, 1), kWatchCannotOpen);
        EXPECT_EQ(m_watcher.lastError(), c.error);
        EXPECT_EQ(m_watcher.watchCount(), 0u);
    }
    // A failure leaves the task's other folders watched.
    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);
    EXPECT_EQ(m_watcher.startWatching(m_dir / "missing", 1), kWatchCannotOpen);
    m_dir.writeFile("tree/f.txt", "x");
    expectRecords(m_watcher, {{1, m_tree + "/f.txt", kChangeAdded}});
}

// The check runs through runUnprivileged. Folders are set to 0755 so they can be entered and
// listed, while "closed" and "locked" get 0300, which allows entering but not listing. A top
// folder that cannot be listed is refused with EACCES. Below the top, such a folder and everything
// under it (hidden) is skipped, so only tree, open and deeper are counted.
TEST_F(DirectoryWatcherTest, UnreadableFolderIsRefusedAtTheTopAndLeftOutBelow) {
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    fs::create_directories(m_tree + "/open/deeper");
    fs::create_directories(m_tree + "/closed/hidden");
    fs::create_directories(m_dir / "locked");
    ASSERT_EQ(::chmod(m_tree.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((m_tree + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((m_tree + "/open/deeper").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((m_tree + "/closed").c_str(), 0300), 0);
    ASSERT_EQ(::chmod((m_dir / "locked").c_str(), 0300), 0);
    const std::string tree = m_tree;
    const std::string locked = m_dir / "locked";

    const std::string failure = test::runUnprivileged([&]() -> std::string {
        CDirectoryWatcher watcher;
        if (watcher.startWatching(locked, 1) != kWatchCannotOpen || watcher.lastError() != EACCES) {
            return "an unreadable top folder was not refused with EACCES";
        }
        if (const int result = watcher.startWatching(tree, 1); result != kWatchOk) {
            return "a tree with an unreadable folder gave " + std::to_string(result);
        }
        if (watcher.watchCount() != 3) {
            return "expected tree, open and deeper watched, got " +
                   std::to_string(watcher.watchCount());
        }
        // An empty string means every check passed.
        return {};
    });
    EXPECT_EQ(failure, "");
}

// Neither a folder link present at start nor one made later may be followed. The count stays 1
// although the target has five subfolders, the new link itself is still reported as added, and
// writes inside the target stay silent.
TEST_F(DirectoryWatcherTest, LinksBelowTheRootAreNotFollowed) {
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(m_outside + "/big/s" + std::to_string(i));
    }
    fs::create_directory_symlink(m_outside + "/big", m_tree + "/link");
    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);
    EXPECT_EQ(m_watcher.watchCount(), 1u);

    fs::create_directory_symlink(m_outside + "/big", m_tree + "/later");
    expectRecords(m_watcher, {{1, m_tree + "/later", kChangeAdded}});
    EXPECT_EQ(m_watcher.watchCount(), 1u);

    m_dir.writeFile("outside/big/s0/f.txt", "x");
    EXPECT_EQ(pollQuietly(m_watcher).size(), 0u);
}

// The root path may end in extra slashes and may be a link. Records must use the path as given,
// without the slashes and without resolving the link, so f.txt is reported under link + "/f.txt".
TEST_F(DirectoryWatcherTest, RootIsCleanedAndMayItselfBeALink) {
    const std::string link = m_dir / "link";
    fs::create_directory_symlink(m_tree, link);
    ASSERT_EQ(m_watcher.startWatching(link + "//", 1), kWatchOk);
    EXPECT_EQ(m_watcher.watchCount(), 1u);
    m_dir.writeFile("tree/f.txt", "x");
    expectRecords(m_watcher, {{1, link + "/f.txt", kChangeAdded}});
}

// changes starts with one element so that the test can see poll clear it on failure and on
// timeout.
TEST_F(DirectoryWatcherTest, PollWithoutChangesTimesOut) {
    Records changes(1);
    CDirectoryWatcher idle;
    EXPECT_EQ(idle.poll(changes, 10), kWatchPollFailed) << "nothing was ever watched";
    EXPECT_TRUE(changes.empty());

    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);
    changes.resize(1);
    const auto start = Clock::now();
    EXPECT_EQ(m_watcher.poll(changes, 150), kWatchTimeout);
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(changes.empty());
    // The lower bound leaves 10 ms of slack for timer rounding. The upper bound only catches a
    // poll that hangs.
    EXPECT_GE(waited, 140ms);
    EXPECT_LT(waited, kDeadline);
}

// Reads the system's inotify queue limit and skips when it cannot be read (0) or would take too
// long to fill. Each loop pass queues a write event and an attribute event, so limit / 2 + 100
// passes queue about limit + 200 events and overflow the queue. Every task then gets an overflow
// record on its root, and a folder made during the overflow must still be found and watched
// afterwards.
TEST_F(DirectoryWatcherTest, LostEventsAreReportedAndNewFoldersStillFound) {
    int limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit <= 0 || limit > 100000) {
        GTEST_SKIP() << "event queue limit " << limit << " is too large to fill quickly";
    }
    fs::create_directories(m_dir / "second");
    fs::create_directories(m_dir / "third");
    m_dir.writeFile("tree/hot.txt", "x");
    ASSERT_EQ(m_watcher.startWatching(m_tree, 1), kWatchOk);
    ASSERT_EQ(m_watcher.startWatching(m_dir / "second", 2), kWatchOk);
    ASSERT_EQ(m_watcher.startWatching(m_dir / "third", 2), kWatchOk);

    // Alternating events are not merged by the kernel, so each one takes a place in the queue.
    const int fd = ::open((m_tree + "/hot.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < limit / 2 + 100; ++i) {
        // Writing at offset 0 keeps the file at one byte however many passes run.
        ASSERT_EQ(::pwrite(fd, "y", 1, 0), 1);
        ASSERT_EQ(::fchmod(fd, (i % 2) != 0 ? 0600 : 0644), 0);
    }
    ::close(fd);
    // Its creation is lost with the overflow.
    fs::create_directories(m_tree + "/late/inner");

    expectRecords(m_watcher,
                  {{1, m_tree, kChangeOverflow}, {2, m_dir / "second", kChangeOverflow}});
    m_dir.writeFile("tree/late/inner/f.txt", "x");
    // This addition is seen only if late and late/inner were watched even though their creation
    // was lost.
    expectRecords(m_watcher, {{1, m_tree + "/late/inner/f.txt", kChangeAdded}});
}

// Runs the check in a child process with its own user namespace, whose inotify watch limit is
// lowered to maxWatches without touching the system's. Returns "skip" when that cannot be set up.
std::string withWatchLimit(int maxWatches, const std::function<std::string()>& check) {
    // The child leaves with _exit so that it never runs the test framework's exit handling a
    // second time. Exit code 77 means the namespace or limit could not be set up. Any other
    // nonzero code means the check failed.
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        const std::string limit = std::to_string(maxWatches);
        const int fd = ::unshare(CLONE_NEWUSER) == 0
                           ? ::open("/proc/sys/user/max_inotify_watches", O_WRONLY | O_CLOEXEC)
                           : -1;
        if (fd < 0 ||
            ::write(fd, limit.data(), limit.size()) != static_cast<ssize_t>(limit.size())) {
            ::_exit(77);
        }
        ::close(fd);
        const std::string failure = check();
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
        }
        ::_exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    // Parent side: a child that crashed or was killed counts as a failure, not as a skip.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return "the check did not end normally";
    }
    if (WEXITSTATUS(status) == 77) {
        return "skip";
    }
    return WEXITSTATUS(status) == 0 ? "" : "failed (the reason is on standard error)";
}

// With a limit of 2 watches: small takes 1. big needs 3 (big, x, y) and is refused as a whole with
// ENOSPC. Task 3 on small shares the existing watch, other brings the count to 2, and third finds
// no room left. A new folder under small then cannot be watched, so the tasks sharing small must
// get an overflow record naming it.
TEST_F(DirectoryWatcherTest, RunningOutOfWatchesFailsWholeOrReportsTheLoss) {
    fs::create_directories(m_dir / "small");
    fs::create_directories(m_dir / "big/x");
    fs::create_directories(m_dir / "big/y");
    fs::create_directories(m_dir / "other");
    fs::create_directories(m_dir / "third");
    const test::TempDir& dir = m_dir;

    const std::string failure = withWatchLimit(2, [&]() -> std::string {
        CDirectoryWatcher watcher;
        const auto start = [&](const std::string& folder, std::int64_t task, int expected,
                               std::size_t watches) -> std::string {
            const int result = watcher.startWatching(dir / folder, task);
            if (result != expected || watcher.watchCount() != watches ||
                (result == kWatchFailed && watcher.lastError() != ENOSPC)) {
                return folder + ": result " + std::to_string(result) + ", error " +
                       std::to_string(watcher.lastError()) + ", watches " +
                       std::to_string(watcher.watchCount());
            }
            return {};
        };
        // The elements of a braced list are evaluated left to right, so each start sees the counts
        // left by the ones before it.
        for (const std::string& failed :
             {start("small", 1, kWatchOk, 1),
              start("big", 2, kWatchFailed, 1), // the limit is hit below the top: none is kept
              start("small", 3, kWatchOk, 1), start("other", 4, kWatchOk, 2),
              start("third", 5, kWatchFailed, 2)}) {
            if (!failed.empty()) {
                return failed;
            }
        }
        fs::create_directories(dir / "small/new");
        const std::string made = dir / "small/new";
        const std::vector<Want> wants = {
            {1, made, kChangeAdded}, {1, made, kChangeOverflow}, {3, made, kChangeOverflow}};
        const Records records =
            pollUntil(watcher, [&](const Records& all) { return hasAll(all, wants); });
        return hasAll(records, wants)
                   ? ""
                   : "an unwatchable new folder was not reported\n" + describe(records);
    });
    if (failure == "skip") {
        GTEST_SKIP() << "no user namespace to lower the watch limit in";
    }
    EXPECT_EQ(failure, "");
}

TEST_F(DirectoryWatcherTest, NoInstanceWithoutDescriptorsThenRecovers) {
    const std::string tree = m_tree;
    // Runs in a death-test child, because it lowers the open-file soft limit to 0. With that limit
    // no inotify instance can be made, which must give kWatchNoInstance and EMFILE. Once the old
    // limit is restored, the same watcher must recover and start normally with 1 watch.
    EXPECT_EXIT(
        {
            CDirectoryWatcher watcher;
            rlimit old{};
            ::getrlimit(RLIMIT_NOFILE, &old);
            rlimit none = old;
            none.rlim_cur = 0;
            ::setrlimit(RLIMIT_NOFILE, &none);
            const int refused = watcher.startWatching(tree, 1);
            const int error = watcher.lastError();
            ::setrlimit(RLIMIT_NOFILE, &old);
            const int retried = watcher.startWatching(tree, 1);
            ::_exit(refused == kWatchNoInstance && error == EMFILE && retried == kWatchOk &&
                            watcher.watchCount() == 1
                        ? 0
                        : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A second thread polls all the time while the main thread starts and stops tasks, so the watcher
// must allow changes to its watches during a poll. seen is shared between the threads and always
// accessed under lock.
TEST_F(DirectoryWatcherTest, WatchesChangeWhileAnotherThreadPolls) {
    std::mutex lock;
    Records seen;
    std::atomic<bool> quit{false};
    std::thread poller([&] {
        Records batch;
        while (!quit.load()) {
            const int result = m_watcher.poll(batch, 10);
            if (result == kWatchOk) {
                const std::lock_guard guard(lock);
                seen.insert(seen.end(), batch.begin(), batch.end());
            } else if (result == kWatchPollFailed) {
                // After a stop nothing is watched and poll fails at once, so a short sleep keeps
                // the thread from spinning.
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    const auto waitFor = [&](const Want& want) {
        const auto deadline = Clock::now() + kDeadline;
        for (;;) {
            {
                const std::lock_guard guard(lock);
                // Checks the deadline under the lock and then returns the final match result, so a
                // record that arrives just before the deadline still counts.
                if (has(seen, want) || Clock::now() > deadline) {
                    return has(seen, want);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    };

    // Odd tasks end with stopWatching and even ones with stopAll. Either way every later start
    // begins on an empty watcher while the poller keeps running.
    for (std::int64_t task = 1; task <= 4; ++task) {
        ASSERT_EQ(m_watcher.startWatching(m_tree, task), kWatchOk);
        const std::string name = "f" + std::to_string(task) + ".txt";
        m_dir.writeFile("tree/" + name, "x");
        EXPECT_TRUE(waitFor({task, m_tree + "/" + name, kChangeAdded})) << name;
        if (task % 2 == 0) {
            m_watcher.stopAll();
        } else {
            m_watcher.stopWatching(task);
        }
    }
    // The poller sees quit within about one 10 ms poll, so the join returns quickly.
    quit = true;
    poller.join();
}

} // namespace
} // namespace tdv
