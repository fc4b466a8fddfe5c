#include "engine/Pairing.h"

#include <string_view>
#include <unordered_map>

#include "platform/CaseFold.h"

namespace tdv {
namespace {

// Below this many comparisons a plain scan is cheaper than building an index; both give the
// same pairs.
constexpr std::size_t kScanLimit = 256;

struct Queue {
    std::vector<std::int32_t> positions;
    std::size_t next = 0;

    std::int32_t take() { return next < positions.size() ? positions[next++] : -1; }
};

void pairByScan(const CItemList& these, const CItemList& others, std::vector<std::int32_t>& match,
                std::vector<bool>& used) {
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
    if (unpaired == 0) {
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
                 std::vector<bool>& used) {
    std::unordered_map<std::string_view, Queue> exact;
    exact.reserve(others.size());
    for (std::size_t j = 0; j < others.size(); ++j) {
        exact[others[j]->name].positions.push_back(static_cast<std::int32_t>(j));
    }
    std::size_t unpaired = 0;
    for (std::size_t i = 0; i < these.size(); ++i) {
        const auto found = exact.find(these[i]->name);
        if (found != exact.end()) {
            match[i] = found->second.take();
            if (match[i] >= 0) {
                used[static_cast<std::size_t>(match[i])] = true;
            }
        }
        unpaired += match[i] < 0;
    }
    if (unpaired == 0) {
        return;
    }
    std::unordered_map<std::string, Queue> folded;
    for (std::size_t j = 0; j < others.size(); ++j) {
        if (!used[j]) {
            folded[foldCase(others[j]->name)].positions.push_back(static_cast<std::int32_t>(j));
        }
    }
    if (folded.empty()) {
        return;
    }
    for (std::size_t i = 0; i < these.size(); ++i) {
        if (match[i] >= 0) {
            continue;
        }
        const auto found = folded.find(foldCase(these[i]->name));
        if (found != folded.end()) {
            match[i] = found->second.take();
        }
    }
}

} // namespace

std::vector<std::int32_t> pairEntries(const CItemList& these, const CItemList& others) {
    std::vector<std::int32_t> match(these.size(), -1);
    if (these.empty() || others.empty()) {
        return match;
    }
    std::vector<bool> used(others.size(), false);
    if (these.size() * others.size() <= kScanLimit) {
        pairByScan(these, others, match, used);
    } else {
        pairByIndex(these, others, match, used);
    }
    return match;
}

} // namespace tdv
