// Connection, host keys and login for the SFTP operations (see SftpConnection.h).
#include "providers/SftpConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "providers/ServerTrust.h"

namespace tdv {
namespace {

// Short enough that a stop ends a request at once, long enough to cost nothing.
constexpr int kPollMs = 50;
// Bound per resolved address on completing a nonblocking TCP connect.
constexpr int kConnectLimitMs = 30'000;
// A server silent this long while a request waits is taken for gone.
constexpr int kSilenceLimitMs = 120'000;
// Bounds the polite goodbye when a connection is given up.
constexpr int kGoodbyeLimitMs = 1'000;

// A function-local static, so the hook exists before its first use; it is empty until
// setServerSilentForTesting sets it. wait() calls it after each poll interval that passed with no
// readiness.
std::function<void()>& serverSilentForTesting() {
    static std::function<void()> hook;
    return hook;
}

std::string systemError(int error) {
    return std::strerror(error);
}

// For example, "[::1]:22" or "host:2222".
std::string hostAndPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// OpenSSH's name for the host in known_hosts: the port only when it is not 22.
std::string knownHostName(const std::string& host, int port) {
    // Port 22 gives "host"; port 2222 gives "[host]:2222".
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// Base64 without "=" padding, the form of OpenSSH's SHA256 fingerprints. Each group of up to 3
// bytes yields n+1 digits. For a 32-byte hash that is 10 full groups (40 digits) plus a 2-byte
// group (3 digits), 43 in all.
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
        // Digit d takes the 6 bits starting at bit 18-6d of the 24-bit group; a short group emits
        // only the digits its bytes reach.
        for (std::size_t d = 0; d <= n; ++d) {
            text += kDigits[(group >> (18 - 6 * d)) & 63];
        }
    }
    return text;
}

// Turns an SFTP status code into a readable reason; codes not listed show their number.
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

// Reentrant lookup into the caller's buffer; the strings in entry point into that buffer, so it
// must outlive any use of entry. Returns false both when the lookup fails and when no entry
// exists.
bool userPasswordEntry(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    buffer.resize(16384);
    passwd* found = nullptr;
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

// The effective user's name, copied out while the buffer is alive; empty when the lookup fails.
// open uses it when the login names no user.
std::string localUserName() {
    passwd entry{};
    std::vector<char> buffer;
    return userPasswordEntry(::geteuid(), entry, buffer) ? entry.pw_name : "";
}

// On failure errno is left as stat set it, which readKnownHosts reads right after.
bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Matches whole comma-separated items only: "publickey,password" has "password" but not "pass".
// The loop also runs when start equals the size, so an empty last item is compared too.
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

// Maps the key kind the session reports to the known-hosts key bits. Any other kind gives 0, which
// checkHostKey refuses.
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

// Host key algorithm names that make the server present a key of the recorded kind. An RSA key can
// be signed with either SHA-2 variant or with ssh-rsa.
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

} // namespace

// An empty function turns the hook off.
void setServerSilentForTesting(std::function<void()> hook) {
    serverSilentForTesting() = std::move(hook);
}

// libssh2_init runs once per process, when the first connection object is built, whichever thread
// builds it.
CSftpConnection::CSftpConnection() {
    // libssh2_exit is never called: sessions may live until the process ends.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { libssh2_init(0); });
}

// Runs body on an open connection and returns 0 on success, 2 otherwise, with the reason in error
// (empty after a stop). On the first attempt, a Lost step while moved is still false connects anew
// and runs body once more. A set moved rules the retry out. The stop token is held only for the
// length of this call.
int CSftpConnection::request(const SSftpLogin& login, const StopToken& stop,
                             const std::function<SftpStep()>& body) {
    error.clear();
    m_stop = &stop;
    int result = 2;
    for (int attempt = 0;; ++attempt) {
        moved = false;
        SftpStep step = stopRequested() ? SftpStep::Stopped : open(login);
        if (step == SftpStep::Done) {
            step = body();
        }
        if (step == SftpStep::Done) {
            result = 0;
            break;
        }
        // A broken connection is torn down here so the next open builds a fresh one; an intact one
        // is kept for later requests.
        if (broken) {
            disconnect();
        }
        // A stop reports no error, even when the failing step had written one.
        if (step == SftpStep::Stopped || stopRequested()) {
            error.clear();
            break;
        }
        // A kept connection the server has dropped shows only when it is used.
        if (step == SftpStep::Lost && attempt == 0 && !moved) {
            error.clear();
            continue;
        }
        break;
    }
    m_stop = nullptr;
    return result;
}

// Inserts at the front of a circular doubly linked list whose sentinel is blocks; when the list is
// empty, the sentinel points to itself.
void CSftpConnection::link(Block* block) {
    block->prev = &blocks;
    block->next = blocks.next;
    blocks.next->prev = block;
    blocks.next = block;
}

void CSftpConnection::unlink(Block* block) {
    block->prev->next = block->next;
    block->next->prev = block->prev;
}

// Every allocation of the session gets a Block header linked into the list, and libssh2 receives
// the memory just after that header. This lets releaseAll free whatever the session still holds.
void* CSftpConnection::allocate(std::size_t size) {
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block) {
        return nullptr;
    }
    link(block);
    return block + 1;
}

