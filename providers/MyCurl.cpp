/*
 * Serves FTP locations through libcurl and SFTP locations through a CSftpSession behind one set of
 * operations. Each public call clears the abort flag, sends SFTP URLs to the session and
 * everything else to an FTP request. An FTP request is set up by prepare on one easy handle that
 * is kept once made, driven through a multi handle by transfer and judged by perform; while it
 * runs, m_request points at the stack Request the callbacks use. Listings arrive in pieces through
 * writeListing, are cut into lines by listingData and parsed as MLSD or LIST lines before deliver
 * filters the names. Uploads go to a temporary name beside the target and are renamed over it once
 * complete. Servers seen to accept TLS are recorded in a file, so later requests to them demand
 * TLS.
 */
#include "providers/MyCurl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <random>
#include <set>
#include <unistd.h>

#include "platform/CaseFold.h"
#include "platform/FileSystem.h"
#include "platform/FileTime.h"
#include "platform/Format.h"
#include "platform/SafeCopy.h"
#include "providers/Location.h"
#include "providers/ServerTrust.h"
#include "providers/SftpSession.h"

namespace tdv {
namespace {

// The longest unfinished listing line kept between pieces of data. A longer line is cut to this
// size and later reported as unreadable, so a server that never sends a line end cannot make
// m_carry grow without limit.
constexpr std::size_t kCarryLimit = 40960;
// Added to seconds since 1970 (after scaling by 10000000) to give the count of 100-ns units since
// 1601 that listing entries carry.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

void trimTrailing(std::string& text, char c) {
    while (!text.empty() && text.back() == c) {
        text.pop_back();
    }
}

bool isSftp(const std::string& url) {
    return locationKind(url) == kLocationSftp;
}

// Every byte but ":" and "/" that would change the meaning of a URL is escaped, run by run.
std::string encodeUrl(CURL* curl, const std::string& url) {
    std::string encoded;
    std::size_t start = 0;
    while (start < url.size()) {
        std::size_t end = url.find_first_of(":/", start);
        if (end == start) {
            encoded += url[start++];
            continue;
        }
        if (end == std::string::npos) {
            end = url.size();
        }
        char* escaped = curl_easy_escape(curl, url.data() + start, static_cast<int>(end - start));
        if (escaped != nullptr) {
            encoded += escaped;
            curl_free(escaped);
        }
        start = end;
    }
    return encoded;
}

// The URL without a "user@" before its host: the login is given apart from it.
std::string withoutUser(const std::string& url, std::string* user) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const std::size_t hostEnd = url.find('/', scheme + 3);
    const std::size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < scheme + 3) {
        return url;
    }
    if (user != nullptr) {
        *user = url.substr(scheme + 3, at - scheme - 3);
    }
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// The path a command names: the URL's text from the first "/" after the host.
bool remotePath(const std::string& url, std::string& path) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash =
        scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (slash == std::string::npos) {
        return false;
    }
    path = url.substr(slash);
    return true;
}

std::string parentFolderUrl(const std::string& url) {
    std::string folder = url;
    trimTrailing(folder, '/');
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos ? url : folder.substr(0, slash + 1);
}

std::int64_t civilToUnix(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                         unsigned minute, unsigned second) {
    // Counts days with March as the first month, so the leap day comes last and January and
    // February belong to the year before. 400-year eras of 146097 days keep the count exact for
    // negative years too.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Tracing 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, so days
    // comes to 0. The same steps give 11017 for 2000-03-01.
    const std::int64_t days = era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Shared by Init and prepare, so whichever runs first initialises libcurl, and it is initialised
// once per process.
std::once_flag g_curlInit;

// Text from a server as a log line can show it: control bytes written as escapes, and cut.
std::string printable(std::string_view text) {
    // Keeps at most 300 bytes and marks a cut with "...". CR, LF, tab and other control bytes are
    // written as visible escapes, so a name from a server cannot split a log line; a NUL byte
    // shows as \x00.
    constexpr std::size_t kShown = 300;
    std::string shown;
    for (const char c : text.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += formatString("\\x%02X", byte);
        } else {
            shown += c;
        }
    }
    if (text.size() > kShown) {
        shown += "...";
    }
    return shown;
}

} // namespace

