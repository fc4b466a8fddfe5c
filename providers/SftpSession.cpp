#include "providers/SftpSession.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <limits>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Paths.h"
#include "providers/ServerTrust.h"

namespace tdv {
namespace {

// Short enough that abort() ends a request at once, long enough to cost nothing.
constexpr int kPollMs = 50;
constexpr int kConnectLimitMs = 30'000;
// A server silent this long while a request waits is taken for gone.
constexpr int kSilenceLimitMs = 120'000;
// Bounds the polite goodbye when a connection is given up.
constexpr int kGoodbyeLimitMs = 1'000;
// libssh2 splits large writes into pipelined packets and reads ahead four times the buffer
// passed, so big buffers are what make transfers fast.
constexpr std::size_t kUploadBuffer = 2u << 20;
constexpr std::size_t kDownloadBuffer = 3u << 20;
constexpr std::size_t kDownloadFlush = 1u << 20;
constexpr std::uint64_t kProgressStep = 256u << 10;
constexpr std::size_t kNameBuffer = 32u << 10;

enum class Step {
    Done,
    Failed,  // m_error says why
    Stopped, // abort() or a callback: no message
    Lost,    // the connection broke; m_error says why
};

std::once_flag g_libraryReady;

std::string systemError(int error) {
    return std::strerror(error);
}

std::string hostAndPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// OpenSSH's name for the host in known_hosts: the port only when it is not 22.
std::string knownHostName(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string base64WithoutPadding(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = std::min<std::size_t>(3, size - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (n > 1) {
            group |= std::uint32_t{bytes[i + 1]} << 8;
        }
        if (n > 2) {
            group |= bytes[i + 2];
        }
        for (std::size_t d = 0; d <= n; ++d) {
            text += kDigits[(group >> (18 - 6 * d)) & 63];
        }
    }
    return text;
}

std::string statusText(unsigned long status) {
    switch (status) {
    case LIBSSH2_FX_EOF:
        return "Unexpected end of file";
    case LIBSSH2_FX_NO_SUCH_FILE:
        return "No such file";
    case LIBSSH2_FX_PERMISSION_DENIED:
        return "Permission denied";
    case LIBSSH2_FX_FAILURE:
        return "The server reported a failure";
    case LIBSSH2_FX_BAD_MESSAGE:
        return "The server could not understand the request";
    case LIBSSH2_FX_NO_CONNECTION:
    case LIBSSH2_FX_CONNECTION_LOST:
        return "The server lost its connection";
    case LIBSSH2_FX_OP_UNSUPPORTED:
        return "The server does not support this";
    case LIBSSH2_FX_INVALID_HANDLE:
        return "Invalid handle";
    case LIBSSH2_FX_NO_SUCH_PATH:
        return "No such path";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS:
        return "Already exists";
    case LIBSSH2_FX_WRITE_PROTECT:
        return "Write protected";
    case LIBSSH2_FX_NO_MEDIA:
        return "No medium";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
        return "No space left on the server";
    case LIBSSH2_FX_QUOTA_EXCEEDED:
        return "Quota exceeded";
    case LIBSSH2_FX_UNKNOWN_PRINCIPAL:
        return "Unknown user or group";
    case LIBSSH2_FX_LOCK_CONFLICT:
        return "Locked";
    case LIBSSH2_FX_DIR_NOT_EMPTY:
        return "Folder not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY:
        return "Not a folder";
    case LIBSSH2_FX_INVALID_FILENAME:
        return "Invalid file name";
    case LIBSSH2_FX_LINK_LOOP:
        return "Too many levels of links";
    default:
        return "SFTP status " + std::to_string(status);
    }
}

bool userPasswordEntry(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    buffer.resize(16384);
    passwd* found = nullptr;
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

std::string localUserName() {
    passwd entry{};
    std::vector<char> buffer;
    return userPasswordEntry(::geteuid(), entry, buffer) ? entry.pw_name : "";
}

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool hasMethod(const std::string& methods, const char* method) {
    std::size_t start = 0;
    while (start <= methods.size()) {
        std::size_t end = methods.find(',', start);
        if (end == std::string::npos) {
            end = methods.size();
        }
        if (methods.compare(start, end - start, method) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

int knownHostKeyBits(int hostKeyType) {
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
        return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
        return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
        return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
        return 0;
    }
}

std::vector<const char*> hostKeyMethods(int knownKeyBits) {
    switch (knownKeyBits) {
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA:
        return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS:
        return {"ssh-dss"};
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256:
        return {"ecdsa-sha2-nistp256"};
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384:
        return {"ecdsa-sha2-nistp384"};
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521:
        return {"ecdsa-sha2-nistp521"};
    case LIBSSH2_KNOWNHOST_KEY_ED25519:
        return {"ssh-ed25519"};
    default:
        return {};
    }
}

bool isTimeForSftp(std::int64_t seconds) {
    return seconds >= 0 && seconds <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct KnownHostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

} // namespace

struct CSftpSession::Impl {
    explicit Impl(CSftpSession& owner) : self(owner) {}
    ~Impl() { disconnect(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    CSftpSession& self;
    int sock = -1;
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    // The login the connection was made for.
    std::string host;
    int port = 0;
    std::string user;
    std::string where; // "HOST:PORT" for messages
    // The connection can no longer be used (a request ended half way, or it broke).
    bool broken = false;
    // Data or entries went to or came from the caller: a retry would repeat them.
    bool moved = false;
    const std::string* kbdPassword = nullptr;

    // Every block libssh2 allocates is listed, because it keeps file handles and their queued
    // packets when a connection is dropped mid-request; those are freed with the session.
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };
    Block blocks{&blocks, &blocks};

    static Impl& of(void** abstract) { return *static_cast<Impl*>(*abstract); }
    void link(Block* block) {
        block->prev = &blocks;
        block->next = blocks.next;
        blocks.next->prev = block;
        blocks.next = block;
    }
    static void unlink(Block* block) {
        block->prev->next = block->next;
        block->next->prev = block->prev;
    }
    void* allocate(std::size_t size) {
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!block) {
            return nullptr;
        }
        link(block);
        return block + 1;
    }
    void release(void* pointer) {
        if (pointer) {
            Block* block = static_cast<Block*>(pointer) - 1;
            unlink(block);
            std::free(block);
        }
    }
    void* reallocate(void* pointer, std::size_t size) {
        if (!pointer) {
            return allocate(size);
        }
        Block* block = static_cast<Block*>(pointer) - 1;
        unlink(block);
        auto* grown = static_cast<Block*>(std::realloc(block, sizeof(Block) + size));
        if (!grown) {
            link(block);
            return nullptr;
        }
        link(grown);
        return grown + 1;
    }
    void releaseAll() {
        while (blocks.next != &blocks) {
            Block* block = blocks.next;
            unlink(block);
            std::free(block);
        }
    }
    static void* onAlloc(std::size_t size, void** abstract) { return of(abstract).allocate(size); }
    static void onFree(void* pointer, void** abstract) { of(abstract).release(pointer); }
    static void* onRealloc(void* pointer, std::size_t size, void** abstract) {
        return of(abstract).reallocate(pointer, size);
    }
    static void onPrompts(const char*, int, const char*, int, int count,
                          const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                          LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
        Impl& impl = of(abstract);
        const std::string answer = impl.kbdPassword ? *impl.kbdPassword : std::string();
        for (int i = 0; i < count; ++i) {
            auto* text = static_cast<char*>(impl.allocate(answer.size() + 1));
            if (text) {
                std::memcpy(text, answer.c_str(), answer.size() + 1);
            }
            responses[i].text = text;
            responses[i].length = text ? static_cast<unsigned int>(answer.size()) : 0;
        }
    }

    [[nodiscard]] bool aborted() const { return self.m_aborted.load(); }

    std::string sessionError() const {
        char* message = nullptr;
        int length = 0;
        libssh2_session_last_error(session, &message, &length, 0);
        return message && length > 0 ? std::string(message, static_cast<std::size_t>(length))
                                     : "unknown SSH error";
    }

    Step stopped() {
        broken = true;
        return Step::Stopped;
    }

    // What libssh2 waits for on the socket; without a direction, reading is the best guess.
    [[nodiscard]] pollfd readiness() const {
        const int directions = libssh2_session_block_directions(session);
        pollfd entry{sock, 0, 0};
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) {
            entry.events |= POLLIN;
        }
        if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
            entry.events |= POLLOUT;
        }
        if (entry.events == 0) {
            entry.events = POLLIN;
        }
        return entry;
    }

    // Waits until the socket is ready for what libssh2 is waiting for.
    Step wait() {
        const bool guessed = libssh2_session_block_directions(session) == 0;
        pollfd entry = readiness();
        for (int waited = 0;; waited += kPollMs) {
            if (aborted()) {
                return stopped();
            }
            const int ready = ::poll(&entry, 1, kPollMs);
            if (ready > 0 || (guessed && ready == 0)) {
                return Step::Done;
            }
            if (ready < 0 && errno != EINTR) {
                self.m_error = "Waiting for " + where + " failed: " + systemError(errno);
                broken = true;
                return Step::Failed;
            }
            if (waited >= kSilenceLimitMs) {
                self.m_error = where + " did not answer for " +
                               std::to_string(kSilenceLimitMs / 1000) + " seconds";
                broken = true;
                return Step::Failed;
            }
        }
    }

    // Calls a libssh2 function until it no longer says "would block".
    template <typename Result, typename Call> Step call(Result& result, const Call& function) {
        for (;;) {
            result = function();
            if (result != LIBSSH2_ERROR_EAGAIN) {
                return Step::Done;
            }
            if (const Step step = wait(); step != Step::Done) {
                return step;
            }
        }
    }
    template <typename Object, typename Call> Step callFor(Object*& object, const Call& function) {
        for (;;) {
            object = function();
            if (object || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN) {
                return Step::Done;
            }
            if (const Step step = wait(); step != Step::Done) {
                return step;
            }
        }
    }

    // A failed libssh2 call: an SFTP status leaves the connection usable, anything else does not.
    Step fault(int code, const std::string& action) {
        if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
            self.m_error = action + ": " + statusText(libssh2_sftp_last_error(sftp));
            return Step::Failed;
        }
        self.m_error = action + ": " + sessionError() + " (" + where + ")";
        broken = true;
        return Step::Lost;
    }
    Step lastFault(const std::string& action) {
        return fault(libssh2_session_last_errno(session), action);
    }

    // Gives the connection up; politely when it is still in order.
    void disconnect() {
        if (session && !broken) {
            goodbye();
        }
        if (sock >= 0) {
            ::shutdown(sock, SHUT_RDWR);
        }
        if (session) {
            // The socket is shut down, so no call below can wait.
            libssh2_session_set_blocking(session, 1);
            if (sftp) {
                libssh2_sftp_shutdown(sftp);
            }
            libssh2_session_free(session);
        }
        releaseAll();
        if (sock >= 0) {
            ::close(sock);
        }
        sock = -1;
        session = nullptr;
        sftp = nullptr;
        broken = false;
        host.clear();
        user.clear();
        port = 0;
    }

    void goodbye() {
        for (int waited = 0; sftp && waited < kGoodbyeLimitMs; waited += kPollMs) {
            const int rc = libssh2_sftp_shutdown(sftp);
            if (rc != LIBSSH2_ERROR_EAGAIN) {
                sftp = nullptr;
                break;
            }
            pollOnce();
        }
        for (int waited = 0; !sftp && waited < kGoodbyeLimitMs; waited += kPollMs) {
            if (libssh2_session_disconnect(session, "Closed") != LIBSSH2_ERROR_EAGAIN) {
                break;
            }
            pollOnce();
        }
    }
    void pollOnce() const {
        pollfd entry = readiness();
        ::poll(&entry, 1, kPollMs);
    }

    Step connectSocket() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* addresses = nullptr;
        const std::string service = std::to_string(port);
        if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses)) {
            self.m_error = "Cannot find the address of " + host + ": " + ::gai_strerror(rc);
            return Step::Failed;
        }
        int lastError = 0;
        for (const addrinfo* address = addresses; address; address = address->ai_next) {
            const int fd =
                ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address->ai_protocol);
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            int error = 0;
            if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    error = ETIMEDOUT;
                    for (int waited = 0; waited < kConnectLimitMs && !aborted();
                         waited += kPollMs) {
                        pollfd entry{fd, POLLOUT, 0};
                        const int ready = ::poll(&entry, 1, kPollMs);
                        if (ready > 0) {
                            socklen_t size = sizeof error;
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                            break;
                        }
                        if (ready < 0 && errno != EINTR) {
                            error = errno;
                            break;
                        }
                    }
                }
            }
            if (error == 0) {
                sock = fd;
                break;
            }
            ::close(fd);
            lastError = error;
            if (aborted()) {
                break;
            }
        }
        ::freeaddrinfo(addresses);
        if (aborted()) {
            return Step::Stopped;
        }
        if (sock < 0) {
            self.m_error = "Cannot connect to " + where + ": " + systemError(lastError);
            return Step::Failed;
        }
        return Step::Done;
    }

    // Offers the kinds of host key already on record first, so that a server with several keys
    // shows the one that can be checked.
    void preferKnownKeyTypes(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name) {
        std::vector<std::string> order;
        libssh2_knownhost* entry = nullptr;
        libssh2_knownhost* previous = nullptr;
        while (libssh2_knownhost_get(hosts, &entry, previous) == 0) {
            previous = entry;
            if ((entry->typemask & LIBSSH2_KNOWNHOST_TYPE_MASK) == LIBSSH2_KNOWNHOST_TYPE_PLAIN &&
                entry->name && name == entry->name) {
                for (const char* method :
                     hostKeyMethods(entry->typemask & LIBSSH2_KNOWNHOST_KEY_MASK)) {
                    order.emplace_back(method);
                }
            }
        }
        if (order.empty()) {
            return;
        }
        const char** supported = nullptr;
        const int count =
            libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &supported);
        if (count <= 0) {
            return;
        }
        std::vector<std::string> all(supported, supported + count);
        libssh2_free(session, static_cast<void*>(supported));
        std::string list;
        const auto add = [&list](const std::string& method) {
            if (!hasMethod(list, method.c_str())) {
                list += (list.empty() ? "" : ",") + method;
            }
        };
        for (const std::string& method : order) {
            if (std::find(all.begin(), all.end(), method) != all.end()) {
                add(method);
            }
        }
        for (const std::string& method : all) {
            add(method);
        }
        libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, list.c_str());
    }

    Step readKnownHosts(const SSftpLogin& login, KnownHosts& hosts) {
        if (login.knownHostsFile.empty()) {
            self.m_error = "No known-hosts file is set for " + where;
            return Step::Failed;
        }
        hosts.reset(libssh2_knownhost_init(session));
        if (!hosts) {
            self.m_error = "Cannot check the host key of " + where + ": " + sessionError();
            return Step::Failed;
        }
        if (!fileExists(login.knownHostsFile) && errno == ENOENT) {
            return Step::Done;
        }
        if (libssh2_knownhost_readfile(hosts.get(), login.knownHostsFile.c_str(),
                                       LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
            const int error = errno;
            self.m_error =
                "Cannot read the known hosts file " + login.knownHostsFile + ": " +
                (libssh2_session_last_errno(session) == LIBSSH2_ERROR_FILE ? systemError(error)
                                                                           : sessionError()) +
                "; the connection to " + where + " was refused.";
            return Step::Failed;
        }
        return Step::Done;
    }

    Step checkHostKey(const SSftpLogin& login, LIBSSH2_KNOWNHOSTS* hosts) {
        std::size_t keySize = 0;
        int keyType = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
        const char* key = libssh2_session_hostkey(session, &keySize, &keyType);
        const auto* hash = reinterpret_cast<const unsigned char*>(
            libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256));
        const int keyBits = knownHostKeyBits(keyType);
        if (!key || !hash || keyBits == 0) {
            self.m_error = "Cannot check the host key of " + where +
                           ": the server's key is missing or of an unknown kind; the "
                           "connection was refused.";
            return Step::Failed;
        }
        const std::string fingerprint = "SHA256:" + base64WithoutPadding(hash, 32);
        const std::string name = knownHostName(login.host, port);
        // Without a key kind the key is compared with every key on record for the host, so a
        // key of another kind than the recorded one is a change too, not a new host.
        libssh2_knownhost* found = nullptr;
        const int check = libssh2_knownhost_checkp(
            hosts, name.c_str(), -1, key, keySize,
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, &found);
        switch (check) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH:
            return Step::Done;
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
            self.m_error = "The host key of " + where + " has changed (" + fingerprint +
                           "); the connection was refused. If the server's key was changed on "
                           "purpose, remove its line from " +
                           login.knownHostsFile + ".";
            return Step::Failed;
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
            break;
        default:
            self.m_error = "Cannot check the host key of " + where + ": " + sessionError() +
                           "; the connection was refused.";
            return Step::Failed;
        }
        libssh2_knownhost* added = nullptr;
        char line[16384];
        std::size_t lineSize = 0;
        if (libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key, keySize, nullptr, 0,
                                   LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                       keyBits,
                                   &added) != 0 ||
            libssh2_knownhost_writeline(hosts, added, line, sizeof line, &lineSize,
                                        LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
            self.m_error = "Cannot record the host key of " + where + ": " + sessionError() +
                           "; the connection was refused.";
            return Step::Failed;
        }
        if (const int error = appendTrustLine(login.knownHostsFile, std::string(line, lineSize))) {
            self.m_error = "Cannot record the host key of " + where + " in " +
                           login.knownHostsFile + ": " + systemError(error) +
                           "; the connection was refused.";
            return Step::Failed;
        }
        if (self.onNotice) {
            self.onNotice("Host key of " + where + " recorded: " + fingerprint);
        }
        return Step::Done;
    }

    // Done when logged in; Failed when every way was refused.
    Step tryAgent(bool& in) {
        const char* socketPath = std::getenv("SSH_AUTH_SOCK");
        if (!socketPath || !*socketPath) {
            return Step::Done;
        }
        LIBSSH2_AGENT* agent = libssh2_agent_init(session);
        if (!agent) {
            return Step::Done;
        }
        Step step = Step::Done;
        if (libssh2_agent_connect(agent) == 0) {
            if (libssh2_agent_list_identities(agent) == 0) {
                libssh2_agent_publickey* identity = nullptr;
                libssh2_agent_publickey* previous = nullptr;
                while (!in && step == Step::Done &&
                       libssh2_agent_get_identity(agent, &identity, previous) == 0) {
                    previous = identity;
                    int rc = 0;
                    step = call(
                        rc, [&] { return libssh2_agent_userauth(agent, user.c_str(), identity); });
                    if (step == Step::Done && rc == 0) {
                        in = true;
                    } else if (step == Step::Done && isTransportFault(rc)) {
                        step = fault(rc, "Login to " + where + " as " + user + " failed");
                    }
                }
            }
            libssh2_agent_disconnect(agent);
        }
        libssh2_agent_free(agent);
        return step;
    }

    static bool isTransportFault(int rc) {
        switch (rc) {
        case LIBSSH2_ERROR_SOCKET_NONE:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_DECRYPT:
        case LIBSSH2_ERROR_INVALID_MAC:
        case LIBSSH2_ERROR_BAD_SOCKET:
        case LIBSSH2_ERROR_PROTO:
            return true;
        default:
            return false;
        }
    }

    Step tryKeyFile(const std::string& file, bool& in, std::string& note) {
        int rc = 0;
        const Step step = call(rc, [&] {
            return libssh2_userauth_publickey_fromfile_ex(session, user.c_str(),
                                                          static_cast<unsigned int>(user.size()),
                                                          nullptr, file.c_str(), "");
        });
        if (step != Step::Done) {
            return step;
        }
        if (rc == 0) {
            in = true;
        } else if (isTransportFault(rc)) {
            return fault(rc, "Login to " + where + " as " + user + " failed");
        } else if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
                   rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
            note += "; the key file " + file + " could not be used: " + sessionError();
        }
        return Step::Done;
    }

    Step logIn(const SSftpLogin& login) {
        char* list = nullptr;
        Step step = callFor(list, [&] {
            return libssh2_userauth_list(session, user.c_str(),
                                         static_cast<unsigned int>(user.size()));
        });
        if (step != Step::Done) {
            return step;
        }
        if (!list) {
            if (libssh2_userauth_authenticated(session)) {
                return Step::Done;
            }
            return lastFault("Login to " + where + " as " + user + " failed");
        }
        const std::string methods = list;
        bool in = false;
        std::string note;
        if (hasMethod(methods, "publickey")) {
            step = tryAgent(in);
            if (step == Step::Done && !in && !login.privateKeyFile.empty()) {
                step = tryKeyFile(login.privateKeyFile, in, note);
            } else if (step == Step::Done && !in) {
                const std::string home = homeFolder();
                for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
                    const std::string file = home + "/.ssh/" + name;
                    if (!in && step == Step::Done && !home.empty() && fileExists(file)) {
                        step = tryKeyFile(file, in, note);
                    }
                }
            }
        }
        if (step == Step::Done && !in && !login.password.empty() &&
            hasMethod(methods, "password")) {
            int rc = 0;
            step = call(rc, [&] {
                return libssh2_userauth_password_ex(
                    session, user.c_str(), static_cast<unsigned int>(user.size()),
                    login.password.c_str(), static_cast<unsigned int>(login.password.size()),
                    nullptr);
            });
            if (step == Step::Done && rc == 0) {
                in = true;
            } else if (step == Step::Done && isTransportFault(rc)) {
                step = fault(rc, "Login to " + where + " as " + user + " failed");
            }
        }
        if (step == Step::Done && !in && !login.password.empty() &&
            hasMethod(methods, "keyboard-interactive")) {
            kbdPassword = &login.password;
            int rc = 0;
            step = call(rc, [&] {
                return libssh2_userauth_keyboard_interactive_ex(
                    session, user.c_str(), static_cast<unsigned int>(user.size()), &onPrompts);
            });
            kbdPassword = nullptr;
            if (step == Step::Done && rc == 0) {
                in = true;
            } else if (step == Step::Done && isTransportFault(rc)) {
                step = fault(rc, "Login to " + where + " as " + user + " failed");
            }
        }
        if (step == Step::Done && !in) {
            self.m_error =
                "Login to " + where + " as " + user + " failed (methods: " + methods + ")" + note;
            return Step::Failed;
        }
        return step;
    }

    // Reuses the connection of the same login; otherwise makes one.
    Step open(const SSftpLogin& login) {
        const std::string wanted = login.user.empty() ? localUserName() : login.user;
        if (session && login.host == host && login.port == port && wanted == user) {
            return Step::Done;
        }
        disconnect();
        host = login.host;
        port = login.port;
        user = wanted;
        where = hostAndPort(host, port);
        const Step step = connect(login);
        if (step != Step::Done) {
            broken = true;
        }
        return step;
    }

    Step connect(const SSftpLogin& login) {
        if (port <= 0 || port > 65535) {
            self.m_error = "Invalid port in " + where;
            return Step::Failed;
        }
        if (user.empty()) {
            self.m_error = "No user name to log in to " + where + " with";
            return Step::Failed;
        }
        if (Step step = connectSocket(); step != Step::Done) {
            return step;
        }
        session = libssh2_session_init_ex(&onAlloc, &onFree, &onRealloc, this);
        if (!session) {
            self.m_error = "Cannot start an SSH session for " + where;
            return Step::Failed;
        }
        libssh2_session_set_blocking(session, 0);
        KnownHosts hosts;
        Step step = readKnownHosts(login, hosts);
        if (step != Step::Done) {
            return step;
        }
        preferKnownKeyTypes(hosts.get(), knownHostName(host, port));
        int rc = 0;
        step = call(rc, [&] { return libssh2_session_handshake(session, sock); });
        if (step == Step::Done && rc != 0) {
            self.m_error = "SSH handshake with " + where + " failed: " + sessionError();
            return Step::Lost;
        }
        if (step == Step::Done) {
            step = checkHostKey(login, hosts.get());
        }
        hosts.reset();
        if (step == Step::Done) {
            step = logIn(login);
        }
        if (step == Step::Done) {
            step = callFor(sftp, [&] { return libssh2_sftp_init(session); });
            if (step == Step::Done && !sftp) {
                step = lastFault("Cannot start SFTP on " + where);
            }
        }
        return step;
    }

    Step closeHandle(LIBSSH2_SFTP_HANDLE* handle, const std::string& action) {
        int rc = 0;
        const Step step = call(rc, [&] { return libssh2_sftp_close_handle(handle); });
        if (step != Step::Done) {
            return step;
        }
        return rc == 0 ? Step::Done : fault(rc, action);
    }
    // After a failure or a stop: the first message stays.
    Step closeAfter(LIBSSH2_SFTP_HANDLE* handle, Step step) {
        const std::string message = self.m_error;
        closeHandle(handle, std::string());
        self.m_error = message;
        return step;
    }

    int request(const SSftpLogin& login, const std::function<Step()>& body) {
        self.m_error.clear();
        self.m_aborted = false;
        for (int attempt = 0;; ++attempt) {
            moved = false;
            Step step = open(login);
            if (step == Step::Done) {
                step = body();
            }
            if (step == Step::Done) {
                return 0;
            }
            if (broken) {
                disconnect();
            }
            if (step == Step::Stopped || aborted()) {
                self.m_error.clear();
                return 2;
            }
            // A kept connection the server has dropped shows only when it is used.
            if (step == Step::Lost && attempt == 0 && !moved) {
                self.m_error.clear();
                continue;
            }
            return 2;
        }
    }

    Step list(const std::string& path, const std::function<bool(const SSftpEntry&)>& onEntry) {
        const std::string action = "Cannot list the folder " + path;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        Step step = callFor(handle, [&] {
            return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        0, 0, LIBSSH2_SFTP_OPENDIR);
        });
        if (step != Step::Done) {
            return step;
        }
        if (!handle) {
            return lastFault(action);
        }
        std::vector<char> name(kNameBuffer);
        for (;;) {
            if (aborted()) {
                return stopped();
            }
            LIBSSH2_SFTP_ATTRIBUTES attributes{};
            int rc = 0;
            step = call(rc, [&] {
                return libssh2_sftp_readdir_ex(handle, name.data(), name.size(), nullptr, 0,
                                               &attributes);
            });
            if (step != Step::Done) {
                return step;
            }
            if (rc == 0) {
                break;
            }
            if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
                self.m_error = action + ": a name in it is too long";
                return closeAfter(handle, Step::Failed);
            }
            if (rc < 0) {
                step = fault(rc, action);
                return step == Step::Failed ? closeAfter(handle, step) : step;
            }
            SSftpEntry entry;
            entry.name.assign(name.data(), static_cast<std::size_t>(rc));
            // A hostile server's names must not reach outside the folder.
            if (entry.name == "." || entry.name == ".." || entry.name.empty() ||
                entry.name.find('/') != std::string::npos ||
                entry.name.find('\0') != std::string::npos) {
                continue;
            }
            if (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
                entry.folder = S_ISDIR(attributes.permissions);
                entry.link = S_ISLNK(attributes.permissions);
            }
            if (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) {
                entry.size = attributes.filesize;
            }
            if (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
                entry.modified = static_cast<std::int64_t>(attributes.mtime);
            }
            if (entry.link) {
                const std::string target = joinPath(path, entry.name);
                LIBSSH2_SFTP_ATTRIBUTES targetAttributes{};
                step = call(rc, [&] {
                    return libssh2_sftp_stat_ex(sftp, target.c_str(),
                                                static_cast<unsigned int>(target.size()),
                                                LIBSSH2_SFTP_STAT, &targetAttributes);
                });
                if (step != Step::Done) {
                    return step;
                }
                if (rc == 0 && (targetAttributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) {
                    entry.folder = S_ISDIR(targetAttributes.permissions);
                } else if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
                    return fault(rc, action);
                }
            }
            moved = true;
            if (!onEntry(entry)) {
                return closeAfter(handle, Step::Stopped);
            }
        }
        return closeHandle(handle, action);
    }

    Step writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                self.m_error = "Cannot write the download of " + path + ": " +
                               systemError(n < 0 ? errno : EIO);
                broken = true;
                return Step::Failed;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return Step::Done;
    }

    Step download(const std::string& path, int fd,
                  const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress) {
        const std::string action = "Cannot read " + path;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        Step step = callFor(handle, [&] {
            return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
        });
        if (step != Step::Done) {
            return step;
        }
        if (!handle) {
            return lastFault(action);
        }
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        int rc = 0;
        step = call(rc, [&] { return libssh2_sftp_fstat_ex(handle, &attributes, 0); });
        if (step != Step::Done) {
            return step;
        }
        if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
            return fault(rc, action);
        }
        const std::uint64_t total =
            rc == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attributes.filesize : 0;
        std::vector<char> buffer(kDownloadBuffer);
        std::size_t filled = 0;
        std::uint64_t done = 0;
        for (bool end = false; !end;) {
            if (aborted()) {
                return stopped();
            }
            // Near the known end, asks for little more than is left: libssh2 reads ahead
            // four times what it is given.
            const std::uint64_t left = done + filled < total ? total - done - filled : 0;
            const std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size() - filled, left + (32u << 10)));
            ssize_t got = 0;
            step =
                call(got, [&] { return libssh2_sftp_read(handle, buffer.data() + filled, room); });
            if (step != Step::Done) {
                return step;
            }
            if (got < 0) {
                step = fault(static_cast<int>(got), action);
                return step == Step::Failed ? closeAfter(handle, step) : step;
            }
            filled += static_cast<std::size_t>(got);
            end = got == 0;
            if (filled >= kDownloadFlush || (end && (filled > 0 || done == 0))) {
                moved = true;
                if (step = writeAll(fd, buffer.data(), filled, path); step != Step::Done) {
                    return step;
                }
                done += filled;
                filled = 0;
                if (onProgress && !onProgress(total, done)) {
                    return stopped();
                }
            }
        }
        return closeHandle(handle, action);
    }

    Step upload(const std::string& path, int fd, std::uint64_t size, std::int64_t modified,
                const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress) {
        if (!isTimeForSftp(modified)) {
            self.m_error = "Cannot upload " + path + ": its modification time (" +
                           std::to_string(modified) +
                           ") is outside what SFTP can store (1970 to 2106)";
            return Step::Failed;
        }
        const std::string action = "Cannot write " + path;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        Step step = callFor(handle, [&] {
            return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                        0644, LIBSSH2_SFTP_OPENFILE);
        });
        if (step != Step::Done) {
            return step;
        }
        if (!handle) {
            return lastFault(action);
        }
        // The bytes libssh2 has not had acknowledged stay at the front: it expects them again.
        std::vector<char> buffer(kUploadBuffer);
        std::size_t start = 0;
        std::size_t filled = 0;
        std::uint64_t readTotal = 0;
        std::uint64_t done = 0;
        std::uint64_t reported = 0;
        while (done < size) {
            if (aborted()) {
                return stopped();
            }
            if (readTotal < size && filled - start < buffer.size() / 2) {
                std::memmove(buffer.data(), buffer.data() + start, filled - start);
                filled -= start;
                start = 0;
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(buffer.size() - filled, size - readTotal));
                const ssize_t n = ::read(fd, buffer.data() + filled, want);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    self.m_error =
                        n < 0 ? "Cannot read the local file for " + path + ": " + systemError(errno)
                              : "The local file for " + path + " ended after " +
                                    std::to_string(readTotal) + " of " + std::to_string(size) +
                                    " bytes";
                    broken = true;
                    return Step::Failed;
                }
                moved = true;
                filled += static_cast<std::size_t>(n);
                readTotal += static_cast<std::uint64_t>(n);
            }
            ssize_t sent = 0;
            step = call(sent, [&] {
                return libssh2_sftp_write(handle, buffer.data() + start, filled - start);
            });
            if (step != Step::Done) {
                return step;
            }
            if (sent < 0) {
                step = fault(static_cast<int>(sent), action);
                return step == Step::Failed ? closeAfter(handle, step) : step;
            }
            start += static_cast<std::size_t>(sent);
            done += static_cast<std::uint64_t>(sent);
            if (onProgress && (done - reported >= kProgressStep || done == size) && done > 0) {
                reported = done;
                if (!onProgress(size, done)) {
                    return stopped();
                }
            }
        }
        if (size == 0 && onProgress && !onProgress(0, 0)) {
            return stopped();
        }
        if (step = closeHandle(handle, action); step != Step::Done) {
            return step;
        }
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        attributes.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
        attributes.atime = attributes.mtime = static_cast<unsigned long>(modified);
        int rc = 0;
        step = call(rc, [&] {
            return libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_SFTP_SETSTAT, &attributes);
        });
        if (step != Step::Done) {
            return step;
        }
        return rc == 0 ? Step::Done : fault(rc, "Cannot set the modification time of " + path);
    }

    template <typename Call> Step simple(const std::string& action, const Call& function) {
        int rc = 0;
        const Step step = call(rc, function);
        if (step != Step::Done) {
            return step;
        }
        return rc == 0 ? Step::Done : fault(rc, action);
    }
};

