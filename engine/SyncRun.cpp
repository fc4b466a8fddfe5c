#include "engine/SyncRun.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/FolderRelation.h"
#include "platform/Format.h"
#include "platform/LocalFiles.h"
#include "platform/Paths.h"
#include "platform/Volumes.h"
#include "providers/Location.h"
#include "providers/ProviderFactory.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

void trimTrailingSlashes(std::string& path) {
    // "/" alone stays: it is the file system's root, not an empty path.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
}

// Checks one side; returns the refusal text or empty. The location keeps a label path as it is;
// root gets the folder the run works in.
std::string checkSide(std::string& path, std::uint8_t& kind, int emptyText, std::string& root) {
    if (path.empty()) {
        return LookupText(emptyText);
    }
    kind = locationKind(path);
    if (kind == kLocationFtp || kind == kLocationSftp) {
        SServerLocation parts;
        if (!splitServerLocation(path, parts)) {
            return "Not a server location (scheme://host[:port]/folder/): " + path;
        }
        root = providerRoot(kind, path, {}).root;
        return {};
    }
    if (kind != kLocationLocal) {
        return "Cloud locations are not supported yet: " + path;
    }
    trimTrailingSlashes(path);
    root = path;
    return checkLocalFolder(root);
}

// Entries the plan deletes in a tree; a folder that goes counts once.
std::uint64_t plannedDeletions(const CItemList& items) {
    std::uint64_t count = 0;
    for (const auto& item : items) {
        const auto& entry = static_cast<const CSyncItem&>(*item);
        if (entry.action == kActionDeleteLeft || entry.action == kActionDeleteRight ||
            entry.action == kActionDeleteBoth) {
            ++count;
        } else if (entry.entries) {
            count += plannedDeletions(*entry.entries);
        }
    }
    return count;
}

// Entries below and including those of the list.
std::uint64_t entriesIn(const CItemList& items) {
    std::uint64_t count = items.size();
    for (const auto& item : items) {
        if (item->entries) {
            count += entriesIn(*item->entries);
        }
    }
    return count;
}

// Entries the plan deletes in a tree, everything in a folder that goes included.
std::uint64_t deletedEntries(const CItemList& items) {
    std::uint64_t count = 0;
    for (const auto& item : items) {
        const auto& entry = static_cast<const CSyncItem&>(*item);
        if (entry.action == kActionDeleteLeft || entry.action == kActionDeleteRight ||
            entry.action == kActionDeleteBoth) {
            count += 1 + (entry.entries ? entriesIn(*entry.entries) : 0);
        } else if (entry.entries) {
            count += deletedEntries(*entry.entries);
        }
    }
    return count;
}

