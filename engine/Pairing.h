// Pairing of the entries of two folders by name. Entries with exactly the same name pair first;
// the entries left over then pair without regard to case, in listing order. An entry is never
// paired twice, and the result does not depend on which side asks: if pairEntries(a, b) pairs
// a[i] with b[j], pairEntries(b, a) pairs b[j] with a[i]. When no two entries of one folder
// differ only in case, this is the first same-named entry of the other folder.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/Item.h"

namespace tdv {

// For each entry of these, the position of its partner in others, or -1.
[[nodiscard]] std::vector<std::int32_t> pairEntries(const CItemList& these,
                                                    const CItemList& others);

} // namespace tdv