CSftpSession::CSftpSession() : m_impl(std::make_unique<Impl>(*this)) {
    // libssh2_exit is never called: sessions may live until the process ends.
    std::call_once(g_libraryReady, [] { libssh2_init(0); });
}

CSftpSession::~CSftpSession() = default;

int CSftpSession::list(const SSftpLogin& login, const std::string& path,
                       const std::function<bool(const SSftpEntry&)>& onEntry) {
    return m_impl->request(login, [&] { return m_impl->list(path, onEntry); });
}

int CSftpSession::download(const SSftpLogin& login, const std::string& path, int fd,
                           const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress) {
    return m_impl->request(login, [&] { return m_impl->download(path, fd, onProgress); });
}

int CSftpSession::upload(const SSftpLogin& login, const std::string& path, int fd,
                         std::uint64_t size, std::int64_t modified,
                         const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress) {
    return m_impl->request(login,
                           [&] { return m_impl->upload(path, fd, size, modified, onProgress); });
}

int CSftpSession::makeFolder(const SSftpLogin& login, const std::string& path) {
    return m_impl->request(login, [&] {
        return m_impl->simple("Cannot make the folder " + path, [&] {
            return libssh2_sftp_mkdir_ex(m_impl->sftp, path.c_str(),
                                         static_cast<unsigned int>(path.size()), 0755);
        });
    });
}

