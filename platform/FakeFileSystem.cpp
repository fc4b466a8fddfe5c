/*
 * An in-memory file system for tests. Each node is stored under its full path in a sorted map, and
 * each folder also keeps a list of its children's names. Tests can inject failures per path for
 * reads (failPath) and for changes (failWrites), plus one error for data syncs and one for folder
 * syncs. openTree returns a FakeTree bound to a root; each tree operation checks the path against
 * that root, takes the file system's lock, consults the injected failures and edits the shared
 * nodes. Copies are staged as FakeStagedFile snapshots, which are stamped by syncStagedData and
 * later committed into place.
 */
#include "platform/FakeFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/FileTime.h"

namespace tdv {
namespace {

// Returns the parent of an absolute path: "/a/b" gives "/a", and "/a" gives "/" because its slash
// is at 0. A name with no slash also gives "/".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Returns the last component: "/a/b.txt" gives "b.txt". A path with no slash is its own name.
std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts the root itself and every path below it, but not a sibling that only shares its prefix.
// With root "/a", both "/a" and "/a/x" pass, while "/ab" fails because the byte after the prefix
// is not '/'. A root of "/" accepts any absolute path.
bool beneathRoot(const std::string& root, const std::string& path) {
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

} // namespace

class FakeStagedFile;

// The fake's RootedTree: the same memory as its FileSystem, every path checked to lie beneath
// the root, every change subject to the injected write failures. Copies are put in place at
// once; a sync only fails where the test says so.
class FakeTree final : public RootedTree {
public:
    // open is false when openTree found no folder at the root. On such a tree every check fails
    // with EBADF.
    FakeTree(FakeFileSystem& fileSystem, std::string root, bool open)
        : m_fileSystem(fileSystem), m_root(std::move(root)), m_open(open) {}

    const std::string& rootPath() const override { return m_root; }
    bool isOpen() const override { return m_open; }

    // Links are reported from their attribute flag and are never followed. A folder reports size
    // 0. Resetting status first leaves every unset field at its default.
    int status(const std::string& path, LocalStatus& status) override {
        if (const int error = check(path); error != 0) {
            return error;
        }
        std::lock_guard guard(m_fileSystem.m_lock);
        const auto found = m_fileSystem.m_nodes.find(path);
        if (found == m_fileSystem.m_nodes.end()) {
            return ENOENT;
        }
        const FakeFileSystem::Node& node = found->second;
        status = {};
        status.isFolder = node.folder;
        status.isLink = (node.attributes & kAttrSymbolicLink) != 0;
        status.mode = node.mode;
        status.size = node.folder ? 0 : node.content.size();
        status.modified = node.modified;
        return 0;
    }

    // A closed tree, or a folder outside the root, gets default traits rather than an error.
    FolderTraits folderTraits(const std::string& folder) override {
        return check(folder) == 0 ? m_fileSystem.folderTraits(folder, false) : FolderTraits{};
    }

    int listFolder(const std::string& path,
                   const std::function<bool(const DirEntry&)>& onEntry) override {
        if (const int error = check(path); error != 0) {
            return error;
        }
        return m_fileSystem.listFolder(path, false, onEntry);
    }

    // An injected failPath error is tested before the node itself, so a test can fail a read even
    // of a missing path. Folders give EINVAL and links give ELOOP, as an open that does not follow
    // links would.
    int openToRead(const std::string& path, Descriptor& file) override {
        if (const int error = check(path); error != 0) {
            return error;
        }
        std::string content;
        {
            std::lock_guard guard(m_fileSystem.m_lock);
            const auto failure = m_fileSystem.m_failures.find(path);
            const auto found = m_fileSystem.m_nodes.find(path);
            if (failure != m_fileSystem.m_failures.end()) {
                return failure->second;
            }
            if (found == m_fileSystem.m_nodes.end()) {
                return ENOENT;
            }
            if (found->second.folder) {
                return EINVAL;
            }
            if ((found->second.attributes & kAttrSymbolicLink) != 0) {
                return ELOOP;
            }
            content = found->second.content;
        }
        // The content is copied under the lock and then written to a memfd outside it. The memfd
        // is rewound so the caller reads from offset 0. If the write or the seek fails, the
        // descriptor is closed and errno is returned.
        file.reset(::memfd_create("fake-file", MFD_CLOEXEC));
        if (!file.valid()) {
            return errno;
        }
        if (::write(file.get(), content.data(), content.size()) !=
                static_cast<ssize_t>(content.size()) ||
            ::lseek(file.get(), 0, SEEK_SET) != 0) {
            const int error = errno;
            file.reset();
            return error;
        }
        return 0;
    }

