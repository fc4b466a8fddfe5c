// The apply side's operations on the real disk: each resolves its path beneath the tree's root
// through RootedFolder, so nothing here follows a link out of the tree.
#include "platform/LocalTree.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/FileTime.h"
#include "platform/FolderTraits.h"
#include "platform/Security.h"
#include "platform/Trash.h"

namespace tdv {
namespace {

// A copy staged beneath two roots: the target's folder resolved once and held open until the
// copy is in place, so a folder swapped for a link meanwhile cannot redirect it.
struct StagedBeneath {
    // The target's parent folder, opened once while staging and kept open so that the commit
    // renames into that same folder.
    Descriptor targetFolder;
    // True only when a plain entry (not a folder or link) already sits at the target name.
    bool replacing = false;
    // The replaced entry's mode; it is used only when replacing is true.
    mode_t replacedMode = 0;
    StagedCopy staged;
};

TreeCopyOutcome stageBeneath(const RootedFolder& sourceRoot, const std::string& source,
                             const RootedFolder& targetRoot, const std::string& target,
                             bool copyPermissions, const CopyProgress& progress, bool syncData,
                             StagedBeneath& out) {
    TreeCopyOutcome outcome;
    Descriptor sourceFolder;
    std::string sourceName;
    std::string targetName;
    // Both parents are opened beneath their roots before any data moves. A failure leaves the
    // result at its default and returns only the errno code.
    if (const int error = sourceRoot.openParent(source, sourceFolder, sourceName); error != 0) {
        outcome.error = error;
        return outcome;
    }
    if (const int error = targetRoot.openParent(target, out.targetFolder, targetName); error != 0) {
        outcome.error = error;
        return outcome;
    }
    struct stat replaced {};
    // A failed fstatat (nothing there) counts as not replacing, and leaves replaced zeroed.
    out.replacing = ::fstatat(out.targetFolder.get(), targetName.c_str(), &replaced,
                              AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISDIR(replaced.st_mode) && !S_ISLNK(replaced.st_mode);
    out.replacedMode = replaced.st_mode;
    // A replaced file keeps its own permissions (a read-only target stays read-only) unless the
    // task copies permissions from the source. Both go onto the copy before its rename: set by
    // path afterwards, they would follow a link swapped in for the fresh copy.
    StageOptions options;
    // copyBeneath stages with data sync on. stageFile turns it off, and syncStagedData later syncs
    // every pending staged copy together.
    options.syncData = syncData;
    options.copySecurity = copyPermissions;
    options.keepMode = out.replacing;
    options.mode = out.replacedMode;
    // stageCopy fills outcome.error, and each of its results maps one-to-one onto the tree result.
    switch (stageCopy(FolderEntry{sourceFolder.get(), sourceName},
                      FolderEntry{out.targetFolder.get(), targetName}, progress, out.staged,
                      outcome.error, options)) {
    case CopyResult::SourceChanged:
        outcome.result = TreeCopyResult::SourceChanged;
        break;
    case CopyResult::Stopped:
        outcome.result = TreeCopyResult::Stopped;
        break;
    case CopyResult::Failed:
        outcome.result = TreeCopyResult::Failed;
        break;
    case CopyResult::Done:
        outcome.result = TreeCopyResult::Done;
        break;
    }
    return outcome;
}

TreeCopyOutcome commitBeneath(StagedBeneath& staged, RootedFolder& targetRoot,
                              const TargetCheck& targetCheck) {
    TreeCopyOutcome outcome;
    ReplacedCheck check;
    if (targetCheck) {
        // Adapts the caller's check from LocalStatus to the raw stat that StagedCopy hands over. A
        // null stat, meaning nothing at the target, is passed through as null.
        check = [&targetCheck](const struct stat* replaced) {
            if (replaced == nullptr) {
                return targetCheck(nullptr);
            }
            const LocalStatus status = localStatusFrom(*replaced);
            return targetCheck(&status);
        };
    }
    if (const int error = staged.staged.commit(check); error != 0) {
        outcome.error = error;
        // ECANCELED is read as a refused check only when a check was given. Any other failure
        // keeps the default result with its error code.
        if (error == ECANCELED && targetCheck) {
            outcome.result = TreeCopyResult::TargetChanged;
        }
        return outcome;
    }
    // Noting the target's folder puts it in the batch that syncChanges or the root's own sync will
    // fsync.
    targetRoot.noteChanged(staged.targetFolder.get());
    // Failures to set mode, security or time are reported beside a Done result. The data is
    // already in place by then.
    outcome.modeError = staged.staged.details().modeError;
    outcome.securityError = staged.staged.details().securityError;
    outcome.timeError = staged.staged.details().timeError;
    outcome.result = TreeCopyResult::Done;
    return outcome;
}

class LocalTree;

// A staged copy that the tree knows about until it is destroyed. The tree must outlive it, since
// it keeps a reference to it.
class LocalStagedFile final : public StagedFile {
public:
    explicit LocalStagedFile(LocalTree& tree);
    ~LocalStagedFile() override;
    LocalStagedFile(const LocalStagedFile&) = delete;
    LocalStagedFile& operator=(const LocalStagedFile&) = delete;

    const SourceSnapshot& source() const override { return m_staged.staged.source(); }
    TreeCopyOutcome commit(const TargetCheck& targetCheck) override;

    // Public so that LocalTree::stageFile can fill it directly through stageBeneath.
    StagedBeneath m_staged;

private:
    LocalTree& m_tree;
};

class LocalTree final : public RootedTree {
public:
    int open(const std::string& root) { return m_root.open(root); }

    const std::string& rootPath() const override { return m_root.path(); }
    bool isOpen() const override { return m_root.isOpen(); }

    int status(const std::string& path, LocalStatus& status) override {
        return m_root.status(path, status);
    }

    FolderTraits folderTraits(const std::string& folder) override {
        Descriptor opened;
        // A folder that cannot be opened gives default traits instead of an error.
        if (m_root.openBeneath(folder, O_RDONLY | O_DIRECTORY, opened) != 0) {
            return {};
        }
        return folderTraitsOf(opened.get());
    }

    int listFolder(const std::string& path,
                   const std::function<bool(const DirEntry&)>& onEntry) override {
        Descriptor opened;
        if (const int error = m_root.openBeneath(path, O_RDONLY | O_DIRECTORY, opened);
            error != 0) {
            return error;
        }
        return listOpenFolder(opened.get(), onEntry);
    }

    int openToRead(const std::string& path, Descriptor& file) override {
        // O_NONBLOCK keeps the open from waiting when the entry is a FIFO. Anything that is not a
        // regular file is then refused with EINVAL.
        if (const int error = m_root.openBeneath(path, O_RDONLY | O_NONBLOCK, file); error != 0) {
            return error;
        }
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
            file.reset();
            return error;
        }
        return 0;
    }

    int makeFolder(const std::string& path) override { return m_root.makeFolder(path); }
    int removeFolder(const std::string& path) override { return m_root.removeFolder(path); }
    int removeFile(const std::string& path) override { return m_root.removeFile(path); }
    int rename(const std::string& source, const std::string& target) override {
        return m_root.rename(source, target);
    }
    int setMode(const std::string& path, unsigned mode) override {
        return m_root.setMode(path, mode);
    }

    int setModifiedTime(const std::string& path, std::int64_t modified) override {
        Descriptor folder;
        std::string name;
        if (const int error = m_root.openParent(path, folder, name); error != 0) {
            return error;
        }
        // The access time is given as it is, not omitted: FUSE may not take one time alone.
        struct stat info {};
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        // The access time read just above is passed back unchanged, while the modified time is
        // converted from the file-time value.
        const timespec times[2] = {info.st_atim, timespecFromFileTime(modified)};
        return ::utimensat(folder.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }

    int moveToTrash(const std::string& path) override {
        Descriptor folder;
        std::string name;
        if (const int error = m_root.openParent(path, folder, name); error != 0) {
            return error;
        }
        const int error = tdv::moveToTrash(folder.get(), name);
        if (error == 0) {
            // Only a successful move records the folder for syncing.
            m_root.noteChanged(folder.get());
        }
        return error;
    }

    TreeCopyOutcome copyFile(RootedTree& sourceTree, const std::string& source,
                             const std::string& target, bool copyPermissions,
                             const CopyProgress& progress, const BeforeReplace& beforeReplace,
                             const TargetCheck& targetCheck) override {
        // Copies run only between two local trees. Any other source tree gets EXDEV, and the
        // caller may copy another way.
        auto* local = dynamic_cast<LocalTree*>(&sourceTree);
        if (local == nullptr) {
            TreeCopyOutcome outcome;
            outcome.error = EXDEV;
            return outcome;
        }
        return copyBeneath(local->m_root, source, m_root, target, copyPermissions, progress,
                           beforeReplace, targetCheck);
    }

    std::unique_ptr<StagedFile> stageFile(RootedTree& sourceTree, const std::string& source,
                                          const std::string& target, bool copyPermissions,
                                          const CopyProgress& progress,
                                          TreeCopyOutcome& outcome) override {
        auto* local = dynamic_cast<LocalTree*>(&sourceTree);
        if (local == nullptr) {
            outcome = {};
            outcome.error = EXDEV;
            return nullptr;
        }
        // The constructor registers the object with this tree. If staging fails, the returned null
        // destroys it, and its destructor removes it again.
        auto staged = std::make_unique<LocalStagedFile>(*this);
        outcome = stageBeneath(local->m_root, source, m_root, target, copyPermissions, progress,
                               false, staged->m_staged);
        // Only a Done staging is handed back. Every other result returns null, with the reason in
        // outcome.
        if (outcome.result != TreeCopyResult::Done) {
            return nullptr;
        }
        return staged;
    }

    void syncStagedData() override {
        std::vector<StagedCopy*> copies;
        copies.reserve(m_staged.size());
        // Covers every staged file not yet destroyed, whether committed or not.
        for (LocalStagedFile* file : m_staged) {
            copies.push_back(&file->m_staged.staged);
        }
        tdv::syncStagedData(copies);
    }

    int copySecurity(RootedTree& sourceTree, const std::string& source, const std::string& target,
                     bool isFolder) override {
        auto* local = dynamic_cast<LocalTree*>(&sourceTree);
        if (local == nullptr) {
            return EXDEV;
        }
        return copySecurityBeneath(local->m_root, source, m_root, target, isFolder);
    }

    CopyResult writeFile(const std::string& target, unsigned mode, std::int64_t modifiedNanoseconds,
                         const std::function<bool(int fd)>& write, int& error,
                         const std::function<bool()>& beforeReplace) override {
        Descriptor folder;
        std::string name;
        if (const int folderError = m_root.openParent(target, folder, name); folderError != 0) {
            error = folderError;
            return CopyResult::Failed;
        }
        const CopyResult written =
            writeFileSafely(FolderEntry{folder.get(), name}, mode, modifiedNanoseconds, write,
                            error, beforeReplace);
        if (written == CopyResult::Done) {
            m_root.noteChanged(folder.get());
        }
        return written;
    }

    int syncChanges() override { return m_root.syncTouchedFolders(); }

private:
    // LocalStagedFile needs m_root to commit and m_staged to register itself.
    friend class LocalStagedFile;

    RootedFolder m_root;
    std::vector<LocalStagedFile*> m_staged; // staged and not yet committed or dropped
};

LocalStagedFile::LocalStagedFile(LocalTree& tree) : m_tree(tree) {
    // Each staged file joins the list that syncStagedData walks.
    m_tree.m_staged.push_back(this);
}

LocalStagedFile::~LocalStagedFile() {
    auto& staged = m_tree.m_staged;
    // Removes this object only, and does nothing if it is already gone.
    staged.erase(std::remove(staged.begin(), staged.end(), this), staged.end());
}

TreeCopyOutcome LocalStagedFile::commit(const TargetCheck& targetCheck) {
    return commitBeneath(m_staged, m_tree.m_root, targetCheck);
}

} // namespace

std::unique_ptr<RootedTree> openLocalTree(const std::string& root, int& error) {
    // The tree is returned even when open fails. error carries the code, and the tree stays
    // closed, so its operations give EBADF.
    auto tree = std::make_unique<LocalTree>();
    error = tree->open(root);
    return tree;
}

int copySecurityBeneath(const RootedFolder& sourceRoot, const std::string& source,
                        const RootedFolder& targetRoot, const std::string& target, bool isFolder) {
    Descriptor sourceHolder;
    Descriptor targetHolder;
    std::string pinnedSource;
    std::string pinnedTarget;
    // The holders keep both parent folders open while copySecurity uses the /proc paths built from
    // them. They close when this function returns.
    if (const int error = sourceRoot.pin(source, sourceHolder, pinnedSource); error != 0) {
        return error;
    }
    if (const int error = targetRoot.pin(target, targetHolder, pinnedTarget); error != 0) {
        return error;
    }
    return copySecurity(pinnedSource, pinnedTarget, isFolder);
}

TreeCopyOutcome copyBeneath(const RootedFolder& sourceRoot, const std::string& source,
                            RootedFolder& targetRoot, const std::string& target,
                            bool copyPermissions, const CopyProgress& progress,
                            const BeforeReplace& beforeReplace, const TargetCheck& targetCheck) {
    StagedBeneath staged;
    // Staged with data sync on, since this copy is committed at once rather than batched.
    const TreeCopyOutcome outcome = stageBeneath(sourceRoot, source, targetRoot, target,
                                                 copyPermissions, progress, true, staged);
    if (outcome.result != TreeCopyResult::Done) {
        return outcome;
    }
    // The caller sees what was actually copied and may still refuse. The staged copy is then
    // abandoned, and the target is never touched.
    if (beforeReplace && !beforeReplace(staged.staged.source())) {
        staged.staged.abandon();
        TreeCopyOutcome declined;
        declined.result = TreeCopyResult::Declined;
        return declined;
    }
    return commitBeneath(staged, targetRoot, targetCheck);
}

} // namespace tdv
