// Changes a person makes to an analysed plan before it is applied: the actions of single items
// or whole folders set by hand, given back, or excluded. They work on the trees between the
// analysis and the apply (no stage touches the trees then), and the apply carries out what the
// trees hold afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/Sync.h"

namespace tdv {

// Gives every item that the comparison left without a state of its own (the content of a
// one-sided or excluded folder) its folder's state, side and action, as the apply would, and
// every one-sided folder its difference count. After this each item says what happens to it, so
// a change to one item inside such a folder is what the apply sees.
void settleInheritedPlan(CSync& sync);

// Sets action on item and its partner; on a folder the action goes down both subtrees, except
// where it cannot apply or where the apply has been already: a copy to the right or a deletion on
// the left needs an item on the left, so right items without partner get nothing, and the other way
// round; "delete both" on a file without partner deletes it on its own side. Every changed item
// keeps its planned action to be given back.
void overrideAction(CSyncItem& item, std::uint8_t action);

// Gives item, its partner and every item below them back the action the analysis planned.
void restorePlannedActions(CSyncItem& item);

// After a stopped apply none of these changes reaches an item the apply has already been through
// (done) nor its partner: what the apply did there stays as it is, and the rest of the apply
// carries out what the pair still holds.
// True when the apply has been through item or its partner.
[[nodiscard]] bool reachedByApply(const CSyncItem& item);
// True while the apply still has to copy from or delete on this item's own side.
[[nodiscard]] bool leftToDo(const CSyncItem& item);

// Excludes item, its partner and, for a folder, everything below both.
void excludeItem(CSyncItem& item);

// Excludes every item of both trees whose name is name (case ignored), as excludeItem does.
void excludeAllNamed(CSync& sync, std::string_view name);

} // namespace tdv
