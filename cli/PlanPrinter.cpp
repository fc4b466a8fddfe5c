/*
 * Prints an analysed synchronization plan, either as the comparison table or as JSON lines. The
 * table path walks both trees together through RowCollector. Each item inherits state, side and
 * action from its folder when it has none, so rows match what the comparison list shows. The rows
 * are then filtered, sorted by path and padded into columns. The JSON path first maps every node
 * to its slash-joined path so partners can be named. It then prints each node raw, with no
 * inheritance, followed by the task counters.
 */
#include "cli/PlanPrinter.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

#include "cli/RunSummary.h"
#include "platform/FileTime.h"
#include "platform/Utf.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {
namespace {

// The state, side and action a row is shown with: the item's own values, or its folder's where the
// item has none.
struct Effective {
    int state = kStateUnset;
    int side = kSideUnset;
    int action = kActionNone;
};

// Returns empty for an unset state; otherwise a text id chosen by state, with a few cases getting
// their own text before the generic per-side lookup.
std::string stateText(const CSyncItem& item, const Effective& effective) {
    if (effective.state == kStateUnset) {
        return {};
    }
    // A checksum mismatch has its own text for files only; a folder with this state falls through
    // to the generic lookup.
    if (!item.isFolder() && effective.state == kStateChecksumDifferent) {
        return LookupText(kTextChecksumDifferent);
    }
    // A folder pair with differences somewhere below reads as "different" rather than the plain
    // pair text.
    if (item.isFolder() && effective.state == kStateFolderPair && item.differences > 0) {
        return LookupText(kTextDifferent);
    }
    if (effective.state == kStateConflictFolderOnRight) {
        return LookupText(kTextConflictFolderOnRight);
    }
    if (effective.state == kStateConflictFileOnRight) {
        return LookupText(kTextConflictFileOnRight);
    }
    // The id is a side-specific base plus the state number, so the text ids of each side must
    // follow the state values in the same order.
    return LookupText((effective.side == kSideLeft ? kTextStateLeftBase : kTextStateRightBase) +
                      effective.state);
}

// Builds the action column as a left | right pair of marks. The partner's action is consulted
// because a pair is shown as one row, from its left item.
std::string actionText(const CSyncItem& item, int action) {
    const int partnerAction = item.partner != nullptr ? item.partner->action : -1;
    switch (action) {
    case kActionNone:
        if (item.isFolder()) {
            return " ";
        }
        // A left file with no action of its own still shows the left-pointing mark when its right
        // partner copies toward it.
        return partnerAction == kActionCopyRightToLeft ? "- | \xC2\xAB" : "-";
    case kActionCopyLeftToRight:
        return "\xC2\xBB | -";
    case kActionCopyRightToLeft:
        return "- | \xC2\xAB";
    case kActionDeleteLeft:
        // A delete on each side of a pair, set separately, merges into "x | x" on the one row.
        return partnerAction == kActionDeleteRight ? "x | x" : "x | -";
    case kActionDeleteRight:
        return partnerAction == kActionDeleteLeft ? "x | x" : "- | x";
    case kActionDeleteBoth:
        return "x | x";
    case kActionExcluded:
        return LookupText(kTextException);
    default:
        return "?";
    }
}

// The column always reads left | right. A right-side row swaps own and partner, and shows "-" on
// the left when it has no partner.
std::string sizesText(const CSyncItem& item, int side) {
    const std::string own = cliSizeText(item.size);
    const std::string other = item.partner != nullptr ? cliSizeText(item.partner->size) : "-";
    // For example, a left item of 1,200 bytes with a 3,000-byte partner gives "1.2 kB | 3.0 kB".
    return side == kSideRight && item.partner == nullptr ? "- | " + own
           : side == kSideRight                          ? other + " | " + own
                                                         : own + " | " + other;
}

// Every left item gets a row. A right item gets one only when it will not appear through a left
// partner: it exists only on the right, it is in a conflict, or it is excluded and unpaired.
bool eligible(const CSyncItem& item, const Effective& effective) {
    if (effective.side == kSideLeft) {
        return true;
    }
    const int state = effective.state;
    return state == kStateOnlyHere || state == kStateConflictFolderOnRight ||
           state == kStateConflictFileOnRight ||
           (item.partner == nullptr && effective.action == kActionExcluded);
}

// "Differences": a file that is unchanged or excluded, and a folder without differences beyond
// its exceptions or that is excluded, are left out.
bool isDifference(const CSyncItem& item, const Effective& effective) {
    // Excluded rows are never differences, whatever their state.
    if (effective.action == kActionExcluded) {
        return false;
    }
    if (item.isFolder()) {
        // A folder counts only if some differences below it are not exceptions. For example,
        // differences 3 with exceptedCount 3 hides it, while 4 with 3 shows it.
        return item.differences > 0 && item.differences != item.exceptedCount;
    }
    return effective.state != kStateEqual;
}

// The text padded with blanks to width columns (a character of any length is one column).
std::string padded(const std::string& text, std::size_t width) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each character counts
    // as one column.
    std::size_t columns = 0;
    for (const char c : text) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    // Always adds at least one blank, so adjacent columns never touch. "\xC2\xBB | -" is 5
    // columns; padded to 10 it gets 6 blanks and spans 11. Text already too wide is not cut.
    return columns >= width ? text + " " : text + std::string(width - columns + 1, ' ');
}

