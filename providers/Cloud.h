// CCloud: what the engine and the browse dialog know of a remote store. Every provider (FTP and
// SFTP, Dropbox, Google Drive, OneDrive) derives from it; nothing outside the providers uses a
// provider's own class.
//
// Calling order: construct, Init, set the callbacks, Connect; only after Connect returned
// kCloudOk the requests (CreateFolder ... List). A provider serves one request at a time, on
// its owner's worker thread; only Abort comes from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace tdv {

enum CloudResult : int {
    kCloudOk = 0,
    kCloudCancelled = 1, // the user or a callback stopped it
    kCloudFailed = 2,
    // List only: the folder's listing arrived but cannot be trusted to name every entry (a line
    // that is not understood, a listing cut short); onError said why. The folder is unreadable,
    // never taken for one without the entries that line would have named.
    kCloudUnreadable = 3,
};

// One listed entry.
struct SCloudEntry {
    std::uint32_t attributes = 0; // kAttrFolder, kAttrNormal or kAttrSymbolicLink
    std::int64_t modified = 0;    // 100-ns units since 1601-01-01 UTC; 0 when unknown
    std::uint64_t size = 0;
    // The text handed to onEntry is the entry's identifier, not its name (name is then here).
    bool byIdentifier = false;
    std::string name;
};

inline constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

class CCloud {
public:
    virtual ~CCloud() = default;

    virtual int WaitForAuthorization() { return kCloudOk; }
    virtual void StopAuthorization() {}
    // From any thread: the running request ends as soon as it can and reports no error.
    virtual void Abort() = 0;
    // The path of the file called name inside the folder path.
    virtual void JoinPath(std::string& path, const std::string& name) const = 0;
    // The path of a sub-folder, in the form List takes.
    virtual void JoinFolder(std::string& path, const std::string& name) const = 0;
    // Appends a remote relative path to a local base path.
    virtual void ToLocalPath(std::string& base, const std::string& relative) const = 0;
    // The remote folder for a local relative folder path.
    virtual void ToRemoteFolder(std::string& base, const std::string& relative) const = 0;
    virtual void Init(const std::string& clientId, const std::string& clientSecret,
                      unsigned redirectPort) = 0;
    // credentials: FTP/SFTP user and password; the cloud services their tokens (which the
    // provider may replace). nonInteractive: no browser, no prompt.
    virtual int Connect(std::vector<std::string>& credentials, bool nonInteractive) = 0;
    virtual int CreateFolder(const std::string& path, const std::string* parentId,
                             std::string* newId) = 0;
    virtual int SetProperty(const std::string& /*item*/, const std::string& /*key*/,
                            const std::string& /*value*/) {
        return kCloudOk;
    }
    // Writes the file's bytes to fd at its position.
    virtual int Download(const std::string& pathOrId, int fd, std::uint64_t firstByte = 0,
                         std::uint64_t lastByte = kWholeFile) = 0;
    // The whole of fd (from its start) becomes the remote file; its modification time is set
    // where the store allows. nameText: the name, or name "|" identifier of a file to replace.
    virtual int Upload(const std::string& parentOrPath, const std::string& nameText, int fd,
                       const std::tm& modifiedUtc) = 0;
    virtual int Delete(const std::string* identifier, const std::string& path, bool isFolder,
                       bool toTrash) = 0;
    // Calls onEntry once per entry of the folder; kCloudCancelled when it answered false,
    // kCloudUnreadable when the listing cannot be trusted (entries before the fault may have
    // been delivered).
    virtual int List(const std::string& folder) = 0;

    // The owner's callbacks; they run on the thread of the request.
    std::function<bool(const std::string& nameOrId, const SCloudEntry& entry)> onEntry;
    std::function<bool(std::uint64_t total, std::uint64_t done)> onProgress;
    std::function<void(int code, const std::string& message)> onError;
    std::function<void(const std::string& first, const std::string& second)> onCredentials;
    // Temporary uploads (kTemporaryPrefix ... kTemporarySuffix) are never entries of a listing.
    // When set, this is called for each of them instead, so that the owner can remove the ones
    // an interrupted run left behind.
    std::function<void(const SCloudEntry& entry)> onTemporary;
    // Things worth a log line that are no errors (a server's host key seen the first time).
    std::function<void(const std::string& text)> onNotice;
    std::atomic<bool> aborted{false};
    const CXEvent* stopEvent = nullptr; // the owner's

protected:
    void reportError(const std::string& message) const {
        if (onError) {
            onError(0, message);
        }
    }
};

} // namespace tdv