void CSftpConnection::release(void* pointer) {
    if (pointer) {
        Block* block = static_cast<Block*>(pointer) - 1;
        unlink(block);
        std::free(block);
    }
}

// The block is unlinked before realloc, which may move it and leave its neighbours pointing at
// freed memory. When realloc fails, the old block is still valid and is linked back.
void* CSftpConnection::reallocate(void* pointer, std::size_t size) {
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

// Frees every block still linked. disconnect calls it after libssh2_session_free, so anything the
// session left allocated goes too.
void CSftpConnection::releaseAll() {
    while (blocks.next != &blocks) {
        Block* block = blocks.next;
        unlink(block);
        std::free(block);
    }
}

// libssh2 hands back the abstract pointer given to libssh2_session_init_ex (this), and of() turns
// it back into the connection.
void* CSftpConnection::onRealloc(void* pointer, std::size_t size, void** abstract) {
    return of(abstract).reallocate(pointer, size);
}

void* CSftpConnection::onAlloc(std::size_t size, void** abstract) {
    return of(abstract).allocate(size);
}

void CSftpConnection::onFree(void* pointer, void** abstract) {
    of(abstract).release(pointer);
}

// Answers every keyboard-interactive prompt with the login's password, or with an empty answer
// when none is set. The texts come from allocate, the allocator this session's memory comes from.
// A failed allocation gives a null text of length 0.
void CSftpConnection::onPrompts(const char*, int, const char*, int, int count,
                                const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                                LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    CSftpConnection& impl = of(abstract);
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

// The 0 leaves the message with libssh2; it is copied into the string at once.
std::string CSftpConnection::sessionError() const {
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    return message && length > 0 ? std::string(message, static_cast<std::size_t>(length))
                                 : "unknown SSH error";
}

// A request cut off midway leaves the SSH session in an unknown state, so it is marked broken and
// dropped by request.
SftpStep CSftpConnection::stopped() {
    broken = true;
    return SftpStep::Stopped;
}

// Polls for the direction libssh2 is blocked on; when it reports neither, readable is assumed.
pollfd CSftpConnection::readiness() const {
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

// Waits for the socket to be ready in the direction libssh2 blocked on, checking for a stop every
// kPollMs. When libssh2 reported no direction (guessed), a quiet interval also returns Done, so
// the caller can try again instead of waiting for input that may never come. waited grows by
// kPollMs per loop, so about 2400 quiet intervals end the wait as a silent server.
SftpStep CSftpConnection::wait() {
    const bool guessed = libssh2_session_block_directions(session) == 0;
    pollfd entry = readiness();
    for (int waited = 0;; waited += kPollMs) {
        if (stopRequested()) {
            return stopped();
        }
        const int ready = ::poll(&entry, 1, kPollMs);
        if (ready > 0 || (guessed && ready == 0)) {
            return SftpStep::Done;
        }
        if (ready < 0 && errno != EINTR) {
            error = "Waiting for " + where + " failed: " + systemError(errno);
            broken = true;
            return SftpStep::Failed;
        }
        if (ready == 0 && serverSilentForTesting()) {
            serverSilentForTesting()();
        }
        if (waited >= kSilenceLimitMs) {
            error = where + " did not answer for " + std::to_string(kSilenceLimitMs / 1000) +
                    " seconds";
            broken = true;
            return SftpStep::Failed;
        }
    }
}

// An SFTP status error leaves the session usable, so the step is Failed and the connection kept.
// Any other libssh2 error marks it broken and returns Lost, which request may retry once.
SftpStep CSftpConnection::fault(int code, const std::string& action) {
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
        error = action + ": " + statusText(libssh2_sftp_last_error(sftp));
        return SftpStep::Failed;
    }
    error = action + ": " + sessionError() + " (" + where + ")";
    broken = true;
    return SftpStep::Lost;
}

SftpStep CSftpConnection::lastFault(const std::string& action) {
    return fault(libssh2_session_last_errno(session), action);
}

// Says goodbye only on an intact session. The socket is shut down before the session is freed, so
// libssh2's closing calls fail at once instead of waiting. Afterwards every field is reset, so
// open finds no session to reuse.
void CSftpConnection::disconnect() {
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
    // Runs after libssh2_session_free, so the session's own frees have already unlinked their
    // blocks.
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

// Shuts SFTP down, then sends the SSH disconnect, each retried while it answers EAGAIN, for up to
// kGoodbyeLimitMs. The disconnect is sent only once the SFTP shutdown has finished; if that
// shutdown runs out of time, sftp stays set and disconnect shuts it down in blocking mode.
void CSftpConnection::goodbye() {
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

// One poll interval; the result is ignored because the caller simply tries its libssh2 call again.
void CSftpConnection::pollOnce() const {
    pollfd entry = readiness();
    ::poll(&entry, 1, kPollMs);
}

// Tries each resolved address in turn with a nonblocking socket and keeps the first that connects.
// An in-progress connect is waited on for up to kConnectLimitMs; SO_ERROR gives its outcome once
// the socket is writable, and ETIMEDOUT stands if it never is. The error text names the last
// address's failure.
SftpStep CSftpConnection::connectSocket() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses)) {
        error = "Cannot find the address of " + host + ": " + ::gai_strerror(rc);
        return SftpStep::Failed;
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
        int code = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            code = errno;
            if (code == EINPROGRESS) {
                code = ETIMEDOUT;
                for (int waited = 0; waited < kConnectLimitMs && !stopRequested();
                     waited += kPollMs) {
                    pollfd entry{fd, POLLOUT, 0};
                    const int ready = ::poll(&entry, 1, kPollMs);
                    if (ready > 0) {
                        socklen_t size = sizeof code;
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size);
                        break;
                    }
                    if (ready < 0 && errno != EINTR) {
                        code = errno;
                        break;
                    }
                }
            }
        }
        if (code == 0) {
            sock = fd;
            break;
        }
        ::close(fd);
        lastError = code;
        if (stopRequested()) {
            break;
        }
    }
    ::freeaddrinfo(addresses);
    // A stop wins even when a socket did connect; open then marks the connection broken and
    // request closes it.
    if (stopRequested()) {
        return SftpStep::Stopped;
    }
    if (sock < 0) {
        error = "Cannot connect to " + where + ": " + systemError(lastError);
        return SftpStep::Failed;
    }
    return SftpStep::Done;
}

