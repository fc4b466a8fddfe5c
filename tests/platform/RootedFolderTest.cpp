/*
 * Checks RootedFolder, which opens a root folder and then makes, renames, removes, opens and
 * changes entries given by full path. It acts only when the path lies beneath that root and no
 * folder on the way below the root is a link. Each operation returns 0 or an errno value: EXDEV
 * for a path outside the root, EINVAL for dot or doubled-slash components, ELOOP for a linked
 * folder and EBADF when no root is open. Every case runs once per resolution method, picked
 * through a static switch. Folder changes are only synced when syncTouchedFolders is called.
 */
#include "platform/RootedFolder.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tdv {
namespace {

// Lists every entry below folder as a path relative to it, sorted so that the comparison does not
// depend on directory order; the iterator does not descend into linked folders, so a link shows as
// one entry.
std::vector<std::string> treeOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        names.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs every case twice: resolved by the kernel, and by the descriptor walk of older kernels.
class RootedFolderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { RootedFolder::useDescriptorWalkForTesting(GetParam()); }
    // The switch is process-wide, so it is put back for whatever test runs next.
    void TearDown() override { RootedFolder::useDescriptorWalkForTesting(false); }

    // root/inside/ holds a file; outside/ (beside the root) holds a file and a folder that
    // nothing in the tree may reach.
    void makeTree() {
        dir.writeFile("root/inside/file", "in");
        dir.writeFile("outside/victim", "out");
        std::filesystem::create_directory(dir / "outside/folder");
        ASSERT_EQ(rooted.open(dir / "root"), 0);
    }
    // The tree's folder becomes a link to the outside, as another process might do mid-run.
    void swapInsideForLink() {
        // The real folder stays reachable as root/moved, which the rename cases use as their other
        // end.
        std::filesystem::rename(dir / "root/inside", dir / "root/moved");
        std::filesystem::create_directory_symlink(dir / "outside", dir / "root/inside");
    }

    test::TempDir dir;
    RootedFolder rooted;
};

TEST_P(RootedFolderTest, OperatesBeneathTheRoot) {
    makeTree();
    const std::string root = dir / "root";
    EXPECT_EQ(rooted.makeFolder(root + "/inside/sub"), 0);
    // A name already taken is reported, not treated as done.
    EXPECT_EQ(rooted.makeFolder(root + "/inside/sub"), EEXIST);
    EXPECT_EQ(rooted.rename(root + "/inside/file", root + "/inside/sub/renamed"), 0);
    LocalStatus status;
    ASSERT_EQ(rooted.status(root + "/inside/sub/renamed", status), 0);
    EXPECT_FALSE(status.isFolder);
    // Two bytes: the content "in" written by makeTree.
    EXPECT_EQ(status.size, 2u);
    EXPECT_EQ(rooted.setMode(root + "/inside/sub/renamed", 0604), 0);
    // Seconds and nanoseconds, both checked through stat below.
    EXPECT_EQ(rooted.setModifiedTime(root + "/inside/sub/renamed", {1600000000, 5}), 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "root/inside/sub/renamed").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 5);
    Descriptor file;
    EXPECT_EQ(rooted.openBeneath(root + "/inside/new", O_WRONLY | O_CREAT | O_EXCL, file), 0);
    // taken reports whether the name exists; the file was created with O_EXCL just above.
    EXPECT_TRUE(rooted.taken(root + "/inside/new"));
    EXPECT_FALSE(rooted.taken(root + "/inside/absent"));
    EXPECT_EQ(rooted.removeFile(root + "/inside/new"), 0);
    EXPECT_EQ(rooted.removeFile(root + "/inside/sub/renamed"), 0);
    EXPECT_EQ(rooted.removeFolder(root + "/inside/sub"), 0);
    EXPECT_EQ(rooted.syncTouchedFolders(), 0);
    // Only the folder made by makeTree remains once every added entry is removed.
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"inside"}));
}

