#include "providers/FtpProvider.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <unistd.h>

#include "platform/CaseFold.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "providers/FtpListParser.h"
#include "providers/ServerTrust.h"

namespace tdv {
namespace {

constexpr std::size_t kCarryLimit = 40960;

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

// A command line must stay one line: a name with a line break could smuggle in a second command.
bool fitsCommandLine(const std::string& path) {
    return path.find_first_of("\r\n") == std::string::npos && path.find('\0') == std::string::npos;
}

std::once_flag g_curlInit;

} // namespace

bool parseMlsdLine(std::string_view line, SMlsdEntry& entry) {
    entry = SMlsdEntry{};
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    entry.name = line.substr(space + 1);
    std::string_view facts = line.substr(0, space);
    bool typed = false;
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
            if (value == "cdir" || value == "pdir") {
                entry.selfOrParent = true;
                return false;
            }
            entry.folder = value == "dir";
            entry.link = value.find("symlink") != std::string::npos ||
                         value.find("slink") != std::string::npos;
        } else if (key == "size" || key == "sizd") {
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
            if (digits && parts[1] >= 1 && parts[1] <= 12 && parts[2] >= 1 && parts[2] <= 31 &&
                parts[3] < 24 && parts[4] < 60 && parts[5] < 61) {
                entry.modified =
                    civilToUnix(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]) *
                        10000000 +
                    kUnixEpochIn100ns;
            }
        }
    }
    return typed && !entry.name.empty();
}

struct CFtpProvider::Request {
    CFtpProvider* provider;
    const StopToken& stop;
    int fd = -1;
    int localError = 0; // errno of a failed local read or write
    // Uploads: the source as the reading began, and how much of it has been read.
    const SSourceState* source = nullptr;
    std::uint64_t read = 0;
    bool sourceChanged = false;
};

CFtpProvider::CFtpProvider(SProviderSettings settings) : CServerProvider(std::move(settings)) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CFtpProvider::~CFtpProvider() {
    if (m_multi != nullptr) {
        curl_multi_cleanup(m_multi);
    }
    if (m_curl != nullptr) {
        curl_easy_cleanup(m_curl);
    }
}

bool CFtpProvider::prepare(const std::string& url, Request& request) {
    if (m_forgetConnection) {
        // Its TLS settings must be agreed again: closed, not kept.
        m_forgetConnection = false;
        if (m_multi != nullptr) {
            curl_multi_cleanup(m_multi);
            m_multi = nullptr;
        }
        if (m_curl != nullptr) {
            curl_easy_cleanup(m_curl);
            m_curl = nullptr;
        }
    }
    if (m_curl == nullptr) {
        m_curl = curl_easy_init();
        m_multi = curl_multi_init();
        if (m_curl == nullptr) {
            return false;
        }
    }
    curl_easy_reset(m_curl);
    m_tlsKey = tlsServerKey(url);
    m_tlsRequired = false;
    m_authSent = false;
    m_tlsStarted = false;
    m_protSent = false;
    m_dataProtected = false;
    m_protRefused = false;
    m_timeSent = false;
    m_timeRefused = false;
    const std::string& tlsServersFile = m_settings.tlsServersFile;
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
    const std::string& user = m_user.empty() ? urlUser : m_user;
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
    // The control connection's commands and replies tell whether the server took up TLS and
    // whether it set a file's time.
    curl_debug_callback trace = [](CURL* handle, curl_infotype type, char* data, std::size_t size,
                                   void* self) {
        return watchControl(handle, static_cast<int>(type), data, size, self);
    };
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, trace);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
    // Called after the login and before the request's own commands, which open data
    // connections: the last moment to refuse a server that will not protect them.
    curl_easy_setopt(m_curl, CURLOPT_PREREQFUNCTION, &CFtpProvider::beforeRequest);
    curl_easy_setopt(m_curl, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_settings.caFile.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_settings.caFile.c_str());
    }
    curl_easy_setopt(m_curl, CURLOPT_USERAGENT, "Tandrevel");
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // The stop token and the callbacks' stops end a transfer through the progress function.
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CFtpProvider::progress);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, &request);
    return true;
}

