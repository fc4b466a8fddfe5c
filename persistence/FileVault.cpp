#include "persistence/FileVault.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace tdv {
namespace {

constexpr std::string_view kHeader = "tandrevel-credentials 1\n";
constexpr std::string_view kEnd = "end ";
// A writer holds the lock for one small read and write; far longer means a stuck process, and a
// failed store is better than a program that hangs.
constexpr auto kLockWait = std::chrono::seconds(10);

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void appendHex(std::string& out, const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Lowercase only, so each byte string has one spelling and the file one form.
bool decodeHex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>((high << 4) | low);
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t step = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (step < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(step);
    }
    return true;
}

bool lockExclusively(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

FileVault::FileVault(std::string path) : m_path(std::move(path)) {}

std::string FileVault::format(const Records& records) {
    std::string out(kHeader);
    for (const auto& [key, secret] : records) {
        appendHex(out, key);
        out += ' ';
        appendHex(out, secret);
        out += '\n';
    }
    out += kEnd;
    out += std::to_string(records.size());
    out += '\n';
    return out;
}

bool FileVault::parse(const std::string& bytes, Records& records) {
    const std::string_view text(bytes);
    if (text.substr(0, kHeader.size()) != kHeader) {
        return false;
    }
    Records parsed;
    std::size_t pos = kHeader.size();
    for (;;) {
        const std::size_t newline = text.find('\n', pos);
        if (newline == std::string_view::npos) {
            return false; // truncated: no end line
        }
        const std::string_view line = text.substr(pos, newline - pos);
        pos = newline + 1;
        if (line.substr(0, kEnd.size()) == kEnd) {
            if (pos != text.size() || line.substr(kEnd.size()) != std::to_string(parsed.size())) {
                return false;
            }
            records = std::move(parsed);
            return true;
        }
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return false;
        }
        std::string key;
        std::string secret;
        if (!decodeHex(line.substr(0, space), key) || !decodeHex(line.substr(space + 1), secret)) {
            return false;
        }
        // Written sorted and unique; anything else was not written by us.
        if (!parsed.empty() && !(parsed.rbegin()->first < key)) {
            return false;
        }
        parsed.emplace_hint(parsed.end(), std::move(key), std::move(secret));
    }
}

FileVault::ReadResult FileVault::readRecords(Records& records) const {
    records.clear();
    const FileDescriptor file(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Refused;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ReadResult::Refused;
    }
    // Another user could have read or planted it: use neither its secrets nor its folder.
    if (info.st_uid != ::geteuid()) {
        return ReadResult::Refused;
    }
    if ((info.st_mode & 0077) != 0 && ::fchmod(file.get(), 0600) != 0) {
        return ReadResult::Refused;
    }
    std::string bytes;
    if (readDescriptor(file.get(), bytes) != 0 || !parse(bytes, records)) {
        return ReadResult::Refused;
    }
    return ReadResult::Read;
}

bool FileVault::writeRecords(const Records& records) const {
    const std::string folder = folderOf(m_path);
    std::string temporary = m_path + ".XXXXXX";
    // mkostemp creates the file 0600 whatever the umask.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = false;
    {
        const FileDescriptor file(fd);
        written = writeAll(fd, format(records)) && ::fsync(fd) == 0;
    }
    if (!written || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself must reach the disk before the caller forgets the secret.
    const FileDescriptor folderFile(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFile.get() >= 0) {
        ::fsync(folderFile.get());
    }
    return true;
}

bool FileVault::update(const std::function<bool(Records&)>& change) const {
    if (makeFolders(folderOf(m_path), 0700) != 0) {
        return false;
    }
    // A lock file beside the vault, not the vault itself: the vault is replaced by rename, and a
    // lock on the replaced file would exclude nobody.
    const std::string lockPath = m_path + ".lock";
    const FileDescriptor lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0 || !lockExclusively(lock.get())) {
        return false;
    }
    Records records;
    if (readRecords(records) == ReadResult::Refused) {
        return false;
    }
    if (!change(records)) {
        return true;
    }
    return writeRecords(records);
}

bool FileVault::store(const std::string& key, const std::string& secret) {
    return update([&](Records& records) {
        records[key] = secret;
        return true;
    });
}

std::optional<std::string> FileVault::load(const std::string& key) {
    // No lock: the file is only ever replaced whole, so a reader sees the old or the new one.
    Records records;
    if (readRecords(records) != ReadResult::Read) {
        return std::nullopt;
    }
    const auto found = records.find(key);
    if (found == records.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool FileVault::remove(const std::string& key) {
    // Nothing to remove, and no reason to create the folder or the lock file for it.
    struct stat info {};
    if (::lstat(m_path.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    return update([&](Records& records) { return records.erase(key) > 0; });
}

} // namespace tdv
