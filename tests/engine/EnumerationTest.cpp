/*
 * Tests the worker's enumeration command. A CSync subclass builds one SWorkerCommand and hands it
 * to a CTaskWorker thread. It then waits on an event that EndCommand sets, and collects counted
 * entries and reported errors through overridden callbacks. Local cases run on a temporary
 * directory or a FakeFileSystem and check names, sizes, file counts, checksums, attributes,
 * listing order, and unreadable, missing and stopped walks. A second subclass replaces
 * ListRemoteFolder with a fixed listing to check that remote entries keep identifiers, that a
 * failed sublisting stops the run, and that other command types reach EndCommand with no listing.
 */
#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/Sync.h"
#include "platform/FakeFileSystem.h"
#include "tests/engine/SyncHarness.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using test::TestSync;

// Runs one enumeration command on the worker and waits for it.
class EnumerationTask : public CSync {
public:
    using CSync::CSync;

    // Returns the command's result as copied by EndCommand. Only kEnumerateLeft fills leftTree;
    // any other type goes to rightTree. Each call starts and ends its own worker, so calls can
    // repeat on one task while both trees persist between them.
    int enumerate(const std::string& root, bool keepRoot, std::uint8_t checksumFlag = kNoChecksums,
                  int type = kEnumerateLeft) {
        // Reset before each command, so that a set left over from the previous call cannot end
        // this wait before the new command finishes.
        m_done.reset();
        auto command = std::make_unique<SWorkerCommand>();
        command->type = type;
        command->rootPath = root;
        command->keepRoot = keepRoot;
        command->checksumFlag = checksumFlag;
        command->tree = type == kEnumerateLeft ? &leftTree() : &rightTree();
        // The worker is started before the command is appended, and endAndWait joins it only after
        // the event fires, so m_result is read with the thread gone.
        CTaskWorker worker(*this);
        worker.start();
        append(std::move(command));
        // On a timeout the test fails, but the worker is still ended and the returned value is
        // whatever m_result already held.
        EXPECT_TRUE(m_done.waitFor(std::chrono::seconds(30)));
        worker.endAndWait();
        return m_result;
    }

    // Counts in the order OnEntryCounted received them; never cleared by enumerate, so they
    // accumulate across calls on one task.
    std::vector<std::uint64_t> counts;
    // Path and error code of each OnError call, also kept across calls.
    std::vector<std::pair<std::string, int>> errors;

protected:
    // The result is copied before the event is set, so enumerate sees it once the wait returns.
    void EndCommand(SWorkerCommand& command) override {
        m_result = command.result;
        m_done.set();
    }
    bool OnEntryCounted(std::uint64_t count) override {
        counts.push_back(count);
        return true;
    }
    void OnError(const std::string& text, int code) override { errors.emplace_back(text, code); }

private:
    CXEvent m_done;
    int m_result = -1;
};

// Names in list order; a null list gives an empty vector, which suits folders whose entries
// pointer stays null.
std::vector<std::string> names(const CItemList* list) {
    std::vector<std::string> out;
    if (list != nullptr) {
        for (const auto& item : *list) {
            out.push_back(item->name);
        }
    }
    return out;
}

TEST(Enumeration, EmptyRootWithAndWithoutKeepRoot) {
    STaskRecord record;
    test::TempDir dir;
    std::filesystem::create_directory(dir / "Photos");
    EnumerationTask task(record);
    // Without keepRoot only the folder's contents go into the tree, so an empty folder leaves no
    // items at all.
    EXPECT_EQ(task.enumerate(dir / "Photos", false), kResultOk);
    EXPECT_TRUE(task.leftTree().items.empty());

    // With keepRoot the folder itself becomes the single top item, named by its last component
    // even though the path ends in a slash.
    EXPECT_EQ(task.enumerate(dir / "Photos/", true), kResultOk);
    ASSERT_EQ(task.leftTree().items.size(), 1u);
    const CItem& root = *task.leftTree().items[0];
    EXPECT_EQ(root.name, "Photos");
    EXPECT_TRUE(root.isFolder());
    EXPECT_EQ(root.entries, nullptr) << "a folder without entries has no list";
    EXPECT_NE(root.modified, 0);
}