int CFtpProvider::watchControl(CURL* /*handle*/, int type, char* data, std::size_t size,
                               void* self) {
    auto& provider = *static_cast<CFtpProvider*>(self);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        provider.m_authSent = text.starts_with("AUTH ");
        provider.m_protSent = text.starts_with("PROT P");
        provider.m_timeSent = text.starts_with("MFMT ");
        provider.m_featSent = text.starts_with("FEAT");
        provider.m_featNamesMfmt = false;
    } else if (type == CURLINFO_HEADER_IN && provider.m_featSent) {
        // "211-Features:", one feature a line (" MFMT"), then "211 End".
        std::string_view line = text.substr(0, text.find_first_of("\r\n"));
        const bool last = line.size() >= 4 && line[3] == ' ' &&
                          std::all_of(line.begin(), line.begin() + 3,
                                      [](char c) { return c >= '0' && c <= '9'; });
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        if (!last && foldCase(line.substr(0, 4)) == "mfmt") {
            provider.m_featNamesMfmt = true;
        }
        if (last) {
            provider.m_featSent = false;
            if (!text.starts_with("2") || !provider.m_featNamesMfmt) {
                provider.m_serversWithoutTimes.insert(provider.m_tlsKey);
            }
        }
    } else if (type == CURLINFO_HEADER_IN && provider.m_authSent) {
        provider.m_authSent = false;
        // 234 (RFC 4217) or 334 (RFC 2228): the security exchange begins.
        provider.m_tlsStarted = text.starts_with("234") || text.starts_with("334");
    } else if (type == CURLINFO_HEADER_IN && provider.m_protSent) {
        provider.m_protSent = false;
        provider.m_dataProtected = text.starts_with("2");
        provider.m_protRefused = !provider.m_dataProtected;
    } else if (type == CURLINFO_HEADER_IN && provider.m_timeSent) {
        provider.m_timeSent = false;
        provider.m_timeRefused = !text.starts_with("2");
    }
    return 0;
}

int CFtpProvider::beforeRequest(void* self, char* /*serverAddress*/, char* /*localAddress*/,
                                int /*serverPort*/, int /*localPort*/) {
    return static_cast<const CFtpProvider*>(self)->m_protRefused ? CURL_PREREQFUNC_ABORT
                                                                 : CURL_PREREQFUNC_OK;
}

bool CFtpProvider::reportProtRefused() {
    if (!m_protRefused) {
        return false;
    }
    m_forgetConnection = true;
    reportError(m_tlsKey +
                " took TLS for the login (AUTH TLS) but refuses to protect the data connections "
                "(PROT P): nothing was listed or transferred, so that no file crosses the "
                "network in the clear.");
    return true;
}

void CFtpProvider::rememberTls(int code) {
    const std::string& tlsServersFile = m_settings.tlsServersFile;
    // Both steps: TLS on the control connection and on the data connections.
    if (code != CURLE_OK || !m_tlsStarted || !m_dataProtected || m_tlsRequired ||
        m_tlsKey.empty() || tlsServersFile.empty()) {
        return;
    }
    m_tlsRequired = true;
    if (const int error = appendTrustLine(tlsServersFile, m_tlsKey); error != 0) {
        reportNotice("Cannot record in " + tlsServersFile + " that " + m_tlsKey +
                     " offers TLS: " + std::strerror(error));
        return;
    }
    reportNotice(m_tlsKey + " offers TLS: recorded in " + tlsServersFile +
                 "; FTP without TLS to it is refused from now on");
}

void CFtpProvider::noteRefusedTime() {
    if (!m_timeRefused) {
        return;
    }
    m_serversWithoutTimes.insert(m_tlsKey);
    if (!m_timeRefusedServers.insert(m_tlsKey).second) {
        return;
    }
    reportNotice(m_tlsKey + " does not set the modification times of files (MFMT): files "
                            "uploaded to it keep the time of their upload");
}