struct Row {
    std::string path;
    std::string action;
    std::string state;
    std::string sizes;
};

// Walks the paired trees depth-first, collecting rows in walk order. m_everyRow turns the
// differences filter off.
class RowCollector {
public:
    explicit RowCollector(bool everyRow) : m_everyRow(everyRow) {}

    // Collects the nodes of a level (the left list, then the right list) under a parent.
    void level(const std::vector<const CItemList*>& lists, const Effective* parent,
               const std::string& prefix) {
        // A null list stands for a folder with no partner, or a partner without entries.
        for (const CItemList* list : lists) {
            if (list == nullptr) {
                continue;
            }
            for (const auto& entry : *list) {
                const auto& item = static_cast<const CSyncItem&>(*entry);
                // Inheritance applies only to an item whose own state is unset. An excluded item
                // keeps its own action, so the exclusion still shows under an acting folder.
                Effective effective{item.state, item.side, item.action};
                if (effective.state == kStateUnset && parent != nullptr) {
                    effective.state = parent->state;
                    effective.side = parent->side;
                    if (item.action != kActionExcluded) {
                        effective.action = parent->action;
                    }
                }
                // The side is inherited separately, so an item with a state but no side is still
                // placed on its folder's side.
                if (effective.side == kSideUnset && parent != nullptr) {
                    effective.side = parent->side;
                }
                // An ineligible item is skipped together with its subtree here; its children are
                // reached through the partner's recursion instead.
                if (!eligible(item, effective)) {
                    continue;
                }
                // Folders end in "/", so the children's prefix becomes "dir/" and their paths read
                // "dir/name".
                const std::string path = prefix + item.name + (item.isFolder() ? "/" : "");
                if (m_everyRow || isDifference(item, effective)) {
                    m_rows.push_back({path, actionText(item, effective.action),
                                      stateText(item, effective), sizesText(item, effective.side)});
                }
                // Recursing with the folder's entries and its partner's lets children present only
                // on the right appear under a paired folder. The parent pointer is valid only for
                // the duration of this call.
                if (item.isFolder()) {
                    const CSyncItem* partner = item.partner;
                    level(
                        {item.entries.get(), partner != nullptr ? partner->entries.get() : nullptr},
                        &effective, path);
                }
            }
        }
    }

    std::vector<Row>& rows() { return m_rows; }

private:
    bool m_everyRow;
    std::vector<Row> m_rows;
};

} // namespace

void printPlanTable(CSync& sync, std::FILE* out, const OutputOptions& options) {
    // Verbose implies every row, the same as --all.
    const bool everyRow = options.all || options.verbosity == Verbosity::Verbose;
    RowCollector collector(everyRow);
    // The root level has no parent, so nothing is inherited at the top.
    collector.level({&sync.leftTree().items, &sync.rightTree().items}, nullptr, "");
    std::vector<Row>& rows = collector.rows();
    // Sorting is a byte-wise string comparison. A folder row "d/" sorts before its children "d/x"
    // because it is their prefix. The stable sort keeps walk order for equal paths.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.path < b.path; });
    std::fprintf(out,
                 "(dry run) nothing was changed. %s; \xC2\xBB | - copy to the right, "
                 "- | \xC2\xAB copy to the left, x deletes that side, - nothing to do\n",
                 everyRow ? "Every row" : "What will change (--all: every row)");
    // Fixed widths of 10, 26 and 24 columns for action, state and sizes; the path goes last,
    // unpadded.
    const auto printRow = [out](const std::string& action, const std::string& state,
                                const std::string& sizes, const std::string& path) {
        std::fputs(
            (padded(action, 10) + padded(state, 26) + padded(sizes, 24) + path + "\n").c_str(),
            out);
    };
    // The header row goes through the same padding, so its titles line up with the rows below.
    printRow(LookupText(kTextAction), LookupText(kTextState), LookupText(kTextSizes),
             LookupText(kTextFileName));
    for (const Row& row : rows) {
        printRow(row.action, row.state, row.sizes, row.path);
    }
    // The closing line gives the difference count and both sides' totals.
    const SSyncCounters& counters = sync.counters();
    std::fprintf(out, "%s: %llu  |  %s: %s : %s\n", LookupText(kTextDifferences).c_str(),
                 static_cast<unsigned long long>(counters.differences),
                 LookupText(kTextSizes).c_str(), cliSizeText(counters.leftTotal).c_str(),
                 cliSizeText(counters.rightTotal).c_str());
}

