// The comparison of a synchronization's two trees and the action plan it leaves in them.
//
// Pairs are formed while the left tree is compared, so in a pair "this" is the left item; the
// second pass over the right tree plans what only the right side has. Counts roll up into the
// folders (for the comparison list) and, at the top level, into the task's counters.
//
// Inside a folder pair where either side could not be listed ("frozen"), nothing is planned and
// nothing is counted: an unreadable folder must never look like an empty one.
//
// Names pair exactly between two case-sensitive folders; where either folds case, the leftovers
// pair without regard to case (Pairing.h). Two names of a case-sensitive folder that differ only
// in case cannot both go to a folder that folds case: both are reported and left alone.
#include <algorithm>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "engine/Pairing.h"
#include "engine/Sync.h"
#include "engine/TaskLog.h"
#include "platform/CaseFold.h"
#include "platform/FileTime.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Lets a side with no listing pair as if it had no entries; the static empty list lives for the
// whole program, so the returned reference stays valid.
const CItemList& orEmpty(const CItemList* list) {
    static const CItemList empty;
    return list != nullptr ? *list : empty;
}

std::uint8_t opposite(bool isLeft) {
    return isLeft ? kSideRight : kSideLeft;
}

// Counts an empty folder present on one side as one difference, so it still shows.
std::uint64_t atLeastOne(std::uint64_t count) {
    return std::max<std::uint64_t>(count, 1);
}

// A folder may get a copy or delete action only when it has an entries list or the task's
// EmptyFolders option is set; its byte counts are set either way.
bool mayPlanFolder(const CSyncItem& folder, const STaskRecord& record) {
    return folder.entries != nullptr || record.EmptyFolders;
}

// Distance between two times, without overflow for times far apart.
std::uint64_t timeDistance(std::int64_t a, std::int64_t b) {
    // Both values are cast to unsigned before subtracting, so the result is exact: INT64_MAX and
    // INT64_MIN give 2^64-1, which would overflow a signed difference.
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Byte counts of the plan never wrap. A replacement smaller than its target adds nothing: it
// frees space, but the copies that grow other files may run before it, so the counts stay an
// upper bound of what a side must take. Sums stop at the largest value.
std::uint64_t bytesBeyond(std::uint64_t size, std::uint64_t other) {
    // Size 100 over 30 gives 70; size 30 over 100 gives 0.
    return size > other ? size - other : 0;
}

void addBytes(std::uint64_t& counter, std::uint64_t bytes) {
    // room is what can still be added; for a counter at max-5, adding 10 gives max instead of
    // wrapping to 4.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - counter;
    counter = bytes > room ? std::numeric_limits<std::uint64_t>::max() : counter + bytes;
}

// A file dated further ahead of this machine's clock than clocks drift wins every comparison by
// its time alone; the user should hear of it.
constexpr std::int64_t kFutureMarginSeconds = std::int64_t{5} * 60;

// FAT keeps modification times in 2-second steps, so a copy's time may lie up to that far from
// its source's.
constexpr std::uint64_t kCoarseTimeUnits = 2 * static_cast<std::uint64_t>(kFileTimeUnitsPerSecond);

} // namespace

// Recurses through a tree and warns of each file dated past limit, giving its full path and its
// time in seconds. Excluded items are skipped with their whole subtrees, folders without entries
// are not entered, and folder times are not checked.
void CSync::warnFutureTimes(const std::string& path, const CItemList& items, std::int64_t limit) {
    for (const auto& entry : items) {
        const CSyncItem& item = asSync(*entry);
        if (item.action == kActionExcluded) {
            continue;
        }
        if (item.isFolder()) {
            if (item.entries) {
                warnFutureTimes(joinPath(path, item.name), *item.entries, limit);
            }
        } else if (item.modified > limit) {
            const timespec time = timespecFromFileTime(item.modified);
            OnWarning(fillText(LookupText(kTextModifiedAheadOfTheClock),
                               {joinPath(path, item.name), logTimestamp(time.tv_sec)}));
        }
    }
}

