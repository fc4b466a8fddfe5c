// The apply passes on real folders: setting aside, conflicts, free names, folder removal.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/SyncRun.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/SafeCopy.h"
#include "tests/support/Files.h"
#include "tests/support/Moment.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using test::snapshot;

namespace fs = std::filesystem;

// Gathers everything the run writes to its pane into one string, dropping the style, so tests can
// search the log with find and print it when an expectation fails.
class TextSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { log += text; }
    std::string log;
};

using test::setTime;
using test::temporaryFiles;

// Calls a function at the first progress report of every copy.
class ProgressHook : public ProgressSink {
public:
    explicit ProgressHook(std::function<void()> hook) : m_hook(std::move(hook)) {}
    void onEntriesFound(std::uint64_t /*count*/) override {}
    // The hook runs on every byte-progress report, not once; entry counts are ignored.
    void onBytesCopied(std::uint64_t /*done*/, std::uint64_t /*total*/) override { m_hook(); }

private:
    std::function<void()> m_hook;
};

// Acts on the copying thread at one moment of every copy whose target has that name, for as
// long as it lives.
class ReplaceHook {
public:
    // Installs one process-wide hook through setReplaceHookForTesting; the lambda copies moment,
    // name and act, so it keeps working after the constructor returns, and fires only when both
    // the moment and the target's name match.
    ReplaceHook(ReplaceMoment moment, const std::string& name,
                std::function<void(const FolderEntry& target)> act) {
        setReplaceHookForTesting([=](ReplaceMoment at, const FolderEntry& target) {
            if (at == moment && target.name == name) {
                act(target);
            }
        });
    }
    // Clears the hook by passing an empty function, which is why copying is deleted: a copy's
    // destructor would remove the hook while the original still lives.
    ~ReplaceHook() { setReplaceHookForTesting({}); }
    ReplaceHook(const ReplaceHook&) = delete;
    ReplaceHook& operator=(const ReplaceHook&) = delete;
};

class ApplyTest : public ::testing::Test {
protected:
    // Points the record at dir/left and dir/right and creates both, so a test that writes only one
    // side still has two folders. Every call shares the fixture's sink, so its log grows until a
    // test clears it.
    RunOutcome sync(STaskRecord& record, ProgressSink* progress = nullptr,
                    std::function<void()> beforeApply = {}) {
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
        fs::create_directories(record.leftPath);
        fs::create_directories(record.rightPath);
        CSyncRun run(record, &sink, progress);
        // The callback runs between the analysis and the apply passes; it is installed only when
        // one is given.
        if (beforeApply) {
            run.setBeforeApplyForTesting(std::move(beforeApply));
        }
        return run.run(SRunOptions{});
    }

    // Writes a file below the test folder with the given modification time.
    void writeAt(const std::string& relative, const std::string& bytes, std::time_t seconds) {
        // The time is set after writing, since the write itself would leave the file with the
        // current time.
        dir.writeFile(relative, bytes);
        setTime(dir / relative, seconds);
    }

    // The differences an analysis of the two folders finds now.
    std::uint64_t differencesNow(STaskRecord& record) {
        TextSink quiet;
        CSyncRun run(record, &quiet);
        SRunOptions options;
        options.analyseOnly = true;
        EXPECT_EQ(run.run(options), RunOutcome::Completed) << quiet.log;
        return run.counters().differences;
    }

    // Deletion is off unless asked; DeleteType is set after the preset so the requested mode is
    // what the record carries.
    static STaskRecord task(std::uint8_t kind, std::uint8_t deleteType = kDeleteNever) {
        STaskRecord record;
        record.kind = kind;
        record.applyRulePreset();
        record.DeleteType = deleteType;
        return record;
    }

    // A fresh temporary folder per test; the snapshots below show a folder as "/" and a link as
    // "->" followed by its text.
    test::TempDir dir;
    TextSink sink;
};

