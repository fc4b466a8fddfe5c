// The apply passes' operations on sides of any kind: local paths go to the local operations,
// remote ones through the side's provider. A copy between two remote sides goes through a
// private local folder, one file at a time.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/Sync.h"
#include "platform/FileTime.h"
#include "platform/SafeCopy.h"
#include "providers/Location.h"

namespace tdv {
namespace {

bool isLink(const CItem& item) {
    return (item.attributes & kAttrSymbolicLink) != 0;
}

// Subtracts the epoch offset and divides to get Unix seconds; integer division drops the fraction.
// If gmtime_r fails, the zeroed tm is returned.
std::tm utcOf(std::int64_t fileTime) {
    const auto seconds =
        static_cast<std::time_t>((fileTime - kFileTimeEpochOffset) / kFileTimeUnitsPerSecond);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return utc;
}

// Keeps a provider's progress callback for the length of one transfer.
class ProgressScope {
public:
    // Installs the callback for the scope and clears it on destruction, including early returns,
    // so the provider never keeps a lambda that captures this. Copying is deleted so that one
    // callback cannot be cleared twice.
    ProgressScope(CCloud& provider, std::function<bool(std::uint64_t, std::uint64_t)> progress)
        : m_provider(provider) {
        m_provider.onProgress = std::move(progress);
    }
    ~ProgressScope() { m_provider.onProgress = nullptr; }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    CCloud& m_provider;
};

} // namespace

// An empty relative path gives the root unchanged. Otherwise a remote side lets its provider
// append the path, and a local side joins it.
std::string CSync::folderOnSide(bool leftSide, const std::string& relative) const {
    const std::string& root = leftSide ? m_leftRoot : m_rightRoot;
    if (relative.empty()) {
        return root;
    }
    if (const CCloud* provider = providerOf(leftSide)) {
        std::string folder = root;
        provider->ToRemoteFolder(folder, relative);
        return folder;
    }
    return joinPath(root, relative);
}

std::string CSync::pathOnSide(bool leftSide, const std::string& folder,
                              const std::string& name) const {
    if (const CCloud* provider = providerOf(leftSide)) {
        std::string path = folder;
        provider->JoinPath(path, name);
        return path;
    }
    return joinPath(folder, name);
}

// Returning false on a stop or a skip tells the provider to end the transfer. The arguments arrive
// as total, then done, and are passed on in done, total order.
bool CSync::transferProgress(std::uint64_t total, std::uint64_t done) {
    if (m_stop.isSet() || m_skip.isSet()) {
        return false;
    }
    OnBytesCopied(done, total);
    return true;
}

// Created once, under TMPDIR, or under /tmp when TMPDIR is unset or empty; mkdtemp fills in the
// X's. If creation fails, the folder stays empty and the next call tries again.
const std::string& CSync::transferFolder() {
    if (m_transferFolder.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/tandrevel-transfer-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_transferFolder = pattern;
        }
    }
    return m_transferFolder;
}

