/*
 * Copies each source tree of a backup task to every destination in turn. Each copy goes either as
 * files written beneath a rooted destination folder or as entries of one zip archive per
 * destination. Run adds sources to m_tree on kEnumerateLeft commands and otherwise runs CopyStage
 * for the destination at destinationIndex; items flagged by MarkExclusions are skipped by the copy
 * passes. Items are marked done only on the last destination, so a stopped run can resume without
 * copying them again. FinishCopying closes or abandons the archive and clears every done flag.
 * Progress and outcomes go through the On hooks, which are empty here.
 */
#include "engine/Backup.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/LocalCopy.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/SafeCopy.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Both errors mean the path does not exist: either the name itself is missing, or one of its
// components is not a folder.
bool isMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

std::string joinRelative(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
}

CBackupItem& asBackup(CItem& item) {
    return static_cast<CBackupItem&>(item);
}

} // namespace

// Builds a timestamp suffix from local time on a 12-hour clock: hour 0 shows as 12 AM and hour 14
// as 2 PM. Month, day and hour are unpadded, while minutes and seconds take two digits. The suffix
// is empty if the time cannot be converted.
std::string backupFolderSuffix(std::time_t runTime) {
    std::tm local{};
    if (::localtime_r(&runTime, &local) == nullptr) {
        return {};
    }
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    return formatString("_%d-%d-%d_%d-%02d-%02d_%s", local.tm_mon + 1, local.tm_mday,
                        local.tm_year + 1900, hour, local.tm_min, local.tm_sec,
                        local.tm_hour < 12 ? "AM" : "PM");
}

// Splits on '|' and trims spaces and tabs from each part, dropping parts that are left empty. For
// example "a | |b" gives "a" and "b", and an empty text gives no parts.
std::vector<std::string> splitPathList(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        if (pos == text.size() || text[pos] == '|') {
            std::string part = text.substr(start, pos - start);
            const auto first = part.find_first_not_of(" \t");
            const auto last = part.find_last_not_of(" \t");
            if (first != std::string::npos) {
                parts.push_back(part.substr(first, last - first + 1));
            }
            start = pos + 1;
        }
    }
    return parts;
}

CBackup::CBackup(const STaskRecord& record, FileSystem& fileSystem)
    : CEnumFiles(fileSystem), m_record(record) {}

CBackup::~CBackup() = default;

// Each new item records the index of the source being enumerated, which later passes use to find
// that item's source path.
std::unique_ptr<CItem> CBackup::NewFileItem() {
    auto item = std::make_unique<CBackupItem>();
    item->sourceIndex = sourceIndex;
    return item;
}

// Folders get the same CBackupItem type and the same source index as files.
std::unique_ptr<CItem> CBackup::NewFolderItem() {
    return NewFileItem();
}

// The counters are reset along with the tree, so a new run starts from the first source and the
// first destination.
void CBackup::ClearTrees() {
    m_tree.clear();
    sourceIndex = destinationIndex = totalBytes = excludedBytes = 0;
}

