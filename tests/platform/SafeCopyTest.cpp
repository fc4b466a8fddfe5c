/*
 * Checks copyFileSafely and stageCopy, which copy one file onto a target name. The target then
 * holds either its old content or the whole new file, with mode and modified time carried over and
 * no temporary file left behind. A copy reports Done, Stopped, Failed or SourceChanged, plus an
 * errno through its error argument. It calls an optional progress callback with bytes done and
 * total, and stops when the callback returns false. A StagedCopy holds a finished copy until
 * commit puts it in place or its destruction drops it. syncStagedData settles the data of several
 * staged copies together, and sync counters and a forced sync failure let the tests count and
 * break syncs.
 */
#include "platform/SafeCopy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/support/Files.h"
#include "tests/support/Moment.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

using test::contentOf;
using test::namesIn;

TEST(SafeCopy, CopiesContentModeAndTime) {
    test::TempDir dir;
    dir.writeFile("src/a.txt", "new content");
    ASSERT_EQ(::chmod((dir / "src/a.txt").c_str(), 0640), 0);
    // Access time, then modification time; the nanoseconds check that sub-second precision is
    // carried over.
    const timespec times[2] = {{1600000000, 0}, {1600000000, 123456700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/a.txt").c_str(), times, 0), 0);
    std::filesystem::create_directory(dir / "dst");

    // Preset to -1 so that success is seen to write 0.
    int error = -1;
    EXPECT_EQ(copyFileSafely(dir / "src/a.txt", dir / "dst/a.txt", nullptr, error),
              CopyResult::Done);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(contentOf(dir / "dst/a.txt"), "new content");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "dst/a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456700);
    // Only the copied name is in the folder, so no temporary file remains.
    EXPECT_EQ(namesIn(dir / "dst"), (std::vector<std::string>{"a.txt"}));
}

TEST(SafeCopy, NewFilesReachTheDiskBeforeTheirNameDoes) {
    test::TempDir dir;
    dir.writeFile("src/new", "fresh");
    dir.writeFile("src/old", "replacement");
    dir.writeFile("dst/old", "replaced");
    // Both a new name and one that replaces an existing file cost exactly one file sync.
    for (const char* name : {"new", "old"}) {
        const std::uint64_t before = fileSyncsForTesting();
        int error = 0;
        ASSERT_EQ(
            copyFileSafely(dir / "src" + "/" + name, dir / "dst" + "/" + name, nullptr, error),
            CopyResult::Done);
        EXPECT_EQ(fileSyncsForTesting(), before + 1) << name;
    }
}

TEST(SafeCopy, ReplacesAnExistingTargetWhole) {
    test::TempDir dir;
    // 3 << 20 is 3145728 bytes, enough that progress may be reported more than once; the last
    // report must equal the total.
    dir.writeFile("src/a", std::string(3 << 20, 'n'));
    dir.writeFile("dst/a", "old");
    std::vector<std::uint64_t> progress;
    int error = 0;
    EXPECT_EQ(copyFileSafely(
                  dir / "src/a", dir / "dst/a",
                  [&](std::uint64_t done, std::uint64_t total) {
                      progress.push_back(done);
                      EXPECT_EQ(total, 3u << 20);
                      return true;
                  },
                  error),
              CopyResult::Done);
    EXPECT_EQ(contentOf(dir / "dst/a"), std::string(3 << 20, 'n'));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 3u << 20);
}

TEST(SafeCopy, StoppedOrFailedCopyLeavesTheOldTargetAndNoTemporaryFile) {
    test::TempDir dir;
    dir.writeFile("src/big", std::string(20 << 20, 'b'));
    dir.writeFile("dst/big", "precious");
    int error = 0;
    // Stopping at the first progress call leaves the old target and no temporary file.
    EXPECT_EQ(copyFileSafely(
                  dir / "src/big", dir / "dst/big",
                  [](std::uint64_t, std::uint64_t) { return false; }, error),
              CopyResult::Stopped);
    EXPECT_EQ(contentOf(dir / "dst/big"), "precious");
    // Only big remains, so the stopped copy left no temporary file behind.
    EXPECT_EQ(namesIn(dir / "dst"), (std::vector<std::string>{"big"}));

    // A missing source and a missing target folder both fail with ENOENT without touching dst/big.
    EXPECT_EQ(copyFileSafely(dir / "src/absent", dir / "dst/big", nullptr, error),
              CopyResult::Failed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(copyFileSafely(dir / "src/big", dir / "nowhere/big", nullptr, error),
              CopyResult::Failed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(contentOf(dir / "dst/big"), "precious");
    EXPECT_EQ(namesIn(dir / "dst"), (std::vector<std::string>{"big"}));
}

TEST(SafeCopy, LinksAreCopiedAsLinks) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directories(dir / "dst");
    // The link's text is copied as it stands, not followed: nothing called elsewhere exists.
    std::filesystem::create_directory_symlink("../elsewhere", dir / "src/link");
    int error = 0;
    EXPECT_EQ(copyFileSafely(dir / "src/link", dir / "dst/link", nullptr, error), CopyResult::Done);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dst/link"));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "dst/link"), "../elsewhere");
}

TEST(SafeCopy, StagedCopyTouchesTheTargetOnlyWhenCommitted) {
    test::TempDir dir;
    dir.writeFile("src/a", "new");
    dir.writeFile("dst/a", "old");
    int error = 0;
    {
        StagedCopy staged;
        ASSERT_EQ(stageCopy(dir / "src/a", dir / "dst/a", nullptr, staged, error),
                  CopyResult::Done);
        // source() describes the staged source: three bytes of "new".
        EXPECT_EQ(staged.source().size, 3u);
        EXPECT_EQ(contentOf(dir / "dst/a"), "old");
        // Between staging and commit the old file may go elsewhere (set aside).
        ASSERT_EQ(::rename((dir / "dst/a").c_str(), (dir / "aside").c_str()), 0);
        // Commit still puts the new file at the target name, though the old file has moved away.
        EXPECT_EQ(staged.commit(), 0);
    }
    EXPECT_EQ(contentOf(dir / "dst/a"), "new");
    EXPECT_EQ(contentOf(dir / "aside"), "old");

    dir.writeFile("src/a", "newer");
    {
        StagedCopy dropped;
        ASSERT_EQ(stageCopy(dir / "src/a", dir / "dst/a", nullptr, dropped, error),
                  CopyResult::Done);
    }
    // Dropping the StagedCopy without commit leaves the target as it was and no temporary file.
    EXPECT_EQ(contentOf(dir / "dst/a"), "new");
    EXPECT_EQ(namesIn(dir / "dst"), (std::vector<std::string>{"a"}));
}

// Copies staged with their sync owed are settled by one sync for the batch. When that sync
// fails, no copy of the batch may replace its target: its data may never have reached the disk.
TEST(SafeCopy, AFailedBatchSyncFailsEveryCopyOfTheBatch) {
    test::TempDir dir;
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const std::string& name : names) {
        dir.writeFile("src/" + name, "new " + name);
    }
    dir.writeFile("dst/b", "old b");
    const auto stageBatch = [&](std::vector<std::unique_ptr<StagedCopy>>& batch) {
        for (const std::string& name : names) {
            auto staged = std::make_unique<StagedCopy>();
            int error = 0;
            // AT_FDCWD makes each path relative to the working folder; StageOptions{false} leaves
            // the data sync to syncStagedData.
            ASSERT_EQ(stageCopy(FolderEntry{AT_FDCWD, dir / ("src/" + name)},
                                FolderEntry{AT_FDCWD, dir / ("dst/" + name)}, nullptr, *staged,
                                error, StageOptions{false}),
                      CopyResult::Done);
            batch.push_back(std::move(staged));
        }
    };
    const auto pointers = [](const std::vector<std::unique_ptr<StagedCopy>>& batch) {
        std::vector<StagedCopy*> copies;
        for (const auto& staged : batch) {
            copies.push_back(staged.get());
        }
        return copies;
    };

    std::vector<std::unique_ptr<StagedCopy>> failed;
    stageBatch(failed);
    // Every file-system sync fails with EIO until this is reset to 0 right after the batch sync.
    failFileSystemSyncsForTesting(EIO);
    syncStagedData(pointers(failed));
    failFileSystemSyncsForTesting(0);
    for (const auto& staged : failed) {
        // Each commit returns the batch's EIO, so neither a nor c appears and the old b is not
        // replaced.
        EXPECT_EQ(staged->commit(), EIO);
    }
    EXPECT_EQ(namesIn(dir / "dst"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(contentOf(dir / "dst/b"), "old b");

    std::vector<std::unique_ptr<StagedCopy>> settled;
    stageBatch(settled);
    const std::uint64_t fileSyncs = fileSyncsForTesting();
    // The same three copies, now synced without failure, all commit.
    syncStagedData(pointers(settled));
    for (const auto& staged : settled) {
        EXPECT_EQ(staged->commit(), 0);
    }
    // One sync for the batch, none per file (before Linux 5.8: one per file instead).
    if (fileSystemSyncsForTesting() > 0) {
        EXPECT_EQ(fileSyncsForTesting(), fileSyncs);
    }
    for (const std::string& name : names) {
        EXPECT_EQ(contentOf(dir / ("dst/" + name)), "new " + name);
    }
}

// The source is edited by another thread while the copy is between its first and its last
// chunk; the copy must then match no half-way version and is dropped.
TEST(SafeCopy, SourceChangedWhileBeingCopiedIsDropped) {
    // edit changes the source path while the copy is under way; expected is the result that change
    // must cause.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> edit;
        CopyResult expected;
    };
    const Case cases[] = {
        {"appended to",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "tail", 4), 4);
             ::close(fd);
         },
         CopyResult::SourceChanged},
        {"rewritten in place",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
             ::close(fd);
         },
         CopyResult::SourceChanged},
        {"rewritten in place with its time put back",
         [](const std::string& path) {
             // Restoring the old times means the change must be caught without relying on the
             // modified time.
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
             ::close(fd);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         CopyResult::SourceChanged},
        {"only read", [](const std::string& path) { EXPECT_TRUE(fs::exists(path)); },
         CopyResult::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string source = dir / "src/big";
        // 20 << 20 is 20971520 bytes, so the copy has a first and a last chunk for the edit to
        // fall between.
        dir.writeFile("src/big", std::string(20 << 20, 's'));
        // An old time, so that any write moves it whatever the clock's granularity.
        const timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
        dir.writeFile("dst/big", "precious");
        // The edit is tied to reached(), called from the progress callback, and acted() confirms
        // that it happened.
        test::ActAtMoment editor([&] { c.edit(source); });
        int error = 0;
        const CopyResult result = copyFileSafely(
            source, dir / "dst/big",
            [&](std::uint64_t, std::uint64_t) {
                editor.reached();
                return true;
            },
            error);
        EXPECT_TRUE(editor.acted());
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(namesIn(dir / "dst"), (std::vector<std::string>{"big"}));
        if (c.expected == CopyResult::Done) {
            EXPECT_EQ(contentOf(dir / "dst/big"), contentOf(source));
        } else {
            // A changed source is reported with EAGAIN and leaves the precious target as it was.
            EXPECT_EQ(error, EAGAIN);
            EXPECT_EQ(contentOf(dir / "dst/big"), "precious");
        }
    }
}