TEST(Enumeration, FileSystemRootKeepsItsWholePathAsName) {
    STaskRecord record;
    FakeFileSystem fake;
    fake.addFolder("/");
    EnumerationTask task(record, fake);
    // "/" has no last component, so the kept root takes the whole path as its name.
    EXPECT_EQ(task.enumerate("/", true), kResultOk);
    ASSERT_EQ(task.leftTree().items.size(), 1u);
    EXPECT_EQ(task.leftTree().items[0]->name, "/");
}

TEST(Enumeration, ReadsARealTreeWithSizesCountsAndChecksums) {
    STaskRecord record;
    test::TempDir dir;
    dir.writeFile("root/hello.txt", "hello");
    dir.writeFile("root/sub/deeper/a.bin", std::string(50000, 'x'));
    dir.writeFile("root/sub/b.txt", "bb");
    std::filesystem::create_directory(dir / "root/empty");
    // A link to the sub folder; it must be recorded as a link item, not followed into a second
    // copy of sub.
    std::filesystem::create_directory_symlink(dir / "root/sub", dir / "root/link");
    dir.writeFile("root/.hidden", "");
    // A name in the engine's temporary-copy form; it is left out of counts and sizes, as the file
    // count below shows.
    dir.writeFile("root/.~tdv-00000000000000ff.part", "half a copy");

    EnumerationTask task(record);
    // Passing 0 instead of the kNoChecksums default makes the walk compute file checksums.
    EXPECT_EQ(task.enumerate(dir / "root", true, 0), kResultOk);
    ASSERT_EQ(task.leftTree().items.size(), 1u);
    const CItem& root = *task.leftTree().items[0];
    // A link's size is the length of its target text, so the expected total is hello (5) + a.bin
    // (50000) + b.txt (2) plus that length.
    const auto linkSize = std::filesystem::read_symlink(dir / "root/link").string().size();
    EXPECT_EQ(root.size, 5u + 50000u + 2u + linkSize) << "a link counts with its own size";
    EXPECT_EQ(root.fileCount, 5u) << "files, the link and the hidden file; no temporary file";

    const auto findIn = [](const CItem& folder, const std::string& name) -> const CItem* {
        for (const auto& item : *folder.entries) {
            if (item->name == name) {
                return item.get();
            }
        }
        return nullptr;
    };
    const CItem* hello = findIn(root, "hello.txt");
    ASSERT_NE(hello, nullptr);
    EXPECT_TRUE(hello->checksumComputed);
    EXPECT_EQ(hello->checksum, 0x3610A686u); // CRC-32 of "hello"
    const CItem* link = findIn(root, "link");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->isFolder()) << "a link to a folder is never entered";
    EXPECT_TRUE(link->attributes & kAttrSymbolicLink);
    EXPECT_EQ(link->entries, nullptr);
    const CItem* hidden = findIn(root, ".hidden");
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(hidden->attributes & kAttrHidden);
    const CItem* sub = findIn(root, "sub");
    ASSERT_NE(sub, nullptr);
    // Sizes and counts roll up through nested folders: b.txt (2) plus deeper/a.bin (50000) gives
    // 50002 and two files.
    EXPECT_EQ(sub->size, 50002u);
    EXPECT_EQ(sub->fileCount, 2u);
    const CItem* empty = findIn(root, "empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->entries, nullptr);
    EXPECT_TRUE(task.errors.empty());
}

