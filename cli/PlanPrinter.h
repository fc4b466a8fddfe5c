// Printing an analysed plan: as the comparison list shows it (--dry-run) and as one JSON object
// per node (--dry-run --json).
#pragma once

#include <cstdio>

#include "engine/Sync.h"

namespace tdv::cli {

// Rows as the comparison list makes them: folders before files at every level, a pair shown
// once (from its left item), and items without a state of their own showing their folder's.
void printPlanTable(CSync& sync, std::FILE* out);

// Every node of both trees as the comparison left it (nothing inherited), left tree first, each
// in walk order; then one object with the task's counters.
void printPlanJson(CSync& sync, std::FILE* out);

// A JSON string literal (quotes included) for UTF-8 text; invalid bytes become U+FFFD.
[[nodiscard]] std::string jsonString(std::string_view text);

} // namespace tdv::cli
