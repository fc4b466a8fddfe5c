// The file-system interface through which the engine reaches local folders. LocalFileSystem is
// the real one; FakeFileSystem (FakeFileSystem.h) keeps a tree in memory and fails on demand, for
// the tests of what happens when the disk does not cooperate.
//
// Paths are absolute, "/"-separated and passed through unchanged as bytes. Every operation may be
// called from any thread; implementations keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tdv {

// Attribute bits, as the item records keep them.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrFolder = 0x10;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrSymbolicLink = 0x400;

// One listed entry. A symbolic link is listed as itself (kAttrSymbolicLink, never kAttrFolder),
// so nothing is ever followed through a link.
struct DirEntry {
    std::string_view name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;   // 100-ns units since 1601 (FileTime.h)
    std::string_view linkTarget; // symbolic links: the link's whole text
    // A FIFO, socket or device node: not an item (never opened, copied or deleted).
    bool special = false;
};

// How the file system of a folder treats names and times.
struct FolderTraits {
    // Names that differ only in case name one entry (FAT, exFAT, a case-folding folder of ext4).
    bool foldsCase = false;
    // Modification times are kept in 2-second steps (the FAT family).
    bool coarseTimes = false;
};

// The attributes a listing reports for a file of that mode and name.
[[nodiscard]] std::uint32_t attributesFor(unsigned mode, std::string_view name);

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Lists the folder, calling onEntry for every entry but "." and ".." in listing order, until
    // onEntry returns false. Returns 0, or the errno code when the folder cannot be opened or
    // read to its end (entries reported before a read error stay reported). An entry that
    // vanishes between listing and its status is left out. A path whose last component is a
    // symbolic link is listed only with followFinalLink (a task's root may be a link; a folder
    // found inside a tree never is).
    [[nodiscard]] virtual int listFolder(const std::string& path, bool followFinalLink,
                                         const std::function<bool(const DirEntry&)>& onEntry) = 0;

    // The status of one path, following a final symbolic link only with followFinalLink.
    // Returns 0 or errno.
    [[nodiscard]] virtual int status(const std::string& path, bool followFinalLink,
                                     std::uint32_t& attributes, std::uint64_t& size,
                                     std::int64_t& modified) = 0;

    // How the folder's file system treats names and times; a folder that cannot be examined
    // counts as case-sensitive with exact times. followFinalLink as for listFolder.
    [[nodiscard]] virtual FolderTraits folderTraits(const std::string& path, bool followFinalLink);

    // Reads a file from its start in blocks of at most blockSize bytes, until its end or until
    // onBlock returns false. Returns 0 (also when onBlock stopped it) or errno. Only a regular
    // file is read: a link is ELOOP, anything else EINVAL (a FIFO never blocks the call).
    [[nodiscard]] virtual int
    readFile(const std::string& path, std::size_t blockSize,
             const std::function<bool(const char*, std::size_t)>& onBlock) = 0;
};

// The real file system; one shared object.
[[nodiscard]] FileSystem& localFileSystem();

} // namespace tdv