// Progress and outcome hooks, all empty in this class.
void CBackup::OnCreateFolder(const std::string& /*path*/, bool /*done*/) {}
void CBackup::OnCreateArchive(const std::string& /*path*/, bool /*done*/) {}
void CBackup::OnBytesCopied(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
void CBackup::OnCopy(const std::string& /*source*/, const std::string& /*target*/, bool /*done*/) {}
void CBackup::OnCompress(const std::string& /*source*/, const std::string& /*entryName*/,
                         bool /*done*/) {}
void CBackup::OnSkipped(const std::string& /*path*/) {}

void CBackup::Run(SWorkerCommand& command) {
    if (command.type == kEnumerateLeft) {
        // Only the items this call appends are summed into totalBytes, so sizes from sources
        // enumerated earlier are not added again.
        command.keepRoot = true;
        const std::size_t before = m_tree.items.size();
        Enumerate(command);
        for (std::size_t i = before; i < m_tree.items.size(); ++i) {
            totalBytes += m_tree.items[i]->size;
        }
        return;
    }
    // A false CopyStage means the copy was stopped.
    if (!CopyStage(command)) {
        command.result = kResultStopped;
    }
}

// Prepares the exception rules, reporting each pattern that fails along with its message; with an
// empty list nothing is marked.
void CBackup::MarkExclusions() {
    m_exclusions.prepare(
        m_record.exceptions, [this](const SException& exception, const std::string& message) {
            OnError(LookupText(158) + ": " + exception.pattern + " (" + message + ")", 0);
        });
    if (m_exclusions.listEmpty()) {
        return;
    }
    for (auto& item : m_tree.items) {
        CBackupItem& top = asBackup(*item);
        // Top items whose source index is out of range are passed over.
        if (top.sourceIndex >= sources.size()) {
            continue;
        }
        // A top item is tested by its own name within the folder that holds the source.
        const std::string& source = sources[top.sourceIndex];
        const auto slash = source.rfind('/');
        // For example a source "/home/a/docs" is tested within "/home/a"; a source with no slash,
        // or one directly under the root, is tested within "/".
        markExcluded(top, slash == std::string::npos || slash == 0 ? std::string("/")
                                                                   : source.substr(0, slash));
    }
}

// An excluded item adds its size to excludedBytes and, if it is a folder, its contents are not
// visited; otherwise each child is tested within this folder's path.
void CBackup::markExcluded(CBackupItem& item, const std::string& parentPath) {
    if (m_exclusions.matches(parentPath, item.name)) {
        item.excluded = true;
        excludedBytes += item.size;
        return;
    }
    if (!item.isFolder() || !item.entries) {
        return;
    }
    const std::string path = joinPath(parentPath, item.name);
    for (auto& entry : *item.entries) {
        markExcluded(asBackup(*entry), path);
    }
}

// Recursively clears done on every item, so that the next run copies everything again.
void CBackup::clearDone(CItemList& items) {
    for (auto& item : items) {
        asBackup(*item).done = false;
        if (item->entries) {
            clearDone(*item->entries);
        }
    }
}

// A complete run closes the archive and reports a close error, while an incomplete one abandons
// it.
void CBackup::FinishCopying(bool complete) {
    if (m_archive.isOpen()) {
        if (complete) {
            if (const int error = m_archive.close(); error != 0) {
                OnError(m_archive.path(), error);
            }
        } else {
            m_archive.abandon();
        }
    }
    clearDone(m_tree.items);
}

// Copies every source to the destination at destinationIndex, which is not advanced here. Returns
// false only when stopped; an archive or source that fails to open is reported and passed over.
bool CBackup::CopyStage(SWorkerCommand& command) {
    if (destinationIndex >= destinations.size()) {
        return true;
    }
    m_lastDestination = destinationIndex + 1 >= destinations.size();
    m_destination = destinations[destinationIndex];
    // The suffix comes from the task's lastRun time, so every destination of one run gets the same
    // stamp.
    if (m_record.NewFolders) {
        m_destination += backupFolderSuffix(static_cast<std::time_t>(m_record.lastRun));
    }
    if (m_record.Compress) {
        m_destination += ".zip";
        removeStalePartialArchives(m_destination);
        OnCreateArchive(m_destination, false);
        // An archive still open from an earlier stage is closed before the new one is opened.
        if (m_archive.isOpen()) {
            if (const int error = m_archive.close(); error != 0) {
                OnError(m_archive.path(), error);
            }
        }
        // When the archive fails to open, the error is reported and the stage returns true, so
        // nothing is copied to this destination.
        if (const int error = m_archive.open(m_destination); error != 0) {
            OnError(m_destination, error);
            return true;
        }
        OnCreateArchive(m_destination, true);
    }
    for (auto& item : m_tree.items) {
        CBackupItem& top = asBackup(*item);
        // Unlike MarkExclusions, an out-of-range source index ends the loop here.
        if (top.sourceIndex >= sources.size()) {
            break;
        }
        // The source itself may be a link; nothing below it is followed.
        if (const int error = m_sourceRoot.open(sources[top.sourceIndex]); error != 0) {
            OnError(sources[top.sourceIndex], error);
            continue;
        }
        // Each source is opened as the root its paths are read beneath; a source that fails to
        // open is reported and skipped.
        if (!copyFolder(command, top, sources[top.sourceIndex], top.name)) {
            endStage();
            return false;
        }
    }
    // endStage syncs and drops both roots and forgets the cleaned folders, both after a stop and
    // after a full pass.
    endStage();
    if (m_record.Compress && m_archive.isOpen() && !m_lastDestination) {
        // Every destination gets its own archive; the last one is closed by FinishCopying.
        if (const int error = m_archive.close(); error != 0) {
            OnError(m_destination, error);
        }
    }
    return true;
}

void CBackup::removeStalePartialArchives(const std::string& archive) {
    // An archive is written under a temporary name beside it; a backup that was killed leaves
    // that file behind, unlocked. One still locked belongs to a backup writing it now.
    const auto slash = archive.rfind('/');
    // A bare name is looked up in ".", and a name at the root in "/".
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : archive.substr(0, slash);
    std::vector<std::string> temporaries;
    (void)m_fileSystem.listFolder(folder, true, [&temporaries](const DirEntry& listed) {
        if (isTemporaryName(listed.name) && (listed.attributes & kAttrFolder) == 0) {
            temporaries.emplace_back(listed.name);
        }
        return true;
    });
    // Names are collected during the listing and removed only after it ends, so nothing is removed
    // while the folder is being listed.
    for (const std::string& name : temporaries) {
        removeStaleTemporaryFile(joinPath(folder, name));
    }
}

void CBackup::removeStaleCopies(const std::string& folder) {
    // A backup killed mid-copy left its temporary file where the copy was going; the next
    // backup into that folder takes it away, as a synchronization does in the folders it reads.
    if (!m_cleanedFolders.insert(folder).second) {
        return;
    }
    Descriptor opened;
    // The folder is opened beneath the destination root but not created; if it fails to open,
    // nothing is removed.
    if (destinationRoot(false).openBeneath(folder, O_RDONLY | O_DIRECTORY, opened) == 0) {
        [[maybe_unused]] const std::size_t removed = removeStaleTemporaryFiles(opened.get());
    }
}

// Recurses depth first, with sourcePath under the source root and relative the path inside the
// destination or archive. A folder without entries is created only when EmptyFolders is set; other
// folders are created by copyFile when a file needs them.
bool CBackup::copyFolder(SWorkerCommand& command, CBackupItem& folder,
                         const std::string& sourcePath, const std::string& relative) {
    if (folder.excluded || folder.done) {
        return true;
    }
    if (!folder.entries) {
        if (m_record.EmptyFolders) {
            if (m_record.Compress) {
                if (m_archive.isOpen()) {
                    if (const int error = m_archive.addFolder(relative, std::time(nullptr));
                        error != 0) {
                        OnError(sourcePath, error);
                    }
                }
            } else {
                createFolders(joinPath(m_destination, relative), sourcePath);
            }
        }
    } else {
        for (auto& entry : *folder.entries) {
            // Stop is checked before each entry, so a stop also takes effect between files.
            if (m_stop.isSet()) {
                command.result = kResultStopped;
                return false;
            }
            CBackupItem& item = asBackup(*entry);
            const std::string itemPath = joinPath(sourcePath, item.name);
            const bool ok = item.isFolder() ? copyFolder(command, item, itemPath,
                                                         joinRelative(relative, item.name))
                                            : copyFile(command, item, itemPath, relative);
            if (!ok) {
                return false;
            }
        }
    }
    // done is set only on the last destination, after every entry has returned without a stop.
    if (m_lastDestination) {
        folder.done = true;
    }
    return true;
}

// The root is reopened only when the cached one is closed or names another destination. With
// create, the destination's folders are made first and errors are ignored, so an open that fails
// leaves the root closed for callers to test.
RootedFolder& CBackup::destinationRoot(bool create) {
    if (m_destinationRoot.isOpen() && m_destinationRoot.path() == m_destination) {
        return m_destinationRoot;
    }
    // The destination's own path is the user's choice and is resolved as it stands; everything
    // below it stays beneath it.
    if (create) {
        [[maybe_unused]] const int error = makeFolders(m_destination, 0777);
    }
    [[maybe_unused]] const int error = m_destinationRoot.open(m_destination);
    return m_destinationRoot;
}

void CBackup::endStage() {
    // Folders touched during the stage are synced before the roots are dropped, and a sync error
    // is reported against the destination.
    if (const int error = m_destinationRoot.syncTouchedFolders(); error != 0) {
        OnError(m_destination, error);
    }
    m_destinationRoot = RootedFolder();
    m_sourceRoot = RootedFolder();
    m_cleanedFolders.clear();
}

bool CBackup::createFolders(const std::string& path, const std::string& source) {
    OnCreateFolder(path, false);
    RootedFolder& root = destinationRoot(true);
    // Walks the path from the end of m_destination and makes each component beneath the root,
    // counting EEXIST as success. With destination "/b" and path "/b/x/y", it makes "/b/x" and
    // then "/b/x/y".
    int error = root.isOpen() ? 0 : EBADF;
    // Each missing folder below the destination, made beneath it.
    for (std::size_t slash = m_destination.size(); error == 0 && slash < path.size();) {
        slash = path.find('/', slash + 1);
        const std::string folder = path.substr(0, slash);
        if (const int made = root.makeFolder(folder); made != 0 && made != EEXIST) {
            error = made;
        }
    }
    if (error != 0) {
        OnError(path, error);
        return false;
    }
    // The folder takes the source's modification time and, with CopyACL, its security. A failed
    // time is ignored, but a failed security copy is reported; either way the folder still counts
    // as created.
    if (struct stat info{}; m_sourceRoot.statusOf(source, info) == 0) {
        [[maybe_unused]] const int timeError = root.setModifiedTime(path, info.st_mtim);
    }
    if (m_record.CopyACL) {
        if (const int securityError = copyRootedSecurity(m_sourceRoot, source, root, path, true);
            securityError != 0) {
            OnError(path, securityError);
        }
    }
    OnCreateFolder(path, true);
    return true;
}

// Returns false only on a stop; skips, failures and a changed source are reported and the walk
// goes on.
bool CBackup::copyFile(SWorkerCommand& command, CBackupItem& file, const std::string& sourcePath,
                       const std::string& relativeFolder) {
    if (file.excluded || file.done) {
        return true;
    }
    // The skip flag is reset for each file, so a skip request only affects the file being copied.
    m_skip.reset();
    const auto progress = [this](std::uint64_t done, std::uint64_t total) {
        OnBytesCopied(done, total);
    };
    if (m_record.Compress) {
        if (!m_archive.isOpen()) {
            return true;
        }
        // The writer adds each folder once, however many of its files follow.
        if (const int error = m_archive.addFolder(relativeFolder, std::time(nullptr)); error != 0) {
            OnError(sourcePath, error);
        }
        const std::string entryName = relativeFolder + "/" + file.name;
        OnCompress(sourcePath, entryName, false);
        bool stopped = false;
        bool skipped = false;
        // The callback polls stop and then skip as progress arrives; returning false ends the add,
        // and the two flags record why it ended.
        const int error = m_archive.addFile(m_sourceRoot, sourcePath, entryName,
                                            [&](std::uint64_t done, std::uint64_t total) {
                                                if (m_stop.isSet()) {
                                                    stopped = true;
                                                    return false;
                                                }
                                                if (m_skip.isSet()) {
                                                    skipped = true;
                                                    return false;
                                                }
                                                progress(done, total);
                                                return true;
                                            });
        if (stopped) {
            command.result = kResultStopped;
            return false;
        }
        if (skipped) {
            OnSkipped(sourcePath);
        } else if (error != 0) {
            OnError(sourcePath, error);
        } else {
            OnCompress(sourcePath, entryName, true);
        }
    } else {
        const std::string targetFolder = joinPath(m_destination, relativeFolder);
        LocalStatus status;
        RootedFolder& root = destinationRoot(false);
        // When the root is not open or the target folder is missing, createFolders builds the
        // folder with the attributes of the source's folder; if that fails, the file is passed
        // over.
        if (!root.isOpen() || isMissing(root.status(targetFolder, status))) {
            const auto slash = sourcePath.rfind('/');
            if (!createFolders(targetFolder, sourcePath.substr(0, slash))) {
                return true;
            }
        }
        // Stale temporaries are cleared only when the command asks, and before this copy writes
        // its own.
        if (command.removeStaleTemporaries) {
            removeStaleCopies(targetFolder);
        }
        const std::string target = joinPath(targetFolder, file.name);
        OnCopy(sourcePath, target, false);
        const LocalCopyOutcome copied =
            copyLocalFile(m_sourceRoot, sourcePath, destinationRoot(false), target,
                          m_record.CopyACL, m_stop, m_skip, progress);
        switch (copied.result) {
        case LocalCopyResult::Stopped:
            command.result = kResultStopped;
            return false;
        case LocalCopyResult::Skipped:
            OnSkipped(sourcePath);
            break;
        case LocalCopyResult::Failed:
        case LocalCopyResult::Declined:
            OnError(sourcePath, copied.error);
            break;
        case LocalCopyResult::SourceChanged:
            OnError(sourcePath + ": changed while it was being copied", 0);
            break;
        case LocalCopyResult::Done:
            OnCopy(sourcePath, target, true);
            // Content first: a target that refuses permissions or times (FAT) still has the data.
            for (const std::string& text : copyWarnings(copied, target)) {
                OnWarning(text);
            }
            break;
        }
    }
    // On the last destination the file is marked done even when it was skipped or failed, so a
    // resumed run does not retry it.
    if (m_lastDestination) {
        file.done = true;
    }
    return true;
}

} // namespace tdv