TEST(Enumeration, EachFolderIsListedBeforeItsSubfolders) {
    STaskRecord record;
    FakeFileSystem fake;
    // Fixture names ending in / are folders; a and c each hold one file.
    test::addFixture(fake, "/r", {{"a/"}, {"a/x"}, {"b"}, {"c/"}, {"c/y"}});
    EnumerationTask task(record, fake);
    EXPECT_EQ(task.enumerate("/r", false), kResultOk);
    EXPECT_EQ(names(&task.leftTree().items), (std::vector<std::string>{"a", "b", "c"}));
    // Counted in listing order: the whole top level (3), then a's entry, then c's.
    EXPECT_EQ(task.counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(Enumeration, EntryCountRunsOnAcrossTheRightHalf) {
    STaskRecord record;
    FakeFileSystem fake;
    test::addFixture(fake, "/l", {{"a"}, {"b"}});
    test::addFixture(fake, "/r", {{"c"}});
    EnumerationTask task(record, fake);
    task.enumerate("/l", false, kNoChecksums, kEnumerateLeft);
    // The right-side command continues the left count, 2 + 1 = 3, while a fresh left enumeration
    // restarts from zero and gives 2.
    task.enumerate("/r", false, kNoChecksums, kEnumerateRightAndCompare);
    EXPECT_EQ(task.entryCount(), 3u);
    task.enumerate("/l", false, kNoChecksums, kEnumerateLeft);
    EXPECT_EQ(task.entryCount(), 2u) << "a new analysis counts from zero";
}

TEST(Enumeration, UnreadableFolderIsMarkedAndReportedNotEmpty) {
    STaskRecord record;
    FakeFileSystem fake;
    test::addFixture(fake, "/r", {{"ok/"}, {"ok/f"}, {"locked/"}, {"locked/secret"}});
    // EACCES on one subfolder marks only that item unreadable and reports it once through OnError;
    // the walk still ends with kResultOk.
    fake.failPath("/r/locked", EACCES);
    EnumerationTask task(record, fake);
    EXPECT_EQ(task.enumerate("/r", false), kResultOk);
    ASSERT_EQ(task.leftTree().items.size(), 2u);
    const CItem& locked = *task.leftTree().items[1];
    EXPECT_EQ(locked.name, "locked");
    EXPECT_TRUE(locked.unreadable);
    EXPECT_FALSE(task.leftTree().items[0]->unreadable);
    EXPECT_EQ(task.errors, (std::vector<std::pair<std::string, int>>{{"/r/locked", EACCES}}));

    // When the root itself fails, the tree records this in rootUnreadable rather than on an item,
    // and the result stays kResultOk.
    fake.failPath("/r", EIO);
    EXPECT_EQ(task.enumerate("/r", false), kResultOk);
    EXPECT_TRUE(task.leftTree().rootUnreadable);
}

TEST(Enumeration, MissingFolderHasNoEntriesAndNoError) {
    STaskRecord record;
    FakeFileSystem fake;
    EnumerationTask task(record, fake);
    // A nonexistent root is treated as empty: no items, no OnError call, and rootUnreadable stays
    // false.
    EXPECT_EQ(task.enumerate("/absent", false), kResultOk);
    EXPECT_TRUE(task.leftTree().items.empty());
    EXPECT_FALSE(task.leftTree().rootUnreadable);
    EXPECT_TRUE(task.errors.empty());
}

TEST(Enumeration, StopEndsTheWalkAsStopped) {
    STaskRecord record;
    FakeFileSystem fake;
    test::addFixture(fake, "/r", {{"a"}, {"b"}});
    EnumerationTask task(record, fake);
    // stop() is called before the command is even queued, and the enumeration still ends as
    // kResultStopped, so the request persists until the walk runs.
    task.stop();
    EXPECT_EQ(task.enumerate("/r", false), kResultStopped);
}

} // namespace
} // namespace tdv

namespace tdv {
namespace {

// A remote side: entries come from the provider's listing; a marked entry keeps the text passed
// with it as its identifier, and checksums are never read.
class RemoteEnumeration : public CSync {
public:
    using CSync::CSync;

