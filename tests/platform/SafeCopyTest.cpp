#include "platform/SafeCopy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const std::string& path) {
    std::string bytes;
    EXPECT_EQ(readWholeFile(path, bytes), 0) << path;
    return bytes;
}

TEST(SafeCopy, CopiesContentModeAndTime) {
    test::TempDir dir;
    dir.writeFile("src/a.txt", "new content");
    ASSERT_EQ(::chmod((dir / "src/a.txt").c_str(), 0640), 0);
    const timespec times[2] = {{1600000000, 0}, {1600000000, 123456700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/a.txt").c_str(), times, 0), 0);
    std::filesystem::create_directory(dir / "dst");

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
    EXPECT_EQ(folderNames(dir / "dst"), (std::vector<std::string>{"a.txt"}));
}

TEST(SafeCopy, ReplacesAnExistingTargetWhole) {
    test::TempDir dir;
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
    EXPECT_EQ(copyFileSafely(
                  dir / "src/big", dir / "dst/big",
                  [](std::uint64_t, std::uint64_t) { return false; }, error),
              CopyResult::Stopped);
    EXPECT_EQ(contentOf(dir / "dst/big"), "precious");
    EXPECT_EQ(folderNames(dir / "dst"), (std::vector<std::string>{"big"}));

    EXPECT_EQ(copyFileSafely(dir / "src/absent", dir / "dst/big", nullptr, error),
              CopyResult::Failed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(copyFileSafely(dir / "src/big", dir / "nowhere/big", nullptr, error),
              CopyResult::Failed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(contentOf(dir / "dst/big"), "precious");
    EXPECT_EQ(folderNames(dir / "dst"), (std::vector<std::string>{"big"}));
}

TEST(SafeCopy, LinksAreCopiedAsLinks) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directories(dir / "dst");
    std::filesystem::create_directory_symlink("../elsewhere", dir / "src/link");
    int error = 0;
    EXPECT_EQ(copyFileSafely(dir / "src/link", dir / "dst/link", nullptr, error), CopyResult::Done);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dst/link"));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "dst/link"), "../elsewhere");
}

TEST(SafeCopy, TemporaryNamesAreRecognised) {
    const std::pair<const char*, bool> cases[] = {
        {".~tdv-0123456789abcdef.part", true},
        {".~tdv-.part", false},
        {"report.part", false},
        {".~tdv-x.partial", false},
    };
    for (const auto& [name, temporary] : cases) {
        EXPECT_EQ(isTemporaryName(name), temporary) << name;
    }
}

} // namespace
} // namespace tdv