// Prepares the exclusion patterns (each bad pattern becomes an error), runs the left pass, then
// the right pass, then the future-time warnings. Returns false when a pass stops or stop is set
// between the passes.
bool CSync::CompareTrees() {
    m_exclusions.prepare(
        m_record.exceptions, [this](const SException& exception, const std::string& message) {
            OnError(LookupText(158) + ": " + exception.pattern + " (" + message + ")", 0);
        });
    // An unreadable root on either side freezes everything, so the whole comparison plans and
    // counts nothing.
    const bool frozen = m_tree.rootUnreadable || m_rightTree.rootUnreadable;
    // Lets the coarse-time notice appear at most once per comparison.
    m_coarseTimesNoted = false;
    if (!compareLevel(m_leftRoot, &m_tree.items, &m_rightTree.items, nullptr, true, frozen,
                      m_rightRoot, m_tree.rootTraits, m_rightTree.rootTraits)) {
        return false;
    }
    if (m_stop.isSet()) {
        return false;
    }
    // The right pass sees the same lists with the sides swapped. Items the left pass already
    // paired keep their states; its new work is mostly the items that only the right side has.
    if (!compareLevel(m_rightRoot, &m_rightTree.items, &m_tree.items, nullptr, false, frozen,
                      m_leftRoot, m_rightTree.rootTraits, m_tree.rootTraits)) {
        return false;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The limit is now plus five minutes in file-time units: a file dated six minutes ahead is
    // reported, one dated four minutes ahead is not.
    now.tv_sec += kFutureMarginSeconds;
    const std::int64_t limit = fileTimeFromTimespec(now);
    if (!m_quietAnalysis) {
        warnFutureTimes(m_leftRoot, m_tree.items, limit);
        warnFutureTimes(m_rightRoot, m_rightTree.items, limit);
    }
    return true;
}

// Blocks and reports every entry whose case-folded name another entry shares, together with its
// partner. For "a.txt" and "A.TXT", both are blocked; with three such names, all three are.
void CSync::blockCaseClashes(const std::string& path, CItemList& entries) {
    std::unordered_map<std::string, std::size_t> first;
    std::vector<bool> clashing(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // emplace fails for a repeated folded name, and found then points at the first entry with
        // that name; it is flagged too.
        const auto [found, added] = first.emplace(foldCase(entries[i]->name), i);
        if (!added) {
            clashing[found->second] = true;
            clashing[i] = true;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!clashing[i]) {
            continue;
        }
        CSyncItem& item = asSync(*entries[i]);
        item.blocked = true;
        if (item.partner != nullptr) {
            item.partner->blocked = true;
        }
        if (!m_quietAnalysis) {
            OnError(joinPath(path, item.name) +
                        ": another name here differs from it only in case, and the other side "
                        "does not tell such names apart; neither is synchronized",
                    0);
        }
    }
}

// Runs the clash check throughout the subtree of a folder that will be created on a side that
// folds case. Folders that are blocked, excluded or have no entries are skipped with everything
// below them. Only levels that tell case apart can hold clashing names, so only those are scanned.
void CSync::blockCaseClashesBelow(const std::string& path, CSyncItem& folder) {
    if (!folder.entries || folder.blocked || folder.action == kActionExcluded) {
        return;
    }
    if (!folder.traits.foldsCase) {
        blockCaseClashes(path, *folder.entries);
    }
    for (auto& entry : *folder.entries) {
        CSyncItem& item = asSync(*entry);
        if (item.isFolder()) {
            blockCaseClashesBelow(joinPath(path, item.name), item);
        }
    }
}

// Compares one level: pairs entries with others, settles each item through compareItem, recurses
// into folder pairs, and rolls the children's totals upward. Returns false as soon as stop is set.
bool CSync::compareLevel(const std::string& path, CItemList* entries, CItemList* others,
                         CSyncItem* parent, bool isLeft, bool frozen, const std::string& otherPath,
                         FolderTraits here, FolderTraits there) {
    // The left pass sees every folder pair first; it looks for clashes on both sides before
    // anything is planned.
    if (isLeft && !frozen) {
        // Clashes matter only where a side that tells case apart faces one that folds it; each
        // side's list is scanned under its own path.
        if (there.foldsCase && !here.foldsCase && entries != nullptr) {
            blockCaseClashes(path, *entries);
        }
        if (here.foldsCase && !there.foldsCase && others != nullptr) {
            blockCaseClashes(otherPath, *others);
        }
    }
    // A side with no listing has nothing to walk here; the other pass handles the other side's
    // items.
    if (entries == nullptr) {
        return true;
    }
    const CItemList& otherList = orEmpty(others);
    // matches[i] is the index of entries[i]'s partner in otherList, or negative; case is ignored
    // when either folder folds it.
    const std::vector<std::int32_t> matches =
        pairEntries(*entries, otherList, here.foldsCase || there.foldsCase);
    const bool coarseTimes = here.coarseTimes || there.coarseTimes;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (m_stop.isSet()) {
            return false;
        }
        CSyncItem& item = asSync(*(*entries)[i]);
        CSyncItem* match =
            matches[i] >= 0 ? &asSync(*otherList[static_cast<std::size_t>(matches[i])]) : nullptr;
        // The coarse-time notice comes with the first file pair met under coarse times, whether or
        // not their times differ.
        if (!item.isFolder() && match != nullptr && !match->isFolder()) {
            if (coarseTimes && !m_coarseTimesNoted && !m_quietAnalysis) {
                m_coarseTimesNoted = true;
                OnNotice(LookupText(kTextCoarseTimesAreEqual));
            }
        }
        const int state =
            compareItem(path, item, match, parent, isLeft, frozen, there, coarseTimes);
        if (state == kStateFolderPair) {
            CSyncItem& partner = *item.partner;
            // Folders whose names clash are left alone with everything inside.
            const bool subFrozen =
                frozen || item.unreadable || partner.unreadable || item.blocked || partner.blocked;
            if (!compareLevel(joinPath(path, item.name), item.entries.get(), partner.entries.get(),
                              &item, isLeft, subFrozen, joinPath(otherPath, partner.name),
                              item.traits, partner.traits)) {
                return false;
            }
            // The child's totals go to its parent. When the parent is a right item with a partner,
            // the left partner gets them too, so the left folder of a pair shows what the right
            // pass planned.
            if (parent != nullptr) {
                parent->differences += item.differences;
                addBytes(parent->bytesToSend, item.bytesToSend);
                if (parent->partner != nullptr && parent->side == kSideRight) {
                    parent->partner->differences += item.differences;
                    addBytes(parent->partner->bytesToSend, item.bytesToSend);
                }
            }
        }
        // At the top level a folder's totals go to the task counters, its bytes to the opposite
        // side. Every top item's size adds to its own side's total; top-level files count their
        // differences in fileDecision.
        if (parent == nullptr) {
            if (item.isFolder()) {
                m_counters.differences += item.differences;
                addBytes(isLeft ? m_counters.bytesToWriteRight : m_counters.bytesToWriteLeft,
                         item.bytesToSend);
            }
            addBytes(isLeft ? m_counters.leftTotal : m_counters.rightTotal, item.size);
        }
    }
    return true;
}

