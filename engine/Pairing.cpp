#include "engine/Pairing.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "platform/CaseFold.h"

namespace tdv {
namespace {

// Below this many comparisons a plain scan is cheaper than building an index; both give the
// same pairs.
constexpr std::size_t kScanLimit = 256;

// Positions of the other side's entries by name, in listing order, for one pairing: an
// open-addressing table of the first position of each name, and a chain to the next position
// with the same name.
class NameIndex {
public:
    template <typename KeyOf>
    NameIndex(std::size_t count, const std::vector<bool>& skip, KeyOf keyOf) {
        std::size_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        m_mask = capacity - 1;
        m_first.assign(capacity, -1);
        m_current.assign(capacity, -1);
        std::vector<std::int32_t> last(capacity, -1);
        m_next.assign(count, -1);
        m_keys.reserve(count);
        for (std::size_t j = 0; j < count; ++j) {
            m_keys.push_back(keyOf(j));
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (skip[j]) {
                continue;
            }
            const std::size_t slot = find(m_keys[j]);
            const auto position = static_cast<std::int32_t>(j);
            if (m_first[slot] < 0) {
                m_first[slot] = m_current[slot] = position;
            } else {
                m_next[static_cast<std::size_t>(last[slot])] = position;
            }
            last[slot] = position;
        }
    }

    // The first position with this key that is not yet taken, now taken; -1 when none.
    std::int32_t take(std::string_view key) {
        const std::size_t slot = find(key);
        const std::int32_t position = m_current[slot];
        if (position >= 0) {
            m_current[slot] = m_next[static_cast<std::size_t>(position)];
        }
        return position;
    }

private:
    // The slot of the key: where it is, or the empty slot where it would go.
    std::size_t find(std::string_view key) const {
        std::size_t slot = std::hash<std::string_view>{}(key)&m_mask;
        while (m_first[slot] >= 0 && m_keys[static_cast<std::size_t>(m_first[slot])] != key) {
            slot = (slot + 1) & m_mask;
        }
        return slot;
    }

    std::size_t m_mask = 0;
    std::vector<std::int32_t> m_first;   // per slot: the key's first position, -1 when empty
    std::vector<std::int32_t> m_current; // per slot: the first position not yet taken
    std::vector<std::int32_t> m_next;    // per position: the next one with the same key
    std::vector<std::string_view> m_keys;
};

void pairByScan(const CItemList& these, const CItemList& others, std::vector<std::int32_t>& match,
                std::vector<bool>& used, bool caseFolding) {
    std::size_t unpaired = 0;
    for (std::size_t i = 0; i < these.size(); ++i) {
        for (std::size_t j = 0; j < others.size(); ++j) {
            if (!used[j] && others[j]->name == these[i]->name) {
                match[i] = static_cast<std::int32_t>(j);
                used[j] = true;
                break;
            }
        }
        unpaired += match[i] < 0;
    }
    if (unpaired == 0 || !caseFolding) {
        return;
    }
    for (std::size_t i = 0; i < these.size(); ++i) {
        if (match[i] >= 0) {
            continue;
        }
        for (std::size_t j = 0; j < others.size(); ++j) {
            if (!used[j] && equalsIgnoringCase(others[j]->name, these[i]->name)) {
                match[i] = static_cast<std::int32_t>(j);
                used[j] = true;
                break;
            }
        }
    }
}

void pairByIndex(const CItemList& these, const CItemList& others, std::vector<std::int32_t>& match,
                 std::vector<bool>& used, bool caseFolding) {
    std::size_t unpaired = 0;
    {
        NameIndex exact(others.size(), used,
                        [&](std::size_t j) { return std::string_view(others[j]->name); });
        for (std::size_t i = 0; i < these.size(); ++i) {
            match[i] = exact.take(these[i]->name);
            if (match[i] >= 0) {
                used[static_cast<std::size_t>(match[i])] = true;
            } else {
                ++unpaired;
            }
        }
    }
    if (unpaired == 0 || !caseFolding || std::find(used.begin(), used.end(), false) == used.end()) {
        return;
    }
    std::vector<std::string> folded(others.size());
    for (std::size_t j = 0; j < others.size(); ++j) {
        if (!used[j]) {
            folded[j] = foldCase(others[j]->name);
        }
    }
    NameIndex index(others.size(), used,
                    [&](std::size_t j) { return std::string_view(folded[j]); });
    for (std::size_t i = 0; i < these.size(); ++i) {
        if (match[i] < 0) {
            match[i] = index.take(foldCase(these[i]->name));
        }
    }
}

} // namespace

std::vector<std::int32_t> pairEntries(const CItemList& these, const CItemList& others,
                                      bool caseFolding) {
    std::vector<std::int32_t> match(these.size(), -1);
    if (these.empty() || others.empty()) {
        return match;
    }
    std::vector<bool> used(others.size(), false);
    if (these.size() * others.size() <= kScanLimit) {
        pairByScan(these, others, match, used, caseFolding);
    } else {
        pairByIndex(these, others, match, used, caseFolding);
    }
    return match;
}

} // namespace tdv
