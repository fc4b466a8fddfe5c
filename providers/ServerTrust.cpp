/*
 * Keeps the small trust files. It builds the key an FTP server is recorded under, reads such keys
 * back into a set, and appends one line to a trust file, creating the folders and the file as
 * needed. tlsServerKey and readTlsServers both lower-case hosts, so a key built from a URL
 * compares equal to one read from the file. appendTrustLine makes the new line start on a line of
 * its own and end with a line break. Failures come back as errno codes, 0 meaning success.
 */
#include "providers/ServerTrust.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "providers/Location.h"

namespace tdv {
namespace {

constexpr int kFtpPort = 21;

// Makes each folder on the way to the file, one prefix at a time: for "/a/b/f" it makes "/a", then
// "/a/b". The search starts at index 1 so that a leading "/" is not taken as an empty folder.
// Folders that already exist are fine; any other mkdir failure returns its errno.
int makeParentFolders(const std::string& file) {
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        if (::mkdir(file.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

// Only ASCII letters change; other bytes pass as they are, so no locale affects the key.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Carriage returns are stripped too, so a file with CRLF line ends gives the same keys; an
// all-blank line becomes empty.
std::string trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

} // namespace

std::string tlsServerKey(const std::string& url) {
    SServerLocation parts;
    if (locationKind(url) != kLocationFtp || !splitServerLocation(url, parts)) {
        return {};
    }
    const std::string host = asciiLower(parts.host);
    const bool ipv6 = host.find(':') != std::string::npos;
    return "ftp://" + (ipv6 ? "[" + host + "]" : host) + ":" +
           std::to_string(parts.port != 0 ? parts.port : kFtpPort);
}

int readTlsServers(const std::string& file, std::set<std::string>& keys) {
    keys.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error and leaves the set empty.
        return errno == ENOENT ? 0 : errno;
    }
    std::string text;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (error != 0) {
        return error;
    }
    // A last line without a line end is still read, because end falls back to text.size().
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trimmed(text.substr(start, end - start));
        if (!line.empty() && line[0] != '#') {
            // Written by hand, a key may come in any case; hosts are compared in lower case.
            keys.insert(asciiLower(line));
        }
        start = end + 1;
    }
    return 0;
}

int appendTrustLine(const std::string& file, const std::string& line) {
    if (const int error = makeParentFolders(file)) {
        return error;
    }
    // O_APPEND puts every write at the end, even when another process appended meanwhile; mode
    // 0600 applies only when the file is created.
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    std::string text = line;
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    struct stat info {};
    char last = '\n';
    // When the file's last byte is not a line end, a line break is put first so the new line is
    // not glued to the old one. An empty file, or a failing fstat or pread, leaves the text as it
    // is.
    if (::fstat(fd, &info) == 0 && info.st_size > 0 &&
        ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
        text.insert(0, "\n");
    }
    int error = 0;
    // Loops over partial writes; a write of 0 bytes is reported as EIO so the loop cannot spin.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A close error is reported only when the writes succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

} // namespace tdv