// The right file is dated 1000000000 and the left one is written now, so the mirror replaces it
// and version 1 goes into ~fr_old.
TEST_F(ApplyTest, ReplacedFilesGoToTheOldFolderAndTheNextReplacementReplacesThem) {
    STaskRecord record = task(kTaskOneWay);
    record.MoveToOld = true;
    dir.writeFile("right/a.txt", "version 1");
    setTime(dir / "right/a.txt", 1000000000);
    dir.writeFile("left/a.txt", "version 2");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{
                  {"a.txt", "version 2"}, {"~fr_old", "/"}, {"~fr_old/a.txt", "version 1"}}));

    // Dated 2000000000, far after the earlier files, so the second run replaces a.txt again.
    dir.writeFile("left/a.txt", "version 3");
    setTime(dir / "left/a.txt", 2000000000);
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    // ~fr_old keeps one file per name: the second replacement overwrites the set-aside version 1
    // with version 2.
    EXPECT_EQ(snapshot(dir / "right").at("a.txt"), "version 3");
    EXPECT_EQ(snapshot(dir / "right").at("~fr_old/a.txt"), "version 2");
}

TEST_F(ApplyTest, ConflictSetsTheTargetAsideWhileDeletionIsOff) {
    // A file on the left, a folder on the right: two-way copies the file over.
    STaskRecord record = task(kTaskTwoWay);
    dir.writeFile("left/x", "file");
    dir.writeFile("right/x/inside.txt", "in the folder");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(dir / "right");
    EXPECT_EQ(right.at("x"), "file");
    // The folder keeps its contents under a free name ("x_<hex seconds>").
    bool setAside = false;
    // A set-aside path starts with "x_" and holds inside.txt; the seconds in the name depend on
    // the clock, so only the prefix is matched.
    for (const auto& [path, content] : right) {
        if (path.rfind("x_", 0) == 0 && path.find("/inside.txt") != std::string::npos) {
            setAside = content == "in the folder";
        }
    }
    EXPECT_TRUE(setAside) << sink.log;
    // The log names the action and the conflict that caused it.
    EXPECT_NE(sink.log.find("Renaming folder (Conflict: folder on right)"), std::string::npos)
        << sink.log;
}

TEST_F(ApplyTest, ConflictReplacesTheTargetWhenDeletionIsOn) {
    // A folder on the left, a file on the right: the mirror replaces the file by the folder.
    STaskRecord record = task(kTaskOneWay, kDeleteForGood);
    dir.writeFile("left/x/a.txt", "a");
    fs::create_directories(dir / "left/x/empty");
    dir.writeFile("right/x", "a file in the way");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    // Deletion being on, the file in the way is gone and the left folder's tree, its empty
    // subfolder included, takes its name.
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{{"x", "/"}, {"x/a.txt", "a"}, {"x/empty", "/"}}));
}

TEST_F(ApplyTest, WhenEveryFreeNameIsTakenNothingIsOverwritten) {
    STaskRecord record = task(kTaskTwoWay);
    dir.writeFile("left/x", "file");
    dir.writeFile("right/x/inside.txt", "keep");
    // Every candidate for the next seconds is taken.
    const auto now = static_cast<unsigned long long>(std::time(nullptr));
    for (unsigned long long t = now; t < now + 5; ++t) {
        dir.writeFile(formatString("right/x_%llX", t), "taken");
        for (int n = 0; n < 500; ++n) {
            dir.writeFile(formatString("right/x_%llX%d", t, n), "taken");
        }
    }
    // With no free name the rename is refused with EEXIST's text, "File exists", and the run ends
    // with errors rather than overwriting anything.
    EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_NE(sink.log.find("File exists"), std::string::npos) << sink.log;
    std::string kept;
    EXPECT_EQ(readWholeFile(dir / "right/x/inside.txt", kept), 0);
    EXPECT_EQ(kept, "keep");
    // Each x_<hex>0 name still holds "taken", so no candidate was overwritten.
    for (unsigned long long t = now; t < now + 5; ++t) {
        std::string taken;
        EXPECT_EQ(readWholeFile(dir / formatString("right/x_%llX0", t), taken), 0);
        EXPECT_EQ(taken, "taken");
    }
}