bool parseMlsdLine(std::string_view line, SMlsdEntry& entry) {
    // Reset first, so no field from an earlier line is carried into this one, even when the result
    // is false.
    entry = SMlsdEntry{};
    // The facts run up to the first space, and the name is everything after it, spaces included:
    // "type=file;size=3; a b" names "a b".
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    entry.name = line.substr(space + 1);
    std::string_view facts = line.substr(0, space);
    bool typed = false;
    // Facts are split at ";". A fact without "=" is skipped, and keys and values are compared with
    // case folded, so "Type=DIR" counts as a folder.
    while (!facts.empty()) {
        const std::size_t semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        facts =
            semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const std::size_t equals = fact.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string key = foldCase(fact.substr(0, equals));
        const std::string value = foldCase(fact.substr(equals + 1));
        if (key == "type") {
            typed = true;
            // The listed folder itself and its parent give false, with selfOrParent set so the
            // caller does not count the line as unreadable.
            if (value == "cdir" || value == "pdir") {
                entry.selfOrParent = true;
                return false;
            }
            entry.folder = value == "dir";
            // Any type value that contains "symlink" or "slink" marks a link.
            entry.link = value.find("symlink") != std::string::npos ||
                         value.find("slink") != std::string::npos;
        } else if (key == "size" || key == "sizd") {
            // Digits only. A non-digit, or a value above UINT64_MAX, fails the whole line rather
            // than giving a wrong size. An empty value leaves sizeKnown false.
            std::uint64_t size = 0;
            for (const char c : value) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                if (c < '0' || c > '9' || size > (UINT64_MAX - digit) / 10) {
                    return false;
                }
                size = size * 10 + digit;
            }
            entry.size = size;
            entry.sizeKnown = !value.empty();
        } else if (key == "modify" && value.size() >= 14) {
            // Only the first 14 characters (YYYYMMDDHHMMSS) are read, so a fraction such as ".123"
            // is ignored.
            unsigned parts[6] = {};
            const unsigned widths[6] = {4, 2, 2, 2, 2, 2};
            std::size_t pos = 0;
            bool digits = true;
            for (int i = 0; i < 6; ++i) {
                for (unsigned w = 0; w < widths[i]; ++w, ++pos) {
                    digits = digits && value[pos] >= '0' && value[pos] <= '9';
                    parts[i] = parts[i] * 10 + static_cast<unsigned>(value[pos] - '0');
                }
            }
            // A non-digit or an out-of-range part leaves modified at 0, as if no date were given;
            // second 60 is allowed. For example, 20210101000000 gives 1609459200 seconds, which is
            // then scaled to 100-ns units and moved to the 1601 base.
            if (digits && parts[1] >= 1 && parts[1] <= 12 && parts[2] >= 1 && parts[2] <= 31 &&
                parts[3] < 24 && parts[4] < 60 && parts[5] < 61) {
                entry.modified =
                    civilToUnix(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]) *
                        10000000 +
                    kUnixEpochIn100ns;
            }
        }
    }
    // A line is an entry only if it has a type fact and a non-empty name.
    return typed && !entry.name.empty();
}

// The state of one FTP request, handed to libcurl's callbacks: the descriptor being read or
// written, and the errno of a failed local read or write. perform reports that errno in place of
// libcurl's own error.
struct CMyCURL::Request {
    CMyCURL* provider;
    int fd = -1;
    int localError = 0; // errno of a failed local read or write
};

CMyCURL::CMyCURL() : m_sftp(std::make_unique<CSftpSession>()) {
    // The SFTP session's notices reach onNotice only if onNotice is set when the notice comes, so
    // it may be set after construction.
    m_sftp->onNotice = [this](const std::string& text) {
        if (onNotice) {
            onNotice(text);
        }
    };
}

CMyCURL::~CMyCURL() {
    // The multi handle is cleaned up first; transfer removes the easy handle from it at the end of
    // each request.
    if (m_multi != nullptr) {
        curl_multi_cleanup(m_multi);
    }
    if (m_curl != nullptr) {
        curl_easy_cleanup(m_curl);
    }
}

void CMyCURL::Abort() {
    // Sets the flag that the progress function and the SFTP progress callbacks check, so a running
    // transfer ends at its next progress call. Each public operation clears the flag when it
    // starts.
    aborted = true;
    m_sftp->abort();
}

void CMyCURL::JoinPath(std::string& path, const std::string& name) const {
    trimTrailing(path, '/');
    if (name.empty() || name[0] != '/') {
        path += '/';
    }
    path += name;
}

void CMyCURL::JoinFolder(std::string& path, const std::string& name) const {
    JoinPath(path, name);
    path += '/';
}

void CMyCURL::ToLocalPath(std::string& base, const std::string& relative) const {
    // An empty relative path leaves base untouched, trailing "/" and all.
    if (relative.empty()) {
        return;
    }
    trimTrailing(base, '/');
    if (relative[0] != '/') {
        base += '/';
    }
    base += relative;
}

void CMyCURL::ToRemoteFolder(std::string& base, const std::string& relative) const {
    if (relative.empty()) {
        return;
    }
    // Local relative paths use "/" here too: the same join, as a folder.
    ToLocalPath(base, relative);
    // base cannot be empty here, since ToLocalPath has just appended the non-empty relative path.
    if (base.back() != '/') {
        base += '/';
    }
}

void CMyCURL::Init(const std::string& /*clientId*/, const std::string& /*clientSecret*/,
                   unsigned /*redirectPort*/) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

int CMyCURL::Connect(std::vector<std::string>& credentials, bool /*nonInteractive*/) {
    // credentials[0] is the user and credentials[1] the password; fewer than two fails. No server
    // is contacted here: the login happens with each request that prepare sets up.
    if (credentials.size() < 2) {
        return kCloudFailed;
    }
    m_user = credentials[0];
    m_password = credentials[1];
    return kCloudOk;
}