    // The new folder gets mode 0755. Missing parents are not created: place returns ENOENT or
    // ENOTDIR for them.
    int makeFolder(const std::string& path) override {
        return change(path, [&] {
            if (m_fileSystem.m_nodes.count(path) != 0) {
                return EEXIST;
            }
            FakeFileSystem::Node folder;
            folder.folder = true;
            folder.attributes = kAttrFolder;
            folder.mode = 0755;
            return m_fileSystem.place(path, std::move(folder));
        });
    }

    // Only an empty folder can be removed, judged by its children list.
    int removeFolder(const std::string& path) override {
        return change(path, [&] {
            const auto found = m_fileSystem.m_nodes.find(path);
            if (found == m_fileSystem.m_nodes.end()) {
                return ENOENT;
            }
            if (!found->second.folder) {
                return ENOTDIR;
            }
            if (!found->second.children.empty()) {
                return ENOTEMPTY;
            }
            m_fileSystem.unlink(path);
            return 0;
        });
    }

    int removeFile(const std::string& path) override {
        return change(path, [&] {
            const auto found = m_fileSystem.m_nodes.find(path);
            if (found == m_fileSystem.m_nodes.end()) {
                return ENOENT;
            }
            if (found->second.folder) {
                return EISDIR;
            }
            m_fileSystem.unlink(path);
            return 0;
        });
    }

    // change() only checks the source, so the target is checked against the root here. An injected
    // write failure on the target also fails the rename. A file may replace a file. A folder on
    // either side is refused: EISDIR when the target is a folder, ENOTDIR when only the source is
    // one.
    int rename(const std::string& source, const std::string& target) override {
        if (const int error = check(target); error != 0) {
            return error;
        }
        return change(source, [&] {
            if (const int error = m_fileSystem.writeFailure(target); error != 0) {
                return error;
            }
            auto& nodes = m_fileSystem.m_nodes;
            const auto found = nodes.find(source);
            if (found == nodes.end()) {
                return ENOENT;
            }
            if (const auto existing = nodes.find(target); existing != nodes.end()) {
                if (existing->second.folder || found->second.folder) {
                    return existing->second.folder ? EISDIR : ENOTDIR;
                }
                m_fileSystem.unlink(target);
            }
            // The entry and everything below it move to the new path.
            std::vector<std::pair<std::string, FakeFileSystem::Node>> moved;
            // Collects the source and every node below it. Siblings that sort in between are
            // skipped: after "/a" come "/a-b" and "/a.txt" before "/a/x", because '-' and '.' sort
            // below '/'. The scan stops at the first key not starting with the source. Each path
            // is rewritten by swapping the prefix, so moving "/a" to "/b" turns "/a/x" into
            // "/b/x".
            for (auto it = nodes.lower_bound(source); it != nodes.end(); ++it) {
                if (!beneathRoot(source, it->first)) {
                    if (it->first.compare(0, source.size(), source) != 0) {
                        break;
                    }
                    continue;
                }
                moved.emplace_back(target + it->first.substr(source.size()), it->second);
            }
            // The first entry is the source itself, since lower_bound lands on the key found
            // above. place fails before anything changes if the target's parent is missing. unlink
            // then drops the old subtree and its name in the old parent. Copying all moved entries
            // rewrites the target with the same node. Children lists stay valid because the child
            // names do not change.
            FakeFileSystem::Node top = moved.front().second;
            if (const int error = m_fileSystem.place(target, top); error != 0) {
                return error;
            }
            m_fileSystem.unlink(source);
            for (auto& [path, node] : moved) {
                nodes[path] = std::move(node);
            }
            return 0;
        });
    }

