/*
 * Resolves paths beneath one opened root folder so that no symbolic link is followed on the way,
 * and carries out single file operations there. Each path is made relative to the root and
 * checked, then opened with openat2 restricted to the root, or walked one component at a time when
 * the kernel lacks that call. Operations open the parent folder and act on the name with *at
 * calls. Every parent they change is kept as a duplicated descriptor keyed by device and inode,
 * and fsynced in a batch by syncTouchedFolders. That batch also runs on destruction,
 * move-assignment and reopening. The walk switch, the kernel-support flag and the sync counter are
 * shared by all instances.
 */
#include "platform/RootedFolder.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/FileTime.h"

namespace tdv {
namespace {

// More pending folders than this are synced at once, so a large tree never holds many open.
constexpr std::size_t kMostPendingFolders = 64;

// Set only by tests, to force the component walk.
std::atomic<bool> g_walkOnly{false};
// Counts successful folder fsyncs across all instances, for tests.
std::atomic<std::uint64_t> g_folderSyncs{0};
// Cleared once the kernel answers ENOSYS, so the walk is not preceded by a failing call each time.
std::atomic<bool> g_kernelResolves{true};

int openWithKernel(int root, const std::string& relative, int flags, bool& unsupported) {
    unsupported = false;
    open_how how{};
    // O_NOFOLLOW and RESOLVE_NO_SYMLINKS together refuse a link in the last component as well as
    // in any earlier one.
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        // An empty relative path opens the root itself.
        const long fd = ::syscall(SYS_openat2, root, relative.empty() ? "." : relative.c_str(),
                                  &how, sizeof how);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        if (errno == EAGAIN || errno == EINTR) {
            // A rename elsewhere on the system raced the lookup; the kernel asks to try again.
            continue;
        }
        if (errno == ENOSYS) {
            unsupported = true;
        }
        // Any other failure leaves errno for the caller to return.
        return -1;
    }
}

// One component at a time, none of them followed; a link anywhere is ELOOP.
int openByWalk(int root, const std::string& relative, int flags) {
    // Starts from a fresh descriptor of the root so that the loop can replace current freely.
    Descriptor current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
        return -1;
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = relative.find('/', start);
        if (slash == std::string::npos) {
            break;
        }
        const std::string component = relative.substr(start, slash - start);
        // O_PATH needs only search permission, so folders the user may not read can still be
        // passed through.
        Descriptor next(
            ::openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            return -1;
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) {
            return -1;
        }
        if (!S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW with O_PATH opens a link itself, so it is found here and reported as
            // ELOOP. For "a/b/c", a and b are checked this way and only c is opened with the
            // caller's flags.
            errno = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
        current = std::move(next);
        start = slash + 1;
    }
    const std::string last = relative.substr(start);
    return ::openat(current.get(), last.empty() ? "." : last.c_str(),
                    flags | O_NOFOLLOW | O_CLOEXEC);
}

int openRelative(int root, const std::string& relative, int flags) {
    if (!g_walkOnly.load() && g_kernelResolves.load()) {
        bool unsupported = false;
        const int fd = openWithKernel(root, relative, flags, unsupported);
        if (!unsupported) {
            return fd;
        }
        // Once one call finds openat2 missing, every instance walks from then on.
        g_kernelResolves.store(false);
    }
    return openByWalk(root, relative, flags);
}

// A folder opened for reading can be fsynced; one that the user may only pass through cannot.
int openFolderRelative(int root, const std::string& relative, Descriptor& folder) {
    int fd = openRelative(root, relative, O_RDONLY | O_DIRECTORY);
    // EACCES here means the folder can be searched but not read. An O_PATH descriptor still serves
    // *at calls, and syncTouchedFolders reopens it for fsync.
    if (fd < 0 && errno == EACCES) {
        fd = openRelative(root, relative, O_PATH | O_DIRECTORY);
    }
    if (fd < 0 && errno == ENOTDIR) {
        // O_DIRECTORY reports a link as "not a folder"; say what is in the way.
        const Descriptor entry(openRelative(root, relative, O_PATH));
        struct stat info {};
        errno = entry.valid() && ::fstat(entry.get(), &info) == 0 && S_ISLNK(info.st_mode)
                    ? ELOOP
                    : ENOTDIR;
    }
    if (fd < 0) {
        return errno;
    }
    folder.reset(fd);
    return 0;
}

} // namespace

// Pending folder syncs are flushed so that no change is left unsynced when the object goes away.
RootedFolder::~RootedFolder() {
    syncTouchedFolders();
}

