#include "platform/FolderTraits.h"

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/SafeCopy.h"
#include "platform/Volumes.h"

namespace tdv {
namespace {

constexpr std::int64_t kNtfs3Magic = 0x7366746e;
constexpr std::int64_t kNtfsFuseMagic = 0x5346544e;

enum class Kind { CaseSensitive, Fat, PerFolderAttribute, Probe };

struct DeviceAnswer {
    Kind kind = Kind::CaseSensitive;
    FolderTraits traits;  // Fat and decided probes
    bool decided = false; // a probe found an entry to look up
};

std::mutex& cacheLock() {
    static std::mutex lock;
    return lock;
}

// Keyed by device and type: a device number may come back for another mount later.
using CacheKey = std::pair<dev_t, std::int64_t>;

std::map<CacheKey, DeviceAnswer>& cache() {
    static std::map<CacheKey, DeviceAnswer> answers;
    return answers;
}

// The file-system type the mount table gives a device ("fuse.fusefat"); empty when not found.
std::string mountTypeOf(dev_t device) {
    std::string table;
    if (readWholeFile("/proc/self/mountinfo", table) != 0) {
        return {};
    }
    const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (const SMountEntry& entry : parseMountInfo(table)) {
        if (entry.devNumber == number) {
            return entry.fsType;
        }
    }
    return {};
}

DeviceAnswer answerForType(std::int64_t type, dev_t device) {
    DeviceAnswer answer;
    switch (type) {
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
        answer.kind = Kind::Fat;
        answer.traits = {true, true};
        return answer;
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        answer.kind = Kind::PerFolderAttribute;
        return answer;
    case static_cast<std::int64_t>(CIFS_SUPER_MAGIC):
    case static_cast<std::int64_t>(SMB2_SUPER_MAGIC):
    case kNtfs3Magic:
    case kNtfsFuseMagic:
        answer.kind = Kind::Probe;
        return answer;
    case FUSE_SUPER_MAGIC: {
        const FuseTypeTraits fuse = traitsOfFuseType(mountTypeOf(device));
        answer.kind = fuse.probe ? Kind::Probe : Kind::Fat;
        answer.traits = fuse.traits;
        return answer;
    }
    default:
        return answer;
    }
}

char swapAsciiCase(char c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<char>(c - 'a' + 'A');
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<char>(c - 'A' + 'a');
    }
    return c;
}

// Looks an entry with an ASCII letter up under the other spelling of its letters. Found as the
// same file, or found while no entry of that spelling is listed (FUSE file systems may give
// each lookup an inode number of its own), the folder folds case; not found, it does not.
// decided is false when no entry tells.
bool probeFoldsCase(int fd, bool& decided) {
    decided = false;
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return false;
    }
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        names.emplace(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string swapped = name;
        for (char& c : swapped) {
            c = swapAsciiCase(c);
        }
        struct stat original {};
        if (swapped == name || names.count(swapped) != 0 ||
            ::fstatat(fd, name.c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        struct stat found {};
        decided = true;
        return ::fstatat(fd, swapped.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return false;
}

// Where no entry tells (an empty folder, as on a first run), a file of the temporary form is
// made, looked up under the other spelling of its letters and removed; one a crash leaves behind
// goes with the next run's leftovers. A folder that cannot be written to decides nothing.
bool probeWithNewEntry(int fd, bool& decided) {
    decided = false;
    const std::string name = newTemporaryName();
    const int created =
        ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created < 0) {
        return false;
    }
    ::close(created);
    std::string swapped = name;
    for (char& c : swapped) {
        c = swapAsciiCase(c);
    }
    struct stat found {};
    const bool folds = ::fstatat(fd, swapped.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    ::unlinkat(fd, name.c_str(), 0);
    decided = true;
    return folds;
}

} // namespace

FuseTypeTraits traitsOfFuseType(std::string_view type) {
    FuseTypeTraits result;
    const auto has = [&](std::string_view part) {
        return type.find(part) != std::string::npos;
    };
    if (has("fat") || has("msdos")) {
        result.traits = {true, true};
        result.probe = false;
    }
    return result;
}

FolderTraits folderTraitsOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {};
    }
    struct statfs fileSystem {};
    if (::fstatfs(fd, &fileSystem) != 0) {
        return {};
    }
    const CacheKey key{info.st_dev, static_cast<std::int64_t>(fileSystem.f_type)};
    DeviceAnswer answer;
    bool known = false;
    {
        std::lock_guard guard(cacheLock());
        if (const auto found = cache().find(key); found != cache().end()) {
            answer = found->second;
            known = true;
        }
    }
    if (!known) {
        answer = answerForType(key.second, info.st_dev);
        if (answer.kind != Kind::Probe) {
            std::lock_guard guard(cacheLock());
            cache()[key] = answer;
        }
    }
    switch (answer.kind) {
    case Kind::CaseSensitive:
        return {};
    case Kind::Fat:
        return answer.traits;
    case Kind::PerFolderAttribute: {
        // ext4 and f2fs fold case per folder, by an attribute set on an empty folder.
        long flags = 0;
        FolderTraits traits;
        traits.foldsCase =
            ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
        return traits;
    }
    case Kind::Probe: {
        if (answer.decided) {
            return answer.traits;
        }
        bool decided = false;
        answer.traits.foldsCase = probeFoldsCase(fd, decided);
        if (!decided) {
            answer.traits.foldsCase = probeWithNewEntry(fd, decided);
        }
        if (decided) {
            answer.decided = true;
            std::lock_guard guard(cacheLock());
            cache()[key] = answer;
        }
        return answer.traits;
    }
    }
    return {};
}

} // namespace tdv
