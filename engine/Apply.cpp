// The apply passes: ApplyLeftTree walks the left tree and ApplyRightTree the right one, and each
// acts only for its own side (a left item copies to the right or deletes on the left, a right
// item the reverse). Folders are created before and removed after their contents. Items without
// a state of their own take their folder's plan.
#include "engine/Sync.h"
#include "platform/LocalFiles.h"

namespace tdv {
namespace {

// Text numbers of the reasons passed to the hooks.
constexpr int kReasonRightOnly = 68;
constexpr int kReasonLeftOnly = 69;
constexpr int kReasonConflictFolderOnRight = 73;
constexpr int kReasonConflictFileOnRight = 74;

std::string childPath(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
}

// The reason of a copy within a pair: the row's comparison state as the State column names it
// ("Newer on left", "Older on left", "Bigger on right", "Smaller on right"), whichever way the
// person sent the file; none for a pair that compared equal.
int pairReason(std::int8_t state) {
    constexpr int kLeftStateTexts = 69; // 69 + state, as in the State column
    switch (state) {
    case kStateNewerLeft:
    case kStateOlderLeft:
    case kStateBiggerOnRight:
    case kStateSmallerOnRight:
        return kLeftStateTexts + state;
    default:
        return -1;
    }
}

bool deletesLeft(std::uint8_t action) {
    return action == kActionDeleteLeft || action == kActionDeleteBoth;
}

bool deletesRight(std::uint8_t action) {
    return action == kActionDeleteRight || action == kActionDeleteBoth;
}

} // namespace

bool CSync::ApplyTree(SWorkerCommand& command) {
    CItemTree& tree = command.tree != nullptr          ? *command.tree
                      : command.type == kApplyLeftTree ? m_tree
                                                       : m_rightTree;
    const bool complete = applyLevel(command, &tree.items, nullptr, {}, {});
    endLocalPass();
    return complete;
}

bool CSync::applyLevel(SWorkerCommand& command, CItemList* entries, CSyncItem* folder,
                       const std::string& relative, const std::string& otherRelative) {
    if (entries == nullptr) {
        return true;
    }
    const bool leftPass = command.type == kApplyLeftTree;
    const std::string thisFolder = folderOnSide(leftPass, relative);
    const std::string otherFolder = folderOnSide(!leftPass, otherRelative);
    for (auto& entry : *entries) {
        if (m_stop.isSet()) {
            command.result = kResultStopped;
            return false;
        }
        CSyncItem& item = asSync(*entry);
        // Blocked: a name clash or an unreadable counterpart; the analysis planned nothing.
        if (item.done || item.action == kActionExcluded || item.blocked) {
            continue;
        }
        if (item.state == kStateUnset && folder != nullptr) {
            item.state = folder->state;
            item.side = folder->side;
            item.action = folder->action;
        }
        const bool left = item.isLeft();
        if (item.state == kStateConflictFolderOnRight || item.state == kStateConflictFileOnRight) {
            if (!applyConflict(command, item, folder, thisFolder, otherFolder, relative,
                               otherRelative)) {
                return false;
            }
        } else if (item.isFolder()) {
            const std::string thisPath = pathOnSide(left, thisFolder, item.name);
            if (item.state == kStateOnlyHere && (item.entries || m_record.EmptyFolders)) {
                if ((left && item.action == kActionCopyLeftToRight) ||
                    (!left && item.action == kActionCopyRightToLeft)) {
                    createFolderOnSide(!left, pathOnSide(!left, otherFolder, item.name), thisPath);
                }
            }
            // A pair whose names differ in case is one folder: the other side's spelling
            // addresses it there.
            if (item.entries &&
                !applyLevel(command, item.entries.get(), &item, childPath(relative, item.name),
                            childPath(otherRelative, targetNameOf(item)))) {
                return false;
            }
            if (m_record.EmptyFolders && m_record.DeleteType != kDeleteNever &&
                ((left && deletesLeft(item.action)) || (!left && deletesRight(item.action)))) {
                removeFolderOnSide(left, thisPath, item.identifier());
            }
        } else if (!applyFile(command, item, thisFolder, otherFolder)) {
            return false;
        }
        item.done = true;
    }
    return true;
}

bool CSync::applyFile(SWorkerCommand& command, CSyncItem& item, const std::string& thisFolder,
                      const std::string& otherFolder) {
    const bool left = item.isLeft();
    const bool mayDelete = m_record.DeleteType != kDeleteNever;
    if (item.state == kStateOnlyHere) {
        const int reason = left ? kReasonLeftOnly : kReasonRightOnly;
        if ((left && item.action == kActionCopyLeftToRight) ||
            (!left && item.action == kActionCopyRightToLeft)) {
            return copyToOtherSide(left, thisFolder, otherFolder, item, reason, command);
        }
        if (mayDelete &&
            ((left && deletesLeft(item.action)) || (!left && deletesRight(item.action)))) {
            deleteOnSide(left, thisFolder, item, reason);
        }
        return true;
    }
    // Pairs. The user may have overridden the plan in any direction, so copies and deletions
    // are carried out whatever the pair's state; the reason tells the log what the row showed.
    if (left && item.action == kActionCopyLeftToRight) {
        return copyToOtherSide(true, thisFolder, otherFolder, item, pairReason(item.state),
                               command);
    }
    if (!left && item.action == kActionCopyRightToLeft) {
        return copyToOtherSide(false, thisFolder, otherFolder, item, pairReason(item.state),
                               command);
    }
    if (mayDelete && ((left && deletesLeft(item.action)) || (!left && deletesRight(item.action)))) {
        deleteOnSide(left, thisFolder, item, -1);
    }
    return true;
}

bool CSync::applyConflict(SWorkerCommand& command, CSyncItem& item, CSyncItem* parent,
                          const std::string& thisFolder, const std::string& otherFolder,
                          const std::string& relative, const std::string& otherRelative) {
    const bool left = item.isLeft();
    const bool copiesOut = (left && item.action == kActionCopyLeftToRight) ||
                           (!left && item.action == kActionCopyRightToLeft);
    if (!copiesOut) {
        return true;
    }
    if (providerOf(true) != nullptr || providerOf(false) != nullptr) {
        // A file facing a folder on a remote side is left as it is.
        OnError(joinPath(thisFolder, item.name) +
                    ": a file and a folder of that name face each other; left alone",
                0);
        return true;
    }
    const int reason = item.state == kStateConflictFolderOnRight ? kReasonConflictFolderOnRight
                                                                 : kReasonConflictFileOnRight;
    const std::string thisPath = joinPath(thisFolder, item.name);
    const std::string target = joinPath(otherFolder, item.name);
    // Inside a folder that is itself in conflict the target was cleared with that folder.
    const bool clearFirst = parent == nullptr || parent->state != item.state;
    if (clearFirst) {
        const ClearResult cleared = clearConflictTarget(target, !item.isFolder(), reason, command,
                                                        conflictTargetSeen(item, parent));
        if (cleared == ClearResult::Stopped) {
            command.result = kResultStopped;
            return false;
        }
        if (cleared == ClearResult::Failed) {
            return true; // reported; the entry is left alone
        }
    }
    if (!item.isFolder()) {
        return localFileCopy(thisPath, otherFolder, item, reason, command);
    }
    if (!createLocalFolder(target, thisPath)) {
        return true;
    }
    return applyLevel(command, item.entries.get(), &item, childPath(relative, item.name),
                      childPath(otherRelative, item.name));
}

const CItem* CSync::conflictTargetSeen(const CSyncItem& item, const CSyncItem* parent) const {
    const CItemList* others = nullptr;
    if (parent == nullptr) {
        others = &(item.isLeft() ? m_rightTree : m_tree).items;
    } else if (parent->partner != nullptr) {
        others = parent->partner->entries.get();
    }
    if (others == nullptr) {
        return nullptr;
    }
    for (const auto& other : *others) {
        if (other->name == item.name && other->isFolder() != item.isFolder()) {
            return other.get();
        }
    }
    return nullptr;
}

CSync::ClearResult CSync::clearConflictTarget(const std::string& target, bool targetIsFolder,
                                              int reason, SWorkerCommand& command,
                                              const CItem* seen) {
    // Copies waiting in a batch are in place before anything is cleared away.
    flushPendingCopies();
    LocalStatus status;
    if (localStatus(target, status) != 0) {
        return ClearResult::Cleared; // already gone
    }
    if (seen != nullptr && !unchangedSinceAnalysis(target, seen)) {
        reportChangedSinceAnalysis(target);
        return ClearResult::Failed;
    }
    const auto slash = target.rfind('/');
    const std::string folder = target.substr(0, slash);
    const std::string name = target.substr(slash + 1);
    if (m_record.DeleteType == kDeleteNever) {
        return renameAside(folder, name, status.isFolder, reason) ? ClearResult::Cleared
                                                                  : ClearResult::Failed;
    }
    if (targetIsFolder && status.isFolder) {
        if (!removeLocalTree(target, reason, command, seen)) {
            return m_stop.isSet() ? ClearResult::Stopped : ClearResult::Failed;
        }
    } else {
        deleteLocalFile(folder, name, reason);
    }
    return localPathTaken(target) ? ClearResult::Failed : ClearResult::Cleared;
}

} // namespace tdv
