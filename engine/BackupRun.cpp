/*
 * Takes a backup through the run driver's stages. checkStart checks the task's locations and fills
 * the source and destination lists. beginAnalysis starts an enumeration of the first source into
 * m_tree, and EndCommand chains one enumeration per source, then marks the exclusions. beginApply
 * and EndCommand chain one copy command per destination and close the archive after the last.
 * sourceIndex and destinationIndex are the shared cursors makeCommand reads, so each is advanced
 * before the next command is built. Every hook becomes a log or progress entry through operation
 * or the reporter.
 */
#include "engine/BackupRun.h"

#include "engine/SyncRun.h"
#include "platform/FolderRelation.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Replaces the contents of list with the split text. An empty result gives the text for emptyText;
// otherwise paths are checked in order and the first refusal is returned, so only the first bad
// path is reported.
std::string checkList(const std::string& text, int emptyText, std::vector<std::string>& list) {
    list = splitPathList(text);
    if (list.empty()) {
        return LookupText(emptyText);
    }
    for (std::string& path : list) {
        if (std::string refusal = checkLocalFolder(path); !refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

} // namespace

std::string checkBackupLocations(const STaskRecord& record, std::vector<std::string>& sources,
                                 std::vector<std::string>& destinations) {
    // Sources are checked first; when they are refused, destinations is left untouched and only
    // the source problem is reported.
    if (std::string refusal = checkList(record.leftPath, kTextLeftFolderIsEmpty, sources);
        !refusal.empty()) {
        return refusal;
    }
    if (std::string refusal = checkList(record.rightPath, kTextRightFolderIsEmpty, destinations);
        !refusal.empty()) {
        return refusal;
    }
    // A destination inside a source would be copied into itself, growing with every run; a
    // source inside a destination gets the backup written over it.
    for (const std::string& source : sources) {
        for (const std::string& destination : destinations) {
            // Every source is related to every destination, and the first overlapping pair ends
            // the check; for example, source /data with destination /data/backup is SecondInFirst.
            switch (relateLocalFolders(source, destination)) {
            case FolderRelation::Apart:
                break;
            case FolderRelation::Same:
                return "A backup cannot go into its own source folder: " + destination;
            case FolderRelation::SecondInFirst:
                return "A backup cannot go into a folder inside its source: " + destination +
                       " lies inside " + source;
            case FolderRelation::FirstInSecond:
                return "A backup cannot go into a folder that holds its source: " + source +
                       " lies inside " + destination;
            }
        }
    }
    return {};
}

CBackupRun::CBackupRun(STaskRecord& record, LogSink* sink, ProgressSink* progress,
                       FileSystem& fileSystem)
    : CBackup(record, fileSystem), CRunDriver(*this, record, sink, progress) {}

CBackupRun::~CBackupRun() = default;

std::string CBackupRun::checkStart() {
    // Besides checking, this fills sources and destinations, which makeCommand later indexes; the
    // refusals guarantee neither list is empty.
    return checkBackupLocations(m_runRecord, sources, destinations);
}

std::unique_ptr<SWorkerCommand> CBackupRun::beginAnalysis() {
    // The tree is emptied before the first enumeration reads sources[sourceIndex] into it.
    ClearTrees();
    return makeCommand(kEnumerateLeft);
}

std::unique_ptr<SWorkerCommand> CBackupRun::beginApply() {
    // A resumed backup goes on with the destination it was stopped in, from that one's start.
    if (!resumingApply()) {
        destinationIndex = 0;
    }
    return makeCommand(kApplyLeftTree);
}

std::unique_ptr<SWorkerCommand> CBackupRun::makeCommand(std::int32_t type) {
    // An enumeration reads sources[sourceIndex], and any other command reads
    // destinations[destinationIndex]; the index must be in range when this is called.
    auto command = newCommand(
        type, type == kEnumerateLeft ? sources[sourceIndex] : destinations[destinationIndex],
        &m_tree);
    command->keepRoot = type == kEnumerateLeft;
    return command;
}

bool CBackupRun::BeginCommand(SWorkerCommand& command) {
    if (command.type == kEnumerateLeft) {
        // The first source marks the start of the analysis; each later one first closes the
        // previous source's log line with Done, so every source gets its own line.
        if (sourceIndex == 0) {
            noteAnalysisBegins();
        } else {
            m_log.outcomeEntry(kTextDone);
        }
        operation(kTextProcessingFolder, command.rootPath + "/", {}, false);
    }
    return true;
}

void CBackupRun::EndCommand(SWorkerCommand& command) {
    // A failed or stopped command of either kind drops any open archive and ends the stage with
    // that result.
    if (command.result != kResultOk) {
        FinishCopying(false);
        stageEnded(command.result);
        return;
    }
    if (command.type == kEnumerateLeft) {
        // Two sources, for example: the first end makes sourceIndex 1, and a second enumeration is
        // appended; the second end makes it 2, so exclusions are marked once over the whole tree.
        if (++sourceIndex < sources.size()) {
            append(makeCommand(kEnumerateLeft));
            return;
        }
        m_log.outcomeEntry(kTextDone);
        MarkExclusions();
        stageEnded(kResultOk);
        return;
    }
    // The copy stages chain the same way; only after the last destination is the archive closed as
    // complete.
    if (++destinationIndex < destinations.size()) {
        append(makeCommand(kApplyLeftTree));
        return;
    }
    FinishCopying(true);
    stageEnded(kResultOk);
}

bool CBackupRun::OnEntryCounted(std::uint64_t count) {
    reportEntriesFound(count);
    return true;
}

void CBackupRun::operation(int text, const std::string& path, const std::string& second,
                           bool done) {
    // Only the processing-folder line of an automatic run carries the scheduled tag; -1 means no
    // tag.
    m_reporter.operation(
        text, path, second,
        text == kTextProcessingFolder && runOptions().automatic ? kTextScheduled : -1, done);
}

void CBackupRun::OnCreateFolder(const std::string& path, bool done) {
    operation(kTextCreatingFolder, path, {}, done);
}

void CBackupRun::OnCreateArchive(const std::string& path, bool done) {
    operation(kTextCreatingArchive, path, {}, done);
}

void CBackupRun::OnBytesCopied(std::uint64_t done, std::uint64_t total) {
    reportBytesCopied(done, total);
}

void CBackupRun::OnCopy(const std::string& source, const std::string& target, bool done) {
    operation(kTextCopying, source, target, done);
}

void CBackupRun::OnCompress(const std::string& source, const std::string& entryName, bool done) {
    operation(kTextCompressing, source, entryName, done);
}

// The path is not used; only the skipped outcome is logged.
void CBackupRun::OnSkipped(const std::string& /*path*/) {
    m_log.outcomeEntry(kTextSkipped);
}

void CBackupRun::OnError(const std::string& text, int code) {
    m_reporter.error(text, code);
}

void CBackupRun::OnWarning(const std::string& text) {
    m_reporter.warning(text);
}

} // namespace tdv