// Four cases: both sides local go to localFileCopy; local to remote uploads; remote to local
// downloads; remote to remote goes through the transfer folder. upload and download return false
// only on a stop.
bool CSync::copyToOtherSide(bool fromLeft, const std::string& thisFolder,
                            const std::string& otherFolder, CSyncItem& item, int reason,
                            SWorkerCommand& command) {
    CCloud* source = providerOf(fromLeft);
    CCloud* target = providerOf(!fromLeft);
    const std::string sourcePath = pathOnSide(fromLeft, thisFolder, item.name);
    if (source == nullptr && target == nullptr) {
        return localFileCopy(sourcePath, otherFolder, item, reason, command);
    }
    if (isLink(item)) {
        // Links are not followed, and a remote store has none to make: the entry is skipped.
        OnCopy(sourcePath, pathOnSide(!fromLeft, otherFolder, item.name), reason, false);
        OnSkipped(sourcePath);
        return true;
    }
    if (source == nullptr) {
        return upload(sourcePath, otherFolder, item, reason, command, *target);
    }
    if (target == nullptr) {
        return download(sourcePath, otherFolder, item, reason, command, *source);
    }
    const std::string& folder = transferFolder();
    if (folder.empty()) {
        // errno still holds mkdtemp's failure from this same call.
        OnError(sourcePath, errno);
        return true;
    }
    // Downloaded under a name of its own, uploaded from there, then removed.
    CSyncItem transfer;
    // Every remote-to-remote copy reuses this one name in the private folder, so each file must be
    // removed before the next one. The identifier is copied so that the download can fetch by
    // identifier.
    transfer.name = "transfer";
    transfer.modified = item.modified;
    transfer.size = item.size;
    transfer.attributes = item.attributes;
    if (!item.identifier().empty()) {
        transfer.setIdentifier(item.identifier());
    }
    const std::string temporary = joinPath(folder, transfer.name);
    // download returns false only on a stop; the partial file is removed, and a failing unlink is
    // ignored here.
    if (!download(sourcePath, folder, transfer, reason, command, *source)) {
        ::unlink(temporary.c_str());
        return false;
    }
    bool goOn = true;
    // The upload runs only when the download left a file. After a skip or a failure, nothing is
    // uploaded.
    if (localPathTaken(temporary)) {
        // Uploaded under the item's own name, with its time.
        goOn = upload(temporary, otherFolder, item, reason, command, *target);
        // The removal is logged as its own delete entry, and a failing unlink becomes an error
        // entry. goOn remains the upload's result.
        OnDeleteFile(temporary, -1, false);
        if (::unlink(temporary.c_str()) != 0) {
            OnError(temporary, errno);
        } else {
            OnDeleteFile(temporary, -1, true);
        }
    }
    return goOn;
}

bool CSync::upload(const std::string& source, const std::string& remoteFolder, CSyncItem& item,
                   int reason, SWorkerCommand& command, CCloud& provider) {
    // Clears a skip from an earlier file, so it cannot end this transfer.
    m_skip.reset();
    const std::string& targetName = targetNameOf(item);
    std::string remotePath = remoteFolder;
    provider.JoinPath(remotePath, targetName);
    OnCopy(source, remotePath, reason, false);
    // The server's side is not checked: a listing per file would cost a request each.
    if (!unchangedSinceAnalysis(source, &item)) {
        reportChangedSinceAnalysis(source);
        return true;
    }
    // Only a regular file is read; O_NONBLOCK keeps a FIFO put in its place from blocking.
    Descriptor file;
    // The error is logged against the remote path, the copy's destination.
    if (const int openError = rootedFor(source).openToRead(source, file); openError != 0) {
        OnError(remotePath, openError);
        return true;
    }
    const int fd = file.get();
    int result = kCloudFailed;
    {
        const ProgressScope scope(provider, [this](std::uint64_t total, std::uint64_t done) {
            return transferProgress(total, done);
        });
        // The token carries both the stop and the skip, so either ends the request. The scope ends
        // before file.reset closes the descriptor.
        result = provider.Upload(remotePath, targetName, fd, utcOf(item.modified),
                                 StopToken(m_stop, &m_skip));
    }
    file.reset();
    if (result == kCloudOk) {
        OnCopy(source, remotePath, reason, true);
        return true;
    }
    // A stop marks the command and ends the pass. A skip is logged. Any other failure is logged
    // nothing here and the pass continues.
    if (m_stop.isSet()) {
        command.result = kResultStopped;
        return false;
    }
    if (m_skip.isSet()) {
        OnSkipped(source);
    }
    return true;
}