    int setMode(const std::string& path, unsigned mode) override {
        return change(path, [&] {
            const auto found = m_fileSystem.m_nodes.find(path);
            if (found == m_fileSystem.m_nodes.end()) {
                return ENOENT;
            }
            // Keeps the permission bits plus the setuid, setgid and sticky bits. A mode of 0100644
            // is stored as 0644.
            found->second.mode = mode & 07777;
            return 0;
        });
    }

    int setModifiedTime(const std::string& path, std::int64_t modified) override {
        return change(path, [&] {
            const auto found = m_fileSystem.m_nodes.find(path);
            if (found == m_fileSystem.m_nodes.end()) {
                return ENOENT;
            }
            found->second.modified = modified;
            return 0;
        });
    }

    int moveToTrash(const std::string& path) override {
        return change(path, [&] {
            if (m_fileSystem.m_nodes.count(path) == 0) {
                return ENOENT;
            }
            m_fileSystem.unlink(path);
            // The node and its subtree are gone from the map, and the path is recorded for
            // trashed().
            m_fileSystem.m_trashed.push_back(path);
            return 0;
        });
    }

    TreeCopyOutcome copyFile(RootedTree& sourceTree, const std::string& source,
                             const std::string& target, bool copyPermissions,
                             const CopyProgress& progress, const BeforeReplace& beforeReplace,
                             const TargetCheck& targetCheck) override {
        TreeCopyOutcome outcome;
        const auto staged =
            stageFile(sourceTree, source, target, copyPermissions, progress, outcome);
        if (!staged) {
            return outcome;
        }
        // beforeReplace sees the staged source snapshot. Declining clears any error and yields
        // Declined. The staged object is destroyed on return, which also removes it from m_staged.
        if (beforeReplace && !beforeReplace(staged->source())) {
            outcome = {};
            outcome.result = TreeCopyResult::Declined;
            return outcome;
        }
        return staged->commit(targetCheck);
    }

    std::unique_ptr<StagedFile> stageFile(RootedTree& sourceTree, const std::string& source,
                                          const std::string& target, bool copyPermissions,
                                          const CopyProgress& progress,
                                          TreeCopyOutcome& outcome) override;

    void syncStagedData() override;

    // Puts a staged copy in place; an existing file keeps its mode unless it is copied.
    // ECANCELED when targetCheck refuses what is there.
    int putInPlace(const std::string& target, FakeFileSystem::Node copied, bool copyPermissions,
                   const TargetCheck& targetCheck) {
        return change(target, [&] {
            auto& nodes = m_fileSystem.m_nodes;
            const auto existing = nodes.find(target);
            // targetCheck receives the target's current status, or nullptr when nothing is there.
            // commit reports its ECANCELED as TargetChanged.
            if (targetCheck) {
                LocalStatus status;
                if (existing != nodes.end()) {
                    status.isFolder = existing->second.folder;
                    status.isLink = (existing->second.attributes & kAttrSymbolicLink) != 0;
                    status.mode = existing->second.mode;
                    status.size = existing->second.content.size();
                    status.modified = existing->second.modified;
                }
                if (!targetCheck(existing != nodes.end() ? &status : nullptr)) {
                    return ECANCELED;
                }
            }
            if (existing != nodes.end()) {
                if (existing->second.folder) {
                    return EISDIR;
                }
                // A target that did not exist always takes the source's mode through place,
                // whatever copyPermissions says.
                if (!copyPermissions) {
                    copied.mode = existing->second.mode;
                }
                existing->second = copied;
                return 0;
            }
            return m_fileSystem.place(target, copied);
        });
    }

    int copySecurity(RootedTree& sourceTree, const std::string& source, const std::string& target,
                     bool /*isFolder*/) override {
        LocalStatus status;
        if (const int error = sourceTree.status(source, status); error != 0) {
            return error;
        }
        return setMode(target, status.mode);
    }