// The exception keeps keep.txt out of the run, so d cannot be emptied: other.txt is deleted,
// removing d fails with "Directory not empty", and the run ends with errors.
TEST_F(ApplyTest, FolderHoldingAnExcludedFileStaysAndTheRestIsDeleted) {
    STaskRecord record = task(kTaskOneWay, kDeleteForGood);
    record.exceptions = {{"keep", false}};
    dir.writeFile("right/d/keep.txt", "excluded");
    dir.writeFile("right/d/other.txt", "deleted");
    EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{{"d", "/"}, {"d/keep.txt", "excluded"}}));
    EXPECT_NE(sink.log.find("Directory not empty"), std::string::npos) << sink.log;
}

// Runs once with EmptyFolders on and once off, each time from freshly emptied sides.
TEST_F(ApplyTest, EmptyFoldersAreCreatedAndRemovedOnlyWithTheOption) {
    for (const bool emptyFolders : {true, false}) {
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        STaskRecord record = task(kTaskOneWay, kDeleteForGood);
        record.EmptyFolders = emptyFolders;
        fs::create_directories(dir / "left/new-empty");
        fs::create_directories(dir / "right/old-empty");
        dir.writeFile("right/old-full/f", "f");
        ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
        const auto right = snapshot(dir / "right");
        // On, new-empty is created and both old folders are removed; off, neither folder is
        // touched, yet old-full/f is deleted either way.
        EXPECT_EQ(right.count("new-empty"), emptyFolders ? 1u : 0u);
        EXPECT_EQ(right.count("old-empty"), emptyFolders ? 0u : 1u);
        EXPECT_EQ(right.count("old-full/f"), 0u) << "files are deleted either way";
        EXPECT_EQ(right.count("old-full"), emptyFolders ? 0u : 1u);
    }
}

TEST_F(ApplyTest, LinksAreCopiedAsLinksAndNeverFollowed) {
    STaskRecord record = task(kTaskOneWay, kDeleteForGood);
    dir.writeFile("outside/precious.txt", "must stay");
    fs::create_directories(dir / "left");
    // left/link points at a folder outside both sides; it must arrive as a link with the same
    // text, not as a copy of the folder.
    fs::create_directory_symlink(dir / "outside", dir / "left/link");
    // On the right a link of the same name points at the same outside folder: replacing or
    // deleting it must never reach through it.
    fs::create_directories(dir / "right");
    fs::create_directory_symlink(dir / "outside", dir / "right/stale-link");
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(dir / "right");
    EXPECT_EQ(right.at("link"), "->" + (dir / "outside"));
    // stale-link exists only on the right, so the mirror deletes the link itself; precious.txt
    // surviving shows the deletion did not follow it.
    EXPECT_EQ(right.count("stale-link"), 0u);
    std::string precious;
    EXPECT_EQ(readWholeFile(dir / "outside/precious.txt", precious), 0);
    EXPECT_EQ(precious, "must stay");
}

