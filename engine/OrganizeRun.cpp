/*
 * Runs an organize pass over one folder: COrganize does the work, CRunDriver runs the stages, and
 * this class turns the worker's hooks into log entries. run sets the folder and hands off to
 * runAll, which calls checkStart to check and resolve the folder and register the presets.
 * beginAnalysis and beginApply each build a worker command over the same folder and tree, and
 * BeginCommand and EndCommand bracket every command. An operation entry is written open, then
 * closed by a "done", a skip or an error. m_operationOpen and m_lastOperationPath track the one
 * entry waiting for its outcome, so that an error can finish that entry or go on a line of its
 * own.
 */
#include "engine/OrganizeRun.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/LocalFiles.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
// Trims in place, so the caller's string changes: "/data//" becomes "/data", and "//" becomes "/".
// stat follows links, so a link to a folder passes the folder test.
std::string checkOrganizeFolder(std::string& folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    if (folder.empty()) {
        return LookupText(kTextPathIsEmpty);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return std::string(std::strerror(errno)) + ": " + folder;
    }
    if (!S_ISDIR(info.st_mode)) {
        return LookupText(kTextPathIsNotAFolder) + ": " + folder;
    }
    return {};
}

COrganizeRun::COrganizeRun(LogSink* sink, ProgressSink* progress, FileSystem& fileSystem)
    : COrganize(fileSystem), CRunDriver(*this, organizeRecord, sink, progress) {
    organizeRecord.name = LookupText(kTextOrganize);
}

COrganizeRun::~COrganizeRun() = default;

RunOutcome COrganizeRun::run(const std::string& folder, const SOrganizeOptions& options) {
    setFolder(folder);
    return runAll(SRunOptions{options.classifyOnly, false});
}

std::string COrganizeRun::checkStart() {
    // Clears an entry a previous run may have left open, such as after a stop, so that OnError
    // cannot attach to it.
    m_operationOpen = false;
    if (std::string refusal = checkOrganizeFolder(m_folder); !refusal.empty()) {
        return refusal;
    }
    // One folder reached two ways is one folder: a move into it is then seen for what it is.
    char resolved[PATH_MAX];
    // If realpath fails, the trimmed path that already passed the check is kept and the run goes
    // on.
    if (::realpath(m_folder.c_str(), resolved) != nullptr) {
        m_folder = resolved;
    }
    // Presets are registered only once the folder has passed.
    registerPresets();
    return {};
}

std::unique_ptr<SWorkerCommand> COrganizeRun::beginAnalysis() {
    return newCommand(kEnumerateLeft, m_folder, &m_tree);
}

std::unique_ptr<SWorkerCommand> COrganizeRun::beginApply() {
    return newCommand(kApplyLeftTree, m_folder, &m_tree);
}

bool COrganizeRun::BeginCommand(SWorkerCommand& command) {
    COrganize::BeginCommand(command);
    if (command.type == kEnumerateLeft) {
        noteAnalysisBegins();
        // Root stays "/" rather than becoming "//". This entry stays open until EndCommand closes
        // it with "Done".
        operation(kTextProcessingFolder, m_folder == "/" ? m_folder : m_folder + "/", {}, false);
    }
    return true;
}

void COrganizeRun::EndCommand(SWorkerCommand& command) {
    COrganize::EndCommand(command);
    // A stop that came while the stage ended still ends the run here.
    if (command.result == kResultOk && m_stop.isSet()) {
        command.result = kResultStopped;
    }
    // Only a successful enumeration closes the folder entry. If a hook already closed it,
    // m_operationOpen is false and no second "Done" is written.
    if (command.result == kResultOk && command.type == kEnumerateLeft && m_operationOpen) {
        m_log.outcomeEntry(kTextDone);
        m_operationOpen = false;
    }
    // Called after the stop check, so the driver sees kResultStopped.
    stageEnded(command.result);
}

void COrganizeRun::writeClosingLine() {
    m_log.plainLine(LookupText(kTextCompleted), true);
}

bool COrganizeRun::OnEntryCounted(std::uint64_t count) {
    reportEntriesFound(count);
    return true;
}

// With done set, the other arguments are ignored and the open entry is closed. Otherwise the path
// is remembered for OnError's comparison.
void COrganizeRun::operation(int text, const std::string& path, const std::string& second,
                             bool done) {
    if (done) {
        m_log.outcomeEntry(kTextDone);
        m_operationOpen = false;
        return;
    }
    m_lastOperationPath = path;
    m_operationOpen = true;
    m_log.operationEntry(text, path, second);
}

void COrganizeRun::OnCreateFolder(const std::string& path, bool done) {
    operation(kTextCreatingFolder, path, {}, done);
}

void COrganizeRun::OnBytesCopied(std::uint64_t done, std::uint64_t total) {
    reportBytesCopied(done, total);
}

void COrganizeRun::OnMoveFile(const std::string& source, const std::string& target, bool done) {
    operation(kTextMovingFile, source, target, done);
}

void COrganizeRun::OnMoveFolder(const std::string& source, const std::string& target, bool done) {
    operation(kTextMoving, source, target, done);
}

// The open entry already names the path, so only the outcome is written.
void COrganizeRun::OnSkipped(const std::string& /*path*/) {
    m_log.outcomeEntry(kTextSkipped);
    m_operationOpen = false;
}

void COrganizeRun::OnError(const std::string& text, int code) {
    m_reporter.countError();
    // Right after the operation it ends, the message alone says enough; elsewhere it needs the
    // path and a line of its own.
    const bool endsOperation = m_operationOpen && text == m_lastOperationPath;
    m_operationOpen = false;
    // With code 0, text is the whole message. Otherwise code is an errno value and text is the
    // path: an open entry for "/a/b" with text "/a/b" gets only the system message, while any
    // other path gets "\n/a/b: " plus that message.
    if (code == 0) {
        m_log.errorEntry(endsOperation ? text : "\n" + text);
        return;
    }
    const std::string message = std::strerror(code);
    m_log.errorEntry(endsOperation ? message : "\n" + text + ": " + message);
}

} // namespace tdv
