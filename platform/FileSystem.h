// The file-system interface through which the engine reaches local folders, to read them (the
// analysis) and to change them (the apply passes, through a RootedTree). LocalFileSystem is the
// real one; FakeFileSystem (FakeFileSystem.h) keeps a tree in memory and fails reads and writes
// on demand, for the tests of what happens when the disk does not cooperate.
//
// Paths are absolute, "/"-separated and passed through unchanged as bytes. Every FileSystem
// operation may be called from any thread; implementations keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Descriptor.h"
#include "platform/LocalFiles.h"
#include "platform/SafeCopy.h"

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

// Lists the open folder (an O_DIRECTORY descriptor the caller keeps) entry by entry, "." and ".."
// left out, until onEntry returns false. Entries that vanish while they are read are skipped.
// Returns 0 or errno.
[[nodiscard]] int listOpenFolder(int folder, const std::function<bool(const DirEntry&)>& onEntry);

// Declined: beforeReplace said no. Stopped: progress said no. TargetChanged: the target check
// said no about what the copy was replacing; that entry is back in place.
enum class TreeCopyResult { Done, Stopped, Failed, SourceChanged, Declined, TargetChanged };

struct TreeCopyOutcome {
    TreeCopyResult result = TreeCopyResult::Failed;
    int error = 0; // errno of a failed copy
    // A done copy whose later steps were refused (a FAT target takes no mode, owner or ACL):
    // warnings, not failures, since the content arrived. errno codes, 0 when the step worked.
    int securityError = 0; // the source's permissions could not be copied
    int modeError = 0;     // the mode bits could not be set
    int timeError = 0;     // the modification time could not be set
};

// Called when a copy is complete under its temporary name, just before it is renamed over the
// target, with the source as the copy read it; false drops the copy and leaves the target as it
// is (the callback reports why).
using BeforeReplace = std::function<bool(const SourceSnapshot& source)>;

// Asked at the very moment a copy takes its target's place, with what the target held until
// then (null: nothing); false puts that entry back and drops the copy (StagedCopy::commit of
// SafeCopy.h tells how narrow the moment is on each kind of file system). An empty check
// replaces whatever is there.
using TargetCheck = std::function<bool(const LocalStatus* replaced)>;

// A copy complete under its temporary name beside its target, not yet in place
// (RootedTree::stageFile). Destroying it uncommitted removes it and leaves the target as it was.
class StagedFile {
public:
    virtual ~StagedFile() = default;
    // The source as the copy read it.
    [[nodiscard]] virtual const SourceSnapshot& source() const = 0;
    // Puts the copy in place, its data on disk first; the outcome as RootedTree::copyFile's
    // (Done, Failed or TargetChanged). Once only.
    [[nodiscard]] virtual TreeCopyOutcome commit(const TargetCheck& targetCheck) = 0;
};

// The changes of the apply passes, confined to one folder tree (a task's root): every path must
// lie beneath the root (by text; EXDEV otherwise) and is resolved beneath it without following a
// symbolic link below the root, so a folder swapped for a link meanwhile makes the operation fail
// (ELOOP) instead of reaching outside. A tree whose root could not be opened fails everything
// with EBADF. Results are 0 or an errno code; a failed operation changes nothing.
//
// Durability: what an operation changed is made durable by syncChanges, batched over many
// operations (and in batches on the way when many are pending); a copy's data is on disk before
// it replaces an older file, and everything changed is on disk when syncChanges returns.
//
// One object belongs to one thread at a time.
class RootedTree {
public:
    virtual ~RootedTree() = default;

    // The root as opened, without a trailing "/".
    [[nodiscard]] virtual const std::string& rootPath() const = 0;
    [[nodiscard]] virtual bool isOpen() const = 0;

