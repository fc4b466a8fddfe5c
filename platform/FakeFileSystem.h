// An in-memory file system for tests: folders, files with content, times and attributes as the
// test sets them, listing in insertion order, and failures injected per path, for reads and for
// writes. It can make a folder unlistable or a file undeletable even for root, which real
// permission bits cannot. Its trees (openTree) change the same memory; what they move to the
// trash is kept aside where the test can see it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace tdv {

class FakeFileSystem final : public FileSystem {
public:
    // Adds a folder (and its missing parents). Times in 100-ns units since 1601.
    void addFolder(const std::string& path, std::int64_t modified = 0);
    // Adds or replaces a file (and its missing parent folders).
    void addFile(const std::string& path, const std::string& content, std::int64_t modified,
                 std::uint32_t attributes = kAttrNormal);
    // Adds or replaces a symbolic link holding target (and its missing parent folders).
    void addLink(const std::string& path, const std::string& target, std::int64_t modified);
    // The traits of the folder at path and every folder below it (the nearest setting wins).
    void setFolderTraits(const std::string& path, FolderTraits traits);
    // Makes listing (or reading) the path fail with the errno code; 0 clears it.
    void failPath(const std::string& path, int error);
    // Makes every change at the path fail with the errno code (copying or writing over it,
    // creating, removing, renaming from or to it, setting its mode or time, trashing it); 0
    // clears it.
    void failWrites(const std::string& path, int error);
    // Makes every sync of staged copies' data (RootedTree::syncStagedData) fail with the errno
    // code, as a disk that lost written data; 0 clears it.
    void failDataSyncs(int error);
    // Makes every sync of the changed folders (RootedTree::syncChanges) fail with the errno
    // code; 0 clears it.
    void failFolderSyncs(int error);

    // What the tests look at afterwards.
    [[nodiscard]] bool exists(const std::string& path);
    // The content of a file (or a link's text); empty when there is none.
    [[nodiscard]] std::string contentOf(const std::string& path);
    // The paths moved to the trash so far, in order.
    [[nodiscard]] std::vector<std::string> trashed();

    int listFolder(const std::string& path, bool followFinalLink,
                   const std::function<bool(const DirEntry&)>& onEntry) override;
    int status(const std::string& path, bool followFinalLink, std::uint32_t& attributes,
               std::uint64_t& size, std::int64_t& modified) override;
    int readFile(const std::string& path, std::size_t blockSize,
                 const std::function<bool(const char*, std::size_t)>& onBlock) override;
    FolderTraits folderTraits(const std::string& path, bool followFinalLink) override;
    std::unique_ptr<RootedTree> openTree(const std::string& root, int& error) override;

private:
    friend class FakeTree;
    friend class FakeStagedFile;

    struct Node {
        bool folder = false;
        std::string content;
        std::int64_t modified = 0;
        std::uint32_t attributes = kAttrNormal;
        unsigned mode = 0644;
        std::vector<std::string> children; // names, in insertion order
    };

    Node& ensureFolder(const std::string& path);
    // With m_lock held: the injected write failure of path, or 0.
    [[nodiscard]] int writeFailure(const std::string& path) const;
    // With m_lock held: puts node at path, whose parent folder must exist (ENOENT/ENOTDIR).
    [[nodiscard]] int place(const std::string& path, Node node);
    // With m_lock held: takes the entry at path and everything below it out of the tree.
    void unlink(const std::string& path);

    std::mutex m_lock;
    std::map<std::string, Node> m_nodes;
    std::map<std::string, int> m_failures;
    std::map<std::string, int> m_writeFailures;
    std::map<std::string, FolderTraits> m_traits;
    std::vector<std::string> m_trashed;
    int m_dataSyncFailure = 0;
    int m_folderSyncFailure = 0;
};

} // namespace tdv