std::string CFtpProvider::failureText(int code) const {
    if (code == CURLE_USE_SSL_FAILED && m_tlsRequired) {
        return m_tlsKey +
               " was reached over TLS before and now offers no TLS: not connected, so that the "
               "login and the files do not cross the network in the clear (someone on the way may "
               "be removing TLS). If the server really no longer has TLS, remove the line \"" +
               m_tlsKey + "\" from " + m_settings.tlsServersFile + ".";
    }
    std::string text = m_errorText[0] != '\0' ? std::string(m_errorText)
                                              : curl_easy_strerror(static_cast<CURLcode>(code));
    if (code == CURLE_LOGIN_DENIED) {
        // The server's own words ("530 ...") say little to a person who mistyped a password.
        return (m_user.empty() ? std::string("the server refused the login without a user name")
                               : "the server refused the login of user " + printable(m_user)) +
               " (" + text + ")";
    }
    return text;
}

int CFtpProvider::perform(Request& request) {
    const auto code = static_cast<CURLcode>(transfer(request));
    rememberTls(code);
    if (code == CURLE_OK) {
        return kCloudOk;
    }
    if (reportProtRefused()) {
        return kCloudFailed;
    }
    if (request.localError != 0) {
        reportError(std::string("Local file: ") + std::strerror(request.localError));
        return kCloudFailed;
    }
    const bool stopped = code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK ||
                         request.stop.stopRequested();
    if (!stopped) {
        reportError(failureText(code));
    }
    return kCloudFailed;
}

int CFtpProvider::transfer(const Request& request) {
    if (request.stop.stopRequested()) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    if (m_multi == nullptr || curl_multi_add_handle(m_multi, m_curl) != CURLM_OK) {
        return static_cast<int>(curl_easy_perform(m_curl));
    }
    // Driven here rather than by curl_easy_perform: with a short wait between steps, a wake-up
    // that some libcurl versions miss (before connecting an FTP data connection) costs
    // milliseconds instead of a second. The multi handle keeps the connection between requests.
    // The token is looked at between steps as well: libcurl calls the progress function only in
    // some states, and a server that has stopped answering may hold it in another for minutes.
    int running = 1;
    CURLcode result = CURLE_OK;
    bool stopped = false;
    while (running > 0) {
        if (request.stop.stopRequested()) {
            stopped = true;
            break;
        }
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running > 0) {
            curl_multi_poll(m_multi, nullptr, 0, 10, nullptr);
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_curl) {
            result = message->data.result;
        }
    }
    // Taken out half way, the transfer's connections are closed rather than kept.
    curl_multi_remove_handle(m_multi, m_curl);
    return static_cast<int>(stopped ? CURLE_ABORTED_BY_CALLBACK : result);
}