    CopyResult writeFile(const std::string& target, unsigned mode, std::int64_t modifiedNanoseconds,
                         const std::function<bool(int fd)>& write, int& error,
                         const std::function<bool()>& beforeReplace) override {
        error = check(target);
        if (error != 0) {
            return CopyResult::Failed;
        }
        const int fd = ::memfd_create("fake-download", MFD_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return CopyResult::Failed;
        }
        FakeFileSystem::Node written;
        written.mode = mode & 07777;
        // Nanoseconds are split into seconds and a remainder. For example, 1500000000123 becomes
        // 1500 s and 123 ns.
        written.modified =
            fileTimeFromTimespec({static_cast<time_t>(modifiedNanoseconds / 1000000000),
                                  static_cast<long>(modifiedNanoseconds % 1000000000)});
        // The writer fills a memfd, which is read back into the node and closed here. The writer
        // must therefore not keep the descriptor.
        const bool filled = write(fd);
        ::lseek(fd, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            written.content.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        if (!filled) {
            // A false return from the writer counts as Stopped while error is still 0, and as
            // Failed once error holds a code.
            return error == 0 ? CopyResult::Stopped : CopyResult::Failed;
        }
        // A veto here yields Stopped and leaves the target untouched.
        if (beforeReplace && !beforeReplace()) {
            return CopyResult::Stopped;
        }
        error = change(target, [&] {
            if (const auto existing = m_fileSystem.m_nodes.find(target);
                existing != m_fileSystem.m_nodes.end()) {
                if (existing->second.folder) {
                    return EISDIR;
                }
                existing->second = written;
                return 0;
            }
            return m_fileSystem.place(target, written);
        });
        return error == 0 ? CopyResult::Done : CopyResult::Failed;
    }

    int syncChanges() override {
        std::lock_guard guard(m_fileSystem.m_lock);
        // A closed tree always reports success. An open one reports the injected folder sync
        // error.
        return m_open ? m_fileSystem.m_folderSyncFailure : 0;
    }

private:
    // EBADF for a closed tree, EXDEV for a path outside it.
    [[nodiscard]] int check(const std::string& path) const {
        if (!m_open) {
            return EBADF;
        }
        return beneathRoot(m_root, path) ? 0 : EXDEV;
    }

    // Runs a change of path under the lock, unless the path is outside the tree or its changes
    // are set to fail.
    template <typename Change> int change(const std::string& path, Change&& apply) {
        if (const int error = check(path); error != 0) {
            return error;
        }
        // The order is fixed: EBADF for a closed tree, then EXDEV, then the injected write
        // failure, and only then the change itself. The last two run under the file system's lock.
        std::lock_guard guard(m_fileSystem.m_lock);
        if (const int error = m_fileSystem.writeFailure(path); error != 0) {
            return error;
        }
        return apply();
    }

    friend class FakeStagedFile;

    FakeFileSystem& m_fileSystem;
    std::string m_root;
    bool m_open;
    std::vector<FakeStagedFile*> m_staged; // uncommitted, for syncStagedData
};

// A staged copy. It registers with its tree's m_staged when built and leaves on commit or
// destruction, so syncStagedData reaches only copies still pending. It holds a reference to the
// tree, which must outlive it.
class FakeStagedFile final : public StagedFile {
public:
    FakeStagedFile(FakeTree& tree, std::string target, FakeFileSystem::Node copied,
                   bool copyPermissions)
        : m_tree(tree), m_target(std::move(target)), m_copied(std::move(copied)),
          m_copyPermissions(copyPermissions) {
        // The snapshot handed to beforeReplace carries the link flag, the size and the
        // modification time converted back to a timespec.
        m_source.isLink = (m_copied.attributes & kAttrSymbolicLink) != 0;
        m_source.size = m_copied.content.size();
        m_source.modified = timespecFromFileTime(m_copied.modified);
        m_tree.m_staged.push_back(this);
    }
    ~FakeStagedFile() override { forget(); }
    FakeStagedFile(const FakeStagedFile&) = delete;
    FakeStagedFile& operator=(const FakeStagedFile&) = delete;

    const SourceSnapshot& source() const override { return m_source; }