// Between the analysis and the apply passes a test thread changes a file the plan is about to
// replace or delete; the run must leave the change alone and say so.
TEST_F(ApplyTest, FilesChangedAfterTheAnalysisAreNeitherReplacedNorDeleted) {
    struct Case {
        const char* scenario;
        std::uint8_t deleteType;
        std::vector<std::pair<std::string, std::string>> files; // written with an old time
        std::string changed;                                    // written after the analysis
        std::map<std::string, std::string> rightAfter;
    };
    const std::vector<Case> cases = {
        {"the target was edited",
         kDeleteNever,
         {{"left/a.txt", "from the left"}, {"right/a.txt", "old"}},
         "right/a.txt",
         {{"a.txt", "edited meanwhile"}}},
        {"the source was edited",
         kDeleteNever,
         {{"left/a.txt", "from the left"}, {"right/a.txt", "old"}},
         "left/a.txt",
         {{"a.txt", "old"}}},
        {"a target expected absent appeared",
         kDeleteNever,
         {{"left/a.txt", "from the left"}},
         "right/a.txt",
         {{"a.txt", "edited meanwhile"}}},
        {"a file planned for deletion was edited",
         kDeleteForGood,
         {{"right/only.txt", "planned for deletion"}},
         "right/only.txt",
         {{"only.txt", "edited meanwhile"}}},
        {"a file in the way of a folder was edited",
         kDeleteForGood,
         {{"left/x/a.txt", "a"}, {"right/x", "in the way"}},
         "right/x",
         {{"x", "edited meanwhile"}}},
        {"a file appeared in a folder in the way of a file",
         kDeleteForGood,
         {{"left/y", "a file"}, {"right/y/seen.txt", "seen"}},
         "right/y/new.txt",
         {{"y", "/"}, {"y/new.txt", "edited meanwhile"}}},
    };
    // Both sides are emptied and the log cleared so one scenario's messages cannot satisfy the
    // next one's find.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        fs::create_directories(dir / "left");
        fs::create_directories(dir / "right");
        sink.log.clear();
        for (const auto& [path, content] : c.files) {
            // The left file is the newer one, so a mirror replaces the right one.
            writeAt(path, content, path.rfind("left/", 0) == 0 ? 1500000000 : 1000000000);
        }
        STaskRecord record = task(kTaskOneWay, c.deleteType);
        // editor.reached() is called from the before-apply callback, between the two passes; the
        // edit is dated 1600000000, after both the left (1500000000) and right (1000000000) files,
        // and acted() checks it was made.
        test::ActAtMoment editor([&] { writeAt(c.changed, "edited meanwhile", 1600000000); });
        EXPECT_EQ(sync(record, nullptr, [&] { editor.reached(); }), RunOutcome::CompletedWithErrors)
            << sink.log;
        EXPECT_TRUE(editor.acted());
        // Worked example, the source case: left a.txt is edited after the plan, so the copy is
        // dropped and right a.txt keeps "old". In the last case y stays a folder: seen.txt, known
        // to the analysis, is deleted, while new.txt, written later, is kept.
        EXPECT_EQ(snapshot(dir / "right"), c.rightAfter) << sink.log;
        // Each scenario must name the changed path with this message.
        EXPECT_NE(sink.log.find((dir / c.changed) + ": changed since the analysis"),
                  std::string::npos)
            << sink.log;
    }
}