bool CMyCURL::prepare(const std::string& url) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
    // The easy and multi handles are made once and kept, so connections can be reused between
    // requests. curl_easy_reset clears the previous request's options but keeps its open
    // connections.
    if (m_curl == nullptr) {
        m_curl = curl_easy_init();
        m_multi = curl_multi_init();
        if (m_curl == nullptr) {
            return false;
        }
    }
    curl_easy_reset(m_curl);
    // The TLS state is worked out fresh for each request. The remembered-servers file is read
    // again every time, so a line removed from it takes effect on the next request.
    m_tlsKey = tlsServerKey(url);
    m_tlsRequired = false;
    m_authSent = false;
    m_tlsStarted = false;
    if (!tlsServersFile.empty() && !m_tlsKey.empty()) {
        std::set<std::string> remembered;
        if (const int error = readTlsServers(tlsServersFile, remembered); error != 0) {
            // Without the list, a server that must have TLS cannot be told from one that may not.
            reportError("Cannot read " + tlsServersFile + ": " + std::strerror(error));
            return false;
        }
        m_tlsRequired = remembered.count(m_tlsKey) != 0;
    }
    std::string urlUser;
    const std::string plain = withoutUser(url, &urlUser);
    // A user given in the settings wins over one written in the URL. The password is set only when
    // some user is known.
    const std::string& user = m_user.empty() ? urlUser : m_user;
    // Cleared before each request, so failureText never shows a message left over from an earlier
    // one.
    m_errorText[0] = '\0';
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(m_curl, CURLOPT_URL, encodeUrl(m_curl, plain).c_str());
    if (!user.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PASSWORD, m_password.c_str());
    }
    // TLS whenever the server offers it, with its certificate checked; a server that offered it
    // before gets no login without it.
    curl_easy_setopt(m_curl, CURLOPT_USE_SSL,
                     static_cast<long>(m_tlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    // Tracing is needed only while the server is not yet known to take TLS and there is a file to
    // record that in. watchControl, which the trace feeds, is the only place that sets
    // m_tlsStarted.
    if (!m_tlsRequired && !tlsServersFile.empty()) {
        // The control connection's commands and replies tell whether the server took up TLS.
        curl_debug_callback trace = [](CURL* handle, curl_infotype type, char* data,
                                       std::size_t size, void* self) {
            return watchControl(handle, static_cast<int>(type), data, size, self);
        };
        curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, trace);
        curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
    }
    // Certificate and host name checks stay on for every request. caFile, when set, replaces
    // libcurl's default set of certificate authorities.
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_CAINFO, caFile.c_str());
    }
    curl_easy_setopt(m_curl, CURLOPT_USERAGENT, "Tandrevel");
    // No signals are used for timeouts or name lookups, so requests can run on threads other than
    // the main one.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Abort and the callbacks' stops end a transfer through the progress function.
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CMyCURL::progress);
    // The progress function receives m_request, so each caller must point m_request at its Request
    // before calling prepare. With nullptr, the progress function never stops a transfer.
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, m_request);
    return true;
}

int CMyCURL::watchControl(CURL* /*handle*/, int type, char* data, std::size_t size, void* self) {
    auto& provider = *static_cast<CMyCURL*>(self);
    const std::string_view text(data, size);
    // Sending AUTH arms the check, and the next server reply decides it. Any other command sent
    // clears m_authSent, so only the reply to AUTH counts.
    if (type == CURLINFO_HEADER_OUT) {
        provider.m_authSent = text.starts_with("AUTH ");
    } else if (type == CURLINFO_HEADER_IN && provider.m_authSent) {
        provider.m_authSent = false;
        // 234 (RFC 4217) or 334 (RFC 2228): the security exchange begins.
        provider.m_tlsStarted = text.starts_with("234") || text.starts_with("334");
    }
    return 0;
}

void CMyCURL::rememberTls(int code) {
    // Records a server only after a successful request that saw it accept AUTH, and only once,
    // since m_tlsRequired is set at once. A failed append is a notice, not an error, so the
    // request's own result stands.
    if (code != CURLE_OK || !m_tlsStarted || m_tlsRequired || m_tlsKey.empty() ||
        tlsServersFile.empty()) {
        return;
    }
    m_tlsRequired = true;
    const int error = appendTrustLine(tlsServersFile, m_tlsKey);
    if (!onNotice) {
        return;
    }
    if (error != 0) {
        onNotice("Cannot record in " + tlsServersFile + " that " + m_tlsKey +
                 " offers TLS: " + std::strerror(error));
        return;
    }
    onNotice(m_tlsKey + " offers TLS: recorded in " + tlsServersFile +
             "; FTP without TLS to it is refused from now on");
}

std::string CMyCURL::failureText(int code) const {
    // A server remembered as taking TLS that now refuses it gets a message naming the file line to
    // remove. Other failures use libcurl's detailed error buffer, or the generic text for the code
    // when the buffer is empty.
    if (code == CURLE_USE_SSL_FAILED && m_tlsRequired) {
        return m_tlsKey +
               " was reached over TLS before and now offers no TLS: not connected, so that the "
               "login and the files do not cross the network in the clear (someone on the way may "
               "be removing TLS). If the server really no longer has TLS, remove the line \"" +
               m_tlsKey + "\" from " + tlsServersFile + ".";
    }
    return m_errorText[0] != '\0' ? std::string(m_errorText)
                                  : curl_easy_strerror(static_cast<CURLcode>(code));
}

