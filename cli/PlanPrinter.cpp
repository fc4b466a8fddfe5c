#include "cli/PlanPrinter.h"

#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/Format.h"
#include "platform/Utf.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {
namespace {

struct Effective {
    int state = kStateUnset;
    int side = kSideUnset;
    int action = kActionNone;
};

std::string stateText(const CSyncItem& item, const Effective& effective) {
    if (effective.state == kStateUnset) {
        return {};
    }
    if (!item.isFolder() && effective.state == kStateChecksumDifferent) {
        return LookupText(kTextChecksumDifferent);
    }
    if (item.isFolder() && effective.state == kStateFolderPair && item.differences > 0) {
        return LookupText(kTextDifferent);
    }
    if (effective.state == kStateConflictFolderOnRight) {
        return LookupText(kTextConflictFolderOnRight);
    }
    if (effective.state == kStateConflictFileOnRight) {
        return LookupText(kTextConflictFileOnRight);
    }
    return LookupText((effective.side == kSideLeft ? kTextStateLeftBase : kTextStateRightBase) +
                      effective.state);
}

std::string actionText(const CSyncItem& item, int action) {
    const int partnerAction = item.partner != nullptr ? item.partner->action : -1;
    switch (action) {
    case kActionNone:
        if (item.isFolder()) {
            return " ";
        }
        return partnerAction == kActionCopyRightToLeft ? "- | \xC2\xAB" : "-";
    case kActionCopyLeftToRight:
        return "\xC2\xBB | -";
    case kActionCopyRightToLeft:
        return "- | \xC2\xAB";
    case kActionDeleteLeft:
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

std::string sizesText(const CSyncItem& item, int side) {
    const std::string own = sizeText(static_cast<std::int64_t>(item.size));
    const std::string other =
        item.partner != nullptr ? sizeText(static_cast<std::int64_t>(item.partner->size)) : "-";
    return side == kSideRight && item.partner == nullptr ? "- | " + own
           : side == kSideRight                          ? other + " | " + own
                                                         : own + " | " + other;
}

bool eligible(const CSyncItem& item, const Effective& effective) {
    if (effective.side == kSideLeft) {
        return true;
    }
    const int state = effective.state;
    return state == kStateOnlyHere || state == kStateConflictFolderOnRight ||
           state == kStateConflictFileOnRight ||
           (item.partner == nullptr && effective.action == kActionExcluded);
}

class TablePrinter {
public:
    explicit TablePrinter(std::FILE* out) : m_out(out) {}

    void header() {
        std::fprintf(m_out, "%-10s %-26s %-24s %s\n", LookupText(kTextAction).c_str(),
                     LookupText(kTextState).c_str(), LookupText(kTextSizes).c_str(),
                     LookupText(kTextFileName).c_str());
    }

    // Offers the nodes of a level (the left list, then the right list) under a parent.
    void level(const std::vector<const CItemList*>& lists, const Effective* parent,
               const std::string& prefix) {
        struct Row {
            const CSyncItem* item;
            Effective effective;
        };
        std::vector<Row> folders;
        std::vector<Row> files;
        for (const CItemList* list : lists) {
            if (list == nullptr) {
                continue;
            }
            for (const auto& entry : *list) {
                const auto& item = static_cast<const CSyncItem&>(*entry);
                Effective effective{item.state, item.side, item.action};
                if (effective.state == kStateUnset && parent != nullptr) {
                    effective.state = parent->state;
                    effective.side = parent->side;
                    if (item.action != kActionExcluded) {
                        effective.action = parent->action;
                    }
                }
                if (effective.side == kSideUnset && parent != nullptr) {
                    effective.side = parent->side;
                }
                if (!eligible(item, effective)) {
                    continue;
                }
                (item.isFolder() ? folders : files).push_back({&item, effective});
            }
        }
        for (const Row& row : folders) {
            print(*row.item, row.effective, prefix);
            const CSyncItem* partner = row.item->partner;
            level({row.item->entries.get(), partner != nullptr ? partner->entries.get() : nullptr},
                  &row.effective, prefix + row.item->name + "/");
        }
        for (const Row& row : files) {
            print(*row.item, row.effective, prefix);
        }
    }

private:
    void print(const CSyncItem& item, const Effective& effective, const std::string& prefix) {
        const std::string path = prefix + item.name + (item.isFolder() ? "/" : "");
        std::fprintf(m_out, "%-10s %-26s %-24s %s\n", actionText(item, effective.action).c_str(),
                     stateText(item, effective).c_str(), sizesText(item, effective.side).c_str(),
                     path.c_str());
    }

    std::FILE* m_out;
};

} // namespace

void printPlanTable(CSync& sync, std::FILE* out) {
    TablePrinter printer(out);
    printer.header();
    printer.level({&sync.leftTree().items, &sync.rightTree().items}, nullptr, "");
    const SSyncCounters& counters = sync.counters();
    std::fprintf(out, "%s: %llu  |  %s: %s : %s\n", LookupText(kTextDifferences).c_str(),
                 static_cast<unsigned long long>(counters.differences),
                 LookupText(kTextSizes).c_str(),
                 sizeText(static_cast<std::int64_t>(counters.leftTotal)).c_str(),
                 sizeText(static_cast<std::int64_t>(counters.rightTotal)).c_str());
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    const std::string valid = utf16ToUtf8(utf8ToUtf16(text));
    for (const char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += formatString("\\u%04x", byte);
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

void printPlanJson(CSync& sync, std::FILE* out) {
    std::unordered_map<const CItem*, std::string> paths;
    std::function<void(const CItemList&, const std::string&)> name =
        [&](const CItemList& list, const std::string& prefix) {
            for (const auto& entry : list) {
                const std::string path = prefix.empty() ? entry->name : prefix + "/" + entry->name;
                paths[entry.get()] = path;
                if (entry->entries) {
                    name(*entry->entries, path);
                }
            }
        };
    name(sync.leftTree().items, "");
    name(sync.rightTree().items, "");

    std::function<void(const CItemList&, const char*)> print = [&](const CItemList& list,
                                                                   const char* side) {
        for (const auto& entry : list) {
            const auto& item = static_cast<const CSyncItem&>(*entry);
            const auto partner = item.partner != nullptr ? paths.find(item.partner) : paths.end();
            std::fprintf(out,
                         "{\"side\":\"%s\",\"path\":%s,\"folder\":%s,\"state\":%d,\"action\":%d,"
                         "\"size\":%llu,\"mtime\":%lld,\"crc\":%s,\"partner\":%s}\n",
                         side, jsonString(paths[&item]).c_str(), item.isFolder() ? "true" : "false",
                         item.state, item.action, static_cast<unsigned long long>(item.size),
                         static_cast<long long>(item.modified),
                         item.checksumComputed ? std::to_string(item.checksum).c_str() : "null",
                         partner != paths.end() ? jsonString(partner->second).c_str() : "null");
            if (item.entries) {
                print(*item.entries, side);
            }
        }
    };
    print(sync.leftTree().items, "left");
    print(sync.rightTree().items, "right");
    const SSyncCounters& counters = sync.counters();
    std::fprintf(out,
                 "{\"differences\":%llu,\"bytes_to_write_left\":%llu,\"bytes_to_write_right\":%llu,"
                 "\"left_total\":%llu,\"right_total\":%llu}\n",
                 static_cast<unsigned long long>(counters.differences),
                 static_cast<unsigned long long>(counters.bytesToWriteLeft),
                 static_cast<unsigned long long>(counters.bytesToWriteRight),
                 static_cast<unsigned long long>(counters.leftTotal),
                 static_cast<unsigned long long>(counters.rightTotal));
}

} // namespace tdv::cli