// Sets the item's side, applies exclusions, then settles the item by the kind of its match: none,
// folder pair, file against folder, folder against file, or two files. Returns the state.
int CSync::compareItem(const std::string& path, CSyncItem& item, CSyncItem* match,
                       CSyncItem* parent, bool isLeft, bool frozen, FolderTraits there,
                       bool coarseTimes) {
    item.side = isLeft ? kSideLeft : kSideRight;
    // A pair with a clashing name on either side is left alone as a whole.
    if (match != nullptr && (item.blocked || match->blocked) && !frozen) {
        item.blocked = match->blocked = true;
    }
    const bool haveExceptions = !m_exclusions.listEmpty();
    if (item.isFolder()) {
        // Folder exclusion is tested only for an item not yet settled. An excluded folder with a
        // folder match is paired, and its subtrees are linked item by item without states or
        // plans.
        if (item.state == kStateUnset && haveExceptions && m_exclusions.matches(path, item.name)) {
            if (match != nullptr && match->isFolder()) {
                item.partner = match;
                match->partner = &item;
                linkSubtrees(item, *match);
            }
            item.action = kActionExcluded;
        }
    } else {
        // An excluded file keeps a one-way link to a file match and is still compared;
        // fileDecision then only counts it as a difference when it is not equal.
        if (haveExceptions && m_exclusions.matches(path, item.name)) {
            if (match != nullptr && !match->isFolder()) {
                item.partner = match;
            }
            item.action = kActionExcluded;
        }
        // A right item already compared on the left pass keeps its state and only gets its own
        // decision here.
        if (item.state != kStateUnset) {
            fileDecision(item, parent, frozen);
            return item.state;
        }
    }

    if (match == nullptr) {
        item.state = kStateOnlyHere;
        if (!item.isFolder()) {
            fileDecision(item, parent, frozen);
        } else {
            // The folder will be made on the other side, with that side's way with names.
            if (there.foldsCase && !frozen) {
                blockCaseClashesBelow(joinPath(path, item.name), item);
            }
            if (!frozen) {
                item.differences = atLeastOne(item.fileCount);
            }
            // Excluded entries below are marked and their bytes summed into exceptedBytes, which
            // folderDecision takes off bytesToSend.
            if (haveExceptions) {
                markExcluded(joinPath(path, item.name), item);
            }
            // An excluded folder gets no plan and adds nothing to its parent.
            if (item.action != kActionExcluded) {
                folderDecision(item, parent, frozen);
            }
        }
        return kStateOnlyHere;
    }

    CSyncItem& other = *match;
    if (item.isFolder() && other.isFolder()) {
        item.state = other.state = kStateFolderPair;
        other.side = opposite(isLeft);
        item.partner = &other;
        other.partner = &item;
        return kStateFolderPair;
    }
    // A file facing a folder: the folder's decision counts its files, and the file is planned as
    // well. An unreadable folder blocks the file.
    if (!item.isFolder() && other.isFolder()) {
        other.side = opposite(isLeft);
        item.state = other.state = kStateConflictFolderOnRight;
        if (!frozen) {
            other.differences = atLeastOne(other.fileCount);
        }
        // A folder that could not be listed may hide anything: neither side is planned.
        item.blocked = item.blocked || other.unreadable;
        folderDecision(other, parent, frozen);
        fileDecision(item, parent, frozen);
        return kStateConflictFolderOnRight;
    }
    if (item.isFolder() && !other.isFolder()) {
        // On the right pass, the file here was already settled by the left pass, so its state is
        // returned unchanged.
        if (other.state != kStateUnset) {
            return other.state;
        }
        other.side = opposite(isLeft);
        item.state = other.state = kStateConflictFileOnRight;
        if (!frozen) {
            item.differences = atLeastOne(item.fileCount);
        }
        other.blocked = other.blocked || item.unreadable;
        if (item.action != kActionExcluded) {
            folderDecision(item, parent, frozen);
        }
        return kStateConflictFileOnRight;
    }
    return compareFiles(item, other, parent, isLeft, frozen, coarseTimes);
}