int CMyCURL::perform() {
    // rememberTls is called before the result is judged; it acts only on success.
    const auto code = static_cast<CURLcode>(transfer());
    rememberTls(code);
    if (code == CURLE_OK) {
        return kCloudOk;
    }
    // A failed local read or write ends the transfer through its callback, so its errno says more
    // than libcurl's code and is reported in place of that code.
    if (m_request != nullptr && m_request->localError != 0) {
        reportError(std::string("Local file: ") + std::strerror(m_request->localError));
        return kCloudFailed;
    }
    // A write callback that refuses data gives CURLE_WRITE_ERROR, and a progress or read callback
    // that stops gives CURLE_ABORTED_BY_CALLBACK. Such stops still return kCloudFailed, but
    // nothing is reported for them.
    const bool stopped = code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK ||
                         (code == CURLE_OPERATION_TIMEDOUT && aborted.load());
    if (!stopped && !aborted.load()) {
        reportError(failureText(code));
    }
    return kCloudFailed;
}

int CMyCURL::transfer() {
    // With no multi handle, or when the multi handle refuses the easy handle, the request runs
    // through curl_easy_perform instead.
    if (m_multi == nullptr || curl_multi_add_handle(m_multi, m_curl) != CURLM_OK) {
        return static_cast<int>(curl_easy_perform(m_curl));
    }
    // Driven here rather than by curl_easy_perform: with a short wait between steps, a wake-up
    // that some libcurl versions miss (before connecting an FTP data connection) costs
    // milliseconds instead of a second. The multi handle keeps the connection between requests.
    int running = 1;
    CURLcode result = CURLE_OK;
    // Runs until no transfer remains, waiting at most 10 ms for activity between steps. A failure
    // of the multi handle itself becomes CURLE_FAILED_INIT.
    while (running > 0) {
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running > 0) {
            curl_multi_poll(m_multi, nullptr, 0, 10, nullptr);
        }
    }
    int queued = 0;
    // The request's result comes from its done message; any other queued messages are read and
    // dropped.
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_curl) {
            result = message->data.result;
        }
    }
    // The easy handle leaves the multi handle after every request, so the next prepare can reset
    // it and transfer can add it again.
    curl_multi_remove_handle(m_multi, m_curl);
    return static_cast<int>(result);
}

int CMyCURL::progress(void* data, std::int64_t downloadTotal, std::int64_t downloadDone,
                      std::int64_t uploadTotal, std::int64_t uploadDone) {
    auto* request = static_cast<Request*>(data);
    if (request == nullptr) {
        return 0;
    }
    CMyCURL& self = *request->provider;
    // Any nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (self.aborted.load()) {
        return 1;
    }
    if (!self.onProgress) {
        return 0;
    }
    // onProgress is asked only once a total is known and some bytes have moved, with downloads
    // checked first; total 1000 with 0 done is not passed on. A false answer from onProgress stops
    // the transfer.
    if (downloadTotal > 0 && downloadDone > 0) {
        return self.onProgress(static_cast<std::uint64_t>(downloadTotal),
                               static_cast<std::uint64_t>(downloadDone))
                   ? 0
                   : 1;
    }
    if (uploadTotal > 0 && uploadDone > 0) {
        return self.onProgress(static_cast<std::uint64_t>(uploadTotal),
                               static_cast<std::uint64_t>(uploadDone))
                   ? 0
                   : 1;
    }
    return 0;
}

int CMyCURL::sftpResult(int result) {
    // Any result other than kCloudOk becomes kCloudFailed. The session's error text is reported
    // unless Abort was called.
    if (result != kCloudOk && !m_sftp->error().empty() && !aborted.load()) {
        reportError(m_sftp->error());
    }
    return result == kCloudOk ? kCloudOk : kCloudFailed;
}

namespace {

bool sftpLogin(const std::string& url, const std::string& user, const std::string& password,
               const std::string& knownHosts, const std::string& key, SSftpLogin& login,
               std::string& path) {
    SServerLocation parts;
    if (!splitServerLocation(url, parts)) {
        return false;
    }
    login.host = parts.host;
    // Port 0 in the location means the SFTP default of 22. As for FTP, a user from the settings
    // wins over one in the URL.
    login.port = parts.port == 0 ? 22 : parts.port;
    login.user = user.empty() ? parts.user : user;
    login.password = password;
    login.knownHostsFile = knownHosts;
    login.privateKeyFile = key;
    path = parts.path;
    return true;
}

// A command line must stay one line: a name with a line break could smuggle in a second command.
bool fitsCommandLine(const std::string& path) {
    // NUL is refused as well, since the command text would end there and name another path.
    return path.find_first_of("\r\n") == std::string::npos && path.find('\0') == std::string::npos;
}

} // namespace

