/*
 * Carries out the provider's requests on SFTP URLs through the one kept CSftpSession. Each request
 * turns its URL into a login and a server path with loginFor, runs one session call, and turns the
 * session's result into the provider's code with result, which reports the session's error text.
 * The session's notices go to reportNotice, and its questions about new host keys go to
 * onNewHostKey; with no callback set, the key is accepted. An upload goes to a temporary name in
 * the target's folder and is renamed over the target only after the whole file was sent and the
 * local source was seen unchanged.
 */
#include "providers/SftpProvider.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "providers/Location.h"
#include "providers/SftpSession.h"

namespace tdv {

CSftpProvider::CSftpProvider(SProviderSettings settings)
    : CServerProvider(std::move(settings)), m_session(std::make_unique<CSftpSession>()) {
    // The lambdas hold this, and m_session is owned by the provider, so they cannot run after the
    // provider is gone.
    m_session->onNotice = [this](const std::string& text) {
        reportNotice(text);
    };
    m_session->onNewHostKey = [this](const std::string& server, const std::string& fingerprint) {
        return !onNewHostKey || onNewHostKey(server, fingerprint);
    };
}

CSftpProvider::~CSftpProvider() = default;

bool CSftpProvider::loginFor(const std::string& url, SSftpLogin& login, std::string& path) const {
    SServerLocation parts;
    if (!splitServerLocation(url, parts)) {
        reportError("Not an SFTP location: " + url);
        return false;
    }
    login.host = parts.host;
    // A port of 0 from splitServerLocation means the URL gave none, so the SSH default port 22 is
    // used.
    login.port = parts.port == 0 ? 22 : parts.port;
    // A user set on the provider wins over one written in the URL.
    login.user = m_user.empty() ? parts.user : m_user;
    login.password = m_password;
    login.knownHostsFile = m_settings.knownHostsFile;
    login.privateKeyFile = m_settings.privateKeyFile;
    path = parts.path;
    return true;
}

int CSftpProvider::result(int sessionResult) const {
    // A failure with no error text is a stop, so nothing is reported for it; every result other
    // than kCloudOk becomes kCloudFailed.
    if (sessionResult != kCloudOk && !m_session->error().empty()) {
        reportError(m_session->error());
    }
    return sessionResult == kCloudOk ? kCloudOk : kCloudFailed;
}

std::function<bool(std::uint64_t, std::uint64_t)> CSftpProvider::progress() const {
    if (!onProgress) {
        return nullptr;
    }
    // Null when there is no onProgress, so the session skips its progress calls; otherwise
    // onProgress is read each time the lambda runs.
    return [this](std::uint64_t total, std::uint64_t done) {
        return onProgress(total, done);
    };
}

int CSftpProvider::List(const std::string& folder, const StopToken& stop) {
    SSftpLogin login;
    std::string path;
    if (!loginFor(folder, login, path)) {
        return kCloudFailed;
    }
    bool stopped = false;
    const int listed = m_session->list(
        login, path,
        [&](const SSftpEntry& found) {
            SCloudEntry entry;
            // The link test comes first, so a link to a folder is shown as a link even though the
            // session marked it as a folder.
            entry.attributes = found.link     ? kAttrSymbolicLink
                               : found.folder ? kAttrFolder
                                              : kAttrNormal;
            entry.size = found.folder ? 0 : found.size;
            // Unix seconds become 100 ns units counted from kUnixEpochIn100ns; for example, 1
            // second gives 10000000 + kUnixEpochIn100ns.
            entry.modified = found.modified * 10000000 + kUnixEpochIn100ns;
            // When deliver refuses an entry, the listing ends, and the flag makes the result
            // kCloudCancelled rather than the session's failure.
            if (!deliver(found.name, entry)) {
                stopped = true;
                return false;
            }
            return true;
        },
        stop);
    return stopped ? kCloudCancelled : result(listed);
}

int CSftpProvider::Download(const std::string& path, int fd, const StopToken& stop) {
    SSftpLogin login;
    std::string remote;
    if (!loginFor(path, login, remote)) {
        return kCloudFailed;
    }
    return result(m_session->download(login, remote, fd, progress(), stop));
}

int CSftpProvider::Upload(const std::string& path, const std::string& /*nameText*/, int fd,
                          const std::tm& modifiedUtc, const StopToken& stop) {
    SSftpLogin login;
    std::string remote;
    if (!loginFor(path, login, remote)) {
        return kCloudFailed;
    }
    SSourceState source;
    // The state taken here is compared after sending. Rewinding to offset 0 makes the upload read
    // the whole file even if the descriptor was read before.
    if (!sourceStateOf(fd, source) || ::lseek(fd, 0, SEEK_SET) != 0) {
        reportError(std::string("Local file: ") + std::strerror(errno));
        return kCloudFailed;
    }
    // The old file stays until the new one is complete.
    const std::string temporary = remote.substr(0, remote.rfind('/') + 1) + temporaryName();
    int sent = m_session->upload(login, temporary, fd,
                                 source.size < 0 ? 0 : static_cast<std::uint64_t>(source.size),
                                 unixFromUtc(modifiedUtc), progress(), stop);
    // Kept now, because the later rename and removeFile calls replace the session's error text.
    std::string error = m_session->error();
    // A source written while it was read was sent part old, part new (one cut short fails the
    // reading too, but this is why).
    if (SSourceState after; (sent == kCloudOk || !error.empty()) &&
                            (!sourceStateOf(fd, after) || !sameSourceState(source, after))) {
        sent = kCloudFailed;
        error = sourceChangedText(path);
    }
    if (sent == kCloudOk) {
        sent = m_session->rename(login, temporary, remote, stop);
        error = m_session->error();
    }
    if (sent == kCloudOk) {
        return kCloudOk;
    }
    // Even after a stop: a temporary file is nobody's data.
    (void)m_session->removeFile(login, temporary);
    if (!error.empty()) {
        reportError(error);
    }
    return kCloudFailed;
}

int CSftpProvider::CreateFolder(const std::string& path, const StopToken& stop) {
    SSftpLogin login;
    std::string remote;
    if (!loginFor(path, login, remote)) {
        return kCloudFailed;
    }
    // The folder is made without its trailing '/'.
    trimTrailing(remote, '/');
    return result(m_session->makeFolder(login, remote, stop));
}

int CSftpProvider::Delete(const std::string* /*identifier*/, const std::string& path, bool isFolder,
                          const StopToken& stop) {
    SSftpLogin login;
    std::string remote;
    if (!loginFor(path, login, remote)) {
        return kCloudFailed;
    }
    if (isFolder) {
        trimTrailing(remote, '/');
        return result(m_session->removeFolder(login, remote, stop));
    }
    return result(m_session->removeFile(login, remote, stop));
}

} // namespace tdv
