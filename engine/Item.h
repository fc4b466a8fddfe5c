// Item records: one per file or folder of a walked tree. Each task kind makes its own larger
// record (NewFileItem/NewFolderItem) whose first part is CItem; a tree owns its items, a folder
// owns its entries, and destroying a tree destroys everything below it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace tdv {

class CItem;
using CItemList = std::vector<std::unique_ptr<CItem>>;

class CItem {
public:
    virtual ~CItem() = default;

    [[nodiscard]] bool isFolder() const { return (attributes & kAttrFolder) != 0; }
    [[nodiscard]] bool isLink() const { return (attributes & kAttrSymbolicLink) != 0; }
    // The provider's identifier of a remote entry; empty for local entries.
    [[nodiscard]] const std::string& identifier() const;
    void setIdentifier(std::string identifier);

    std::string name;
    std::uint64_t size = 0;             // folder: sum of the file sizes in its subtree
    std::int64_t modified = 0;          // 100-ns units since 1601 (platform/FileTime.h)
    std::uint64_t fileCount = 0;        // folders: files in the subtree
    std::unique_ptr<CItemList> entries; // folders: null when the folder had no entry
    std::uint32_t attributes = 0;
    std::uint32_t checksum = 0; // CRC-32 when checksumComputed
    bool checksumComputed = false;
    // A folder that exists but could not be listed: its entries are unknown, not absent.
    bool unreadable = false;
    // Folders: how the folder's file system treats names and times (remote folders: case-sensitive,
    // exact times).
    FolderTraits traits;

private:
    std::unique_ptr<std::string> m_identifier; // rare, so kept out of line
};

// A tree: the top-level items, and whether its root folder could be listed.
struct CItemTree {
    CItemList items;
    bool rootUnreadable = false;
    FolderTraits rootTraits;

    void clear() {
        items.clear();
        rootUnreadable = false;
        rootTraits = {};
    }
};

// Joins a folder path and an entry name with one "/" between them.
[[nodiscard]] std::string joinPath(const std::string& folder, const std::string& name);

} // namespace tdv