std::string CMyCURL::temporaryName() {
    // One generator per thread, seeded once, so no lock is needed. The name is the temporary
    // prefix, 16 hex digits from one 64-bit draw, and the suffix.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return formatString("%.*s%016llx%.*s", static_cast<int>(kTemporaryPrefix.size()),
                        kTemporaryPrefix.data(), static_cast<unsigned long long>(random()),
                        static_cast<int>(kTemporarySuffix.size()), kTemporarySuffix.data());
}

bool CMyCURL::deliver(std::string_view name, const SCloudEntry& entry) {
    // Names come from the server: nothing may point outside the folder being listed, and a name
    // with a line break cannot be asked for again (an FTP command ends at the first one).
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos ||
        name.find_first_of("\r\n") != std::string_view::npos) {
        // A rejected name is reported but still returns true, so the rest of the listing goes on.
        reportError("Entry skipped: the server listed the name \"" + printable(name) + "\"");
        return true;
    }
    // Temporary files of this provider go only to onTemporary, never to onEntry, so a temporary
    // left by a failed upload is not listed as an entry.
    if (isTemporaryName(name)) {
        if (onTemporary) {
            SCloudEntry temporary = entry;
            temporary.name.assign(name);
            onTemporary(temporary);
        }
        return true;
    }
    // Hidden names, "." and ".." among them, are not listed.
    if (name[0] == '.') {
        return true;
    }
    if (!onEntry) {
        return true;
    }
    // onEntry gets a copy whose name is an owned string. A false answer from onEntry stops the
    // listing.
    SCloudEntry copy = entry;
    copy.name.assign(name);
    return onEntry(copy.name, copy);
}

void CMyCURL::listingNotUnderstood(const std::string& why, std::string_view line) {
    // Only the first problem of a listing is reported. After it the listing is unreadable, and
    // listedLine ignores every further line.
    if (m_listingUnreadable) {
        return;
    }
    m_listingUnreadable = true;
    reportError(formatString("%s is left alone: %s: \"%s\"", m_listingFolder.c_str(), why.c_str(),
                             printable(line).c_str()));
}

void CMyCURL::listedLine(std::string_view line) {
    // Lines end in LF or CR LF; any other CR is part of the line (and maybe of a name).
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // The CR is dropped before this check. Once the listing is stopped or unreadable, later lines
    // are skipped without touching m_lastLineNamed.
    if (m_listingStopped || m_listingUnreadable) {
        return;
    }
    // Whether the line before named an entry is read before the flag is cleared, for the
    // empty-line check below.
    const bool afterEntry = m_lastLineNamed;
    m_lastLineNamed = false;
    if (line.empty()) {
        // libcurl reads listings as text and turns a CR that ends no line into a line end, so a
        // name ending in CR arrives as that name and an empty line. Which of the two the server
        // meant cannot be told: a skipped entry would count as absent, so the folder is left
        // alone instead.
        if (afterEntry) {
            listingNotUnderstood("the server listed an empty line after \"" +
                                     printable(m_lastListedName) +
                                     "\", as it does for a name that ends in a line break",
                                 line);
        }
        // An empty line that does not follow an entry, such as a blank first line, is passed over.
        return;
    }
    SCloudEntry entry;
    std::string_view name;
    if (m_machineListing) {
        SMlsdEntry parsed;
        // A cdir or pdir line is understood and dropped. Any other line that fails to parse makes
        // the whole folder unreadable.
        if (!parseMlsdLine(line, parsed)) {
            if (!parsed.selfOrParent) {
                listingNotUnderstood("the server listed a line that is not understood", line);
            }
            return;
        }
        name = parsed.name;
        // A link wins over a folder. Folders get size 0 whatever the server lists.
        entry.attributes = parsed.link     ? kAttrSymbolicLink
                           : parsed.folder ? kAttrFolder
                                           : kAttrNormal;
        entry.size = parsed.folder ? 0 : parsed.size;
        entry.modified = parsed.modified;
    } else {
        // m_now lets the parser place dates that are listed without a year.
        const SParsedLine parsed = parseListLine(line, m_now);
        if (parsed.name.empty()) {
            // A line that names nothing we can read may still name a file: the folder cannot
            // be compared without it.
            if (!isListSummaryLine(line)) {
                listingNotUnderstood("the server listed a line that is not understood", line);
            }
            return;
        }
        name = parsed.name;
        entry.attributes = parsed.link     ? kAttrSymbolicLink
                           : parsed.folder ? kAttrFolder
                                           : kAttrNormal;
        entry.size = parsed.sizeKnown && !parsed.folder ? parsed.size : 0;
        entry.modified = parsed.timeKind == ListTimeKind::None ? 0 : parsed.time;
    }
    // Set for every line that named an entry, whether deliver keeps the name or skips it.
    m_lastLineNamed = true;
    m_lastListedName.assign(name);
    if (!deliver(name, entry)) {
        m_listingStopped = true;
    }
}

void CMyCURL::beginListing(const std::string& folder, bool machineListing, std::int64_t now) {
    // Must run before the first listingData call of a listing; it clears the carried line and the
    // flags left by the listing before.
    m_carry.clear();
    m_carryCut = false;
    m_listingFolder = folder;
    m_machineListing = machineListing;
    m_listingStopped = false;
    m_listingUnreadable = false;
    m_lastLineNamed = false;
    m_now = now;
}