int CFtpProvider::progress(void* data, std::int64_t downloadTotal, std::int64_t downloadDone,
                           std::int64_t uploadTotal, std::int64_t uploadDone) {
    const auto& request = *static_cast<const Request*>(data);
    if (request.stop.stopRequested()) {
        return 1;
    }
    const CFtpProvider& self = *request.provider;
    if (!self.onProgress) {
        return 0;
    }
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

void CFtpProvider::listingNotUnderstood(const std::string& why, std::string_view line) {
    if (m_listingUnreadable) {
        return;
    }
    m_listingUnreadable = true;
    reportError(formatString("%s is left alone: %s: \"%s\"", m_listingFolder.c_str(), why.c_str(),
                             printable(line).c_str()));
}

void CFtpProvider::listedLine(std::string_view line) {
    // Lines end in LF or CR LF; any other CR is part of the line (and maybe of a name).
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (m_listingStopped || m_listingUnreadable) {
        return;
    }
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
        return;
    }
    SCloudEntry entry;
    std::string_view name;
    if (m_machineListing) {
        SMlsdEntry parsed;
        if (!parseMlsdLine(line, parsed)) {
            if (!parsed.selfOrParent) {
                listingNotUnderstood("the server listed a line that is not understood", line);
            }
            return;
        }
        name = parsed.name;
        entry.attributes = parsed.link     ? kAttrSymbolicLink
                           : parsed.folder ? kAttrFolder
                                           : kAttrNormal;
        entry.size = parsed.folder ? 0 : parsed.size;
        entry.modified = parsed.modified;
    } else {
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
    m_lastLineNamed = true;
    m_lastListedName.assign(name);
    if (!deliver(name, entry)) {
        m_listingStopped = true;
    }
}

void CFtpProvider::beginListing(const std::string& folder, bool machineListing, std::int64_t now) {
    m_carry.clear();
    m_carryCut = false;
    m_listingFolder = folder;
    m_machineListing = machineListing;
    m_listingStopped = false;
    m_listingUnreadable = false;
    m_lastLineNamed = false;
    m_now = now;
}

bool CFtpProvider::listingData(std::string_view text) {
    while (!text.empty() && !m_listingStopped) {
        const std::size_t lineEnd = text.find('\n');
        if (lineEnd == std::string_view::npos) {
            m_carry.append(text);
            if (m_carry.size() > kCarryLimit) {
                m_carry.resize(kCarryLimit);
                m_carryCut = true;
            }
            break;
        }
        if (m_carry.empty()) {
            listedLine(text.substr(0, lineEnd));
        } else {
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
        text.remove_prefix(lineEnd + 1);
    }
    return !m_listingStopped;
}

int CFtpProvider::endListing() {
    if (!m_carry.empty() && !m_listingStopped) {
        // Listings end with a line end; without one the connection may have been cut.
        listingNotUnderstood("the listing ends in the middle of a line and may be incomplete",
                             m_carry);
    }
    m_carry.clear();
    m_carryCut = false;
    if (m_listingStopped) {
        return kCloudCancelled;
    }
    return m_listingUnreadable ? kCloudUnreadable : kCloudOk;
}

std::size_t CFtpProvider::writeListing(char* data, std::size_t size, std::size_t count,
                                       void* self) {
    const std::size_t bytes = size * count;
    // Refusing the data ends the listing without a message.
    return static_cast<CFtpProvider*>(self)->listingData(std::string_view(data, bytes)) ? bytes : 0;
}

int CFtpProvider::list(const std::string& folder, bool machineListing, const StopToken& stop) {
    Request request{this, stop};
    if (!prepare(folder, request)) {
        return kCloudFailed;
    }
    beginListing(folder, machineListing, m_now);
    // MLSD names every entry; LIST names hidden ones only when asked to, as ls does.
    curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, machineListing ? "MLSD" : "LIST -a");
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CFtpProvider::writeListing);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    // Whether the server can set times decides how its files compare ("*": a server without
    // FEAT still lists).
    curl_slist* features = nullptr;
    if (!m_featuresAsked) {
        m_featuresAsked = true;
        features = curl_slist_append(nullptr, "*FEAT");
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, features);
    }
    const auto code = static_cast<CURLcode>(transfer(request));
    if (features != nullptr) {
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
        curl_slist_free_all(features);
    }
    rememberTls(code);
    if (code == CURLE_OK) {
        return endListing();
    }
    if (m_listingStopped) {
        return kCloudCancelled;
    }
    if (reportProtRefused()) {
        return kCloudFailed;
    }
    long reply = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &reply);
    if (machineListing && reply >= 500 && reply <= 504 && code != CURLE_USE_SSL_FAILED) {
        // No MLSD on this server: the plain listing, with its coarser times, from now on.
        m_mlsdRefused = true;
        return list(folder, false, stop);
    }
    if (!stop.stopRequested() && code != CURLE_ABORTED_BY_CALLBACK) {
        reportError("Cannot list " + folder + ": " + failureText(code));
    }
    return kCloudFailed;
}

int CFtpProvider::List(const std::string& folder, const StopToken& stop) {
    m_now = static_cast<std::int64_t>(std::time(nullptr));
    return list(folder, !m_mlsdRefused, stop);
}

std::size_t CFtpProvider::writeFile(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& request = *static_cast<Request*>(opaque);
    const std::size_t bytes = size * count;
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t wrote = ::write(request.fd, data + done, bytes - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            request.localError = wrote < 0 ? errno : ENOSPC;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return bytes;
}

std::size_t CFtpProvider::readFile(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& request = *static_cast<Request*>(opaque);
    for (;;) {
        const ssize_t got = ::read(request.fd, data, size * count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            request.localError = errno;
            return CURL_READFUNC_ABORT;
        }
        request.read += static_cast<std::uint64_t>(got);
        // Once everything is read, and before the upload may replace the target: a source
        // written meanwhile was sent part old, part new.
        if (request.source != nullptr &&
            (got == 0 || request.read >= static_cast<std::uint64_t>(request.source->size))) {
            SSourceState now;
            if (!sourceStateOf(request.fd, now) || !sameSourceState(*request.source, now)) {
                request.sourceChanged = true;
                return CURL_READFUNC_ABORT;
            }
        }
        return static_cast<std::size_t>(got);
    }
}

int CFtpProvider::Download(const std::string& path, int fd, const StopToken& stop) {
    Request request{this, stop, fd};
    if (!prepare(path, request)) {
        return kCloudFailed;
    }
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CFtpProvider::writeFile);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &request);
    return perform(request);
}