TEST_P(RootedFolderTest, NoOperationPassesThroughAFolderReplacedByALink) {
    makeTree();
    swapInsideForLink();
    const std::string inside = dir / "root/inside";
    struct Case {
        const char* what;
        std::function<int()> operation;
    };
    const std::vector<Case> cases = {
        {"remove a file",
         [&] {
             return rooted.removeFile(inside + "/victim");
         }},
        {"remove a folder",
         [&] {
             return rooted.removeFolder(inside + "/folder");
         }},
        {"make a folder",
         [&] {
             return rooted.makeFolder(inside + "/made");
         }},
        {"rename out of it",
         [&] {
             return rooted.rename(inside + "/victim", dir / "root/moved/taken");
         }},
        {"rename into it",
         [&] {
             return rooted.rename(dir / "root/moved/file", inside + "/victim");
         }},
        {"set a mode",
         [&] {
             return rooted.setMode(inside + "/victim", 0777);
         }},
        {"set a time",
         [&] {
             return rooted.setModifiedTime(inside + "/victim", {1, 0});
         }},
        {"create a file",
         [&] {
             Descriptor fd;
             return rooted.openBeneath(inside + "/created", O_WRONLY | O_CREAT, fd);
         }},
        {"open a file to read",
         [&] {
             Descriptor fd;
             return rooted.openBeneath(inside + "/victim", O_RDONLY, fd);
         }},
        {"status", [&] {
             LocalStatus status;
             return rooted.status(inside + "/victim", status);
         }}};
    for (const Case& c : cases) {
        // Each operation is refused with ELOOP, whether the linked folder is on the source side
        // or, for renames, on the target side.
        EXPECT_EQ(c.operation(), ELOOP) << c.what;
    }
    EXPECT_EQ(treeOf(dir / "outside"), (std::vector<std::string>{"folder", "victim"}));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "outside/victim").c_str(), &info), 0);
    // The refused setMode and setModifiedTime left the outside file's mode and time alone.
    EXPECT_NE(info.st_mode & 07777, 0777u);
    EXPECT_NE(info.st_mtim.tv_sec, 1);
    // The link itself is an entry of the tree like any other and may be removed.
    EXPECT_EQ(rooted.removeFile(inside), 0);
    // Removing the link took only the link: the outside folder still holds both its entries.
    EXPECT_EQ(treeOf(dir / "outside"), (std::vector<std::string>{"folder", "victim"}));
}

TEST_P(RootedFolderTest, RefusesPathsThatAreNotBeneathTheRoot) {
    makeTree();
    const std::string root = dir / "root";
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {dir / "outside/victim", EXDEV},
        {root + "-sibling/file", EXDEV},
        {root, EXDEV}, // the root has no parent in the tree
        {root + "/../outside/victim", EINVAL},
        {root + "/inside/../../outside/victim", EINVAL},
        {root + "/./inside/file", EINVAL},
        {root + "/inside//file", EINVAL},
    };
    for (const auto& c : cases) {
        // removeFile serves as the probe: each path is refused before anything is touched, and dot
        // components are refused rather than tidied.
        EXPECT_EQ(rooted.removeFile(c.path), c.error) << c.path;
    }
    EXPECT_EQ(treeOf(dir / "outside"), (std::vector<std::string>{"folder", "victim"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "root/inside/file"));
}

TEST_P(RootedFolderTest, ARootThatIsALinkIsTheFolderItNames) {
    dir.writeFile("real/file", "x");
    std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
    // The trailing slash is dropped from the reported path, while operations land in the folder
    // the link names.
    ASSERT_EQ(rooted.open(dir / "alias/"), 0);
    EXPECT_EQ(rooted.path(), dir / "alias");
    EXPECT_EQ(rooted.rename(dir / "alias/file", dir / "alias/renamed"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "real/renamed"));
}

TEST_P(RootedFolderTest, EachChangedFolderIsSyncedOnceWhateverTheNumberOfChanges) {
    makeTree();
    const std::string inside = dir / "root/inside";
    // Clears whatever makeTree left owed, so only the changes below count.
    ASSERT_EQ(rooted.syncTouchedFolders(), 0);
    const std::uint64_t before = RootedFolder::folderSyncsForTesting();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(rooted.makeFolder(inside + "/f" + std::to_string(i)), 0);
    }
    ASSERT_EQ(rooted.rename(inside + "/file", inside + "/f0/file"), 0);
    // Changes only record their folder; nothing is synced yet.
    EXPECT_EQ(RootedFolder::folderSyncsForTesting(), before);
    EXPECT_EQ(rooted.syncTouchedFolders(), 0);
    EXPECT_EQ(RootedFolder::folderSyncsForTesting(), before + 2); // inside and inside/f0
    // A second call finds nothing owed and syncs nothing.
    EXPECT_EQ(rooted.syncTouchedFolders(), 0);
    EXPECT_EQ(RootedFolder::folderSyncsForTesting(), before + 2);
}

TEST_P(RootedFolderTest, AClosedRootRefusesEverything) {
    RootedFolder closed;
    EXPECT_EQ(closed.open(dir / "missing"), ENOENT);
    EXPECT_FALSE(closed.isOpen());
    // After a failed open every operation reports EBADF.
    EXPECT_EQ(closed.makeFolder(dir / "missing/x"), EBADF);
}

INSTANTIATE_TEST_SUITE_P(Resolution, RootedFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("DescriptorWalk")
                                                : std::string("Kernel");
                         });

} // namespace
} // namespace tdv
