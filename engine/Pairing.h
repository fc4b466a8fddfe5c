// Pairing of the entries of two folders by name. Entries with exactly the same name pair first;
// where either folder folds case, the entries left over then pair without regard to case, in
// listing order (two case-sensitive folders hold two files "a" and "A", so those never pair).
// An entry is never paired twice, and the result does not depend on which side asks: if
// pairEntries(a, b) pairs a[i] with b[j], pairEntries(b, a) pairs b[j] with a[i].
#pragma once

#include <cstdint>
#include <vector>

#include "engine/Item.h"

namespace tdv {

// For each entry of these, the position of its partner in others, or -1. caseFolding: either
// folder folds case.
[[nodiscard]] std::vector<std::int32_t> pairEntries(const CItemList& these, const CItemList& others,
                                                    bool caseFolding);

} // namespace tdv