// At the very moment a finished copy is about to take its target's place, someone edits the
// target, puts a link there, or makes the file the analysis did not see: the copy must leave it,
// whether it went in a batch or alone.
TEST_F(ApplyTest, ATargetChangedAsTheCopyTakesItsPlaceIsKept) {
    struct Case {
        const char* scenario;
        std::size_t size;
        bool targetExists;
        bool link; // a link put in the target's place, else the target written anew
    };
    // Per the scenario names, 16 bytes go in a batch and 2 MiB (2u << 20) alone; each size is
    // tried over an edited target, a target swapped for a link, and a target that appeared.
    const Case cases[] = {
        {"a batched copy over an edited target", 16, true, false},
        {"a large copy over an edited target", 2u << 20, true, false},
        {"a batched copy over a target turned into a link", 16, true, true},
        {"a large copy over a target turned into a link", 2u << 20, true, true},
        {"a batched copy where a file appeared", 16, false, false},
        {"a large copy where a file appeared", 2u << 20, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        sink.log.clear();
        writeAt("left/a.bin", std::string(c.size, 'n'), 1500000000);
        if (c.targetExists) {
            writeAt("right/a.bin", "old", 1000000000);
        } else {
            fs::create_directories(dir / "right");
        }
        STaskRecord record = task(kTaskOneWay);
        {
            // Acts just before the finished copy is renamed into place, through the target's
            // folder descriptor and name, so it changes the very entry the rename would replace.
            // It lives only in this block, so it is cleared before the checks and the next case.
            const ReplaceHook edit(
                ReplaceMoment::BeforeRename, "a.bin", [&](const FolderEntry& target) {
                    const char* name = target.name.c_str();
                    if (c.link) {
                        // A failing ASSERT_* here returns only from the lambda, not from the test.
                        ASSERT_EQ(::unlinkat(target.folder, name, 0), 0);
                        ASSERT_EQ(::symlinkat("elsewhere", target.folder, name), 0);
                        return;
                    }
                    // O_TRUNC with "edited meanwhile" (16 bytes) rewrites the target in place, or
                    // creates it when the analysis saw none.
                    const int fd =
                        ::openat(target.folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(::write(fd, "edited meanwhile", 16), 16);
                    ::close(fd);
                });
            EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
        }
        // The raced entry must survive untouched: either the link's text or the edited content.
        EXPECT_EQ(snapshot(dir / "right"),
                  (std::map<std::string, std::string>{
                      {"a.bin", c.link ? "->elsewhere" : "edited meanwhile"}}))
            << sink.log;
        EXPECT_NE(sink.log.find((dir / "right/a.bin") + ": changed since the analysis"),
                  std::string::npos)
            << sink.log;
        // The abandoned copy must leave no temporary file behind.
        EXPECT_TRUE(temporaryFiles(dir / "right").empty());
    }
}

// Right after a copy takes its name, a racer in the target folder puts another file there: a
// link to a file outside, or a hard link to it. Permissions set by path from then on would land
// on that file; they must already be on the copy.
TEST_F(ApplyTest, PermissionsNeverReachAFileSwappedInForTheFreshCopy) {
    struct Case {
        const char* scenario;
        std::size_t size;
        bool copyPermissions;
        bool replacing;
        bool hardLink; // else a symbolic link
    };
    // The first three cases give a new file the source's permissions; the fourth replaces a file
    // whose own mode, 0604, is to be kept, with CopyACL off.
    const Case cases[] = {
        {"a batched copy with its permissions, swapped for a hard link", 16, true, false, true},
        {"a large copy with its permissions, swapped for a hard link", 2u << 20, true, false, true},
        {"a large copy with its permissions, swapped for a link", 2u << 20, true, false, false},
        {"a replaced file keeping its mode, swapped for a hard link", 16, false, true, true},
    };
    // secret lies outside both sides with mode 0600; the source is 0757, so any mode change that
    // followed the swapped-in link would show on secret.
    const std::string secret = dir / "outside/secret";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        fs::remove_all(dir / "outside");
        sink.log.clear();
        dir.writeFile("outside/secret", "private");
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        writeAt("left/a.bin", std::string(c.size, 'n'), 1500000000);
        ASSERT_EQ(::chmod((dir / "left/a.bin").c_str(), 0757), 0);
        if (c.replacing) {
            writeAt("right/a.bin", "old", 1000000000);
            ASSERT_EQ(::chmod((dir / "right/a.bin").c_str(), 0604), 0);
        }
        STaskRecord record = task(kTaskOneWay);
        record.CopyACL = c.copyPermissions;
        {
            // Right after the rename the copy is unlinked and replaced, by descriptor and name,
            // with a hard link or a symbolic link to secret.
            const ReplaceHook swap(
                ReplaceMoment::AfterRename, "a.bin", [&](const FolderEntry& target) {
                    const char* name = target.name.c_str();
                    ASSERT_EQ(::unlinkat(target.folder, name, 0), 0);
                    ASSERT_EQ(c.hardLink
                                  ? ::linkat(AT_FDCWD, secret.c_str(), target.folder, name, 0)
                                  : ::symlinkat(secret.c_str(), target.folder, name),
                              0);
                });
            // The outcome is not checked: only what happened to secret matters.
            [[maybe_unused]] const RunOutcome outcome = sync(record);
        }
        struct stat info {};
        ASSERT_EQ(::stat(secret.c_str(), &info), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits; they must still
        // be exactly 0600, and the content unchanged.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << sink.log;
        std::string content;
        EXPECT_EQ(readWholeFile(secret, content), 0);
        EXPECT_EQ(content, "private");
    }
}

// Names of the temporary files' shape that the program did not write are the user's: listed,
// compared and copied, and never removed as leftovers; a crashed copy's file still goes.
TEST_F(ApplyTest, UserFilesNamedLikeTemporariesAreSynchronizedAndKept) {
    STaskRecord record = task(kTaskOneWay);
    // Only the .~tdv-0123456789abcdef.part file, named like a copy the program writes, is expected
    // to go; the draft and notes files are treated like any user file.
    writeAt("left/.~tdv-draft.part", "the user's draft", 1500000000);
    writeAt("right/.~tdv-notes.part", "the user's notes", 1000000000);
    writeAt("right/.~tdv-0123456789abcdef.part", "a crashed copy's", 1000000000);
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    // The right-only notes stay because deletion is off in this task; the draft is copied like any
    // other file.
    EXPECT_EQ(snapshot(dir / "left"),
              (std::map<std::string, std::string>{{".~tdv-draft.part", "the user's draft"}}));
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{{".~tdv-draft.part", "the user's draft"},
                                                  {".~tdv-notes.part", "the user's notes"}}));
}