    // The copy leaves the pending list first, so later syncs no longer stamp it. A stored sync
    // error fails the commit without touching the target. ECANCELED becomes TargetChanged only
    // when a targetCheck was given; otherwise it is Failed.
    TreeCopyOutcome commit(const TargetCheck& targetCheck) override {
        forget();
        TreeCopyOutcome outcome;
        outcome.error = m_syncError != 0
                            ? m_syncError
                            : m_tree.putInPlace(m_target, m_copied, m_copyPermissions, targetCheck);
        outcome.result = outcome.error == 0                          ? TreeCopyResult::Done
                         : outcome.error == ECANCELED && targetCheck ? TreeCopyResult::TargetChanged
                                                                     : TreeCopyResult::Failed;
        return outcome;
    }

    // Set by syncStagedData. When it is nonzero, commit reports it and puts nothing in place.
    int m_syncError = 0; // of the data sync that failed this copy

private:
    void forget() {
        auto& staged = m_tree.m_staged;
        staged.erase(std::remove(staged.begin(), staged.end(), this), staged.end());
    }

    FakeTree& m_tree;
    std::string m_target;
    FakeFileSystem::Node m_copied;
    bool m_copyPermissions;
    SourceSnapshot m_source;
};

std::unique_ptr<StagedFile> FakeTree::stageFile(RootedTree& sourceTree, const std::string& source,
                                                const std::string& target, bool copyPermissions,
                                                const CopyProgress& progress,
                                                TreeCopyOutcome& outcome) {
    outcome = {};
    auto* from = dynamic_cast<FakeTree*>(&sourceTree);
    // Both trees must be FakeTrees on the same FakeFileSystem; anything else gives EXDEV.
    if (from == nullptr || &from->m_fileSystem != &m_fileSystem) {
        outcome.error = EXDEV;
        return nullptr;
    }
    if (outcome.error = from->check(source); outcome.error == 0) {
        outcome.error = check(target);
    }
    if (outcome.error != 0) {
        return nullptr;
    }
    FakeFileSystem::Node copied;
    {
        std::lock_guard guard(m_fileSystem.m_lock);
        const auto failure = m_fileSystem.m_failures.find(source);
        const auto found = m_fileSystem.m_nodes.find(source);
        // For the source, an injected read failure wins first, then a missing node gives ENOENT,
        // then a folder gives EINVAL. Links are copied as nodes whose content is their target.
        outcome.error = failure != m_fileSystem.m_failures.end() ? failure->second
                        : found == m_fileSystem.m_nodes.end()    ? ENOENT
                        : found->second.folder                   ? EINVAL
                                                                 : 0;
        if (outcome.error != 0) {
            return nullptr;
        }
        copied = found->second;
    }
    const std::uint64_t size = copied.content.size();
    // Progress is called once, with the full size as both the done and the total count. For
    // example, a 10-byte file reports (10, 10). A false answer yields Stopped and stages nothing.
    if (progress && !progress(size, size)) {
        outcome.result = TreeCopyResult::Stopped;
        return nullptr;
    }
    outcome.result = TreeCopyResult::Done;
    return std::make_unique<FakeStagedFile>(*this, target, std::move(copied), copyPermissions);
}

void FakeTree::syncStagedData() {
    int error = 0;
    {
        std::lock_guard guard(m_fileSystem.m_lock);
        // The injected data sync error is read once under the lock and stamped on every pending
        // copy. When it is 0, an earlier stamp is cleared.
        error = m_fileSystem.m_dataSyncFailure;
    }
    for (FakeStagedFile* staged : m_staged) {
        staged->m_syncError = error;
    }
}

void FakeFileSystem::failDataSyncs(int error) {
    std::lock_guard guard(m_lock);
    // Setting 0 lets later data syncs succeed again.
    m_dataSyncFailure = error;
}

void FakeFileSystem::failFolderSyncs(int error) {
    std::lock_guard guard(m_lock);
    m_folderSyncFailure = error;
}

// Called with m_lock held. Returns 0 when no failure is injected for this exact path.
int FakeFileSystem::writeFailure(const std::string& path) const {
    const auto found = m_writeFailures.find(path);
    return found == m_writeFailures.end() ? 0 : found->second;
}

// The parent must exist and be a folder. The name joins the parent's children only when the path
// is new, so replacing a node never lists it twice. The caller holds m_lock.
int FakeFileSystem::place(const std::string& path, Node node) {
    const auto parent = m_nodes.find(parentOf(path));
    if (parent == m_nodes.end()) {
        return ENOENT;
    }
    if (!parent->second.folder) {
        return ENOTDIR;
    }
    if (m_nodes.count(path) == 0) {
        parent->second.children.push_back(nameOf(path));
    }
    m_nodes[path] = std::move(node);
    return 0;
}

void FakeFileSystem::unlink(const std::string& path) {
    // Removes the node and everything below it, skipping siblings with the same prefix just as
    // rename does. A missing path is no error.
    for (auto it = m_nodes.lower_bound(path); it != m_nodes.end();) {
        if (it->first == path || beneathRoot(path, it->first)) {
            it = m_nodes.erase(it);
        } else if (it->first.compare(0, path.size(), path) == 0) {
            ++it; // a sibling whose name starts with this one's ("a.txt" after "a")
        } else {
            break;
        }
    }
    if (const auto parent = m_nodes.find(parentOf(path)); parent != m_nodes.end()) {
        auto& children = parent->second.children;
        children.erase(std::remove(children.begin(), children.end(), nameOf(path)), children.end());
    }
}

std::unique_ptr<RootedTree> FakeFileSystem::openTree(const std::string& root, int& error) {
    // Trailing slashes are trimmed: "/a//" becomes "/a", while "/" stays as it is. A tree is
    // always returned, but it is closed when the root is missing (ENOENT) or is not a folder
    // (ENOTDIR).
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    {
        std::lock_guard guard(m_lock);
        const auto found = m_nodes.find(trimmed);
        error = found == m_nodes.end() ? ENOENT : found->second.folder ? 0 : ENOTDIR;
    }
    return std::make_unique<FakeTree>(*this, trimmed, error == 0);
}

void FakeFileSystem::failWrites(const std::string& path, int error) {
    std::lock_guard guard(m_lock);
    // Setting 0 removes the injected failure for the path.
    if (error == 0) {
        m_writeFailures.erase(path);
    } else {
        m_writeFailures[path] = error;
    }
}

bool FakeFileSystem::exists(const std::string& path) {
    std::lock_guard guard(m_lock);
    return m_nodes.count(path) != 0;
}

std::string FakeFileSystem::contentOf(const std::string& path) {
    std::lock_guard guard(m_lock);
    const auto found = m_nodes.find(path);
    // A missing path gives an empty string, the same as an empty file.
    return found == m_nodes.end() ? std::string() : found->second.content;
}

std::vector<std::string> FakeFileSystem::trashed() {
    std::lock_guard guard(m_lock);
    return m_trashed;
}

// Creates missing ancestors recursively up to "/", adding each new folder to its parent's
// children. An existing node is returned unchanged, even if it is a file. Takes no lock, so the
// callers hold m_lock.
FakeFileSystem::Node& FakeFileSystem::ensureFolder(const std::string& path) {
    auto found = m_nodes.find(path);
    if (found != m_nodes.end()) {
        return found->second;
    }
    if (path != "/") {
        Node& parent = ensureFolder(parentOf(path));
        parent.children.push_back(nameOf(path));
    }
    Node& node = m_nodes[path];
    node.folder = true;
    node.attributes = kAttrFolder;
    return node;
}

void FakeFileSystem::addFolder(const std::string& path, std::int64_t modified) {
    std::lock_guard guard(m_lock);
    ensureFolder(path).modified = modified;
}

void FakeFileSystem::addFile(const std::string& path, const std::string& content,
                             std::int64_t modified, std::uint32_t attributes) {
    std::lock_guard guard(m_lock);
    // The name is added to the parent only for a new path. Content, time and attributes are
    // replaced, while the mode stays whatever the node had.
    if (m_nodes.find(path) == m_nodes.end()) {
        ensureFolder(parentOf(path)).children.push_back(nameOf(path));
    }
    Node& node = m_nodes[path];
    node.folder = false;
    node.content = content;
    node.modified = modified;
    node.attributes = attributes;
}

void FakeFileSystem::addLink(const std::string& path, const std::string& target,
                             std::int64_t modified) {
    // A link is a file node whose content is the target and whose only attribute is
    // kAttrSymbolicLink.
    addFile(path, target, modified, kAttrSymbolicLink);
}

void FakeFileSystem::setFolderTraits(const std::string& path, FolderTraits traits) {
    std::lock_guard guard(m_lock);
    m_traits[path] = traits;
}

FolderTraits FakeFileSystem::folderTraits(const std::string& path, bool /*followFinalLink*/) {
    std::lock_guard guard(m_lock);
    // Walks up to the nearest folder with traits set: for "/a/b" it tries "/a/b", then "/a", then
    // "/". If none has traits, the defaults are returned.
    for (std::string folder = path;; folder = parentOf(folder)) {
        if (const auto found = m_traits.find(folder); found != m_traits.end()) {
            return found->second;
        }
        if (folder == "/") {
            return {};
        }
    }
}

void FakeFileSystem::failPath(const std::string& path, int error) {
    std::lock_guard guard(m_lock);
    if (error == 0) {
        m_failures.erase(path);
    } else {
        m_failures[path] = error;
    }
}

int FakeFileSystem::listFolder(const std::string& path, bool /*followFinalLink*/,
                               const std::function<bool(const DirEntry&)>& onEntry) {
    // The children are copied under the lock and the callback runs without it, so the callback may
    // call back into the file system. Entries come in the order they were added to the children
    // list.
    std::vector<std::pair<std::string, Node>> listed;
    {
        std::lock_guard guard(m_lock);
        if (const auto failure = m_failures.find(path); failure != m_failures.end()) {
            return failure->second;
        }
        const auto found = m_nodes.find(path);
        if (found == m_nodes.end()) {
            return ENOENT;
        }
        if (!found->second.folder) {
            return ENOTDIR;
        }
        for (const std::string& name : found->second.children) {
            // Building the child path from "/" alone avoids a double slash such as "//x".
            listed.emplace_back(name, m_nodes.at(path == "/" ? "/" + name : path + "/" + name));
        }
    }
    for (const auto& [name, node] : listed) {
        DirEntry entry;
        entry.name = name;
        entry.attributes = node.attributes;
        entry.size = node.folder ? 0 : node.content.size();
        entry.modified = node.modified;
        if ((node.attributes & kAttrSymbolicLink) != 0) {
            entry.linkTarget = node.content;
        }
        // A false answer from the callback stops the listing, and the call still returns 0.
        if (!onEntry(entry)) {
            break;
        }
    }
    return 0;
}

int FakeFileSystem::status(const std::string& path, bool /*followFinalLink*/,
                           std::uint32_t& attributes, std::uint64_t& size, std::int64_t& modified) {
    std::lock_guard guard(m_lock);
    const auto found = m_nodes.find(path);
    if (found == m_nodes.end()) {
        return ENOENT;
    }
    attributes = found->second.attributes;
    size = found->second.folder ? 0 : found->second.content.size();
    modified = found->second.modified;
    return 0;
}

int FakeFileSystem::readFile(const std::string& path, std::size_t blockSize,
                             const std::function<bool(const char*, std::size_t)>& onBlock) {
    std::string content;
    {
        std::lock_guard guard(m_lock);
        if (const auto failure = m_failures.find(path); failure != m_failures.end()) {
            return failure->second;
        }
        const auto found = m_nodes.find(path);
        if (found == m_nodes.end()) {
            return ENOENT;
        }
        if (found->second.folder) {
            return EISDIR;
        }
        content = found->second.content;
    }
    // The content is handed over in blockSize chunks: 10 bytes with blockSize 4 arrive as 4, 4 and
    // 2. An empty file produces no call. A false answer from onBlock stops early and still returns
    // 0.
    for (std::size_t pos = 0; pos < content.size(); pos += blockSize) {
        if (!onBlock(content.data() + pos, std::min(blockSize, content.size() - pos))) {
            break;
        }
    }
    return 0;
}

} // namespace tdv
