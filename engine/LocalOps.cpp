// The single local file and folder operations of the apply passes. Each reports through the
// hooks ("done" false before, true after, OnError instead on failure) and leaves the pass to go
// on with the next entry; only a stop ends a pass.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "engine/LocalCopy.h"
#include "engine/Sync.h"
#include "platform/FileTime.h"
#include "platform/FolderTraits.h"
#include "platform/Format.h"

namespace tdv {
namespace {

// Longest path the trash is asked to take.
constexpr std::size_t kTrashPathLimit = 4095;
constexpr int kFreeNameAttempts = 500;

bool isMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

const CItem* entryNamed(const CItem* folder, const std::string& name) {
    if (folder == nullptr || !folder->entries) {
        return nullptr;
    }
    for (const auto& entry : *folder->entries) {
        if (entry->name == name) {
            return entry.get();
        }
    }
    return nullptr;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool CSync::unchangedSinceAnalysis(const std::string& path, const CItem* seen) {
    LocalStatus now;
    const int error = localStatus(path, now);
    if (error != 0 && !isMissing(error)) {
        return true; // cannot be examined: the operation itself will fail and say why
    }
    return matchesAnalysis(isMissing(error) ? nullptr : &now, seen);
}

bool CSync::matchesAnalysis(const LocalStatus* now, const CItem* seen) {
    if (seen == nullptr || now == nullptr) {
        return seen == nullptr && now == nullptr;
    }
    const bool seenLink = (seen->attributes & kAttrSymbolicLink) != 0;
    if (now->isFolder != seen->isFolder() || now->isLink != seenLink) {
        return false;
    }
    // A folder's own time moves with every change inside it.
    return now->isFolder || (now->size == seen->size && now->modified == seen->modified);
}

const CSyncItem* CSync::targetSeenByAnalysis(const CSyncItem& item) {
    switch (item.state) {
    case kStateNewerLeft:
    case kStateOlderLeft:
    case kStateEqual:
    case kStateBiggerOnRight:
    case kStateSmallerOnRight:
    case kStateChecksumDifferent:
        return item.partner;
    default:
        // Only on this side, or a conflict whose target was cleared first: nothing is expected.
        return nullptr;
    }
}

void CSync::reportChangedSinceAnalysis(const std::string& path) {
    OnError(path + ": changed since the analysis", 0);
}

bool CSync::setAsideInOldFolder(const std::string& destinationFolder, const std::string& target,
                                const std::string& name, int reason, std::string& oldPath) {
    const std::string oldFolder = joinPath(destinationFolder, std::string(kOldFolderName));
    LocalStatus status;
    const int statusError = localStatus(oldFolder, status);
    if (isMissing(statusError)) {
        OnCreateFolder(oldFolder, false);
        const int error = makeLocalFolder(oldFolder);
        if (error != 0 && error != EEXIST) {
            OnError(oldFolder, error);
            return false;
        }
        OnCreateFolder(oldFolder, true);
    } else if (statusError != 0) {
        OnError(oldFolder, statusError);
        return false;
    } else if (!status.isFolder) {
        // A file (or a link) of that name is the user's; nothing goes into or through it.
        OnError(oldFolder, ENOTDIR);
        return false;
    }
    oldPath = joinPath(oldFolder, name);
    OnMove(target, oldPath, reason, false);
    if (const int error = moveLocalFile(target, oldPath); error != 0) {
        OnError(target, error);
        return false;
    }
    OnMove(target, oldPath, reason, true);
    return true;
}

bool CSync::localFileCopy(const std::string& source, const std::string& destinationFolder,
                          CSyncItem& item, int reason, SWorkerCommand& command) {
    LocalStatus folderStatus;
    if (isMissing(localStatus(destinationFolder, folderStatus)) &&
        !createLocalFolder(destinationFolder, parentOf(source))) {
        return true;
    }
    m_skip.reset();
    const std::string& targetName = targetNameOf(item);
    const std::string target = joinPath(destinationFolder, targetName);
    const CSyncItem* seenTarget = targetSeenByAnalysis(item);
    // A file whose old version is set aside first is copied on its own, as is a big one (its
    // own sync costs little beside its data).
    if (item.size <= kBatchedCopyBytes && !(m_record.MoveToOld && localPathTaken(target))) {
        return stageSmallCopy(source, destinationFolder, item, reason, command);
    }
    flushPendingCopies();

    OnCopy(source, target, reason, false);
    // Checked before the data is read (nothing to copy in vain) and again just before the
    // target is replaced, as a long copy leaves time for a change.
    if (!unchangedSinceAnalysis(source, &item)) {
        reportChangedSinceAnalysis(source);
        return true;
    }
    if (!unchangedSinceAnalysis(target, seenTarget)) {
        reportChangedSinceAnalysis(target);
        return true;
    }
    std::string setAsideAt;
    const auto beforeReplace = [&](const SourceSnapshot& read) {
        const bool readAsSeen = read.isLink == ((item.attributes & kAttrSymbolicLink) != 0) &&
                                read.size == item.size &&
                                fileTimeFromTimespec(read.modified) == item.modified;
        if (!readAsSeen) {
            reportChangedSinceAnalysis(source);
            return false;
        }
        if (!unchangedSinceAnalysis(target, seenTarget)) {
            reportChangedSinceAnalysis(target);
            return false;
        }
        // The new copy is complete before the old file is set aside: a copy that fails leaves
        // the old file where it was, and a failed set-aside leaves both where they were.
        if (m_record.MoveToOld && localPathTaken(target)) {
            return setAsideInOldFolder(destinationFolder, target, targetName, reason, setAsideAt);
        }
        return true;
    };
    // At the moment of the replacement itself: what the copy replaces is still what the
    // analysis saw (or, once set aside, nothing).
    const auto targetCheck = [&](const LocalStatus* replaced) {
        return matchesAnalysis(replaced, setAsideAt.empty() ? seenTarget : nullptr);
    };
    RootedTree& sourceTree = rootedFor(source);
    const TreeCopyOutcome copied = rootedFor(target).copyFile(
        sourceTree, source, target, m_record.CopyACL,
        [this](std::uint64_t done, std::uint64_t total) {
            if (m_stop.isSet() || m_skip.isSet()) {
                return false;
            }
            OnBytesCopied(done, total);
            return true;
        },
        beforeReplace, targetCheck);
    if (copied.result == TreeCopyResult::TargetChanged) {
        reportChangedSinceAnalysis(target);
        return true;
    }
    if (copied.result == TreeCopyResult::Failed && !setAsideAt.empty()) {
        // The copy could not take the old file's place: the old file goes back.
        [[maybe_unused]] const int restoreError = renameLocal(setAsideAt, target);
    }
    if (copied.result != TreeCopyResult::Done) {
        return reportUnfinishedCopy(copied, source, command);
    }
    reportCopied(source, destinationFolder, item, reason, copied);
    return true;
}

bool CSync::reportUnfinishedCopy(const TreeCopyOutcome& copied, const std::string& source,
                                 SWorkerCommand& command) {
    switch (copied.result) {
    case TreeCopyResult::Stopped:
        if (m_stop.isSet()) {
            command.result = kResultStopped;
            return false;
        }
        OnSkipped(source);
        return true;
    case TreeCopyResult::SourceChanged:
        OnError(source + ": changed while it was being copied", 0);
        return true;
    case TreeCopyResult::Failed:
        OnError(source, copied.error);
        return true;
    case TreeCopyResult::Declined:      // reported by whoever declined
    case TreeCopyResult::TargetChanged: // reported by the caller, which knows the target
    case TreeCopyResult::Done:
        return true;
    }
    return true;
}

void CSync::reportCopied(const std::string& source, const std::string& destinationFolder,
                         const CSyncItem& item, int reason, const TreeCopyOutcome& copied) {
    const std::string& targetName = targetNameOf(item);
    const std::string target = joinPath(destinationFolder, targetName);
    OnCopy(source, target, reason, true);
    // Content first: a target that refuses permissions or times (FAT) still has the data.
    for (const std::string& text : copyWarnings(copied, target)) {
        OnWarning(text);
    }
    if (targetName != item.name && copiesOneWay()) {
        matchSpelling(destinationFolder, targetName, item.name);
    }
}

bool CSync::stageSmallCopy(const std::string& source, const std::string& destinationFolder,
                           CSyncItem& item, int reason, SWorkerCommand& command) {
    const std::string target = joinPath(destinationFolder, targetNameOf(item));
    const CSyncItem* seenTarget = targetSeenByAnalysis(item);
    // Nothing is copied in vain; both are checked again just before the target is replaced.
    const std::pair<const std::string*, const CItem*> checks[] = {{&source, &item},
                                                                  {&target, seenTarget}};
    for (const auto& [path, seen] : checks) {
        if (!unchangedSinceAnalysis(*path, seen)) {
            OnCopy(source, target, reason, false);
            reportChangedSinceAnalysis(*path);
            return true;
        }
    }
    RootedTree& targetTree = rootedFor(target);
    TreeCopyOutcome outcome;
    std::unique_ptr<StagedFile> staged = targetTree.stageFile(
        rootedFor(source), source, target, m_record.CopyACL,
        [this](std::uint64_t done, std::uint64_t total) {
            if (m_stop.isSet() || m_skip.isSet()) {
                return false;
            }
            OnBytesCopied(done, total);
            return true;
        },
        outcome);
    if (!staged) {
        OnCopy(source, target, reason, false);
        return reportUnfinishedCopy(outcome, source, command);
    }
    m_pendingBytes += item.size;
    m_pendingCopies.push_back(
        PendingCopy{std::move(staged), &targetTree, source, destinationFolder, &item, reason});
    if (m_pendingCopies.size() >= kBatchedCopies || m_pendingBytes >= kBatchedBytes) {
        flushPendingCopies();
    }
    return true;
}

void CSync::flushPendingCopies() {
    if (m_pendingCopies.empty()) {
        return;
    }
    // Taken out first: what the batch calls may ask for a flush again, which then finds none.
    std::vector<PendingCopy> batch;
    batch.swap(m_pendingCopies);
    m_pendingBytes = 0;
    std::vector<RootedTree*> trees;
    for (const PendingCopy& pending : batch) {
        if (std::find(trees.begin(), trees.end(), pending.tree) == trees.end()) {
            trees.push_back(pending.tree);
        }
    }
    // One sync for the data of the whole batch, before any copy replaces anything; where it
    // fails, every copy of the batch fails its commit and replaces nothing.
    for (RootedTree* tree : trees) {
        tree->syncStagedData();
    }
    struct Settled {
        TreeCopyOutcome outcome;
        std::string changed; // the path found changed since the analysis, if any
    };
    std::vector<Settled> settled(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PendingCopy& pending = batch[i];
        const CSyncItem& item = *pending.item;
        const std::string target = joinPath(pending.destinationFolder, targetNameOf(item));
        const SourceSnapshot& read = pending.staged->source();
        const bool readAsSeen = read.isLink == ((item.attributes & kAttrSymbolicLink) != 0) &&
                                read.size == item.size &&
                                fileTimeFromTimespec(read.modified) == item.modified;
        if (!readAsSeen) {
            settled[i].changed = pending.source;
        } else if (!unchangedSinceAnalysis(target, targetSeenByAnalysis(item))) {
            settled[i].changed = target;
        } else {
            const CSyncItem* seenTarget = targetSeenByAnalysis(item);
            settled[i].outcome = pending.staged->commit([seenTarget](const LocalStatus* replaced) {
                return matchesAnalysis(replaced, seenTarget);
            });
            if (settled[i].outcome.result == TreeCopyResult::TargetChanged) {
                settled[i].changed = target;
            }
        }
        pending.staged.reset(); // an uncommitted copy goes; its target stays as it was
    }
    // Every renamed entry is on disk before any copy of the batch is reported done; a copy
    // whose entry may not be is an error, not done.
    for (RootedTree* tree : trees) {
        const int error = tree->syncChanges();
        if (error == 0) {
            continue;
        }
        OnError(tree->rootPath(), error);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].tree == tree && settled[i].changed.empty() &&
                settled[i].outcome.result == TreeCopyResult::Done) {
                settled[i].outcome = {};
                settled[i].outcome.error = error;
            }
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PendingCopy& pending = batch[i];
        const std::string target = joinPath(pending.destinationFolder, targetNameOf(*pending.item));
        OnCopy(pending.source, target, pending.reason, false);
        if (!settled[i].changed.empty()) {
            reportChangedSinceAnalysis(settled[i].changed);
        } else if (settled[i].outcome.result != TreeCopyResult::Done) {
            OnError(pending.source, settled[i].outcome.error);
        } else {
            reportCopied(pending.source, pending.destinationFolder, *pending.item, pending.reason,
                         settled[i].outcome);
        }
    }
}

const std::string& CSync::targetNameOf(const CSyncItem& item) {
    return item.partner != nullptr && item.partner->isFolder() == item.isFolder()
               ? item.partner->name
               : item.name;
}

bool CSync::copiesOneWay() const {
    bool toRight = false;
    bool toLeft = false;
    for (const std::uint8_t rule : {m_record.RuleNewerLeft, m_record.RuleNewerRight,
                                    m_record.RuleOnlyLeft, m_record.RuleOnlyRight}) {
        toRight = toRight || rule == kActionCopyLeftToRight;
        toLeft = toLeft || rule == kActionCopyRightToLeft;
    }
    return !(toRight && toLeft);
}

void CSync::matchSpelling(const std::string& folder, const std::string& targetName,
                          const std::string& sourceName) {
    const std::string from = joinPath(folder, targetName);
    const std::string to = joinPath(folder, sourceName);
    RootedTree& root = rootedFor(from);
    // Where the folder folds case both names find the one file; elsewhere the source's spelling
    // must name nothing yet, or the rename would replace another file.
    if (!root.folderTraits(folder).foldsCase && localPathTaken(to)) {
        OnWarning(from + ": kept this spelling, as \"" + sourceName + "\" names another entry");
        return;
    }
    LocalStatus before;
    const bool known = root.status(from, before) == 0;
    OnRenameFile(from, -1, false);
    if (const int error = renameLocal(from, to); error != 0) {
        OnError(from, error);
        return;
    }
    // A file system that stamps a renamed file with the time of the rename (FAT through FUSE)
    // would make the copy look newer than its source; what it shows right after the rename may
    // still be cached, so the time is set in any case.
    if (known) {
        [[maybe_unused]] const int timeError = root.setModifiedTime(to, before.modified);
    }
    OnRenameFile(from, -1, true);
}

void CSync::deleteLocalFile(const std::string& folder, const std::string& name, int reason,
                            const CItem* seen) {
    const std::string path = joinPath(folder, name);
    OnDeleteFile(path, reason, false);
    if (seen != nullptr && !unchangedSinceAnalysis(path, seen)) {
        reportChangedSinceAnalysis(path);
        return;
    }
    int error = 0;
    if (m_record.DeleteType == kDeleteToTrash) {
        error = path.size() < kTrashPathLimit ? moveLocalToTrash(path) : ENAMETOOLONG;
    } else {
        error = removeLocalFile(path);
    }
    if (error != 0) {
        OnError(path, error);
    } else {
        OnDeleteFile(path, reason, true);
    }
}

bool CSync::createLocalFolder(const std::string& path, const std::string& source) {
    OnCreateFolder(path, false);
    const int error = makeLocalFolder(path);
    if (error != 0 && error != EEXIST) {
        OnError(path, error);
        return false;
    }
    std::string refused;
    if (!source.empty()) {
        [[maybe_unused]] const int timeError = copyModificationTime(source, path);
        if (m_record.CopyACL) {
            if (const int securityError =
                    rootedFor(path).copySecurity(rootedFor(source), source, path, true);
                securityError != 0) {
                refused = path + ": created without its owner, permissions or ACL (" +
                          std::strerror(securityError) + ")";
            }
        } else {
            LocalStatus status;
            if (localStatus(source, status) == 0) {
                [[maybe_unused]] const int modeError = setLocalMode(path, status.mode);
            }
        }
    }
    OnCreateFolder(path, true);
    if (!refused.empty()) {
        OnWarning(refused);
    }
    return true;
}

void CSync::removePlannedFolder(const std::string& path) {
    OnRemoveFolder(path, -1, false);
    if (const int error = removeLocalFolder(path); error != 0) {
        OnError(path, error);
    } else {
        OnRemoveFolder(path, -1, true);
    }
}

bool CSync::removeLocalTree(const std::string& path, int reason, SWorkerCommand& command,
                            const CItem* seen) {
    std::vector<std::pair<std::string, bool>> entries;
    // Listed beneath the root, as it is deleted: the listing cannot be led through a link.
    const int listError = rootedFor(path).listFolder(path, [&](const DirEntry& entry) {
        const bool isFolder = (entry.attributes & kAttrFolder) != 0;
        // Replaced files kept by "MoveToOld" are not removed with the folder around them.
        if (!(isFolder && entry.name == kOldFolderName)) {
            entries.emplace_back(std::string(entry.name), isFolder);
        }
        return true;
    });
    if (listError != 0) {
        // What cannot be listed cannot be known to be empty: leave the folder alone.
        OnError(path, listError);
        return false;
    }
    for (const auto& [name, isFolder] : entries) {
        if (m_stop.isSet()) {
            command.result = kResultStopped;
            return false;
        }
        if (m_skip.isSet()) {
            OnSkipped(path);
            return false;
        }
        const CItem* seenEntry = nullptr;
        if (seen != nullptr) {
            seenEntry = entryNamed(seen, name);
            if (seenEntry == nullptr) {
                // Appeared after the analysis: not the run's to remove. The folder stays.
                reportChangedSinceAnalysis(joinPath(path, name));
                continue;
            }
        }
        if (isFolder) {
            if (!removeLocalTree(joinPath(path, name), reason, command, seenEntry)) {
                return false;
            }
        } else {
            deleteLocalFile(path, name, reason, seenEntry);
        }
    }
    OnRemoveFolder(path, reason, false);
    if (const int error = removeLocalFolder(path); error != 0) {
        OnError(path, error);
    } else {
        OnRemoveFolder(path, reason, true);
    }
    return true;
}

bool CSync::freeName(const std::string& folder, const std::string& name,
                     const std::string& extension, std::string& path, std::string& freeNameOut) {
    const std::string suffix =
        formatString("_%llX", static_cast<unsigned long long>(std::time(nullptr)));
    freeNameOut = name + suffix + extension;
    path = joinPath(folder, freeNameOut);
    if (!localPathTaken(path)) {
        return true;
    }
    for (int n = 0; n < kFreeNameAttempts; ++n) {
        freeNameOut = name + suffix + std::to_string(n) + extension;
        path = joinPath(folder, freeNameOut);
        if (!localPathTaken(path)) {
            return true;
        }
    }
    return false;
}

bool CSync::renameAside(const std::string& folder, const std::string& name, bool isFolder,
                        int reason) {
    const std::string path = joinPath(folder, name);
    if (isFolder) {
        OnRenameFolder(path, reason, false);
    } else {
        OnRenameFile(path, reason, false);
    }
    std::string base = name;
    std::string extension;
    if (!isFolder) {
        if (const auto dot = name.find('.'); dot != std::string::npos) {
            base = name.substr(0, dot);
            extension = name.substr(dot);
        }
    }
    std::string target;
    std::string chosen;
    // The candidates are tested with the extension they will carry.
    if (!freeName(folder, base, extension, target, chosen)) {
        // Every candidate is taken: going on would overwrite one of them.
        OnError(path, EEXIST);
        return false;
    }
    // Both names are in one folder, so a rename never crosses file systems here; an existing
    // name at the target (a race) must not be replaced.
    if (localPathTaken(target)) {
        OnError(path, EEXIST);
        return false;
    }
    if (const int error = renameLocal(path, target); error != 0) {
        OnError(path, error);
        return false;
    }
    if (isFolder) {
        OnRenameFolder(path, reason, true);
    } else {
        OnRenameFile(path, reason, true);
    }
    return true;
}

int CSync::moveLocalFile(const std::string& source, const std::string& target) {
    const int error = renameLocal(source, target);
    if (error != EXDEV) {
        return error;
    }
    RootedTree& targetTree = rootedFor(target);
    const TreeCopyOutcome copied =
        targetTree.copyFile(rootedFor(source), source, target, false, nullptr, nullptr, nullptr);
    if (copied.result != TreeCopyResult::Done) {
        return copied.error;
    }
    // The copy is on disk before its source goes.
    if (const int syncError = targetTree.syncChanges(); syncError != 0) {
        return syncError;
    }
    return removeLocalFile(source);
}

} // namespace tdv
