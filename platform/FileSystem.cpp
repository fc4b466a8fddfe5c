/*
 * Turns POSIX stat results into the attribute flags, lists an open folder, and supplies the local
 * FileSystem as a single shared instance. listFolder opens the path, with O_NOFOLLOW when
 * followFinalLink is false, and hands the descriptor to listOpenFolder. That function reads names
 * from a duplicate stream but stats and reads links relative to the caller's descriptor. Every int
 * result is an errno code, 0 on success.
 */
#include "platform/FileSystem.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/FileTime.h"
#include "platform/FolderTraits.h"
#include "platform/LocalFiles.h"
#include "platform/LocalTree.h"

namespace tdv {

// A link or folder flag is set beside read-only and hidden; hidden means only a leading dot. For
// example mode 0100444 named ".env" gives ReadOnly|Hidden, while 0100644 named "a" sets nothing
// and so returns kAttrNormal.
std::uint32_t attributesFor(unsigned mode, std::string_view name) {
    std::uint32_t attributes = 0;
    if (S_ISLNK(mode)) {
        attributes |= kAttrSymbolicLink;
    } else if (S_ISDIR(mode)) {
        attributes |= kAttrFolder;
    }
    if ((mode & S_IWUSR) == 0) {
        attributes |= kAttrReadOnly;
    }
    if (!name.empty() && name[0] == '.') {
        attributes |= kAttrHidden;
    }
    return attributes == 0 ? kAttrNormal : attributes;
}

int listOpenFolder(int folder, const std::function<bool(const DirEntry&)>& onEntry) {
    // The stream owns a copy of the descriptor; the caller's is the one entries are read by.
    const int streamFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (streamFd < 0) {
        return errno;
    }
    // On success the stream owns streamFd and closedir closes it; only on failure is it closed
    // here.
    DIR* dir = ::fdopendir(streamFd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(streamFd);
        return error;
    }
    int result = 0;
    std::string linkText;
    for (;;) {
        // Cleared so that the end of the stream, where errno stays 0, can be told from a read
        // error.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            result = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry removed between readdir and fstatat is skipped rather than ending the
            // listing.
            if (errno == ENOENT) {
                continue;
            }
            result = errno;
            break;
        }
        DirEntry listed;
        listed.name = name;
        listed.attributes = attributesFor(info.st_mode, name);
        listed.size = S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
        listed.modified = fileTimeFromTimespec(info.st_mtim);
        // Special covers anything that is not a regular file, folder or link, such as fifos,
        // sockets and devices.
        listed.special = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
        if (S_ISLNK(info.st_mode)) {
            if (const int error = readLinkTarget(folder, entry->d_name, linkText); error != 0) {
                // A link that vanished before its target could be read is skipped, like a vanished
                // entry above.
                if (error == ENOENT) {
                    continue;
                }
                result = error;
                break;
            }
            listed.linkTarget = linkText;
        }
        // A false return from the callback stops the listing with result 0.
        if (!onEntry(listed)) {
            break;
        }
    }
    ::closedir(dir);
    return result;
}

bool RootedTree::taken(const std::string& path) {
    LocalStatus ignored;
    const int error = status(path, ignored);
    // Any other result, including errors such as EACCES, counts as taken, since only these two
    // prove nothing is there.
    return error != ENOENT && error != ENOTDIR;
}

FolderTraits FileSystem::folderTraits(const std::string& /*path*/, bool /*followFinalLink*/) {
    // The base class reports default traits for every path.
    return {};
}

namespace {

class LocalFileSystem final : public FileSystem {
public:
    int listFolder(const std::string& path, bool followFinalLink,
                   const std::function<bool(const DirEntry&)>& onEntry) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                (followFinalLink ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            return errno;
        }
        const Descriptor folder(fd);
        return listOpenFolder(folder.get(), onEntry);
    }

    int status(const std::string& path, bool followFinalLink, std::uint32_t& attributes,
               std::uint64_t& size, std::int64_t& modified) override {
        struct stat info {};
        if ((followFinalLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
            return errno;
        }
        // The hidden check uses the last path component, so "/a/.b" is hidden; a trailing slash
        // leaves an empty name, which is not.
        const auto slash = path.rfind('/');
        attributes = attributesFor(info.st_mode, slash == std::string::npos
                                                     ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1));
        size = S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
        modified = fileTimeFromTimespec(info.st_mtim);
        return 0;
    }

    FolderTraits folderTraits(const std::string& path, bool followFinalLink) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                (followFinalLink ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            // A folder that cannot be opened yields default traits, not an error.
            return {};
        }
        const FolderTraits traits = folderTraitsOf(fd);
        ::close(fd);
        return traits;
    }

    int readFile(const std::string& path, std::size_t blockSize,
                 const std::function<bool(const char*, std::size_t)>& onBlock) override {
        // O_NONBLOCK keeps the open from waiting on a fifo; any file that is not regular is then
        // refused with EINVAL.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            return errno;
        }
        if (struct stat info{}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
            ::close(fd);
            return error;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // With a blockSize of 0 the first read returns 0, so nothing is delivered and 0 is
        // returned.
        std::vector<char> buffer(blockSize);
        int result = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result = errno;
                break;
            }
            // A read of 0 marks the end of the file; a false return from onBlock stops early with
            // result 0.
            if (got == 0 || !onBlock(buffer.data(), static_cast<std::size_t>(got))) {
                break;
            }
        }
        ::close(fd);
        return result;
    }

    std::unique_ptr<RootedTree> openTree(const std::string& root, int& error) override {
        return openLocalTree(root, error);
    }
};

} // namespace

FileSystem& localFileSystem() {
    // A function-local static: built once on the first call, with initialization that C++ makes
    // thread-safe.
    static LocalFileSystem fileSystem;
    return fileSystem;
}

} // namespace tdv