// Whether a tree holds no file that takes part in the comparison. Folders alone, such as the
// "lost+found" of an empty file system's root, do not make a side hold data, and neither do
// excluded entries: the "Thumbs.db" a file manager leaves in an unmounted drive's mount point.
bool holdsNoFiles(const CItemList& items) {
    for (const auto& entry : items) {
        const CSyncItem& item = asSync(*entry);
        if (item.action == kActionExcluded) {
            continue;
        }
        if (!item.isFolder() || (item.entries && !holdsNoFiles(*item.entries))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string checkLocalFolder(std::string& path) {
    trimTrailingSlashes(path);
    // A folder on a removable volume is named by the volume's label, wherever it is mounted now.
    // When no mounted volume has that label, the label path fails as a missing folder.
    if (path.size() > 3 && path[0] == '[') {
        std::string mounted;
        if (!fromLabelForm(path, mounted)) {
            return std::string(std::strerror(ENOENT)) + "\n" + path;
        }
        path = mounted;
    }
    LocalStatus status;
    const int error = localStatus(path, status);
    if (error == ENOENT || error == ENOTDIR) {
        return std::string(std::strerror(error)) + "\n" + path;
    }
    // A root that is a link to a folder is the folder it names.
    char resolved[PATH_MAX];
    if (error != 0 ||
        (!status.isFolder && (::realpath(path.c_str(), resolved) == nullptr ||
                              localStatus(resolved, status) != 0 || !status.isFolder))) {
        return LookupText(kTextPathIsNotAFolder) + "\n" + path;
    }
    return {};
}

std::string checkSyncLocations(STaskRecord& record, std::string* leftRoot, std::string* rightRoot,
                               int* refusedSide) {
    std::string leftFolder;
    std::string rightFolder;
    if (refusedSide != nullptr) {
        *refusedSide = 0;
    }
    if (std::string refusal =
            checkSide(record.leftPath, record.leftKind, kTextLeftFolderIsEmpty, leftFolder);
        !refusal.empty()) {
        if (refusedSide != nullptr) {
            *refusedSide = 1;
        }
        return refusal;
    }
    if (std::string refusal =
            checkSide(record.rightPath, record.rightKind, kTextRightFolderIsEmpty, rightFolder);
        !refusal.empty()) {
        if (refusedSide != nullptr) {
            *refusedSide = 2;
        }
        return refusal;
    }
    const bool leftLocal = record.leftKind == kLocationLocal;
    const bool rightLocal = record.rightKind == kLocationLocal;
    FolderRelation relation = FolderRelation::Apart;
    if (leftLocal && rightLocal) {
        relation = relateLocalFolders(leftFolder, rightFolder);
    } else if (!leftLocal && !rightLocal) {
        relation = relateServerLocations(record.leftPath, record.rightPath);
    }
    if (relation == FolderRelation::Same) {
        return LookupText(kTextSameFolders);
    }
    if (relation != FolderRelation::Apart) {
        return LookupText(kTextNestedFolders);
    }
    if (leftRoot != nullptr) {
        *leftRoot = std::move(leftFolder);
    }
    if (rightRoot != nullptr) {
        *rightRoot = std::move(rightFolder);
    }
    return {};
}

CSyncRun::CSyncRun(STaskRecord& record, LogSink* sink, ProgressSink* progress,
                   FileSystem& fileSystem)
    : CSync(record, fileSystem), CRunDriver(*this, record, sink, progress) {}

CSyncRun::~CSyncRun() = default;

std::string CSyncRun::checkStart() {
    return checkSyncLocations(m_runRecord, &m_leftRoot, &m_rightRoot);
}

std::unique_ptr<SWorkerCommand> CSyncRun::beginAnalysis() {
    return makeCommand(kEnumerateLeft);
}

std::unique_ptr<SWorkerCommand> CSyncRun::beginApply() {
    // A resumed apply's first part changed things too: the check analysis still follows.
    if (!resumingApply()) {
        m_changes = 0;
    }
    return makeCommand(kApplyLeftTree);
}

std::unique_ptr<SWorkerCommand> CSyncRun::makeCommand(std::int32_t type) {
    const bool left = type == kEnumerateLeft || type == kApplyLeftTree;
    auto command = newCommand(type, left ? m_leftRoot : m_rightRoot, left ? &m_tree : &m_rightTree);
    command->locationKind = left ? m_runRecord.leftKind : m_runRecord.rightKind;
    // Both sides are read with checksums whenever a checksum option asks for them: a
    // verification needs the checksums of both copies.
    const bool checksums = m_record.CompareCRC || (checking() && m_record.VerifyCRC);
    if ((type == kEnumerateLeft || type == kEnumerateRightAndCompare) && checksums) {
        command->checksumFlag = 0;
    }
    return command;
}

// An unplugged drive or an unmounted share leaves an empty folder behind; mirroring that
// emptiness onto the other side is refused unless the task allows it. The deletion limit keeps a
// wrong folder or a wrong rule from emptying a side.
SDeletionLimit CSyncRun::deletionLimitPassed() {
    SDeletionLimit passed;
    const bool leftEmpty = holdsNoFiles(m_tree.items) && !m_tree.rootUnreadable;
    const bool rightEmpty = holdsNoFiles(m_rightTree.items) && !m_rightTree.rootUnreadable;
    const std::uint64_t deletions =
        plannedDeletions(m_tree.items) + plannedDeletions(m_rightTree.items);
    if ((leftEmpty || rightEmpty) && deletions != 0 && !m_runRecord.AllowEmptySource) {
        passed.kind = SDeletionLimit::Kind::EmptySide;
        passed.deletions = deletions;
        passed.folder = leftEmpty ? m_leftRoot : m_rightRoot;
        return passed;
    }
    if (m_runRecord.MaxDelete < 0) {
        return passed;
    }
    passed.limit = static_cast<std::uint64_t>(m_runRecord.MaxDelete);
    const std::uint64_t leftDeleted = deletedEntries(m_tree.items);
    const std::uint64_t rightDeleted = deletedEntries(m_rightTree.items);
    if (!m_runRecord.MaxDeletePercent) {
        if (leftDeleted + rightDeleted > passed.limit) {
            passed.kind = SDeletionLimit::Kind::Count;
            passed.deletions = leftDeleted + rightDeleted;
        }
        return passed;
    }
    for (const bool left : {true, false}) {
        const std::uint64_t deleted = left ? leftDeleted : rightDeleted;
        const std::uint64_t entries = entriesIn((left ? m_tree : m_rightTree).items);
        if (deleted * 100 > passed.limit * entries) {
            passed.kind = SDeletionLimit::Kind::Percent;
            passed.deletions = deleted;
            passed.entries = entries;
            passed.folder = left ? m_leftRoot : m_rightRoot;
            return passed;
        }
    }
    return passed;
}

std::string CSyncRun::refuseToApply() {
    const SDeletionLimit passed = deletionLimitPassed();
    const auto count = [](std::uint64_t n) {
        return static_cast<unsigned long long>(n);
    };
    switch (passed.kind) {
    case SDeletionLimit::Kind::None:
        return {};
    case SDeletionLimit::Kind::EmptySide:
        return formatString(
            "Not applied: %s is empty and the plan deletes %llu %s on the other side. A drive "
            "or share that is not mounted leaves an empty folder; allow deletions from an empty "
            "side for this run or task if they are meant.",
            passed.folder.c_str(), count(passed.deletions),
            passed.deletions == 1 ? "entry" : "entries");
    case SDeletionLimit::Kind::Count:
        return formatString("Not applied: the plan deletes %llu %s, more than the limit of "
                            "%llu.",
                            count(passed.deletions), passed.deletions == 1 ? "entry" : "entries",
                            count(passed.limit));
    case SDeletionLimit::Kind::Percent:
        return formatString("Not applied: the plan deletes %llu of the %llu entries in %s, "
                            "more than the limit of %llu%%.",
                            count(passed.deletions), count(passed.entries), passed.folder.c_str(),
                            count(passed.limit));
    }
    return {};
}

std::string CSyncRun::knownHostsFile() const {
    return providerSettingsIn(m_configFolder.empty() ? userConfigFolder() : m_configFolder)
        .knownHostsFile;
}

bool CSyncRun::prepareProvider(bool left, SWorkerCommand& command) {
    const std::uint8_t kind = left ? m_runRecord.leftKind : m_runRecord.rightKind;
    if (kind == kLocationLocal) {
        return true;
    }
    std::unique_ptr<CCloud>& holder = left ? m_leftCloud : m_rightCloud;
    const std::string& location = left ? m_runRecord.leftPath : m_runRecord.rightPath;
    const SProviderRoot root = providerRoot(kind, location, {});
    if (holder) {
        return true;
    }
    SProviderSettings settings =
        providerSettingsIn(m_configFolder.empty() ? userConfigFolder() : m_configFolder);
    settings.caFile = m_tlsCaFile;
    std::unique_ptr<CCloud> provider = makeProvider(kind, settings);
    if (!provider) {
        OnError("No provider for " + root.label, 0);
        command.result = kCloudFailed;
        return false;
    }
    provider->onError = [this](int /*code*/, const std::string& message) {
        OnError(message, 0);
    };
    provider->onNotice = [this](const std::string& text) {
        m_log.noticeLine(text);
    };
    provider->onCredentials = [this, left](const std::string& first, const std::string& second) {
        (left ? m_runRecord.leftCredential1 : m_runRecord.rightCredential1) = first;
        (left ? m_runRecord.leftCredential2 : m_runRecord.rightCredential2) = second;
    };
    if (m_hostKeyPrompt && !runOptions().automatic) {
        provider->onNewHostKey = [this](const std::string& server, const std::string& fingerprint) {
            if (m_hostKeyPrompt(server, fingerprint)) {
                return true;
            }
            if (m_stop.isSet()) {
                return false; // a stop ended the question: the run's own stop says so
            }
            OnError("The host key of " + server + " (" + fingerprint +
                        ") was not trusted; nothing was recorded and the connection ended.",
                    0);
            // Ends the run as a stop does, rather than analysing with one side unlisted.
            m_stop.set();
            return false;
        };
    }
    OnConnecting(root.label, false);
    std::vector<std::string> credentials{
        left ? m_runRecord.leftCredential1 : m_runRecord.rightCredential1,
        left ? m_runRecord.leftCredential2 : m_runRecord.rightCredential2};
    if (credentials[0].empty() && credentials[1].empty() && !runOptions().automatic &&
        m_loginPrompt) {
        std::string user;
        std::string password;
        if (m_loginPrompt(root.label, user, password)) {
            credentials = {user, password};
        }
    }
    const int result = provider->Connect(credentials, runOptions().automatic, StopToken(m_stop));
    if (result != kCloudOk) {
        if (result != kCloudCancelled) {
            OnError(LookupText(kTextAuthorizationError), 0);
        }
        command.result = result;
        return false;
    }
    // An FTP or SFTP provider only keeps the login here: the server is first reached by the
    // listing that follows, whose entry carries any failure, so no "done" claims it was reached.
    if (kind != kLocationFtp && kind != kLocationSftp) {
        OnConnecting(root.label, true);
    }
    (left ? m_leftProvider : m_rightProvider) = provider.get();
    holder = std::move(provider);
    return true;
}

bool CSyncRun::BeginCommand(SWorkerCommand& command) {
    CSync::BeginCommand(command);
    switch (command.type) {
    case kEnumerateLeft:
        if (!prepareProvider(true, command) || !prepareProvider(false, command)) {
            return false;
        }
        command.provider = providerOf(true);
        noteAnalysisBegins();
        OnProcessingFolder(command.rootPath, command, false);
        break;
    case kEnumerateRightAndCompare:
        command.provider = providerOf(false);
        OnProcessingFolder(command.rootPath, command, false);
        break;
    default:
        break;
    }
    return true;
}

void CSyncRun::EndCommand(SWorkerCommand& command) {
    if (command.result != kResultOk) {
        stageEnded(command.result);
        return;
    }
    switch (command.type) {
    case kEnumerateLeft:
        OnProcessingFolder(command.rootPath, command, true);
        append(makeCommand(kEnumerateRightAndCompare));
        return;
    case kEnumerateRightAndCompare:
        OnProcessingFolder(command.rootPath, command, true);
        m_log.plainLine(LookupText(kTextAnalyzing), true);
        m_quietAnalysis = checking();
        if (!CompareTrees()) {
            stageEnded(kResultStopped);
            return;
        }
        m_log.outcomeEntry(kTextDone);
        stageEnded(kResultOk);
        return;
    case kApplyLeftTree:
        append(makeCommand(kApplyRightTree));
        return;
    default:
        stageEnded(kResultOk);
        return;
    }
}

bool CSyncRun::OnEntryCounted(std::uint64_t count) {
    reportEntriesFound(count);
    return true;
}

void CSyncRun::OnConnecting(const std::string& location, bool done) {
    m_reporter.operation(kTextConnecting, location, {}, -1, done);
}

void CSyncRun::OnCreateFolder(const std::string& path, bool done) {
    ++m_changes;
    m_reporter.operation(kTextCreatingFolder, path, {}, -1, done);
}

void CSyncRun::OnRemoveFolder(const std::string& path, int reason, bool done) {
    ++m_changes;
    m_reporter.operation(kTextDeletingFolder, path, {}, reason, done);
}

void CSyncRun::OnDeleteFile(const std::string& path, int reason, bool done) {
    ++m_changes;
    m_reporter.operation(kTextDeletingFile, path, {}, reason, done);
}

void CSyncRun::OnDeletedWithoutTrash(const std::string& /*path*/, int /*reason*/) {
    ++m_changes;
    // Closes the deletion's entry in place of "done", so that nobody looks for it in a trash.
    m_log.outcomeEntry(std::string("deleted for good: the server has no trash"));
}

void CSyncRun::OnBytesCopied(std::uint64_t done, std::uint64_t total) {
    reportBytesCopied(done, total);
}

void CSyncRun::OnCopy(const std::string& source, const std::string& target, int reason, bool done) {
    ++m_changes;
    m_reporter.operation(kTextCopying, source, target, reason, done);
}

void CSyncRun::OnMove(const std::string& source, const std::string& target, int reason, bool done) {
    ++m_changes;
    m_reporter.operation(kTextMoving, source, target, reason, done);
}

void CSyncRun::OnRenameFile(const std::string& path, int reason, bool done) {
    ++m_changes;
    m_reporter.operation(kTextRenamingFile, path, {}, reason, done);
}

void CSyncRun::OnRenameFolder(const std::string& path, int reason, bool done) {
    ++m_changes;
    m_reporter.operation(kTextRenamingFolder, path, {}, reason, done);
}

void CSyncRun::OnProcessingFolder(const std::string& path, SWorkerCommand& command, bool done) {
    m_reporter.operation(kTextProcessingFolder, path, {},
                         command.automatic == 1 ? kTextScheduled : -1, done);
}

void CSyncRun::OnSkipped(const std::string& /*path*/) {
    ++m_changes;
    m_log.outcomeEntry(kTextSkipped);
}

void CSyncRun::OnError(const std::string& text, int code) {
    ++m_changes;
    m_reporter.error(text, code);
}

void CSyncRun::OnNotice(const std::string& text) {
    if (!checking()) {
        m_log.noticeLine(text);
    }
}

void CSyncRun::OnWarning(const std::string& text) {
    // The check analysis after an apply would only repeat what the first analysis said.
    if (!checking()) {
        m_reporter.warning(text);
    }
}

} // namespace tdv