    // Same flow as EnumerationTask::enumerate, but the command always targets leftTree and names a
    // Google Drive location with root identifier root-id, so listing goes through
    // ListRemoteFolder.
    int enumerate(std::uint8_t type = kEnumerateLeft) {
        m_done.reset();
        auto command = std::make_unique<SWorkerCommand>();
        command->type = type;
        command->locationKind = kLocationGoogleDrive;
        command->rootPath = "/drive";
        command->rootId = "root-id";
        command->checksumFlag = 0;
        command->tree = &leftTree();
        CTaskWorker worker(*this);
        worker.start();
        append(std::move(command));
        EXPECT_TRUE(m_done.waitFor(std::chrono::seconds(30)));
        worker.endAndWait();
        return m_result;
    }

    std::vector<std::string> listed; // "path|identifier" per listing call
    // When set, every listing other than /drive returns 1.
    bool failSubfolder = false;
    // Command types in the order EndCommand received them.
    std::vector<int> endedTypes;

protected:
    // /drive yields a folder, a file, and a file whose fifth field is false; a false from any
    // onEntry turns the return into 1. Other paths list nothing and return 0, or 1 when
    // failSubfolder is set.
    int ListRemoteFolder(
        SWorkerCommand& /*command*/, const std::string& path, const std::string& identifier,
        const std::function<bool(const SEntryData&, const std::string&)>& onEntry) override {
        listed.push_back(path + "|" + identifier);
        if (path == "/drive") {
            SEntryData folder{"Photos", kAttrFolder, 0, 5, true, {}};
            SEntryData file{"a.jpg", kAttrNormal, 10, 6, true, {}};
            // With the fifth field false, the text "ignored" is not kept, as the empty identifier
            // checked below shows.
            SEntryData plain{"b.jpg", kAttrNormal, 20, 7, false, {}};
            return onEntry(folder, "id-photos") && onEntry(file, "id-a") &&
                           onEntry(plain, "ignored")
                       ? 0
                       : 1;
        }
        return failSubfolder ? 1 : 0;
    }
    void EndCommand(SWorkerCommand& command) override {
        endedTypes.push_back(command.type);
        m_result = command.result;
        m_done.set();
    }

private:
    CXEvent m_done;
    int m_result = -1;
};

TEST(Enumeration, RemoteEntriesCarryTheirIdentifiers) {
    STaskRecord record;
    RemoteEnumeration task(record);
    EXPECT_EQ(task.enumerate(), kResultOk);
    // Subfolders are listed by identifier when they have one.
    EXPECT_EQ(task.listed, (std::vector<std::string>{"/drive|root-id", "/drive/Photos|id-photos"}));
    const CItemList& items = task.leftTree().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->identifier(), "id-photos");
    EXPECT_EQ(items[1]->identifier(), "id-a");
    EXPECT_EQ(items[2]->identifier(), "");
    EXPECT_FALSE(items[1]->checksumComputed) << "remote content is never read for checksums";

    // The Photos listing now returns 1, and a nonzero listing result ends the walk as
    // kResultStopped.
    task.failSubfolder = true;
    EXPECT_EQ(task.enumerate(), kResultStopped) << "a failed remote listing ends the enumeration";
}

TEST(Enumeration, OtherCommandTypesPassThroughToEndCommand) {
    STaskRecord record;
    RemoteEnumeration task(record);
    // Besides two named types, a plain 9 is passed; each must reach EndCommand with kResultOk and
    // trigger no listing.
    for (const int type : {static_cast<int>(kExcludeAllPass), static_cast<int>(kRebuildList), 9}) {
        EXPECT_EQ(task.enumerate(static_cast<std::uint8_t>(type)), kResultOk);
    }
    EXPECT_EQ(task.endedTypes, (std::vector<int>{kExcludeAllPass, kRebuildList, 9}));
    EXPECT_TRUE(task.listed.empty()) << "no engine work for these types";
}

} // namespace
} // namespace tdv
