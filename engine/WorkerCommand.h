// The worker command: a record that a front end fills and hands to its task's worker thread,
// which destroys it when the command is done.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Item.h"

namespace tdv {

class CCloud;
class CEnumFiles;

enum CommandType : std::int32_t {
    kEnumerateLeft = 0,
    kApplyLeftTree = 1,
    kEnumerateRightAndCompare = 2,
    kApplyRightTree = 3,
    kExcludeAllPass = 5,
    kRebuildList = 6,
};

enum CommandResult : std::int32_t {
    kResultOk = 0,
    kResultStopped = 1, // stopped by the user, or an enumeration or transfer ended early
    kResultSkipped = 4, // the current file was skipped (internal; reset once reported)
    // Any other value: the error code of a provider that could not be prepared.
};

inline constexpr std::uint8_t kNoChecksums = 0xFF;

struct SWorkerCommand {
    std::int32_t type = kEnumerateLeft;
    std::int32_t result = kResultOk;
    std::uint8_t locationKind = 0;
    std::string credential1;
    std::string credential2;
    CCloud* provider = nullptr; // not owned; null for local sides
    std::string rootPath;
    std::string rootId;
    CItemTree* tree = nullptr;      // not owned
    CItem* currentFolder = nullptr; // working field of the walk
    CEnumFiles* task = nullptr;     // working field of the walk
    bool keepRoot = false;
    std::uint8_t automatic = 0;
    std::uint8_t checksumFlag = kNoChecksums;
    // Whether the enumeration removes temporary files left by interrupted copies and uploads.
    // Only runs that apply set it: an analysis alone changes nothing anywhere.
    bool removeStaleTemporaries = false;
};

} // namespace tdv