bool CSync::download(const std::string& remotePath, const std::string& localFolder, CSyncItem& item,
                     int reason, SWorkerCommand& command, CCloud& provider) {
    m_skip.reset();
    LocalStatus folderStatus;
    // A missing local folder is created, and the result is ignored. If the folder is still
    // missing, writeFile fails and reports the error.
    if (localStatus(localFolder, folderStatus) != 0) {
        (void)makeLocalFolder(localFolder);
    }
    const std::string target = joinPath(localFolder, targetNameOf(item));
    OnCopy(remotePath, target, reason, false);
    // The check uses the item the analysis saw at the target, not the remote source.
    const CSyncItem* seenTarget = targetSeenByAnalysis(item);
    if (!unchangedSinceAnalysis(target, seenTarget)) {
        reportChangedSinceAnalysis(target);
        return true;
    }
    int error = 0;
    const timespec modified = timespecFromFileTime(item.modified);
    // A non-positive time passes 0. Otherwise, for example, tv_sec 10 and tv_nsec 5 give
    // 10000000005.
    const std::int64_t nanoseconds =
        item.modified > 0
            ? static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec
            : 0;
    const CopyResult copied = rootedFor(target).writeFile(
        target, 0644, nanoseconds,
        [&](int fd) {
            const ProgressScope scope(provider, [this](std::uint64_t total, std::uint64_t done) {
                return transferProgress(total, done);
            });
            // The skip ends the request at once, even while the server sends nothing.
            return provider.Download(item.identifier().empty() ? remotePath : item.identifier(), fd,
                                     StopToken(m_stop, &m_skip)) == kCloudOk;
        },
        error,
        [&] {
            // A long download leaves time for a change: checked again before replacing.
            if (!unchangedSinceAnalysis(target, seenTarget)) {
                reportChangedSinceAnalysis(target);
                return false;
            }
            return true;
        });
    // Unlike upload, a failure with an error code is logged here, against the local target.
    if (copied == CopyResult::Done) {
        OnCopy(remotePath, target, reason, true);
        return true;
    }
    if (m_stop.isSet()) {
        command.result = kResultStopped;
        return false;
    }
    if (m_skip.isSet()) {
        OnSkipped(remotePath);
    } else if (error != 0) {
        OnError(target, error);
    }
    return true;
}

// A remote deletion passes the identifier when there is one, otherwise nullptr. false marks a
// file. On failure the delete entry stays open.
void CSync::deleteOnSide(bool leftSide, const std::string& folder, CSyncItem& item, int reason) {
    CCloud* provider = providerOf(leftSide);
    if (provider == nullptr) {
        deleteLocalFile(folder, item.name, reason, &item);
        return;
    }
    const std::string path = pathOnSide(leftSide, folder, item.name);
    OnDeleteFile(path, reason, false);
    const std::string& identifier = item.identifier();
    if (provider->Delete(identifier.empty() ? nullptr : &identifier, path, false,
                         StopToken(m_stop)) != kCloudOk) {
        return;
    }
    const std::uint8_t kind = leftSide ? m_record.leftKind : m_record.rightKind;
    // Deleting to trash with an FTP or SFTP side is reported through OnDeletedWithoutTrash instead
    // of the plain "done".
    if (m_record.DeleteType == kDeleteToTrash && (kind == kLocationFtp || kind == kLocationSftp)) {
        OnDeletedWithoutTrash(path, reason);
    } else {
        OnDeleteFile(path, reason, true);
    }
}

bool CSync::createFolderOnSide(bool leftSide, const std::string& path, const std::string& source) {
    CCloud* provider = providerOf(leftSide);
    if (provider == nullptr) {
        // The source is passed only when the other side is local too; when that side is remote, an
        // empty string is passed.
        return createLocalFolder(path, providerOf(!leftSide) == nullptr ? source : std::string());
    }
    std::string folder = path;
    // Trailing slashes are trimmed, and a lone "/" stays.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    OnCreateFolder(folder, false);
    if (provider->CreateFolder(folder, StopToken(m_stop)) != kCloudOk) {
        return false;
    }
    OnCreateFolder(folder, true);
    return true;
}

void CSync::removeFolderOnSide(bool leftSide, const std::string& path,
                               const std::string& identifier) {
    CCloud* provider = providerOf(leftSide);
    if (provider == nullptr) {
        removePlannedFolder(path);
        return;
    }
    OnRemoveFolder(path, -1, false);
    // true marks a folder. On failure the remove entry stays open.
    if (provider->Delete(identifier.empty() ? nullptr : &identifier, path, true,
                         StopToken(m_stop)) == kCloudOk) {
        OnRemoveFolder(path, -1, true);
    }
}

} // namespace tdv
