// The apply passes' local operations, each resolved beneath the task root that holds its path.
// A folder of a side replaced by a link during a run makes the operation fail (an error entry)
// instead of writing or deleting through the link.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/Sync.h"
#include "platform/Trash.h"

namespace tdv {
namespace {

bool beneath(const std::string& root, const std::string& path) {
    if (root.empty()) {
        return false;
    }
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

RootedFolder& opened(RootedFolder& folder, const std::string& root) {
    if (!folder.isOpen() || folder.path() != root) {
        // A root that cannot be opened leaves the folder closed: every operation then fails.
        [[maybe_unused]] const int error = folder.open(root);
    }
    return folder;
}

} // namespace

RootedFolder& CSync::rootedFor(const std::string& path) {
    if (beneath(m_transferFolder, path)) {
        return opened(m_transferRoot, m_transferFolder);
    }
    if (providerOf(true) == nullptr && beneath(m_leftRoot, path)) {
        return opened(m_leftFolder, m_leftRoot);
    }
    if (providerOf(false) == nullptr && beneath(m_rightRoot, path)) {
        return opened(m_rightFolder, m_rightRoot);
    }
    return m_noRoot;
}

int CSync::localStatus(const std::string& path, LocalStatus& status) {
    return rootedFor(path).status(path, status);
}

bool CSync::localPathTaken(const std::string& path) {
    return rootedFor(path).taken(path);
}

int CSync::makeLocalFolder(const std::string& path) {
    return rootedFor(path).makeFolder(path);
}

int CSync::removeLocalFolder(const std::string& path) {
    return rootedFor(path).removeFolder(path);
}

int CSync::removeLocalFile(const std::string& path) {
    return rootedFor(path).removeFile(path);
}

int CSync::renameLocal(const std::string& source, const std::string& target) {
    RootedFolder& root = rootedFor(source);
    // Both ends within one tree; a rename between trees is a copy and a deletion.
    if (&root != &rootedFor(target)) {
        return EXDEV;
    }
    return root.rename(source, target);
}

int CSync::setLocalMode(const std::string& path, unsigned mode) {
    return rootedFor(path).setMode(path, mode);
}

int CSync::copyModificationTime(const std::string& source, const std::string& target) {
    Descriptor folder;
    std::string name;
    if (const int error = rootedFor(source).openParent(source, folder, name); error != 0) {
        return error;
    }
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    return rootedFor(target).setModifiedTime(target, info.st_mtim);
}

int CSync::moveLocalToTrash(const std::string& path) {
    RootedFolder& root = rootedFor(path);
    Descriptor folder;
    std::string name;
    if (const int error = root.openParent(path, folder, name); error != 0) {
        return error;
    }
    const int error = moveToTrash(folder.get(), name);
    if (error == 0) {
        root.noteChanged(folder.get());
    }
    return error;
}

void CSync::endLocalPass() {
    for (RootedFolder* folder : {&m_leftFolder, &m_rightFolder, &m_transferRoot}) {
        if (const int error = folder->syncTouchedFolders(); error != 0) {
            OnError(folder->path(), error);
        }
        *folder = RootedFolder();
    }
}

} // namespace tdv
