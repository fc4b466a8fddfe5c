#include "engine/OrganizeRun.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/LocalFiles.h"
#include "text/Texts.h"

namespace tdv {
namespace {

constexpr int kTextPathIsEmpty = 39;
constexpr int kTextProcessingFolder = 49;
constexpr int kTextDone = 51;
constexpr int kTextSkipped = 52;
constexpr int kTextCompleted = 53;
constexpr int kTextCancelled = 56;
constexpr int kTextMovingFolder = 58;
constexpr int kTextMovingFile = 59;
constexpr int kTextCreatingFolder = 65;
constexpr int kTextNotAFolder = 132;

} // namespace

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
        return LookupText(kTextNotAFolder) + ": " + folder;
    }
    return {};
}

COrganizeRun::COrganizeRun(LogSink* sink, ProgressSink* progress, FileSystem& fileSystem)
    : COrganize(fileSystem), m_log(m_record, sink), m_progress(progress) {
    m_record.name = LookupText(3);
}

COrganizeRun::~COrganizeRun() = default;

std::unique_ptr<SWorkerCommand> COrganizeRun::makeCommand(std::int32_t type) {
    auto command = std::make_unique<SWorkerCommand>();
    command->type = type;
    command->rootPath = m_folder;
    command->tree = &m_tree;
    command->removeStaleTemporaries = !m_options.classifyOnly;
    return command;
}

RunOutcome COrganizeRun::run(const std::string& folder, const SOrganizeOptions& options) {
    m_options = options;
    m_folder = folder;
    m_errors = 0;
    m_finalResult = kResultOk;
    m_operationOpen = false;
    m_refusal = checkOrganizeFolder(m_folder);
    if (!m_refusal.empty()) {
        return RunOutcome::Refused;
    }
    // One folder reached two ways is one folder: a move into it is then seen for what it is.
    char resolved[PATH_MAX];
    if (::realpath(m_folder.c_str(), resolved) != nullptr) {
        m_folder = resolved;
    }
    registerPresets();
    m_finished.reset();
    // The worker lives for this run only, so the run can never go away under it.
    CTaskWorker worker(*this);
    worker.start();
    postReplacing(makeCommand(kEnumerateLeft));
    m_finished.wait();
    worker.endAndWait();
    resetStop();
    if (m_finalResult == kResultStopped) {
        return RunOutcome::Stopped;
    }
    if (m_finalResult != kResultOk) {
        return RunOutcome::Failed;
    }
    return m_errors.load() == 0 ? RunOutcome::Completed : RunOutcome::CompletedWithErrors;
}

void COrganizeRun::finish(std::int32_t result) {
    m_finalResult = result;
    m_finished.set();
}

bool COrganizeRun::BeginCommand(SWorkerCommand& command) {
    COrganize::BeginCommand(command);
    if (command.type == kEnumerateLeft) {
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
    if (command.result != kResultOk) {
        if (command.result == kResultStopped) {
            if (m_operationOpen) {
                m_log.outcomeEntry(kTextCancelled);
            } else {
                m_log.plainLine(LookupText(kTextCancelled), false);
            }
            m_operationOpen = false;
        }
        finish(command.result);
        return;
    }
    if (command.type == kEnumerateLeft) {
        if (m_operationOpen) {
            m_log.outcomeEntry(kTextDone);
            m_operationOpen = false;
        }
        if (m_options.classifyOnly) {
            finish(kResultOk);
        } else {
            append(makeCommand(kApplyLeftTree));
        }
        return;
    }
    // On a line of its own: after the last "done" it would read as part of that entry.
    m_log.plainLine(LookupText(kTextCompleted), true);
    finish(kResultOk);
}

bool COrganizeRun::OnEntryCounted(std::uint64_t count) {
    if (m_progress != nullptr) {
        m_progress->onEntriesFound(count);
    }
    return true;
}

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
    if (m_progress != nullptr) {
        m_progress->onBytesCopied(done, total);
    }
}

void COrganizeRun::OnMoveFile(const std::string& source, const std::string& target, bool done) {
    operation(kTextMovingFile, source, target, done);
}

void COrganizeRun::OnMoveFolder(const std::string& source, const std::string& target, bool done) {
    operation(kTextMovingFolder, source, target, done);
}

void COrganizeRun::OnSkipped(const std::string& /*path*/) {
    m_log.outcomeEntry(kTextSkipped);
    m_operationOpen = false;
}

void COrganizeRun::OnError(const std::string& text, int code) {
    ++m_errors;
    // Right after the operation it ends, the message alone says enough; elsewhere it needs the
    // path and a line of its own.
    const bool endsOperation = m_operationOpen && text == m_lastOperationPath;
    m_operationOpen = false;
    if (code == 0) {
        m_log.errorEntry(endsOperation ? text : "\n" + text);
        return;
    }
    const std::string message = std::strerror(code);
    m_log.errorEntry(endsOperation ? message : "\n" + text + ": " + message);
}

} // namespace tdv