    // The entry itself (a link is not followed); rootPath() is the root.
    [[nodiscard]] virtual int status(const std::string& path, LocalStatus& status) = 0;
    // Something is at the path, or it cannot be examined for another reason than its absence
    // (so a path nobody can see is never taken for a free one).
    [[nodiscard]] bool taken(const std::string& path);
    // How the file system of the folder treats names and times (defaults when it cannot tell).
    [[nodiscard]] virtual FolderTraits folderTraits(const std::string& folder) = 0;
    // Lists the folder as FileSystem::listFolder does, the folder resolved beneath the root.
    [[nodiscard]] virtual int listFolder(const std::string& path,
                                         const std::function<bool(const DirEntry&)>& onEntry) = 0;
    // Opens a regular file for reading (an upload's source), never blocking on a FIFO: a link is
    // ELOOP, anything else but a regular file EINVAL.
    [[nodiscard]] virtual int openToRead(const std::string& path, Descriptor& file) = 0;

    [[nodiscard]] virtual int makeFolder(const std::string& path) = 0;
    [[nodiscard]] virtual int removeFolder(const std::string& path) = 0; // empty folders only
    [[nodiscard]] virtual int removeFile(const std::string& path) = 0;   // files and links
    // Within this tree; replaces an existing file at target; EXDEV across file systems.
    [[nodiscard]] virtual int rename(const std::string& source, const std::string& target) = 0;
    // Permission bits; a link keeps none and is left alone.
    [[nodiscard]] virtual int setMode(const std::string& path, unsigned mode) = 0;
    // The modification time (100-ns units since 1601) of the entry itself, links included.
    [[nodiscard]] virtual int setModifiedTime(const std::string& path, std::int64_t modified) = 0;
    // Into the desktop's trash on the entry's own file system (moveToTrash of Trash.h).
    [[nodiscard]] virtual int moveToTrash(const std::string& path) = 0;

    // Copies source of sourceTree (a tree of the same FileSystem; EXDEV otherwise) over target
    // the safe way (SafeCopy.h): a copy that fails, is stopped or declined leaves the target as it
    // was. A replaced file keeps its own permissions unless copyPermissions copies the source's
    // owner, mode and ACLs; either way they are on the copy before it takes the target's name.
    // progress after every chunk; false stops the copy. beforeReplace is asked when the copy is
    // complete, targetCheck at the moment it replaces the target.
    [[nodiscard]] virtual TreeCopyOutcome
    copyFile(RootedTree& sourceTree, const std::string& source, const std::string& target,
             bool copyPermissions, const CopyProgress& progress, const BeforeReplace& beforeReplace,
             const TargetCheck& targetCheck) = 0;
    // The first half of copyFile, for batches of small files: the data is written beside the
    // target and sent on its way, but its sync is owed, to be settled for the whole batch by
    // syncStagedData (or by commit, file by file). Null, with outcome telling why (Stopped,
    // Failed, SourceChanged), when nothing was staged. A staged file must not outlive its tree.
    [[nodiscard]] virtual std::unique_ptr<StagedFile>
    stageFile(RootedTree& sourceTree, const std::string& source, const std::string& target,
              bool copyPermissions, const CopyProgress& progress, TreeCopyOutcome& outcome) = 0;
    // Makes the data of every file this tree staged and has not committed durable, at once. When
    // that fails, each of those files fails its commit with the error and replaces nothing.
    virtual void syncStagedData() = 0;

    // Owner, mode, ACLs and attributes of source (in sourceTree) onto target.
    [[nodiscard]] virtual int copySecurity(RootedTree& sourceTree, const std::string& source,
                                           const std::string& target, bool isFolder) = 0;
    // Writes a new file at target from elsewhere (a download), as writeFileSafely of SafeCopy.h.
    [[nodiscard]] virtual CopyResult writeFile(const std::string& target, unsigned mode,
                                               std::int64_t modifiedNanoseconds,
                                               const std::function<bool(int fd)>& write, int& error,
                                               const std::function<bool()>& beforeReplace) = 0;

    // Makes every change so far durable. Returns 0 or the first failure's errno.
    virtual int syncChanges() = 0;
};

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

    // The tree beneath root, for changes (a link at the root itself is followed, once). Never
    // null: a root that cannot be opened gives a closed tree and its errno in error.
    [[nodiscard]] virtual std::unique_ptr<RootedTree> openTree(const std::string& root,
                                                               int& error) = 0;
};

// The real file system; one shared object.
[[nodiscard]] FileSystem& localFileSystem();

} // namespace tdv