int CSftpSession::removeFile(const SSftpLogin& login, const std::string& path) {
    return m_impl->request(login, [&] {
        return m_impl->simple("Cannot remove the file " + path, [&] {
            return libssh2_sftp_unlink_ex(m_impl->sftp, path.c_str(),
                                          static_cast<unsigned int>(path.size()));
        });
    });
}

int CSftpSession::removeFolder(const SSftpLogin& login, const std::string& path) {
    return m_impl->request(login, [&] {
        return m_impl->simple("Cannot remove the folder " + path, [&] {
            return libssh2_sftp_rmdir_ex(m_impl->sftp, path.c_str(),
                                         static_cast<unsigned int>(path.size()));
        });
    });
}

int CSftpSession::rename(const SSftpLogin& login, const std::string& from, const std::string& to) {
    return m_impl->request(login, [&] {
        const auto renameOnce = [&] {
            return libssh2_sftp_rename_ex(
                m_impl->sftp, from.c_str(), static_cast<unsigned int>(from.size()), to.c_str(),
                static_cast<unsigned int>(to.size()),
                LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                    LIBSSH2_SFTP_RENAME_NATIVE);
        };
        int rc = 0;
        const auto step = m_impl->call(rc, renameOnce);
        if (step != decltype(step)::Done || rc == 0) {
            return step;
        }
        // Servers of protocol version 3 do not rename over an existing file: it goes first.
        int removed = 0;
        const auto removal = m_impl->call(removed, [&] {
            return libssh2_sftp_unlink_ex(m_impl->sftp, to.c_str(),
                                          static_cast<unsigned int>(to.size()));
        });
        if (removal != decltype(removal)::Done) {
            return removal;
        }
        return m_impl->simple("Cannot rename " + from + " to " + to, renameOnce);
    });
}

void CSftpSession::abort() {
    m_aborted = true;
}

} // namespace tdv