RootedFolder& RootedFolder::operator=(RootedFolder&& other) noexcept {
    // The folders noted under the old root are synced before they are replaced by the other
    // object's list.
    syncTouchedFolders();
    m_path = std::move(other.m_path);
    m_root = std::move(other.m_root);
    m_touched = std::move(other.m_touched);
    return *this;
}

int RootedFolder::open(const std::string& root) {
    // Changes under the previous root are synced before the root changes. A failed open leaves the
    // object closed, with m_root reset.
    syncTouchedFolders();
    m_root.reset();
    m_path = root;
    // "/data/" becomes "/data", and "/" stays, so holds and relativeOf compare against a single
    // form.
    while (m_path.size() > 1 && m_path.back() == '/') {
        m_path.pop_back();
    }
    // O_PATH keeps the root usable as a base for *at calls even when it cannot be read.
    const int fd = ::open(m_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    m_root.reset(fd);
    return 0;
}

bool RootedFolder::holds(const std::string& path) const {
    if (m_path.empty()) {
        return false;
    }
    if (m_path == "/") {
        return !path.empty() && path[0] == '/';
    }
    // The prefix must end at a "/" boundary: with root "/data", "/data/x" is held but "/database"
    // is not.
    return path.compare(0, m_path.size(), m_path) == 0 &&
           (path.size() == m_path.size() || path[m_path.size()] == '/');
}

int RootedFolder::relativeOf(const std::string& path, std::string& relative) const {
    if (!m_root.valid()) {
        return EBADF;
    }
    if (!holds(path)) {
        return EXDEV;
    }
    // Root "/data" and path "/data/a/b" give "a/b". The root itself gives "", since min() keeps
    // the start within the path.
    relative = path.substr(m_path == "/" ? 1 : std::min(path.size(), m_path.size() + 1));
    // Names from listings never hold these; a path that does is not one of the tree's own.
    std::size_t start = 0;
    // Every component is checked, so "a//b" and a trailing "a/" (whose last component is empty)
    // both give EINVAL.
    while (start <= relative.size() && !relative.empty()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string_view component(relative.data() + start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return EINVAL;
        }
        start = end + 1;
    }
    return 0;
}

int RootedFolder::openParent(const std::string& path, Descriptor& folder, std::string& name) const {
    std::string relative;
    if (const int error = relativeOf(path, relative); error != 0) {
        return error;
    }
    if (relative.empty()) {
        return EXDEV; // the root has no parent within the tree
    }
    const auto slash = relative.rfind('/');
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // "a/b" opens folder "a" with name "b". A bare "b" opens the root itself through the empty
    // path.
    return openFolderRelative(
        m_root.get(), slash == std::string::npos ? std::string() : relative.substr(0, slash),
        folder);
}

int RootedFolder::openBeneath(const std::string& path, int flags, Descriptor& opened) const {
    std::string relative;
    if (const int error = relativeOf(path, relative); error != 0) {
        return error;
    }
    const int fd = openRelative(m_root.get(), relative, flags);
    if (fd < 0) {
        return errno;
    }
    opened.reset(fd);
    return 0;
}

int RootedFolder::pin(const std::string& path, Descriptor& holder, std::string& pinned) const {
    if (m_root.valid() && path == m_path) {
        // The root has no parent in the tree, so a duplicate of the root descriptor stands for it.
        holder.reset(::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0));
        if (!holder.valid()) {
            return errno;
        }
        pinned = "/proc/self/fd/" + std::to_string(holder.get());
        return 0;
    }
    std::string name;
    if (const int error = openParent(path, holder, name); error != 0) {
        return error;
    }
    // The /proc path lets path-based calls reach the entry through the held folder. It stays valid
    // only while holder is open.
    pinned = "/proc/self/fd/" + std::to_string(holder.get()) + "/" + name;
    return 0;
}

