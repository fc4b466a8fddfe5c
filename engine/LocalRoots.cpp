// The apply passes' local operations, each resolved beneath the task root that holds its path.
// A folder of a side replaced by a link during a run makes the operation fail (an error entry)
// instead of writing or deleting through the link.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/Sync.h"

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

} // namespace

RootedTree& CSync::openedTree(std::unique_ptr<RootedTree>& tree, const std::string& root) {
    if (!tree || !tree->isOpen() || tree->rootPath() != root) {
        if (tree) {
            // Copies waiting in a batch hold on to the tree they go into.
            flushPendingCopies();
            [[maybe_unused]] const int syncError = tree->syncChanges();
        }
        // A root that cannot be opened leaves the tree closed: every operation then fails.
        int error = 0;
        tree = m_fileSystem.openTree(root, error);
    }
    return *tree;
}

RootedTree& CSync::rootedFor(const std::string& path) {
    if (beneath(m_transferFolder, path)) {
        return openedTree(m_transferRoot, m_transferFolder);
    }
    if (providerOf(true) == nullptr && beneath(m_leftRoot, path)) {
        return openedTree(m_leftFolder, m_leftRoot);
    }
    if (providerOf(false) == nullptr && beneath(m_rightRoot, path)) {
        return openedTree(m_rightFolder, m_rightRoot);
    }
    if (!m_noRoot) {
        int error = 0;
        m_noRoot = m_fileSystem.openTree(std::string(), error);
    }
    return *m_noRoot;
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
    RootedTree& root = rootedFor(source);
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
    LocalStatus status;
    if (const int error = rootedFor(source).status(source, status); error != 0) {
        return error;
    }
    return rootedFor(target).setModifiedTime(target, status.modified);
}

int CSync::moveLocalToTrash(const std::string& path) {
    return rootedFor(path).moveToTrash(path);
}

void CSync::endLocalPass() {
    flushPendingCopies();
    for (std::unique_ptr<RootedTree>* tree : {&m_leftFolder, &m_rightFolder, &m_transferRoot}) {
        if (!*tree) {
            continue;
        }
        if (const int error = (*tree)->syncChanges(); error != 0) {
            OnError((*tree)->rootPath(), error);
        }
        tree->reset();
    }
}

} // namespace tdv