bool CMyCURL::listingData(std::string_view text) {
    // Splits at each LF; whatever follows the last LF waits in m_carry for the next piece. For
    // example, "a\nbc" gives the line "a" and the carry "bc", and a following "d\n" gives the line
    // "bcd".
    while (!text.empty() && !m_listingStopped) {
        const std::size_t lineEnd = text.find('\n');
        if (lineEnd == std::string_view::npos) {
            m_carry.append(text);
            // A carried line longer than kCarryLimit is cut and marked, so memory stays bounded.
            // The mark makes the line unreadable once its end arrives.
            if (m_carry.size() > kCarryLimit) {
                m_carry.resize(kCarryLimit);
                m_carryCut = true;
            }
            break;
        }
        if (m_carry.empty()) {
            listedLine(text.substr(0, lineEnd));
        } else {
            // At most kCarryLimit more bytes are added here, so a line over the limit is caught by
            // the size test below.
            m_carry.append(text.substr(0, std::min(lineEnd, kCarryLimit)));
            const std::string line = std::move(m_carry);
            m_carry.clear();
            // A cut line could name another file than the one it was about.
            if (m_carryCut || line.size() > kCarryLimit) {
                listingNotUnderstood("the server listed a line too long to be read",
                                     std::string_view(line).substr(0, 200));
            } else {
                listedLine(line);
            }
            m_carryCut = false;
        }
        // Steps past the LF even when this line stopped the listing; the loop then ends.
        text.remove_prefix(lineEnd + 1);
    }
    return !m_listingStopped;
}

int CMyCURL::endListing() {
    // A stopped listing is not judged by its unfinished last line.
    if (!m_carry.empty() && !m_listingStopped) {
        // Listings end with a line end; without one the connection may have been cut.
        listingNotUnderstood("the listing ends in the middle of a line and may be incomplete",
                             m_carry);
    }
    m_carry.clear();
    m_carryCut = false;
    // A stop by onEntry wins over an unreadable line, so the caller sees kCloudCancelled.
    if (m_listingStopped) {
        return kCloudCancelled;
    }
    return m_listingUnreadable ? kCloudUnreadable : kCloudOk;
}

std::size_t CMyCURL::writeListing(char* data, std::size_t size, std::size_t count, void* self) {
    // Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
    const std::size_t bytes = size * count;
    // Refusing the data ends the listing without a message.
    return static_cast<CMyCURL*>(self)->listingData(std::string_view(data, bytes)) ? bytes : 0;
}

int CMyCURL::ftpList(const std::string& folder, bool machineListing) {
    // m_request is set before prepare, because prepare hands it to the progress function.
    Request request{this};
    m_request = &request;
    if (!prepare(folder)) {
        m_request = nullptr;
        return kCloudFailed;
    }
    // m_now, set by List, is passed through, so the whole listing uses one time, the plain-listing
    // retry included.
    beginListing(folder, machineListing, m_now);
    if (machineListing) {
        // Without this, libcurl sends its default listing command for the folder URL.
        curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, "MLSD");
    }
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CMyCURL::writeListing);
    // The write callback gets the provider itself, not the Request, since the listing state lives
    // in the provider's members.
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    const auto code = static_cast<CURLcode>(transfer());
    m_request = nullptr;
    rememberTls(code);
    if (code == CURLE_OK) {
        return endListing();
    }
    // A stop by onEntry failed the transfer through writeListing; it is reported as a cancel, not
    // an error.
    if (m_listingStopped) {
        return kCloudCancelled;
    }
    long reply = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &reply);
    // Replies 500 to 504 mean the command was not taken. A TLS refusal is excluded, since its
    // reply says nothing about MLSD. The flag keeps every later List on the plain listing too.
    if (machineListing && reply >= 500 && reply <= 504 && code != CURLE_USE_SSL_FAILED) {
        // No MLSD on this server: the plain listing, with its coarser times, from now on.
        m_mlsdRefused = true;
        return ftpList(folder, false);
    }
    // Stops by Abort or by a callback fail without a message.
    if (!aborted.load() && code != CURLE_ABORTED_BY_CALLBACK) {
        reportError(failureText(code));
    }
    return kCloudFailed;
}

int CMyCURL::List(const std::string& folder) {
    // Each operation starts unaborted, so an Abort made before this call does not stop it.
    aborted = false;
    if (isSftp(folder)) {
        SSftpLogin login;
        std::string path;
        if (!sftpLogin(folder, m_user, m_password, knownHostsFile, privateKeyFile, login, path)) {
            reportError("Not an SFTP location: " + folder);
            return kCloudFailed;
        }
        bool stopped = false;
        // stopped tells a stop by onEntry apart from a session failure, which sftpResult reports.
        const int result = m_sftp->list(login, path, [&](const SSftpEntry& listed) {
            SCloudEntry entry;
            entry.attributes = listed.link     ? kAttrSymbolicLink
                               : listed.folder ? kAttrFolder
                                               : kAttrNormal;
            entry.size = listed.folder ? 0 : listed.size;
            // The session gives seconds since 1970; they become 100-ns units since 1601, like the
            // FTP dates.
            entry.modified = listed.modified * 10000000 + kUnixEpochIn100ns;
            if (!deliver(listed.name, entry)) {
                stopped = true;
                return false;
            }
            return true;
        });
        return stopped ? kCloudCancelled : sftpResult(result);
    }
    // Taken once per listing for LIST dates that give no year. MLSD is tried unless an earlier
    // listing had it refused.
    m_now = static_cast<std::int64_t>(std::time(nullptr));
    return ftpList(folder, !m_mlsdRefused);
}

