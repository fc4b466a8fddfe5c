// The numbers of the interface texts, by name. Code looks a text up as
// LookupText(kTextSomething), never by a bare number, so that the number each place shows can be
// found and checked against the text table in one file. Texts join this list as the code that
// shows them is written or touched.
#pragma once

namespace tdv {

// Task kinds and labels.
inline constexpr int kTextSynchronize = 0;
inline constexpr int kTextSync = 1;
inline constexpr int kTextBackUp = 2;
inline constexpr int kTextOrganize = 3;

// Start checks.
inline constexpr int kTextPathIsEmpty = 39;
inline constexpr int kTextLeftFolderIsEmpty = 40;
inline constexpr int kTextRightFolderIsEmpty = 41;
inline constexpr int kTextNestedFolders = 129;
inline constexpr int kTextPathIsNotAFolder = 132;
inline constexpr int kTextSameFolders = 150;
inline constexpr int kTextLeftFolderUnusable = 223;
inline constexpr int kTextRightFolderUnusable = 224;

// Log entries of a run: operations, their outcomes and reasons.
inline constexpr int kTextProcessingFolder = 49;
inline constexpr int kTextDone = 51;
inline constexpr int kTextSkipped = 52;
inline constexpr int kTextCompleted = 53;
inline constexpr int kTextTotalTime = 54;
inline constexpr int kTextCancelled = 56;
inline constexpr int kTextTo = 57;
inline constexpr int kTextMoving = 58; // a synchronization's move, an organize run's folder move
inline constexpr int kTextMovingFile = 59;
inline constexpr int kTextCopying = 60;
inline constexpr int kTextDeletingFile = 61;
inline constexpr int kTextDeletingFolder = 62;
inline constexpr int kTextRenamingFile = 63;
inline constexpr int kTextRenamingFolder = 64;
inline constexpr int kTextCreatingFolder = 65;
inline constexpr int kTextCreatingArchive = 66;
inline constexpr int kTextCompressing = 67;
inline constexpr int kTextErrors = 118;
inline constexpr int kTextScheduled = 128;
inline constexpr int kTextNoCategory = 138;
inline constexpr int kTextConnecting = 149;
inline constexpr int kTextAuthorizationError = 157;
inline constexpr int kTextInvalidRegex = 158;
inline constexpr int kTextAnalyzing = 165;

// Progress and the plan as the CLI prints it.
inline constexpr int kTextDifferences = 13;
inline constexpr int kTextProcessing = 16;
inline constexpr int kTextFileName = 28;
inline constexpr int kTextSizes = 33;
inline constexpr int kTextState = 37;
// A state's text is this base plus the state: the right side's texts read one number lower
// than the left side's for the same state.
inline constexpr int kTextStateRightBase = 68;
inline constexpr int kTextStateLeftBase = 69;
inline constexpr int kTextConflictFolderOnRight = 73;
inline constexpr int kTextConflictFileOnRight = 74;
inline constexpr int kTextException = 78;
inline constexpr int kTextDifferent = 79;
inline constexpr int kTextChecksumDifferent = 80;
inline constexpr int kTextAction = 141;
inline constexpr int kTextFilesAndFolders = 151;

// The comparison list: its columns, the summary line and the view filters' names.
inline constexpr int kTextRequired = 14;
inline constexpr int kTextDiffs = 34;
inline constexpr int kTextFileCounts = 35;
inline constexpr int kTextModifiedTimes = 36;
inline constexpr int kTextChecksums = 38;
inline constexpr int kTextView = 142;
inline constexpr int kTextFilterAll = 143;
inline constexpr int kTextFilterDifferences = 144;
inline constexpr int kTextStartWhenDrivesArrive = 145;
// The action filters' names follow in menu order: copy to right, copy to left, delete left,
// delete right, delete both, exceptions.
inline constexpr int kTextFilterCopyToRight = 166;
// Asked when a row is to be deleted by hand while the task deletes nothing.
inline constexpr int kTextEnableDeletion = 140;

// Warnings: what a run did only in part, or what the person should know of a file.
inline constexpr int kTextWarning = 179;
inline constexpr int kTextWarnings = 180;
inline constexpr int kTextModifiedAheadOfTheClock = 181;
inline constexpr int kTextCopiedWithoutPermissions = 182;
inline constexpr int kTextCopiedWithoutSecurity = 183;
inline constexpr int kTextCopiedWithoutTime = 184;
inline constexpr int kTextCoarseTimesAreEqual = 185;

// The desktop program's start and its task views.
inline constexpr int kTextSettingsOpenError = 186;
inline constexpr int kTextDetails = 187;
inline constexpr int kTextRunningElsewhere = 188;
inline constexpr int kTextRunLockFailed = 189;
// Asked before a run started by hand applies a plan that passes one of the task's deletion
// limits: the plan deletes while one side is empty, more entries than the count, or more than
// the percentage of one side's entries.
inline constexpr int kTextAskDeleteFromEmptySide = 196;
inline constexpr int kTextAskDeleteAboveCount = 197;
inline constexpr int kTextAskDeleteAbovePercent = 198;
// The exceptions page: how plain texts, wildcards and regular expressions match.
inline constexpr int kTextExceptionsMatchHow = 199;

// The browse dialog.
inline constexpr int kTextLoading = 147;
inline constexpr int kTextNewFolder = 148;
inline constexpr int kTextTrustHostKey = 190;
inline constexpr int kTextSftp = 152;
inline constexpr int kTextFtp = 153;

// The desktop program's own dialogs.
inline constexpr int kTextOptions = 5;
inline constexpr int kTextAbout = 7;
inline constexpr int kTextProductName = 127; // also the caption of every message box
inline constexpr int kTextRestartForLanguage = 137;
inline constexpr int kTextNoSystemTray = 222;

// The task settings dialog and its pages.
inline constexpr int kTextSettings = 24;
inline constexpr int kTextPageGeneral = 84;
inline constexpr int kTextPageAdvanced = 85;
inline constexpr int kTextPageRules = 86;
inline constexpr int kTextPageExceptions = 87;
inline constexpr int kTextPageTimes = 88;
inline constexpr int kTextPageLogging = 89;
inline constexpr int kTextPageCommands = 146;
inline constexpr int kTextTwoWaySynchronization = 139;
inline constexpr int kTextOneWaySynchronization = 90;
inline constexpr int kTextCustom = 91;
inline constexpr int kTextDoNothing = 92;
inline constexpr int kTextCopyRightToLeft = 93;
inline constexpr int kTextCopyLeftToRight = 94;
inline constexpr int kTextDeleteLeftFile = 95;
inline constexpr int kTextDeleteRightFile = 96;
inline constexpr int kTextYes = 99;
inline constexpr int kTextNo = 100;
inline constexpr int kTextRegex = 101;
inline constexpr int kTextDay = 102;
inline constexpr int kTextEveryday = 103; // then 104 "Sunday" to 110 "Saturday"
inline constexpr int kTextFrom = 111;
inline constexpr int kTextToColumn = 112;
inline constexpr int kTextEvery = 113;
inline constexpr int kTextToNotAfterFrom = 114;
inline constexpr int kTextIntervalTooShort = 116;

// The task dialogs: new tasks, the folder list and the task list.
inline constexpr int kTextPath = 20;
inline constexpr int kTextNothingSelected = 81;
inline constexpr int kTextChooseSourceFolders = 82;
inline constexpr int kTextChooseDestinationFolders = 83;
inline constexpr int kTextParentInList = 130;
inline constexpr int kTextSubfolderInList = 131;
inline constexpr int kTextSchedule = 4;
inline constexpr int kTextType = 32;
inline constexpr int kTextDestination = 119;
inline constexpr int kTextSource = 120;
inline constexpr int kTextLastRun = 121;
inline constexpr int kTextManual = 122;
inline constexpr int kTextRealTime = 123;
inline constexpr int kTextRunType = 124;
inline constexpr int kTextTask = 125;
inline constexpr int kTextNextRun = 191;

// The task views' frame: path boxes, title strip, progress strip, log pane and toolbar.
inline constexpr int kTextChooseFoldersThenProcess = 10;
inline constexpr int kTextCancelledResumeWithSync = 11;
inline constexpr int kTextApplying = 15;
inline constexpr int kTextTotal = 17;
inline constexpr int kTextEta = 19;
inline constexpr int kTextLeftLetter = 21;
inline constexpr int kTextRightLetter = 22;
inline constexpr int kTextBrowse = 23;
inline constexpr int kTextProcess = 25;
inline constexpr int kTextStop = 27;
inline constexpr int kTextLogView = 42;
inline constexpr int kTextSkipThisFile = 55;
inline constexpr int kTextLeftFolder = 134;
inline constexpr int kTextRightFolder = 135;
inline constexpr int kTextNotAvailable = 138;

// The backup and organize views: their columns, choices and status lines.
inline constexpr int kTextCancelledResumeWithBackUp = 12;
inline constexpr int kTextSize = 29;
inline constexpr int kTextFileCount = 30;
inline constexpr int kTextModified = 31;
inline constexpr int kTextMoreInfo = 126;
inline constexpr int kTextSizeRequired = 133;

} // namespace tdv