// Treats near times as equal, adjusts for servers that cannot set times, then decides by checksum,
// then time, then size.
int CSync::compareFiles(CSyncItem& a, CSyncItem& b, CSyncItem* parent, bool isLeft, bool frozen,
                        bool coarseTimes) {
    b.side = opposite(isLeft);
    std::int64_t timeA = a.modified;
    const std::int64_t timeB = b.modified;
    // Times closer than kTimeEqualUnits count as equal, or up to two seconds apart when a side
    // keeps coarse times; for example, 1.5 s on a FAT side.
    if (timeDistance(timeA, timeB) < static_cast<std::uint64_t>(kTimeEqualUnits) ||
        (coarseTimes && timeDistance(timeA, timeB) <= kCoarseTimeUnits)) {
        timeA = timeB;
    }
    // A server that cannot set times gives an upload the time it arrived: its file of the
    // local file's size and a later time is taken for that upload, made after the local change.
    const CCloud* serverA = providerOf(isLeft);
    const CCloud* serverB = providerOf(!isLeft);
    // Example: a local file of 100 bytes dated 10:00 and a 100-byte server copy dated 10:05, on a
    // server that does not set times, are given equal times.
    if (a.size == b.size && !a.isLink() && !b.isLink() &&
        ((serverA != nullptr && serverB == nullptr && !serverA->SetsTimes() && timeA > timeB) ||
         (serverB != nullptr && serverA == nullptr && !serverB->SetsTimes() && timeB > timeA))) {
        timeA = timeB;
    }
    // A link's checksum is that of its text, so links compare by text and time, and a link
    // never matches a file by checksum.
    const bool bothLinks = a.isLink() && b.isLink();
    // Checksums are comparable only when both are computed and both items are links or neither is.
    const bool checksumsKnown =
        a.checksumComputed && b.checksumComputed && a.isLink() == b.isLink();
    const bool checksumsEqual = checksumsKnown && a.checksum == b.checksum;
    const auto tolerated = [this](std::uint64_t distance) {
        return m_record.TolerateTimeDiff &&
               distance <= static_cast<std::uint64_t>(std::max(m_record.TimeTolerance, 0)) *
                               static_cast<std::uint64_t>(kFileTimeUnitsPerSecond);
    };
    int state = kStateEqual;
    // With CompareCRC, equal checksums make the files equal whatever their times.
    if (m_record.CompareCRC && checksumsEqual) {
        state = kStateEqual;
    } else if (timeB < timeA) {
        state = tolerated(timeDistance(timeA, timeB)) ? kStateEqual : kStateNewerLeft;
    } else if (timeA < timeB) {
        state = tolerated(timeDistance(timeA, timeB)) ? kStateEqual : kStateOlderLeft;
    } else if (a.size == b.size) {
        // Equal time and size differ only when checking is on and both checksums are known and
        // unequal.
        const bool checking = m_record.CompareCRC || m_record.VerifyCRC || bothLinks;
        // Without both checksums there is nothing to verify against.
        state = (!checking || !checksumsKnown || checksumsEqual) ? kStateEqual
                                                                 : kStateChecksumDifferent;
    } else {
        // Same time but different size; the size decides the direction.
        state = b.size > a.size ? kStateBiggerOnRight : kStateSmallerOnRight;
    }
    a.state = b.state = static_cast<std::int8_t>(state);
    a.partner = &b;
    b.partner = &a;
    // fileDecision acts on a pair only through its left item.
    if (state != kStateEqual) {
        fileDecision(a, parent, frozen);
    }
    return state;
}