std::size_t CMyCURL::writeFile(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& request = *static_cast<Request*>(opaque);
    const std::size_t bytes = size * count;
    std::size_t done = 0;
    while (done < bytes) {
        // Loops until every byte is written, retrying on EINTR. A write that returns 0 is taken as
        // a full disk (ENOSPC).
        const ssize_t wrote = ::write(request.fd, data + done, bytes - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            request.localError = wrote < 0 ? errno : ENOSPC;
            // Returning 0 makes libcurl end with CURLE_WRITE_ERROR; perform then reports
            // localError.
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return bytes;
}

std::size_t CMyCURL::readFile(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& request = *static_cast<Request*>(opaque);
    for (;;) {
        // Returns what one read gives. A 0 at end of file tells libcurl the upload is complete; a
        // read error aborts it and keeps errno for perform.
        const ssize_t got = ::read(request.fd, data, size * count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            request.localError = errno;
            return CURL_READFUNC_ABORT;
        }
        return static_cast<std::size_t>(got);
    }
}

int CMyCURL::Download(const std::string& path, int fd, std::uint64_t /*firstByte*/,
                      std::uint64_t /*lastByte*/) {
    aborted = false;
    if (isSftp(path)) {
        SSftpLogin login;
        std::string remote;
        if (!sftpLogin(path, m_user, m_password, knownHostsFile, privateKeyFile, login, remote)) {
            reportError("Not an SFTP location: " + path);
            return kCloudFailed;
        }
        return sftpResult(
            m_sftp->download(login, remote, fd, [this](std::uint64_t total, std::uint64_t done) {
                // Returning false tells the session to stop, either on Abort or when onProgress
                // declines.
                return !aborted.load() && (!onProgress || onProgress(total, done));
            }));
    }
    Request request{this, fd};
    // m_request points at this stack Request only while the request runs, and is cleared again on
    // every path out.
    m_request = &request;
    if (!prepare(path)) {
        m_request = nullptr;
        return kCloudFailed;
    }
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CMyCURL::writeFile);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &request);
    const int result = perform();
    m_request = nullptr;
    return result;
}