// Only the "only here" state depends on the side; each other state has a single name.
const char* stateName(int state, int side) {
    switch (state) {
    case kStateOnlyHere:
        // Any side other than right, including unset, reads as "only_left".
        return side == kSideRight ? "only_right" : "only_left";
    case kStateNewerLeft:
        return "newer_left";
    case kStateOlderLeft:
        return "older_left";
    case kStateEqual:
        return "equal";
    case kStateConflictFolderOnRight:
        return "conflict_folder_on_right";
    case kStateConflictFileOnRight:
        return "conflict_file_on_right";
    case kStateBiggerOnRight:
        return "bigger_on_right";
    case kStateSmallerOnRight:
        return "smaller_on_right";
    case kStateFolderPair:
        return "folder_pair";
    case kStateChecksumDifferent:
        return "checksum_different";
    default:
        return "unset";
    }
}

const char* actionName(int action) {
    switch (action) {
    case kActionNone:
        return "none";
    case kActionCopyLeftToRight:
        return "copy_to_right";
    case kActionCopyRightToLeft:
        return "copy_to_left";
    case kActionDeleteLeft:
        return "delete_left";
    case kActionDeleteRight:
        return "delete_right";
    case kActionDeleteBoth:
        return "delete_both";
    case kActionExcluded:
        return "excluded";
    default:
        return "unknown";
    }
}

// Prints each node as one JSON object with raw fields and readable names, then the counters
// object.
void printPlanJson(CSync& sync, std::FILE* out) {
    std::unordered_map<const CItem*, std::string> paths;
    std::function<void(const CItemList&, const std::string&)> name =
        [&](const CItemList& list, const std::string& prefix) {
            for (const auto& entry : list) {
                // Root entries have no leading slash; deeper entries are joined with "/".
                const std::string path = prefix.empty() ? entry->name : prefix + "/" + entry->name;
                paths[entry.get()] = path;
                if (entry->entries) {
                    name(*entry->entries, path);
                }
            }
        };
    // Both trees are named before any printing, because a left item's partner lives in the right
    // tree.
    name(sync.leftTree().items, "");
    name(sync.rightTree().items, "");

    std::function<void(const CItemList&, const char*)> print = [&](const CItemList& list,
                                                                   const char* side) {
        for (const auto& entry : list) {
            const auto& item = static_cast<const CSyncItem&>(*entry);
            // An item whose partner has no recorded path prints "partner":null.
            const auto partner = item.partner != nullptr ? paths.find(item.partner) : paths.end();
            const std::string& path = paths[&item];
            // Paths that are not valid UTF-8 also get their escaped bytes, in path_bytes or
            // partner_bytes. These keys are appended last, after mtime_iso.
            const std::string named =
                (isValidUtf8(path) ? "" : ",\"path_bytes\":" + jsonString(escapedBytes(path))) +
                (partner == paths.end() || isValidUtf8(partner->second)
                     ? ""
                     : ",\"partner_bytes\":" + jsonString(escapedBytes(partner->second)));
            // A zero time gives null. Otherwise the raw value is shifted by kFileTimeEpochOffset
            // and divided by kFileTimeUnitsPerSecond before isoTime formats it; mtime keeps the
            // raw value.
            const std::string modified = item.modified != 0
                                             ? "\"" +
                                                   isoTime((item.modified - kFileTimeEpochOffset) /
                                                           kFileTimeUnitsPerSecond) +
                                                   "\""
                                             : "null";
            // State and action appear both as numbers and as names. crc is null when no checksum
            // was computed.
            std::fprintf(out,
                         "{\"side\":\"%s\",\"path\":%s,\"folder\":%s,\"state\":%d,\"action\":%d,"
                         "\"size\":%llu,\"mtime\":%lld,\"crc\":%s,\"partner\":%s,\"type\":\"item\","
                         "\"state_name\":\"%s\",\"action_name\":\"%s\",\"mtime_iso\":%s%s}\n",
                         side, jsonString(path).c_str(), item.isFolder() ? "true" : "false",
                         item.state, item.action, static_cast<unsigned long long>(item.size),
                         static_cast<long long>(item.modified),
                         item.checksumComputed ? std::to_string(item.checksum).c_str() : "null",
                         partner != paths.end() ? jsonString(partner->second).c_str() : "null",
                         stateName(item.state, item.side), actionName(item.action),
                         modified.c_str(), named.c_str());
            // Children are printed right after their folder, so the output follows walk order
            // within each tree.
            if (item.entries) {
                print(*item.entries, side);
            }
        }
    };
    print(sync.leftTree().items, "left");
    print(sync.rightTree().items, "right");
    const SSyncCounters& counters = sync.counters();
    // The counters object is always last, after every item of both trees.
    std::fprintf(out,
                 "{\"differences\":%llu,\"bytes_to_write_left\":%llu,\"bytes_to_write_right\":%llu,"
                 "\"left_total\":%llu,\"right_total\":%llu,\"type\":\"counters\"}\n",
                 static_cast<unsigned long long>(counters.differences),
                 static_cast<unsigned long long>(counters.bytesToWriteLeft),
                 static_cast<unsigned long long>(counters.bytesToWriteRight),
                 static_cast<unsigned long long>(counters.leftTotal),
                 static_cast<unsigned long long>(counters.rightTotal));
}

} // namespace tdv::cli