int RootedFolder::statusOf(const std::string& path, struct stat& info) const {
    if (m_root.valid() && path == m_path) {
        return ::fstat(m_root.get(), &info) == 0 ? 0 : errno;
    }
    Descriptor folder;
    std::string name;
    if (const int error = openParent(path, folder, name); error != 0) {
        return error;
    }
    // AT_SYMLINK_NOFOLLOW makes a link report itself, not its target.
    return ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RootedFolder::status(const std::string& path, LocalStatus& status) const {
    struct stat info {};
    if (const int error = statusOf(path, info); error != 0) {
        return error;
    }
    status = localStatusFrom(info);
    return 0;
}

bool RootedFolder::taken(const std::string& path) const {
    LocalStatus ignored;
    const int error = status(path, ignored);
    // Any other error counts as taken. EACCES, ELOOP from a link in the parent chain, or EXDEV
    // outside the root all keep a path from being treated as free.
    return error != ENOENT && error != ENOTDIR;
}

int RootedFolder::makeFolder(const std::string& path) {
    Descriptor folder;
    std::string name;
    if (const int error = openParent(path, folder, name); error != 0) {
        return error;
    }
    // The process umask still narrows the 0777.
    if (::mkdirat(folder.get(), name.c_str(), 0777) != 0) {
        return errno;
    }
    noteChanged(folder.get());
    return 0;
}

int RootedFolder::removeFolder(const std::string& path) {
    Descriptor folder;
    std::string name;
    if (const int error = openParent(path, folder, name); error != 0) {
        return error;
    }
    if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        return errno;
    }
    noteChanged(folder.get());
    return 0;
}

int RootedFolder::removeFile(const std::string& path) {
    Descriptor folder;
    std::string name;
    if (const int error = openParent(path, folder, name); error != 0) {
        return error;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        return errno;
    }
    noteChanged(folder.get());
    return 0;
}

int RootedFolder::rename(const std::string& source, const std::string& target) {
    Descriptor from;
    Descriptor to;
    std::string fromName;
    std::string toName;
    if (const int error = openParent(source, from, fromName); error != 0) {
        return error;
    }
    if (const int error = openParent(target, to, toName); error != 0) {
        return error;
    }
    if (::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) != 0) {
        return errno;
    }
    // Both parents are noted. When they are the same folder, noteChanged records it only once.
    noteChanged(to.get());
    noteChanged(from.get());
    return 0;
}

int RootedFolder::setMode(const std::string& path, unsigned mode) const {
    // O_PATH pins the entry itself: a link has no mode of its own, and changing its target
    // could reach outside the tree.
    Descriptor entry;
    if (const int error = openBeneath(path, O_PATH, entry); error != 0) {
        return error;
    }
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) {
        return errno;
    }
    // A link is left unchanged and reported as success.
    if (S_ISLNK(info.st_mode)) {
        return 0;
    }
    const std::string procPath = "/proc/self/fd/" + std::to_string(entry.get());
    // chmod through the /proc path of the O_PATH descriptor reaches the entry already resolved
    // beneath the root, not a path looked up again. The mask drops any file type bits.
    return ::chmod(procPath.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

int RootedFolder::setModifiedTime(const std::string& path, const timespec& time) const {
    Descriptor folder;
    std::string name;
    if (const int error = openParent(path, folder, name); error != 0) {
        return error;
    }
    // UTIME_OMIT leaves the access time untouched.
    const timespec times[2] = {{0, UTIME_OMIT}, time};
    return ::utimensat(folder.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

void RootedFolder::noteChanged(int folder) {
    struct stat info {};
    if (folder < 0 || ::fstat(folder, &info) != 0) {
        return;
    }
    const std::pair<std::uint64_t, std::uint64_t> key{info.st_dev, info.st_ino};
    // Keying by device and inode records a folder once, however many descriptors name it.
    if (m_touched.count(key) != 0) {
        return;
    }
    if (m_touched.size() >= kMostPendingFolders) {
        // At 64 pending folders the whole set is synced and cleared before the new one is added.
        syncTouchedFolders();
    }
    // A duplicate is kept so the caller may close its own descriptor. If dup fails, the folder is
    // simply not recorded.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
        m_touched.emplace(key, Descriptor(copy));
    }
}

int RootedFolder::syncTouchedFolders() {
    int result = 0;
    for (auto& [key, folder] : m_touched) {
        int fd = folder.get();
        Descriptor reopened;
        if ((::fcntl(fd, F_GETFL) & O_PATH) != 0) {
            // A folder the user may only pass through was opened as O_PATH, which fsync refuses.
            reopened.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // If the reopen fails, fd becomes -1 and this folder is skipped.
            fd = reopened.get();
        }
        if (fd < 0) {
            continue;
        }
        if (::fsync(fd) == 0) {
            ++g_folderSyncs;
        } else if (result == 0 && errno != EINVAL) {
            result = errno;
        }
    }
    // The set is cleared whether or not each sync succeeded, so a failure is reported once.
    m_touched.clear();
    return result;
}

void RootedFolder::useDescriptorWalkForTesting(bool walk) {
    g_walkOnly.store(walk);
}

std::uint64_t RootedFolder::folderSyncsForTesting() {
    return g_folderSyncs.load();
}

} // namespace tdv
