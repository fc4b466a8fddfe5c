// The task record: every setting of one task, as the settings store keeps it and the task
// commands of the CLI edit it. The fields named after stored columns keep those names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/LocationKind.h"
#include "model/Schedule.h"

namespace tdv {

enum TaskKind : std::uint8_t {
    kTaskTwoWay = 0,
    kTaskOneWay = 1,
    kTaskCustom = 2,
    kTaskBackup = 3,
};

enum TriggerKind : std::uint8_t {
    kTriggerManual = 0,
    kTriggerRealTime = 1,
    kTriggerScheduled = 2,
    kTriggerRemovableDrive = 3,
};

// "DeleteType"
enum DeleteType : std::uint8_t {
    kDeleteNever = 0,
    kDeleteToTrash = 1,
    kDeleteForGood = 2,
};

// Planned actions; the rule fields hold these codes.
enum Action : std::uint8_t {
    kActionNone = 0,
    kActionCopyLeftToRight = 1,
    kActionCopyRightToLeft = 2,
    kActionDeleteLeft = 3,
    kActionDeleteRight = 4,
    kActionDeleteBoth = 5,
    kActionExcluded = 6,
};

struct SException {
    std::string pattern;
    bool isRegex = false;

    bool operator==(const SException&) const = default;
};

struct STaskRecord {
    std::string name;
    std::string leftPath;  // backup: source folders separated by "|"
    std::string rightPath; // backup: destination folders separated by "|"
    std::string leftFolderId;
    std::string rightFolderId;
    std::string leftCredential1, leftCredential2;
    std::string rightCredential1, rightCredential2;
    std::string label;
    std::uint8_t leftKind = kLocationLocal;
    std::uint8_t rightKind = kLocationLocal;
    std::uint8_t kind = kTaskTwoWay;
    std::uint8_t Trigger = kTriggerManual;
    bool CopyACL = false;
    std::int64_t number = 0;
    bool EmptyFolders = true;
    std::int64_t lastRun = 0; // seconds since 1970, UTC
    bool UseLog = false;
    std::int32_t MaxLogSize = 100;
    std::int32_t RealTimeDelay = 0;
    std::string LogPath;
    std::string CmdBefore;
    std::string CmdAfter;
    CTimeLimitsInter schedule;
    std::vector<SException> exceptions;

    // Synchronization tasks
    std::uint8_t DeleteType = kDeleteNever;
    std::uint8_t RuleNewerLeft = kActionCopyLeftToRight;
    std::uint8_t RuleNewerRight = kActionCopyRightToLeft;
    std::uint8_t RuleOnlyLeft = kActionCopyLeftToRight;
    std::uint8_t RuleOnlyRight = kActionCopyRightToLeft;
    bool MoveToOld = false;
    bool CompareCRC = false;
    bool VerifyCRC = false;
    bool TolerateTimeDiff = false;
    std::int32_t TimeTolerance = 0;
    // Checked after the analysis, before anything changes: a plan that deletes on one side while
    // the other holds no file is applied only with AllowEmptySource; with MaxDelete 0 or more a
    // plan that deletes more entries than that (MaxDeletePercent: more than that percentage of a
    // side's entries) is not applied.
    bool AllowEmptySource = false;
    std::int32_t MaxDelete = -1;
    bool MaxDeletePercent = false;

    // Backup tasks
    bool Compress = false;
    bool NewFolders = false;

    // Stores the rule preset of a synchronization kind (custom keeps the user's rules).
    void applyRulePreset();
};

} // namespace tdv
