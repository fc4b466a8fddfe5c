/*
 * Implements the plan edits on the two trees of a CSync. Every change of action goes through
 * setAction, which keeps the first planned action in savedAction and leaves alone any item
 * reachedByApply, so a restore can give that action back. Folder overrides recurse with carryDown,
 * using carriedAction to drop or narrow the action for items without a partner, and exclusions
 * recurse with excludeBelow. settleInheritedPlan copies folder state down first, so each item
 * holds its own action before any edit. Partners are reached through item.partner, not by walking
 * the other tree.
 */
#include "engine/PlanEdits.h"

#include "platform/CaseFold.h"

namespace tdv {
namespace {

// An unchanged action saves nothing. Because savedAction is written only while it is negative,
// after several overrides it still holds the analysis action, not the last override.
void setAction(CSyncItem& item, std::uint8_t action) {
    if (item.action == action || reachedByApply(item)) {
        return;
    }
    if (item.savedAction < 0) {
        item.savedAction = static_cast<std::int8_t>(item.action);
    }
    item.action = action;
}

// The top level is called with a null parent, so top items keep their own state and side.
void settleLevel(CItemList* entries, const CSyncItem* parent) {
    if (entries == nullptr) {
        return;
    }
    for (auto& entry : *entries) {
        CSyncItem& item = asSync(*entry);
        // Only items with no state of their own inherit. An item that is already excluded keeps
        // kActionExcluded.
        if (item.state == kStateUnset && parent != nullptr) {
            item.state = parent->state;
            item.side = parent->side;
            if (item.action != kActionExcluded) {
                item.action = parent->action;
            }
        }
        // Also fills the side of an item that has its own state but no side.
        if (item.side == kSideUnset && parent != nullptr) {
            item.side = parent->side;
        }
        if (item.isFolder()) {
            // A one-sided or conflicting folder counts its files as differences: 3 files give 3.
            // With no files, it keeps any nonzero count, and 0 becomes 1, so the folder still
            // counts as one difference.
            if (item.state == kStateOnlyHere || item.state == kStateConflictFileOnRight) {
                if (item.fileCount > 0) {
                    item.differences = item.fileCount;
                } else if (item.differences == 0) {
                    item.differences = 1;
                }
            }
            // Recurses after this folder is settled, so its entries inherit the values it has just
            // received.
            settleLevel(item.entries.get(), &item);
        }
    }
}

// The action an item of a subtree on side left gets when its folder is set to action.
std::uint8_t carriedAction(const CSyncItem& item, bool left, std::uint8_t action) {
    // Worked cases: a right item alone under a copy from left to right gets kActionNone; a left
    // file alone under "delete both" gets kActionDeleteLeft; a folder alone under "delete both"
    // keeps "delete both".
    const bool alone = item.partner == nullptr;
    if (!alone) {
        return action;
    }
    if ((action == kActionCopyLeftToRight || action == kActionDeleteLeft) && !left) {
        return kActionNone;
    }
    if ((action == kActionCopyRightToLeft || action == kActionDeleteRight) && left) {
        return kActionNone;
    }
    if (action == kActionDeleteBoth && !item.isFolder()) {
        return left ? kActionDeleteLeft : kActionDeleteRight;
    }
    return action;
}

// Each level receives the folder's original action, not the narrowed one, and left stays fixed for
// the whole subtree.
void carryDown(CItemList* entries, bool left, std::uint8_t action) {
    if (entries == nullptr) {
        return;
    }
    for (auto& entry : *entries) {
        CSyncItem& item = asSync(*entry);
        setAction(item, carriedAction(item, left, action));
        if (item.isFolder()) {
            carryDown(item.entries.get(), left, action);
        }
    }
}

// savedAction is not cleared here, so a later override saves nothing new and a later restore still
// returns the analysis action.
void restoreBelow(CItemList* entries) {
    if (entries == nullptr) {
        return;
    }
    for (auto& entry : *entries) {
        CSyncItem& item = asSync(*entry);
        if (item.savedAction >= 0 && !reachedByApply(item)) {
            item.action = static_cast<std::uint8_t>(item.savedAction);
        }
        restoreBelow(item.entries.get());
    }
}

void excludeBelow(CItemList* entries) {
    if (entries == nullptr) {
        return;
    }
    for (auto& entry : *entries) {
        setAction(asSync(*entry), kActionExcluded);
        excludeBelow(entry->entries.get());
    }
}

// A matching folder is excluded whole, with its partner, and is not searched further. Items met
// again through the other tree stay unchanged, because setAction returns on an equal action.
void excludeNamedIn(CItemList& entries, std::string_view name) {
    for (auto& entry : entries) {
        if (equalsIgnoringCase(entry->name, name)) {
            excludeItem(asSync(*entry));
        } else if (entry->entries) {
            excludeNamedIn(*entry->entries, name);
        }
    }
}

bool onLeft(const CSyncItem& item) {
    return item.side == kSideLeft;
}

} // namespace

void settleInheritedPlan(CSync& sync) {
    settleLevel(&sync.leftTree().items, nullptr);
    settleLevel(&sync.rightTree().items, nullptr);
}

// For a file, the item's action is narrowed by its own side; the partner takes action as it is,
// which is what carriedAction gives any item with a partner.
void overrideAction(CSyncItem& item, std::uint8_t action) {
    CSyncItem* partner = item.partner;
    if (!item.isFolder()) {
        setAction(item, carriedAction(item, onLeft(item), action));
        if (partner != nullptr) {
            setAction(*partner, action);
        }
        return;
    }
    // A folder itself takes action even without a partner. Its partner takes it only for the two
    // copies and "delete both", yet both subtrees are carried down.
    setAction(item, action);
    const bool both = action == kActionCopyLeftToRight || action == kActionCopyRightToLeft ||
                      action == kActionDeleteBoth;
    if (partner != nullptr && both) {
        setAction(*partner, action);
    }
    carryDown(item.entries.get(), onLeft(item), action);
    if (partner != nullptr) {
        carryDown(partner->entries.get(), onLeft(*partner), action);
    }
}

void restorePlannedActions(CSyncItem& item) {
    // A null partner is skipped, so a one-sided item restores only itself and its subtree.
    for (CSyncItem* one : {&item, item.partner}) {
        if (one == nullptr) {
            continue;
        }
        if (one->savedAction >= 0 && !reachedByApply(*one)) {
            one->action = static_cast<std::uint8_t>(one->savedAction);
        }
        restoreBelow(one->entries.get());
    }
}

void excludeItem(CSyncItem& item) {
    for (CSyncItem* one : {&item, item.partner}) {
        if (one != nullptr) {
            setAction(*one, kActionExcluded);
            excludeBelow(one->entries.get());
        }
    }
}

bool reachedByApply(const CSyncItem& item) {
    return item.done || (item.partner != nullptr && item.partner->done);
}

// A done item has nothing left. Otherwise "delete both" counts on either side, and each copy or
// one-sided delete counts only on its own side.
bool leftToDo(const CSyncItem& item) {
    if (item.done) {
        return false;
    }
    if (item.isLeft()) {
        return item.action == kActionCopyLeftToRight || item.action == kActionDeleteLeft ||
               item.action == kActionDeleteBoth;
    }
    return item.action == kActionCopyRightToLeft || item.action == kActionDeleteRight ||
           item.action == kActionDeleteBoth;
}

// Both trees are walked, so a matching item on the right is found even when its left counterpart
// has a different name under another path.
void excludeAllNamed(CSync& sync, std::string_view name) {
    excludeNamedIn(sync.leftTree().items, name);
    excludeNamedIn(sync.rightTree().items, name);
}

} // namespace tdv
