/*
 * Small POSIX wrappers for local paths that return 0 or the errno code, plus conversion of a stat
 * record into a LocalStatus whose time is in the engine's 100-ns file-time unit. The status, mode
 * and time helpers act on a final symbolic link itself rather than its target.
 */
#include "platform/LocalFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileTime.h"

namespace tdv {

LocalStatus localStatusFrom(const struct stat& info) {
    LocalStatus status;
    status.isFolder = S_ISDIR(info.st_mode);
    status.isLink = S_ISLNK(info.st_mode);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    status.mode = info.st_mode & 07777;
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modified = fileTimeFromTimespec(info.st_mtim);
    return status;
}

int localStatus(const std::string& path, LocalStatus& status) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno;
    }
    status = localStatusFrom(info);
    return 0;
}

bool localPathTaken(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        return true;
    }
    // ENOENT and ENOTDIR (a component is not a folder) mean nothing is there; any other failure,
    // such as EACCES, counts as taken.
    return errno != ENOENT && errno != ENOTDIR;
}

int makeLocalFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

int removeLocalFolder(const std::string& path) {
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int removeLocalFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int renameLocal(const std::string& source, const std::string& target) {
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

int setLocalMode(const std::string& path, unsigned mode) {
    // O_PATH|O_NOFOLLOW pins the object itself: a link has no mode of its own, and changing its
    // target could reach outside the task's folders.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat info {};
    int result = ::fstat(fd, &info) == 0 ? 0 : errno;
    if (result == 0 && !S_ISLNK(info.st_mode)) {
        // fchmod on an O_PATH descriptor fails with EBADF, so chmod goes through the descriptor's
        // /proc entry, which reaches the pinned inode.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        result = ::chmod(procPath.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
    }
    ::close(fd);
    return result;
}

int copyModificationTime(const std::string& source, const std::string& target) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
        return errno;
    }
    // UTIME_OMIT leaves the access time as it is; only the modification time is copied,
    // nanoseconds included.
    const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    return ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int readLinkTarget(int folder, const char* path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        // readlinkat does not add a terminator and returns the byte count.
        const ssize_t length = ::readlinkat(folder, path, buffer.data(), buffer.size());
        if (length < 0) {
            return errno;
        }
        // readlink says nothing of truncation: a text that fills the buffer may have been cut.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            target = std::move(buffer);
            return 0;
        }
        // Doubling from 256 stops at 1 MiB. A 300-byte target fills 256 bytes exactly, so the
        // buffer grows to 512, and the second read returns 300.
        if (buffer.size() >= (std::size_t{1} << 20)) {
            return ENAMETOOLONG;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // A short write is handled by dropping the written prefix and looping; EINTR is retried.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace tdv
