// Printing an analysed plan: as the comparison list shows it (--dry-run) and as one JSON object
// per node (--dry-run --json).
#pragma once

#include <cstdio>

#include "cli/Json.h"
#include "cli/OutputOptions.h"
#include "engine/Sync.h"

namespace tdv::cli {

// Rows as the comparison list makes them (a pair shown once, from its left item; items without
// a state of their own showing their folder's), sorted by path, under a "(dry run)" legend of
// the action marks. Unless options ask for every row (all, or verbose), only the rows of the
// "Differences" filter: no unchanged files, no excluded rows, no folders without differences
// of their own beyond exceptions.
void printPlanTable(CSync& sync, std::FILE* out, const OutputOptions& options = {});

// Every node of both trees as the comparison left it (nothing inherited), left tree first, each
// in walk order, of type "item"; then one object of type "counters" with the task's counters.
void printPlanJson(CSync& sync, std::FILE* out);

// "only_left", "newer_left", "equal", ... for a node's state on its side; "unset" for none.
[[nodiscard]] const char* stateName(int state, int side);
// "none", "copy_to_right", "copy_to_left", "delete_left", "delete_right", "delete_both",
// "excluded".
[[nodiscard]] const char* actionName(int action);

} // namespace tdv::cli