TEST_F(ApplyTest, SourceChangingWhileCopiedKeepsTheOldTargetAndTheNextRunCopiesIt) {
    for (const bool moveToOld : {false, true}) {
        SCOPED_TRACE(moveToOld ? "with MoveToOld" : "without MoveToOld");
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        fs::create_directories(dir / "left");
        fs::create_directories(dir / "right");
        sink.log.clear();
        // A 20 MiB source, dated after the right file so the mirror replaces it.
        writeAt("left/big.bin", std::string(20 << 20, 'n'), 1500000000);
        writeAt("right/big.bin", "the old content", 1000000000);
        STaskRecord record = task(kTaskOneWay);
        record.MoveToOld = moveToOld;
        // The appender adds "appended" to the source at the copy's first progress report, while it
        // is still being read.
        test::ActAtMoment appender([&] {
            std::ofstream(dir / "left/big.bin", std::ios::binary | std::ios::app) << "appended";
        });
        ProgressHook firstChunk([&] { appender.reached(); });
        // Seeing the change, the run keeps the old target; with MoveToOld the expected snapshot
        // shows no ~fr_old either, so nothing was set aside.
        EXPECT_EQ(sync(record, &firstChunk), RunOutcome::CompletedWithErrors) << sink.log;
        EXPECT_TRUE(appender.acted());
        EXPECT_EQ(snapshot(dir / "right"),
                  (std::map<std::string, std::string>{{"big.bin", "the old content"}}));
        EXPECT_NE(sink.log.find((dir / "left/big.bin") + ": changed while it was being copied"),
                  std::string::npos)
            << sink.log;

        sink.log.clear();
        // The next run sees the longer source and copies all of it, 20 MiB of 'n' then "appended",
        // leaving no temporary file.
        ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
        std::string copied;
        EXPECT_EQ(readWholeFile(dir / "right/big.bin", copied), 0);
        EXPECT_EQ(copied, std::string(20 << 20, 'n') + "appended");
        EXPECT_TRUE(temporaryFiles(dir / "right").empty());
    }
}

TEST_F(ApplyTest, MoveToOldThatCannotSetAsideLeavesTheOldFileAndSkipsTheItem) {
    STaskRecord record = task(kTaskOneWay);
    record.MoveToOld = true;
    writeAt("left/a.txt", "new", 1500000000);
    writeAt("right/a.txt", "old", 1000000000);
    // The user's own file named like the old folder.
    dir.writeFile("right/~fr_old", "not a folder");
    // ~fr_old being a file, the old a.txt cannot be set aside: the error is logged with "Not a
    // directory", a.txt is not replaced, and the user's file stays as it was.
    EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"),
              (std::map<std::string, std::string>{{"a.txt", "old"}, {"~fr_old", "not a folder"}}));
    EXPECT_NE(sink.log.find((dir / "right/~fr_old") + ": Not a directory"), std::string::npos)
        << sink.log;
}

