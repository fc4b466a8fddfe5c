// File operations confined to one folder tree, a task's root. Every path is resolved beneath the
// root's descriptor without following a symbolic link anywhere below the root, so a folder that
// is replaced by a link while a run goes on makes the operation fail instead of reaching outside
// the tree. The root itself may be a link (a task's folder may be one); it is resolved once, when
// it is opened, and stays pinned from then on.
//
// The kernel resolves with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where it has it, and a
// walk of descriptors, one O_NOFOLLOW component at a time, does the same elsewhere.
//
// Paths are absolute and must lie beneath the root (by text: the root's path, "/", then the
// rest); the last component is acted on with the *at calls and never followed. Errors are errno
// codes: ELOOP when a link is in the way, EXDEV when a path is not beneath the root.
//
// Durability: the folders whose entries an operation changed are remembered and fsynced once by
// syncTouchedFolders (or earlier, in batches, when many are pending), not after every entry.
//
// One object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "platform/Descriptor.h"
#include "platform/LocalFiles.h"

namespace tdv {

class RootedFolder {
public:
    RootedFolder() = default;
    ~RootedFolder();
    RootedFolder(RootedFolder&&) noexcept = default;
    RootedFolder& operator=(RootedFolder&&) noexcept;
    RootedFolder(const RootedFolder&) = delete;
    RootedFolder& operator=(const RootedFolder&) = delete;

    // Opens the root (following a link at the root itself). Returns 0 or errno; a folder that
    // cannot be opened leaves the object closed, and every operation then fails with EBADF.
    // Pending folder syncs of a previous root are done first.
    [[nodiscard]] int open(const std::string& root);
    [[nodiscard]] bool isOpen() const { return m_root.valid(); }
    [[nodiscard]] const std::string& path() const { return m_path; }
    // The path is the root or lies beneath it, by text (nothing is resolved).
    [[nodiscard]] bool holds(const std::string& path) const;

    // Opens the folder that holds path's last component; name receives that component. The
    // folder is opened for reading when permitted (so it can be synced), else as O_PATH.
    [[nodiscard]] int openParent(const std::string& path, Descriptor& folder,
                                 std::string& name) const;
    // Opens path itself with the open(2) flags (O_NOFOLLOW and O_CLOEXEC always added); path()
    // opens the root itself.
    [[nodiscard]] int openBeneath(const std::string& path, int flags, Descriptor& opened) const;

    // A path naming the entry (the root included) for the libraries that take nothing but
    // paths (ACLs, extended attributes): it goes through holder, an open descriptor of the
    // resolved folder, so it cannot lead elsewhere while holder stays open. Calls that do not
    // follow a final link (lstat, lsetxattr) keep that property for the entry itself.
    [[nodiscard]] int pin(const std::string& path, Descriptor& holder, std::string& pinned) const;

    // lstat of the entry; for path() the root itself.
    [[nodiscard]] int statusOf(const std::string& path, struct stat& info) const;
    [[nodiscard]] int status(const std::string& path, LocalStatus& status) const;
    // Something is at the path, or it cannot be examined for another reason than its absence.
    [[nodiscard]] bool taken(const std::string& path) const;
    [[nodiscard]] int makeFolder(const std::string& path);
    [[nodiscard]] int removeFolder(const std::string& path); // empty folders only
    [[nodiscard]] int removeFile(const std::string& path);
    // renameat(2) within the root: replaces an existing file at target; EXDEV across file systems.
    [[nodiscard]] int rename(const std::string& source, const std::string& target);
    [[nodiscard]] int setMode(const std::string& path, unsigned mode) const;
    // Sets the modification time (access time untouched) of the entry itself, links included.
    [[nodiscard]] int setModifiedTime(const std::string& path, const struct timespec& time) const;

    // Remembers that the entries of an open folder changed; it is fsynced with the next batch.
    void noteChanged(int folder);
    // fsyncs every folder noted since the last call. Returns 0 or the first failure's errno.
    int syncTouchedFolders();

    // Makes every object resolve by the descriptor walk, as on a kernel without openat2.
    static void useDescriptorWalkForTesting(bool walk);
    // How many folders were synced so far, by all objects of this process.
    [[nodiscard]] static std::uint64_t folderSyncsForTesting();

private:
    [[nodiscard]] int relativeOf(const std::string& path, std::string& relative) const;

    std::string m_path;
    Descriptor m_root;
    // Touched folders by device and inode, each kept open until it is synced.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Descriptor> m_touched;
};

} // namespace tdv