// Sets a file's action from the task's rules and adds its difference and bytes to the parent or
// the task counters. Frozen or blocked files get neither.
void CSync::fileDecision(CSyncItem& file, CSyncItem* parent, bool frozen) {
    if (frozen || file.blocked) {
        return;
    }
    const bool left = file.isLeft();
    const auto addDifference = [&] {
        if (parent != nullptr) {
            parent->differences += 1;
        } else {
            m_counters.differences += 1;
        }
    };
    const auto addSent = [&](std::uint64_t bytes) {
        addBytes(parent != nullptr ? parent->bytesToSend
                 : left            ? m_counters.bytesToWriteRight
                                   : m_counters.bytesToWriteLeft,
                 bytes);
    };
    CSyncItem* parentPartner = parent != nullptr ? parent->partner : nullptr;
    // A right file copied to the left also counts in the left folder of its pair.
    const auto copyToLeft = [&] {
        file.action = kActionCopyRightToLeft;
        addSent(file.size);
        if (parentPartner != nullptr) {
            addBytes(parentPartner->bytesToSend, file.size);
        }
    };

    // An excluded file gets no action; it is counted as a difference unless it is equal.
    if (file.action == kActionExcluded) {
        if (file.state != kStateEqual) {
            addDifference();
        }
        return;
    }
    switch (file.state) {
    case kStateOnlyHere:
        if (left) {
            if (m_record.RuleOnlyLeft == kActionCopyLeftToRight) {
                file.action = kActionCopyLeftToRight;
                addSent(file.size);
            } else if (m_record.RuleOnlyLeft == kActionDeleteLeft &&
                       m_record.DeleteType != kDeleteNever) {
                file.action = kActionDeleteLeft;
            }
            addDifference();
        } else {
            if (m_record.RuleOnlyRight == kActionCopyRightToLeft) {
                copyToLeft();
            } else if (m_record.RuleOnlyRight == kActionDeleteRight &&
                       m_record.DeleteType != kDeleteNever) {
                file.action = kActionDeleteRight;
            }
            addDifference();
            if (parentPartner != nullptr) {
                parentPartner->differences += 1;
            }
        }
        break;
    case kStateNewerLeft:
    case kStateSmallerOnRight:
    case kStateOlderLeft:
    case kStateBiggerOnRight: {
        // A pair is decided once; its right item changes nothing here.
        if (!left || file.partner == nullptr) {
            break; // a pair is decided on its left item
        }
        CSyncItem& other = *file.partner;
        // With equal times, a bigger left file counts as the newer one.
        const bool leftNewer = file.state == kStateNewerLeft || file.state == kStateSmallerOnRight;
        const std::uint8_t rule = leftNewer ? m_record.RuleNewerLeft : m_record.RuleNewerRight;
        if (rule == kActionCopyLeftToRight) {
            file.action = other.action = kActionCopyLeftToRight;
            // Only growth is counted: 500 bytes replacing 300 adds 200.
            addSent(bytesBeyond(file.size, other.size));
        } else if (rule == kActionCopyRightToLeft) {
            file.action = other.action = kActionCopyRightToLeft;
            // At the top level, bytes go to the left side's counter; below it, they are charged to
            // the parent's partner.
            if (parent == nullptr) {
                addBytes(m_counters.bytesToWriteLeft, bytesBeyond(other.size, file.size));
            } else if (parentPartner != nullptr) {
                addBytes(parentPartner->bytesToSend, bytesBeyond(other.size, file.size));
            }
        }
        addDifference();
        break;
    }
    case kStateConflictFolderOnRight:
    case kStateConflictFileOnRight:
        // In a name conflict the left file is copied when RuleOnlyLeft says so. The right file is
        // copied only when the left will not be, so the two never overwrite each other.
        if (left) {
            if (m_record.RuleOnlyLeft == kActionCopyLeftToRight) {
                file.action = kActionCopyLeftToRight;
                addSent(file.size);
            }
        } else if (m_record.RuleOnlyRight == kActionCopyRightToLeft &&
                   m_record.RuleOnlyLeft != kActionCopyLeftToRight) {
            copyToLeft();
        }
        addDifference();
        break;
    // A checksum difference is counted once, on the left item, and gets no action.
    case kStateChecksumDifferent:
        if (left) {
            addDifference();
        }
        break;
    default:
        break;
    }
}