TEST_F(ApplyTest, MoveToOldKeepsTheOldFileInPlaceWhenTheCopyFails) {
    fs::create_directories(dir / "right");
    // A 1 MiB tmpfs over the right folder makes the 2 MiB copy run out of space; mounting needs
    // privileges, so the test is skipped where it fails.
    if (::mount("tmpfs", (dir / "right").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); the full-disk case needs one";
    }
    // Unmounts at scope end whether or not the expectations below pass; MNT_DETACH detaches the
    // mount even while something still uses it.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir / "right"};
    STaskRecord record = task(kTaskOneWay);
    record.MoveToOld = true;
    writeAt("left/a.bin", std::string(2 << 20, 'n'), 1500000000);
    writeAt("right/a.bin", "old", 1000000000);
    // The copy fails with ENOSPC's text; the old file stays in place rather than in ~fr_old, and
    // no temporary file is left.
    EXPECT_EQ(sync(record), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_NE(sink.log.find("No space left on device"), std::string::npos) << sink.log;
    EXPECT_EQ(snapshot(dir / "right"), (std::map<std::string, std::string>{{"a.bin", "old"}}));
    EXPECT_TRUE(temporaryFiles(dir / "right").empty());
}

// "~fr_old" folders are the user's safety net: no run compares, copies or deletes them.
TEST_F(ApplyTest, OldFoldersAreLeftOutOfTheAnalysisOnBothSides) {
    struct Case {
        const char* scenario;
        std::uint8_t kind;
        std::vector<std::string> files;
        std::map<std::string, std::string> leftAfter;
        std::map<std::string, std::string> rightAfter;
    };
    // In the first case ~fr_old folders at the top and one level down on both sides all survive a
    // mirror with deletion on. In the second, right/d/~fr_old is a file, so it is data and is
    // copied left, while the ~fr_old folder is not.
    const std::vector<Case> cases = {
        {"a mirror deletes none on the right and copies none from the left",
         kTaskOneWay,
         {"left/~fr_old/l.txt", "left/d/~fr_old/l.txt", "right/~fr_old/r.txt",
          "right/d/~fr_old/r.txt"},
         {{"~fr_old", "/"},
          {"~fr_old/l.txt", "x"},
          {"d", "/"},
          {"d/~fr_old", "/"},
          {"d/~fr_old/l.txt", "x"}},
         {{"~fr_old", "/"},
          {"~fr_old/r.txt", "x"},
          {"d", "/"},
          {"d/~fr_old", "/"},
          {"d/~fr_old/r.txt", "x"}}},
        {"a two-way run copies none back, while a file of that name is data",
         kTaskTwoWay,
         {"right/~fr_old/r.txt", "right/d/~fr_old"},
         {{"d", "/"}, {"d/~fr_old", "x"}},
         {{"~fr_old", "/"}, {"~fr_old/r.txt", "x"}, {"d", "/"}, {"d/~fr_old", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        fs::remove_all(dir / "left");
        fs::remove_all(dir / "right");
        for (const std::string& path : c.files) {
            dir.writeFile(path, "x");
        }
        STaskRecord record = task(c.kind, kDeleteForGood);
        ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
        EXPECT_EQ(snapshot(dir / "left"), c.leftAfter);
        EXPECT_EQ(snapshot(dir / "right"), c.rightAfter);
    }
}

// On two case-sensitive sides report.jpg and REPORT.JPG are two files: a copy of one must not
// land beside the other on every run.
TEST_F(ApplyTest, NamesDifferingOnlyInCaseAreTwoFilesBetweenCaseSensitiveSides) {
    for (const std::uint8_t kind : {kTaskTwoWay, kTaskOneWay}) {
        SCOPED_TRACE(kind == kTaskTwoWay ? "two-way" : "mirror");
        // Each iteration gets its own TempDir and builds CSyncRun directly, so the record points
        // there instead of at the fixture's folders.
        test::TempDir run;
        run.writeFile("left/report.jpg", "left");
        run.writeFile("right/REPORT.JPG", "right");
        setTime(run / "left/report.jpg", 1600000200);
        // report.jpg is 200 seconds newer than REPORT.JPG.
        setTime(run / "right/REPORT.JPG", 1600000000);
        STaskRecord record = task(kind, kDeleteForGood);
        record.leftPath = run / "left";
        record.rightPath = run / "right";
        CSyncRun first(record, &sink);
        ASSERT_EQ(first.run(SRunOptions{}), RunOutcome::Completed) << sink.log;
        const std::map<std::string, std::string> mirrored{{"report.jpg", "left"}};
        const std::map<std::string, std::string> both{{"report.jpg", "left"},
                                                      {"REPORT.JPG", "right"}};
        // Two-way copies each file across, leaving both names on both sides; the mirror deletes
        // REPORT.JPG and copies report.jpg.
        EXPECT_EQ(snapshot(run / "left"), kind == kTaskTwoWay ? both : mirrored);
        EXPECT_EQ(snapshot(run / "right"), kind == kTaskTwoWay ? both : mirrored);
        // A further analysis must find nothing left to do.
        EXPECT_EQ(differencesNow(record), 0u);
    }
}

TEST_F(ApplyTest, CopiedLinksKeepTheirTimeSoTheNextRunPlansNothing) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        bool leftNewer;
    };
    for (const Case& c : {Case{"mirror", kTaskOneWay, true}, Case{"two-way", kTaskTwoWay, true},
                          Case{"two-way, right newer", kTaskTwoWay, false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir run;
        fs::create_directories(run / "left");
        fs::create_directories(run / "right");
        // The two links differ only in their texts; the newer one must win.
        fs::create_symlink("to/left", run / "left/link");
        fs::create_symlink("to/right", run / "right/link");
        setTime(run / "left/link", c.leftNewer ? 1600000200 : 1600000000);
        setTime(run / "right/link", c.leftNewer ? 1600000000 : 1600000200);
        STaskRecord record = task(c.kind);
        record.leftPath = run / "left";
        record.rightPath = run / "right";
        CSyncRun first(record, &sink);
        ASSERT_EQ(first.run(SRunOptions{}), RunOutcome::Completed) << sink.log;
        // With the right newer, two-way copies the right link's text to the left.
        const std::string winner = c.leftNewer ? "->to/left" : "->to/right";
        EXPECT_EQ(snapshot(run / "left").at("link"), winner);
        EXPECT_EQ(snapshot(run / "right").at("link"), winner);
        struct stat left {};
        struct stat right {};
        // lstat reads each link's own times, not those of the path it names.
        ASSERT_EQ(::lstat((run / "left/link").c_str(), &left), 0);
        ASSERT_EQ(::lstat((run / "right/link").c_str(), &right), 0);
        // Both links must carry the same modification second, the winner's time copied onto the
        // new link.
        EXPECT_EQ(left.st_mtim.tv_sec, right.st_mtim.tv_sec);
        EXPECT_EQ(differencesNow(record), 0u) << "a second run would copy the link again";
    }
}

TEST_F(ApplyTest, LongLinkTextsAreCopiedWhole) {
    STaskRecord record = task(kTaskOneWay);
    fs::create_directories(dir / "left");
    // Around the first read size and at the longest text the system takes.
    for (const std::size_t length : {255u, 256u, 257u, 4095u}) {
        // Each link is named by its length so its copy can be looked up by name.
        fs::create_symlink(std::string(length, 'x'), dir / ("left/" + std::to_string(length)));
    }
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    const auto right = snapshot(dir / "right");
    for (const std::size_t length : {255u, 256u, 257u, 4095u}) {
        // The copy must hold the whole text of every length, none cut short.
        EXPECT_EQ(right.at(std::to_string(length)), "->" + std::string(length, 'x'));
    }
}

TEST_F(ApplyTest, FilesDatedAheadOfTheClockAreNamedInWarningsAndCounted) {
    STaskRecord record = task(kTaskTwoWay);
    dir.writeFile("left/ahead.txt", "from a machine with a wrong clock");
    dir.writeFile("left/sub/ahead-too.txt", "also");
    dir.writeFile("right/slightly-ahead.txt", "within the margin");
    dir.writeFile("right/now.txt", "present");
    // One hour and one day ahead must be warned about; one minute ahead is within the allowed
    // margin.
    const std::time_t now = std::time(nullptr);
    setTime(dir / "left/ahead.txt", now + 3600);
    setTime(dir / "left/sub/ahead-too.txt", now + 86400);
    setTime(dir / "right/slightly-ahead.txt", now + 60);
    ASSERT_EQ(sync(record), RunOutcome::Completed) << sink.log;
    // A warning names each file by its full path, including the one in a subfolder.
    EXPECT_NE(sink.log.find("Warning: " + (dir / "left/ahead.txt") + ": modified"),
              std::string::npos)
        << sink.log;
    EXPECT_NE(sink.log.find("Warning: " + (dir / "left/sub/ahead-too.txt") + ": modified"),
              std::string::npos)
        << sink.log;
    // Neither the near-future file nor the present one may be warned about.
    EXPECT_EQ(sink.log.find("slightly-ahead.txt: modified"), std::string::npos) << sink.log;
    EXPECT_EQ(sink.log.find("now.txt: modified"), std::string::npos) << sink.log;
    // The summary must count exactly the two warnings.
    EXPECT_NE(sink.log.find(", Warnings: 2 -----"), std::string::npos) << sink.log;
}

} // namespace
} // namespace tdv