// Puts the host key algorithms of the kinds recorded for this host first, then every other
// supported one. The server then presents a key that can be checked against the record, rather
// than a key of a new kind. Only plain (unhashed) entries are matched by name. With nothing
// recorded, or no supported list, the defaults stay. It must run before the handshake.
void CSftpConnection::preferKnownKeyTypes(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name) {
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
    const int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &supported);
    if (count <= 0) {
        return;
    }
    // Copied before libssh2_free releases the array.
    std::vector<std::string> all(supported, supported + count);
    libssh2_free(session, static_cast<void*>(supported));
    std::string list;
    // Skips names already in the list, such as the RSA names of a host that has two RSA entries.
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

SftpStep CSftpConnection::readKnownHosts(const SSftpLogin& login, KnownHosts& hosts) {
    if (login.knownHostsFile.empty()) {
        error = "No known-hosts file is set for " + where;
        return SftpStep::Failed;
    }
    hosts.reset(libssh2_knownhost_init(session));
    if (!hosts) {
        error = "Cannot check the host key of " + where + ": " + sessionError();
        return SftpStep::Failed;
    }
    // Only a file that does not exist counts as an empty record; a stat that fails for another
    // reason falls through to readfile, whose error is reported.
    if (!fileExists(login.knownHostsFile) && errno == ENOENT) {
        return SftpStep::Done;
    }
    if (libssh2_knownhost_readfile(hosts.get(), login.knownHostsFile.c_str(),
                                   LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
        // errno is saved before the message is built; when libssh2 reports a file error, the
        // system's reason is shown.
        const int code = errno;
        error = "Cannot read the known hosts file " + login.knownHostsFile + ": " +
                (libssh2_session_last_errno(session) == LIBSSH2_ERROR_FILE ? systemError(code)
                                                                           : sessionError()) +
                "; the connection to " + where + " was refused.";
        return SftpStep::Failed;
    }
    return SftpStep::Done;
}

// Accepts a key on record and refuses a changed one. For a host not on record it asks
// onNewHostKey, then adds the key to hosts and appends its OpenSSH line to the file. The
// fingerprint shown is SHA256 over the 32 hash bytes, 43 digits.
SftpStep CSftpConnection::checkHostKey(const SSftpLogin& login, LIBSSH2_KNOWNHOSTS* hosts) {
    std::size_t keySize = 0;
    int keyType = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(session, &keySize, &keyType);
    const auto* hash = reinterpret_cast<const unsigned char*>(
        libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256));
    const int keyBits = knownHostKeyBits(keyType);
    if (!key || !hash || keyBits == 0) {
        error = "Cannot check the host key of " + where +
                ": the server's key is missing or of an unknown kind; the "
                "connection was refused.";
        return SftpStep::Failed;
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
        return SftpStep::Done;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        error = "The host key of " + where + " has changed (" + fingerprint +
                "); the connection was refused. If the server's key was changed on "
                "purpose, remove its line from " +
                login.knownHostsFile + ".";
        return SftpStep::Failed;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        // Without onNewHostKey, a new host's key is accepted and recorded without asking.
        if (onNewHostKey && !onNewHostKey(where, fingerprint)) {
            error.clear();
            return stopped(); // the person said no: nothing recorded, nothing to report
        }
        break;
    default:
        error = "Cannot check the host key of " + where + ": " + sessionError() +
                "; the connection was refused.";
        return SftpStep::Failed;
    }
    libssh2_knownhost* added = nullptr;
    // writeline formats the added entry as an OpenSSH known_hosts line in this buffer and sets
    // lineSize to its length.
    char line[16384];
    std::size_t lineSize = 0;
    if (libssh2_knownhost_addc(
            hosts, name.c_str(), nullptr, key, keySize, nullptr, 0,
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyBits, &added) != 0 ||
        libssh2_knownhost_writeline(hosts, added, line, sizeof line, &lineSize,
                                    LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
        error = "Cannot record the host key of " + where + ": " + sessionError() +
                "; the connection was refused.";
        return SftpStep::Failed;
    }
    if (const int code = appendTrustLine(login.knownHostsFile, std::string(line, lineSize))) {
        error = "Cannot record the host key of " + where + " in " + login.knownHostsFile + ": " +
                systemError(code) + "; the connection was refused.";
        return SftpStep::Failed;
    }
    if (onNotice) {
        onNotice("Host key of " + where + " recorded: " + fingerprint);
    }
    return SftpStep::Done;
}

// Tries each identity of the agent named by SSH_AUTH_SOCK until one logs in. No agent, or one that
// cannot be reached or listed, returns Done with in still false, so other methods follow. A
// transport fault ends the loop with Lost; the agent is freed on every path.
SftpStep CSftpConnection::tryAgent(bool& in) {
    const char* socketPath = std::getenv("SSH_AUTH_SOCK");
    if (!socketPath || !*socketPath) {
        return SftpStep::Done;
    }
    LIBSSH2_AGENT* agent = libssh2_agent_init(session);
    if (!agent) {
        return SftpStep::Done;
    }
    SftpStep step = SftpStep::Done;
    if (libssh2_agent_connect(agent) == 0) {
        if (libssh2_agent_list_identities(agent) == 0) {
            libssh2_agent_publickey* identity = nullptr;
            libssh2_agent_publickey* previous = nullptr;
            while (!in && step == SftpStep::Done &&
                   libssh2_agent_get_identity(agent, &identity, previous) == 0) {
                previous = identity;
                int rc = 0;
                step =
                    call(rc, [&] { return libssh2_agent_userauth(agent, user.c_str(), identity); });
                if (step == SftpStep::Done && rc == 0) {
                    in = true;
                } else if (step == SftpStep::Done && isTransportFault(rc)) {
                    step = fault(rc, "Login to " + where + " as " + user + " failed");
                }
            }
        }
        libssh2_agent_disconnect(agent);
    }
    libssh2_agent_free(agent);
    return step;
}

// Errors that mean the connection itself is unusable, unlike a rejected credential. Login turns
// these into fault (Lost) instead of moving on to the next method.
bool CSftpConnection::isTransportFault(int rc) {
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

// Loads the private key with no separate public key file and an empty passphrase. A rejected or
// unverified key stays silent; any other failure, such as an unreadable file, adds its reason to
// note.
SftpStep CSftpConnection::tryKeyFile(const std::string& file, bool& in, std::string& note) {
    int rc = 0;
    const SftpStep step = call(rc, [&] {
        return libssh2_userauth_publickey_fromfile_ex(session, user.c_str(),
                                                      static_cast<unsigned int>(user.size()),
                                                      nullptr, file.c_str(), "");
    });
    if (step != SftpStep::Done) {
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
    return SftpStep::Done;
}

// Tries, among the methods the server lists: the agent; then the given key file or, without one,
// id_ed25519, id_ecdsa and id_rsa from ~/.ssh; then the password; then keyboard-interactive with
// the same password. A method that logs in ends the search; a transport fault ends it with Lost.
SftpStep CSftpConnection::logIn(const SSftpLogin& login) {
    char* list = nullptr;
    SftpStep step = callFor(list, [&] {
        return libssh2_userauth_list(session, user.c_str(), static_cast<unsigned int>(user.size()));
    });
    if (step != SftpStep::Done) {
        return step;
    }
    // A null list is either a login already accepted with no credentials or an error;
    // libssh2_userauth_authenticated tells the two apart.
    if (!list) {
        if (libssh2_userauth_authenticated(session)) {
            return SftpStep::Done;
        }
        return lastFault("Login to " + where + " as " + user + " failed");
    }
    const std::string methods = list;
    bool in = false;
    std::string note;
    if (hasMethod(methods, "publickey")) {
        step = tryAgent(in);
        if (step == SftpStep::Done && !in && !login.privateKeyFile.empty()) {
            step = tryKeyFile(login.privateKeyFile, in, note);
        } else if (step == SftpStep::Done && !in) {
            const std::string home = homeFolder();
            for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
                const std::string file = home + "/.ssh/" + name;
                if (!in && step == SftpStep::Done && !home.empty() && fileExists(file)) {
                    step = tryKeyFile(file, in, note);
                }
            }
        }
    }
    if (step == SftpStep::Done && !in && !login.password.empty() &&
        hasMethod(methods, "password")) {
        int rc = 0;
        step = call(rc, [&] {
            return libssh2_userauth_password_ex(
                session, user.c_str(), static_cast<unsigned int>(user.size()),
                login.password.c_str(), static_cast<unsigned int>(login.password.size()), nullptr);
        });
        if (step == SftpStep::Done && rc == 0) {
            in = true;
        } else if (step == SftpStep::Done && isTransportFault(rc)) {
            step = fault(rc, "Login to " + where + " as " + user + " failed");
        }
    }
    if (step == SftpStep::Done && !in && !login.password.empty() &&
        hasMethod(methods, "keyboard-interactive")) {
        // Points at the login only for this call, so onPrompts cannot read it after the login is
        // gone.
        kbdPassword = &login.password;
        int rc = 0;
        step = call(rc, [&] {
            return libssh2_userauth_keyboard_interactive_ex(
                session, user.c_str(), static_cast<unsigned int>(user.size()), &onPrompts);
        });
        kbdPassword = nullptr;
        if (step == SftpStep::Done && rc == 0) {
            in = true;
        } else if (step == SftpStep::Done && isTransportFault(rc)) {
            step = fault(rc, "Login to " + where + " as " + user + " failed");
        }
    }
    // Every method was refused: the message lists what the server offered, plus any notes on key
    // files.
    if (step == SftpStep::Done && !in) {
        error = "Login to " + where + " as " + user + " failed (methods: " + methods + ")" + note;
        return SftpStep::Failed;
    }
    return step;
}

// Reuses the open session when host, port and user all match; an empty user means the local user's
// name. Otherwise it drops the old session and connects anew. A failure marks the connection
// broken, so request tears down whatever was half built.
SftpStep CSftpConnection::open(const SSftpLogin& login) {
    const std::string wanted = login.user.empty() ? localUserName() : login.user;
    if (session && login.host == host && login.port == port && wanted == user) {
        return SftpStep::Done;
    }
    disconnect();
    host = login.host;
    port = login.port;
    user = wanted;
    where = hostAndPort(host, port);
    // where is already set here, so every error text from connect names the server.
    const SftpStep step = connect(login);
    if (step != SftpStep::Done) {
        broken = true;
    }
    return step;
}

// Checks port and user, connects TCP, and starts a session whose memory goes through this object.
// It then reads known hosts, sets the key preference, handshakes, checks the host key, logs in and
// starts SFTP, in that order. The known-hosts collection is released right after the key check.
SftpStep CSftpConnection::connect(const SSftpLogin& login) {
    if (port <= 0 || port > 65535) {
        error = "Invalid port in " + where;
        return SftpStep::Failed;
    }
    if (user.empty()) {
        error = "No user name to log in to " + where + " with";
        return SftpStep::Failed;
    }
    if (SftpStep step = connectSocket(); step != SftpStep::Done) {
        return step;
    }
    session = libssh2_session_init_ex(&onAlloc, &onFree, &onRealloc, this);
    if (!session) {
        error = "Cannot start an SSH session for " + where;
        return SftpStep::Failed;
    }
    // Nonblocking, so libssh2 calls return on a busy socket instead of blocking; wait() gives the
    // bounded, stoppable wait for the socket.
    libssh2_session_set_blocking(session, 0);
    KnownHosts hosts;
    SftpStep step = readKnownHosts(login, hosts);
    if (step != SftpStep::Done) {
        return step;
    }
    preferKnownKeyTypes(hosts.get(), knownHostName(host, port));
    int rc = 0;
    step = call(rc, [&] { return libssh2_session_handshake(session, sock); });
    if (step == SftpStep::Done && rc != 0) {
        error = "SSH handshake with " + where + " failed: " + sessionError();
        // Lost rather than Failed, so request may try the connection once more.
        return SftpStep::Lost;
    }
    if (step == SftpStep::Done) {
        step = checkHostKey(login, hosts.get());
    }
    hosts.reset();
    if (step == SftpStep::Done) {
        step = logIn(login);
    }
    if (step == SftpStep::Done) {
        step = callFor(sftp, [&] { return libssh2_sftp_init(session); });
        if (step == SftpStep::Done && !sftp) {
            step = lastFault("Cannot start SFTP on " + where);
        }
    }
    return step;
}

// A nonzero result goes through fault, which decides whether the connection is kept.
SftpStep CSftpConnection::closeHandle(LIBSSH2_SFTP_HANDLE* handle, const std::string& action) {
    int rc = 0;
    const SftpStep step = call(rc, [&] { return libssh2_sftp_close_handle(handle); });
    if (step != SftpStep::Done) {
        return step;
    }
    return rc == 0 ? SftpStep::Done : fault(rc, action);
}

// Closes the handle after an earlier step, keeping that step's result and error text; a fault
// while closing may still mark the connection broken.
SftpStep CSftpConnection::closeAfter(LIBSSH2_SFTP_HANDLE* handle, SftpStep step) {
    const std::string message = error;
    closeHandle(handle, std::string());
    error = message;
    return step;
}

} // namespace tdv
