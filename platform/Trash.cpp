#include "platform/Trash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

#include "platform/Descriptor.h"
#include "platform/LocalFiles.h"
#include "platform/Paths.h"

namespace tdv {
namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Leaves room within NAME_MAX for the info suffix and a counter such as ".1234567".
constexpr std::size_t kLongestTrashName = NAME_MAX - kInfoSuffix.size() - 8;
constexpr unsigned kMostNamesTried = 100000;

// The files/ and info/ folders of one usable trash.
struct TrashFolders {
    Descriptor files;
    Descriptor info;
};

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// RFC 2396 leaves letters, digits, its "mark" characters and a few path characters unescaped.
std::string percentEncoded(std::string_view path) {
    static constexpr std::string_view kPlain = "-_.!~*'()/:@&=+$,";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || kPlain.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    }
    return text;
}

// A name too long for the counter and the info suffix is cut at a UTF-8 character boundary; the
// info file still records the whole original name.
std::string trashBaseName(const std::string& name) {
    if (name.size() <= kLongestTrashName) {
        return name;
    }
    std::size_t cut = kLongestTrashName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return name.substr(0, cut == 0 ? kLongestTrashName : cut);
}

Descriptor openSubfolder(int parent, const std::string& name, bool create) {
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Descriptor{};
    }
    return Descriptor(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A trash folder that another user owns could hand our files to them, so it is not used.
bool openTrash(const Descriptor& folder, TrashFolders& trash) {
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        return false;
    }
    trash.files = openSubfolder(folder.get(), "files", true);
    if (!trash.files.valid()) {
        return false;
    }
    trash.info = openSubfolder(folder.get(), "info", true);
    return trash.info.valid();
}

bool openHomeTrash(dev_t device, TrashFolders& trash) {
    const std::string folder = homeTrashFolder();
    // Judged by the nearest existing folder, so trashing elsewhere does not create the home trash.
    std::string probe = folder;
    struct stat info {};
    while (::stat(probe.c_str(), &info) != 0) {
        if (errno != ENOENT || probe == "/") {
            return false;
        }
        probe = parentOf(probe);
    }
    if (info.st_dev != device || makeFolders(folder, 0700) != 0) {
        return false;
    }
    const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid() || ::fstat(opened.get(), &info) != 0 || info.st_dev != device) {
        return false;
    }
    return openTrash(opened, trash);
}

// The mount point holding folder, an absolute path free of symbolic links on the given device.
// A bind mount shares its device with its origin, so the kernel's mount-root mark is asked too.
std::string topDirectoryOf(std::string folder, dev_t device) {
    while (folder != "/") {
        struct statx marks {};
        if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &marks) == 0 &&
            (marks.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
            (marks.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
            return folder;
        }
        const std::string up = parentOf(folder);
        struct stat info {};
        if (::lstat(up.c_str(), &info) != 0 || info.st_dev != device) {
            return folder;
        }
        folder = up;
    }
    return folder;
}

// $topdir/.Trash/$uid when shared, else $topdir/.Trash-$uid.
bool openTopTrash(const std::string& top, bool shared, TrashFolders& trash) {
    const Descriptor topFolder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topFolder.valid()) {
        return false;
    }
    const std::string uid = std::to_string(::geteuid());
    if (!shared) {
        return openTrash(openSubfolder(topFolder.get(), ".Trash-" + uid, true), trash);
    }
    // Without the sticky bit any user could remove or replace our folder in it.
    const Descriptor sharedFolder = openSubfolder(topFolder.get(), ".Trash", false);
    struct stat info {};
    if (!sharedFolder.valid() || ::fstat(sharedFolder.get(), &info) != 0 ||
        (info.st_mode & S_ISVTX) == 0) {
        return false;
    }
    return openTrash(openSubfolder(sharedFolder.get(), uid, true), trash);
}

int renameWithoutReplacing(int fromFolder, const std::string& from, int folder,
                           const std::string& name) {
    if (::renameat2(fromFolder, from.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // Some file systems lack RENAME_NOREPLACE (EINVAL also means a folder into itself, which the
    // plain rename below reports again).
    struct stat existing {};
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(fromFolder, from.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

// The info file reserves the name: two processes trashing the same name at once get different
// names, and a name whose info file exists is never reused even when its entry is gone.
// unusable tells whether another trash may still succeed.
int moveInto(const TrashFolders& trash, int sourceFolder, const std::string& name,
             const std::string& recordedPath, bool& unusable) {
    unusable = false;
    const std::string text = "[Trash Info]\nPath=" + percentEncoded(recordedPath) +
                             "\nDeletionDate=" + localTimeNow() + "\n";
    const std::string base = trashBaseName(name);
    for (unsigned counter = 1; counter <= kMostNamesTried; ++counter) {
        const std::string trashName = counter == 1 ? base : base + "." + std::to_string(counter);
        const std::string infoName = trashName + std::string(kInfoSuffix);
        const int infoFile = ::openat(trash.info.get(), infoName.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (infoFile < 0) {
            if (errno == EEXIST) {
                continue;
            }
            unusable = true;
            return errno;
        }
        int error = writeAll(infoFile, text);
        if (::close(infoFile) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0) {
            error = renameWithoutReplacing(sourceFolder, name, trash.files.get(), trashName);
            if (error == 0) {
                return 0;
            }
        } else {
            unusable = true;
        }
        ::unlinkat(trash.info.get(), infoName.c_str(), 0);
        if (error != EEXIST && error != ENOTEMPTY) {
            unusable = unusable || error == EXDEV;
            return error;
        }
    }
    unusable = true;
    return EEXIST;
}

} // namespace

std::string homeTrashFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    std::string base = (dataHome != nullptr && dataHome[0] == '/') ? std::string(dataHome)
                                                                   : homeFolder() + "/.local/share";
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return refuseForbiddenUserFolder(base + "/Trash");
}

int moveToTrash(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    if (trimmed.empty()) {
        return ENOENT;
    }
    const auto slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return EINVAL;
    }
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    const Descriptor folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return errno;
    }
    return moveToTrash(folder.get(), name);
}

int moveToTrash(int folder, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return EINVAL;
    }
    struct stat entry {};
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    // The folder's own path (links resolved, as the kernel reached it), so that the recorded
    // path restores to the same place and can be made relative to the mount point.
    char resolved[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t length = ::readlink(link.c_str(), resolved, sizeof resolved - 1);
    if (length <= 0 || resolved[0] != '/') {
        return length < 0 ? errno : ENOENT;
    }
    const std::string folderPath(resolved, static_cast<std::size_t>(length));
    const std::string source = (folderPath == "/" ? "" : folderPath) + "/" + name;

    struct stat folderInfo {};
    if (::fstat(folder, &folderInfo) != 0) {
        return errno;
    }
    struct statvfs volume {};
    if (::fstatvfs(folder, &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
        return EROFS;
    }

    bool unusable = true;
    if (TrashFolders home; openHomeTrash(folderInfo.st_dev, home)) {
        const int error = moveInto(home, folder, name, source, unusable);
        if (!unusable) {
            return error;
        }
    }
    const std::string top = topDirectoryOf(folderPath, folderInfo.st_dev);
    const std::string relative = source.substr(top == "/" ? 1 : top.size() + 1);
    for (const bool shared : {true, false}) {
        if (TrashFolders trash; openTopTrash(top, shared, trash)) {
            const int error = moveInto(trash, folder, name, relative, unusable);
            if (!unusable) {
                return error;
            }
        }
    }
    return EXDEV;
}

} // namespace tdv