// Sets a folder's action from the task's rules and adds its difference, sent and excepted bytes to
// the parent. Excluded, frozen, unreadable or blocked folders get nothing.
void CSync::folderDecision(CSyncItem& folder, CSyncItem* parent, bool frozen) {
    if (folder.action == kActionExcluded || frozen || folder.unreadable || folder.blocked) {
        return;
    }
    const bool left = folder.isLeft();
    const bool mayPlan = mayPlanFolder(folder, m_record);
    const bool mayDelete = mayPlan && m_record.DeleteType != kDeleteNever;
    CSyncItem* parentPartner = parent != nullptr ? parent->partner : nullptr;
    // Without a plan, the bytes are still counted so the totals show what the folder holds.
    const auto sendToLeft = [&] {
        folder.bytesToSend = bytesBeyond(folder.size, folder.exceptedBytes);
        if (mayPlan) {
            folder.action = kActionCopyRightToLeft;
        }
        if (parentPartner != nullptr) {
            addBytes(
                parentPartner->bytesToSend,
                bytesBeyond(bytesBeyond(folder.size, folder.exceptedBytes), folder.exceptedBytes));
        }
    };

    if (folder.state == kStateOnlyHere) {
        if (left) {
            if (m_record.RuleOnlyLeft == kActionCopyLeftToRight) {
                folder.bytesToSend = bytesBeyond(folder.size, folder.exceptedBytes);
                if (mayPlan) {
                    folder.action = kActionCopyLeftToRight;
                }
            } else if (m_record.RuleOnlyLeft == kActionDeleteLeft && mayDelete) {
                folder.action = kActionDeleteLeft;
            }
        } else {
            if (m_record.RuleOnlyRight == kActionCopyRightToLeft) {
                sendToLeft();
            } else if (m_record.RuleOnlyRight == kActionDeleteRight && mayDelete) {
                folder.action = kActionDeleteRight;
            }
            // A right-only folder also counts in the left parent's differences, at least once.
            if (parentPartner != nullptr) {
                parentPartner->differences += atLeastOne(folder.differences);
            }
        }
    } else if (folder.state == kStateConflictFolderOnRight ||
               folder.state == kStateConflictFileOnRight) {
        if (left) {
            if (m_record.RuleOnlyLeft == kActionCopyLeftToRight) {
                folder.bytesToSend = bytesBeyond(folder.size, folder.exceptedBytes);
                if (mayPlan) {
                    folder.action = kActionCopyLeftToRight;
                }
            }
        } else if (m_record.RuleOnlyRight == kActionCopyRightToLeft &&
                   m_record.RuleOnlyLeft != kActionCopyLeftToRight) {
            sendToLeft();
        }
    }
    if (parent != nullptr) {
        parent->differences += folder.differences;
        addBytes(parent->bytesToSend, folder.bytesToSend);
        addBytes(parent->exceptedBytes, folder.exceptedBytes);
    }
}