TEST(SafeCopy, OnlyRegularFilesAndLinksAreRead) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directories(dir / "dst");
    // A FIFO without a writer would block an ordinary open for ever.
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0644), 0);
    std::vector<std::string> specials = {"fifo"};
    struct stat null {};
    // Making a device node usually needs privilege, so the device case is only added when mknod
    // succeeds.
    if (::stat("/dev/null", &null) == 0 &&
        ::mknod((dir / "src/device").c_str(), S_IFCHR | 0644, null.st_rdev) == 0) {
        specials.emplace_back("device");
    }
    for (const std::string& name : specials) {
        int error = 0;
        EXPECT_EQ(copyFileSafely(dir / ("src/" + name), dir / ("dst/" + name), nullptr, error),
                  CopyResult::Failed)
            << name;
        // Both are refused with EINVAL, and nothing is created in dst.
        EXPECT_EQ(error, EINVAL) << name;
    }
    EXPECT_EQ(namesIn(dir / "dst"), std::vector<std::string>{});
}

TEST(SafeCopy, CopiesIntoTheFolderItWasGivenEvenWhenItsPathIsSwapped) {
    test::TempDir dir;
    dir.writeFile("src/a", "data");
    std::filesystem::create_directories(dir / "dst");
    std::filesystem::create_directories(dir / "outside");
    // Both folders are held open before dst is swapped for a link to outside.
    const int source = ::open((dir / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int target = ::open((dir / "dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    std::filesystem::rename(dir / "dst", dir / "moved");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "dst");
    int error = 0;
    // Source and target are each a folder descriptor plus a name, so the copy lands in the folder
    // opened before, which is now at moved.
    EXPECT_EQ(copyFileSafely({source, "a"}, {target, "a"}, nullptr, error), CopyResult::Done);
    ::close(source);
    ::close(target);
    EXPECT_EQ(contentOf(dir / "moved/a"), "data");
    EXPECT_EQ(namesIn(dir / "outside"), std::vector<std::string>{});
}

TEST(SafeCopy, TemporaryNamesAreRecognised) {
    // Only ".~tdv-", then exactly sixteen lowercase hexadecimal digits, then ".part" match;
    // fifteen or seventeen digits, capitals or a non-hex letter do not.
    const std::pair<const char*, bool> cases[] = {
        {".~tdv-0123456789abcdef.part", true},
        {".~tdv-.part", false},
        {"report.part", false},
        {".~tdv-x.partial", false},
        // A user's names of a like shape: only the exact form the program writes is its own.
        {".~tdv-notes.part", false},
        {".~tdv-0123456789ABCDEF.part", false},
        {".~tdv-0123456789abcde.part", false},
        {".~tdv-0123456789abcdef0.part", false},
        {".~tdv-0123456789abcdeg.part", false},
    };
    for (const auto& [name, temporary] : cases) {
        EXPECT_EQ(isTemporaryName(name), temporary) << name;
    }
}

} // namespace
} // namespace tdv