int CFtpProvider::Upload(const std::string& path, const std::string& /*nameText*/, int fd,
                         const std::tm& modifiedUtc, const StopToken& stop) {
    SSourceState source;
    if (!sourceStateOf(fd, source) || ::lseek(fd, 0, SEEK_SET) != 0) {
        reportError(std::string("Local file: ") + std::strerror(errno));
        return kCloudFailed;
    }
    const off_t size = source.size;
    std::string remote;
    if (!remotePath(path, remote)) {
        reportError("Not a file on a server: " + path);
        return kCloudFailed;
    }
    if (!fitsCommandLine(remote)) {
        reportError("The name cannot be used on an FTP server (it holds a line break): " + path);
        return kCloudFailed;
    }
    // The data goes to a temporary name beside the target and replaces it only when complete,
    // so a failed or stopped upload leaves the old file as it was.
    const std::string temporaryUrl = parentFolderUrl(path) + temporaryName();
    std::string temporary;
    (void)remotePath(temporaryUrl, temporary);
    Request request{this, stop, fd};
    request.source = &source;
    if (!prepare(temporaryUrl, request)) {
        return kCloudFailed;
    }
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CFtpProvider::readFile);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, &request);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // MFMT is an extension many servers lack: "*" lets the upload go on when it is refused.
    curl_slist* after = curl_slist_append(
        nullptr, formatString("*MFMT %04d%02d%02d%02d%02d%02d %s", modifiedUtc.tm_year + 1900,
                              modifiedUtc.tm_mon + 1, modifiedUtc.tm_mday, modifiedUtc.tm_hour,
                              modifiedUtc.tm_min, modifiedUtc.tm_sec, temporary.c_str())
                     .c_str());
    after = curl_slist_append(after, ("RNFR " + temporary).c_str());
    after = curl_slist_append(after, ("RNTO " + remote).c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, after);
    const int result = perform(request);
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(after);
    if (result == kCloudOk) {
        noteRefusedTime();
        return result;
    }
    if (request.sourceChanged) {
        reportError(sourceChangedText(path));
    }
    // Quietly, and even after a stop: the failure itself has been reported.
    auto reported = std::move(onError);
    onError = nullptr;
    (void)command(parentFolderUrl(path), "DELE " + temporary, StopToken());
    onError = std::move(reported);
    return result;
}

int CFtpProvider::CreateFolder(const std::string& path, const StopToken& stop) {
    std::string remote;
    if (!remotePath(path, remote)) {
        return kCloudFailed;
    }
    trimTrailing(remote, '/');
    if (!fitsCommandLine(remote)) {
        reportError("The name cannot be used on an FTP server (it holds a line break): " + path);
        return kCloudFailed;
    }
    return command(parentFolderUrl(path), "MKD " + remote, stop);
}

int CFtpProvider::Delete(const std::string* /*identifier*/, const std::string& path, bool isFolder,
                         const StopToken& stop) {
    std::string remote;
    if (!remotePath(path, remote)) {
        return kCloudFailed;
    }
    if (isFolder) {
        trimTrailing(remote, '/');
    }
    if (!fitsCommandLine(remote)) {
        reportError("The name cannot be used on an FTP server (it holds a line break): " + path);
        return kCloudFailed;
    }
    return command(parentFolderUrl(path), (isFolder ? "RMD " : "DELE ") + remote, stop);
}

int CFtpProvider::command(const std::string& folderUrl, const std::string& line,
                          const StopToken& stop) {
    Request request{this, stop};
    if (!prepare(folderUrl, request)) {
        return kCloudFailed;
    }
    curl_slist* commands = curl_slist_append(nullptr, line.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_curl, CURLOPT_QUOTE, commands);
    const int result = perform(request);
    curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(commands);
    return result;
}

} // namespace tdv