int CMyCURL::Upload(const std::string& path, const std::string& /*nameText*/, int fd,
                    const std::tm& modifiedUtc) {
    aborted = false;
    // The size comes from seeking to the end, and the seek back to the start lets the file be read
    // from its first byte. The size is the total given to libcurl and to the session.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    // UTC seconds since 1970 for the SFTP session. The FTP side writes the same time into MFMT as
    // YYYYMMDDHHMMSS.
    const std::int64_t seconds = civilToUnix(
        modifiedUtc.tm_year + 1900, static_cast<unsigned>(modifiedUtc.tm_mon + 1),
        static_cast<unsigned>(modifiedUtc.tm_mday), static_cast<unsigned>(modifiedUtc.tm_hour),
        static_cast<unsigned>(modifiedUtc.tm_min), static_cast<unsigned>(modifiedUtc.tm_sec));
    if (isSftp(path)) {
        SSftpLogin login;
        std::string remote;
        if (!sftpLogin(path, m_user, m_password, knownHostsFile, privateKeyFile, login, remote)) {
            reportError("Not an SFTP location: " + path);
            return kCloudFailed;
        }
        // As for FTP: the old file stays until the new one is complete.
        const std::string temporary = remote.substr(0, remote.rfind('/') + 1) + temporaryName();
        // The temporary sits in the target's folder ("/a/b.txt" gives "/a/" plus the temporary
        // name), so the rename stays within one folder. A negative size from lseek is passed as 0.
        int result =
            m_sftp->upload(login, temporary, fd, size < 0 ? 0 : static_cast<std::uint64_t>(size),
                           seconds, [this](std::uint64_t total, std::uint64_t done) {
                               return !aborted.load() && (!onProgress || onProgress(total, done));
                           });
        if (result == kCloudOk) {
            result = m_sftp->rename(login, temporary, remote);
        }
        if (result != kCloudOk) {
            // The error is saved before the cleanup, which may replace it. aborted is cleared so
            // the removal of the temporary is not itself stopped, then restored so the caller
            // still sees the abort.
            const std::string error = m_sftp->error();
            const bool wasAborted = aborted.exchange(false);
            (void)m_sftp->removeFile(login, temporary);
            aborted = wasAborted;
            if (!error.empty() && !wasAborted) {
                reportError(error);
            }
            return kCloudFailed;
        }
        return kCloudOk;
    }
    std::string remote;
    if (!remotePath(path, remote)) {
        reportError("Not a file on a server: " + path);
        return kCloudFailed;
    }
    // Checked before anything is sent, because the path goes into RNTO, just as the temporary goes
    // into MFMT and RNFR.
    if (!fitsCommandLine(remote)) {
        reportError("The name cannot be used on an FTP server (it holds a line break): " + path);
        return kCloudFailed;
    }
    // The data goes to a temporary name beside the target and replaces it only when complete,
    // so a failed or stopped upload leaves the old file as it was.
    const std::string temporaryUrl = parentFolderUrl(path) + temporaryName();
    // The temporary's path for the commands comes from its URL in the same way remote came from
    // path, so both name the same folder.
    std::string temporary;
    (void)remotePath(temporaryUrl, temporary);
    Request request{this, fd};
    m_request = &request;
    if (!prepare(temporaryUrl)) {
        m_request = nullptr;
        return kCloudFailed;
    }
    // Upload mode, with the file read through readFile. INFILESIZE_LARGE tells libcurl how many
    // bytes to send.
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CMyCURL::readFile);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, &request);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // These run in order on the control connection after the data: MFMT gives the temporary the
    // local time, then RNFR and RNTO move it over the target. A refused command fails the request
    // and leads to the cleanup below.
    curl_slist* after = curl_slist_append(
        nullptr, formatString("MFMT %04d%02d%02d%02d%02d%02d %s", modifiedUtc.tm_year + 1900,
                              modifiedUtc.tm_mon + 1, modifiedUtc.tm_mday, modifiedUtc.tm_hour,
                              modifiedUtc.tm_min, modifiedUtc.tm_sec, temporary.c_str())
                     .c_str());
    after = curl_slist_append(after, ("RNFR " + temporary).c_str());
    after = curl_slist_append(after, ("RNTO " + remote).c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, after);
    const int result = perform();
    // The option is cleared before the list is freed, so the handle keeps no pointer to the freed
    // list; ftpCommand does the same with QUOTE.
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(after);
    m_request = nullptr;
    if (result != kCloudOk) {
        // Quietly: the failure itself has been reported.
        auto reported = std::move(onError);
        // aborted is cleared so the progress function does not stop the DELE, and restored
        // afterwards so the caller still sees the stop.
        const bool wasAborted = aborted.exchange(false);
        (void)ftpCommand(parentFolderUrl(path), "DELE " + temporary);
        aborted = wasAborted;
        onError = std::move(reported);
    }
    return result;
}

int CMyCURL::CreateFolder(const std::string& path, const std::string* /*parentId*/,
                          std::string* /*newId*/) {
    aborted = false;
    std::string remote;
    if (!remotePath(path, remote)) {
        return kCloudFailed;
    }
    // MKD is given the path without a trailing "/".
    trimTrailing(remote, '/');
    if (isSftp(path)) {
        SSftpLogin login;
        std::string ignored;
        if (!sftpLogin(path, m_user, m_password, knownHostsFile, privateKeyFile, login, ignored)) {
            return kCloudFailed;
        }
        return sftpResult(m_sftp->makeFolder(login, remote));
    }
    if (!fitsCommandLine(remote)) {
        reportError("The name cannot be used on an FTP server (it holds a line break): " + path);
        return kCloudFailed;
    }
    // The parent folder's URL only provides the connection; MKD names the full path.
    return ftpCommand(parentFolderUrl(path), "MKD " + remote);
}

int CMyCURL::Delete(const std::string* /*identifier*/, const std::string& path, bool isFolder,
                    bool /*toTrash*/) {
    aborted = false;
    std::string remote;
    if (!remotePath(path, remote)) {
        return kCloudFailed;
    }
    // Folders are named without their trailing "/"; file paths are used as they are.
    if (isFolder) {
        trimTrailing(remote, '/');
    }
    if (isSftp(path)) {
        SSftpLogin login;
        std::string ignored;
        if (!sftpLogin(path, m_user, m_password, knownHostsFile, privateKeyFile, login, ignored)) {
            return kCloudFailed;
        }
        return sftpResult(isFolder ? m_sftp->removeFolder(login, remote)
                                   : m_sftp->removeFile(login, remote));
    }
    if (!fitsCommandLine(remote)) {
        reportError("The name cannot be used on an FTP server (it holds a line break): " + path);
        return kCloudFailed;
    }
    return ftpCommand(parentFolderUrl(path), (isFolder ? "RMD " : "DELE ") + remote);
}

int CMyCURL::ftpCommand(const std::string& folderUrl, const std::string& command) {
    Request request{this};
    m_request = &request;
    if (!prepare(folderUrl)) {
        m_request = nullptr;
        return kCloudFailed;
    }
    // QUOTE commands run before the transfer, and NOBODY means no data is transferred, so the
    // request is the login plus this one command. A refused command fails the request, and perform
    // reports it.
    curl_slist* commands = curl_slist_append(nullptr, command.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_curl, CURLOPT_QUOTE, commands);
    const int result = perform();
    curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(commands);
    m_request = nullptr;
    return result;
}

} // namespace tdv
