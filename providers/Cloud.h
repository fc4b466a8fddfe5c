// CCloud: what the engine knows of a remote store. Every provider derives from it, and only
// providers/ProviderFactory.cpp names a provider's own class: the engine, the CLI and the tests
// make providers through makeProvider.
//
// Calling order: make, set the callbacks, Connect; only after Connect returned kCloudOk the
// requests (CreateFolder ... List). A provider serves one request at a time, on its owner's
// worker thread; the callbacks run on that thread too. Nothing of a provider is called from
// another thread: a stop reaches a request through the StopToken it was handed.
#pragma once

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
    kCloudCancelled = 1, // a callback stopped it
    // Failed, with the reason reported through onError; or stopped through its StopToken, with
    // nothing reported.
    kCloudFailed = 2,
    // List only: the folder's listing arrived but cannot be trusted to name every entry (a line
    // that is not understood, a listing cut short); onError said why. The folder is unreadable,
    // never taken for one without the entries that line would have named.
    kCloudUnreadable = 3,
};

// The owner's stop as one request sees it. Every request is handed one and checks it while it
// runs, from its start, in every wait too (a server that has stopped sending holds no request
// past the stop): a stop that arrives before or between requests is not lost, and no provider
// ever clears it. A transfer's token also watches the owner's skip of the current file, which
// ends that one request as a stop does. A default token never stops.
class StopToken {
public:
    StopToken() = default;
    explicit StopToken(const CXEvent& stop, const CXEvent* skip = nullptr)
        : m_stop(&stop), m_skip(skip) {}

    [[nodiscard]] bool stopRequested() const {
        return (m_stop != nullptr && m_stop->isSet()) || (m_skip != nullptr && m_skip->isSet());
    }

private:
    const CXEvent* m_stop = nullptr;
    const CXEvent* m_skip = nullptr;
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

class CCloud {
public:
    virtual ~CCloud() = default;

    // The path of the file called name inside the folder path.
    virtual void JoinPath(std::string& path, const std::string& name) const = 0;
    // The path of a sub-folder, in the form List takes.
    virtual void JoinFolder(std::string& path, const std::string& name) const = 0;
    // The remote folder for a local relative folder path ("/" separators).
    virtual void ToRemoteFolder(std::string& base, const std::string& relative) const = 0;

    // credentials: FTP/SFTP user and password (the provider may replace them, and reports new
    // ones through onCredentials). nonInteractive: no browser, no prompt.
    [[nodiscard]] virtual int Connect(std::vector<std::string>& credentials, bool nonInteractive,
                                      const StopToken& stop) = 0;
    // Creates one folder; its parent exists.
    [[nodiscard]] virtual int CreateFolder(const std::string& path, const StopToken& stop) = 0;
    // Writes the whole file's bytes to fd at its position; onProgress is called.
    [[nodiscard]] virtual int Download(const std::string& pathOrId, int fd,
                                       const StopToken& stop) = 0;
    // The whole of fd (from its start) becomes the remote file, which replaces an existing one
    // only once complete; its modification time is set where the store allows (a store that
    // refuses it does not fail the upload). nameText: the name, or name "|" identifier of a file
    // to replace. onProgress is called.
    [[nodiscard]] virtual int Upload(const std::string& path, const std::string& nameText, int fd,
                                     const std::tm& modifiedUtc, const StopToken& stop) = 0;
    // Removes one file, or one empty folder.
    [[nodiscard]] virtual int Delete(const std::string* identifier, const std::string& path,
                                     bool isFolder, const StopToken& stop) = 0;
    // Calls onEntry once per entry of the folder, hidden names (a leading ".") included, as a
    // local listing has them; never "." or "..". kCloudCancelled when onEntry answered false;
    // kCloudUnreadable when the listing cannot be trusted (entries before the fault may have been
    // delivered); kCloudFailed when the folder could not be listed (a connection lost half way
    // included: never a silent partial listing).
    [[nodiscard]] virtual int List(const std::string& folder, const StopToken& stop) = 0;

    // False when the store cannot set a file's modification time (an FTP server without MFMT):
    // a file uploaded there has the time it arrived. Known once a listing has been made.
    [[nodiscard]] virtual bool SetsTimes() const { return true; }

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
    // SFTP: asked before the host key of a server seen for the first time is recorded (server
    // "HOST:PORT", fingerprint "SHA256:..."); false refuses it and the request fails without a
    // message, as stopped. Unset: recorded on first use, as the CLI does.
    std::function<bool(const std::string& server, const std::string& fingerprint)> onNewHostKey;

protected:
    void reportError(const std::string& message) const {
        if (onError) {
            onError(0, message);
        }
    }
    void reportNotice(const std::string& text) const {
        if (onNotice) {
            onNotice(text);
        }
    }
};

} // namespace tdv
