/*
 * Creates the items of a synchronization, resets its trees, routes worker commands to reading or
 * applying, and compares once the right side is read. A left read clears both trees and counters
 * and records its root. A right read records its own root, and its successful end runs the
 * comparison. The hooks do nothing here.
 */
#include "engine/Sync.h"

#include <unistd.h>

namespace tdv {

CSync::CSync(const STaskRecord& record, FileSystem& fileSystem)
    : CEnumFiles(fileSystem), m_record(record) {
    m_leaveOutOldFolders = true;
}

// rmdir removes the private transfer folder only when it is empty.
CSync::~CSync() {
    if (!m_transferFolder.empty()) {
        ::rmdir(m_transferFolder.c_str());
    }
}

// Files and folders are both CSyncItem, so asSync's cast holds for the items made here.
std::unique_ptr<CItem> CSync::NewFileItem() {
    return std::make_unique<CSyncItem>();
}

std::unique_ptr<CItem> CSync::NewFolderItem() {
    return std::make_unique<CSyncItem>();
}

void CSync::ClearTrees() {
    m_tree.clear();
    m_rightTree.clear();
    // Counters start again with the trees, so totals never mix two analyses.
    m_counters = SSyncCounters{};
}

bool CSync::BeginCommand(SWorkerCommand& command) {
    // Only the left read clears: the right read comes after it and needs the left tree.
    if (command.type == kEnumerateLeft) {
        ClearTrees();
        m_leftRoot = command.rootPath;
    } else if (command.type == kEnumerateRightAndCompare) {
        m_rightRoot = command.rootPath;
    }
    return true;
}

void CSync::Run(SWorkerCommand& command) {
    switch (command.type) {
    case kEnumerateLeft:
    case kEnumerateRightAndCompare:
        Enumerate(command);
        break;
    case kApplyLeftTree:
    case kApplyRightTree:
        ApplyTree(command);
        break;
    default:
        break;
    }
}

void CSync::EndCommand(SWorkerCommand& command) {
    if (command.type == kEnumerateRightAndCompare && command.result == kResultOk) {
        // A stopped comparison becomes kResultStopped, so the stage ends as stopped rather than
        // done.
        if (!CompareTrees()) {
            command.result = kResultStopped;
        }
    }
}

bool CSync::OnLoginRequired(SWorkerCommand& /*command*/) {
    return false;
}
void CSync::OnConnecting(const std::string& /*location*/, bool /*done*/) {}
void CSync::OnCreateFolder(const std::string& /*path*/, bool /*done*/) {}
void CSync::OnRemoveFolder(const std::string& /*path*/, int /*reason*/, bool /*done*/) {}
void CSync::OnDeleteFile(const std::string& /*path*/, int /*reason*/, bool /*done*/) {}
// A front end that does not override this reports it as an ordinary finished deletion.
void CSync::OnDeletedWithoutTrash(const std::string& path, int reason) {
    OnDeleteFile(path, reason, true);
}
void CSync::OnBytesCopied(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
void CSync::OnCopy(const std::string& /*source*/, const std::string& /*target*/, int /*reason*/,
                   bool /*done*/) {}
void CSync::OnMove(const std::string& /*source*/, const std::string& /*target*/, int /*reason*/,
                   bool /*done*/) {}
void CSync::OnRenameFile(const std::string& /*path*/, int /*reason*/, bool /*done*/) {}
void CSync::OnRenameFolder(const std::string& /*path*/, int /*reason*/, bool /*done*/) {}
void CSync::OnProcessingFolder(const std::string& /*path*/, SWorkerCommand& /*command*/,
                               bool /*done*/) {}
void CSync::OnSkipped(const std::string& /*path*/) {}

void CSync::OnNotice(const std::string& /*text*/) {}

} // namespace tdv