// Walks a folder, marks the entries the patterns match as excluded, and sums their bytes and file
// counts upward. An excluded folder counts its own size and files; other folders are recursed
// into; sides follow the folder.
void CSync::markExcluded(const std::string& path, CSyncItem& folder) {
    if (!folder.entries) {
        return;
    }
    for (auto& entry : *folder.entries) {
        CSyncItem& item = asSync(*entry);
        if (item.isFolder()) {
            item.side = folder.side;
            if (m_exclusions.matches(path, item.name)) {
                item.action = kActionExcluded;
                addBytes(item.exceptedBytes, item.size);
                item.exceptedCount += item.fileCount;
            } else {
                markExcluded(joinPath(path, item.name), item);
            }
            addBytes(folder.exceptedBytes, item.exceptedBytes);
            folder.exceptedCount += item.exceptedCount;
        } else if (m_exclusions.matches(path, item.name)) {
            item.side = folder.side;
            item.action = kActionExcluded;
            addBytes(folder.exceptedBytes, item.size);
            folder.exceptedCount += 1;
        }
    }
}

// Pairs the entries of two linked folders recursively, so excluded pairs keep partners. Names that
// pair as a file with a folder are left unlinked.
void CSync::linkSubtrees(CSyncItem& folder, CSyncItem& partner) {
    if (!folder.entries || !partner.entries) {
        return;
    }
    const std::vector<std::int32_t> matches = pairEntries(
        *folder.entries, *partner.entries, folder.traits.foldsCase || partner.traits.foldsCase);
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i] < 0) {
            continue;
        }
        CSyncItem& item = asSync(*(*folder.entries)[i]);
        CSyncItem& other = asSync(*(*partner.entries)[static_cast<std::size_t>(matches[i])]);
        if (item.isFolder() != other.isFolder()) {
            continue;
        }
        item.partner = &other;
        other.partner = &item;
        if (item.isFolder()) {
            linkSubtrees(item, other);
        }
    }
}

} // namespace tdv
