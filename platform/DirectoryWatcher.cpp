#include "platform/DirectoryWatcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tdv {
namespace {

// No IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE: a task reading its own folders must not count as a
// change, or every run would trigger the next one.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

constexpr std::size_t kReadBufferSize = std::size_t{64} * 1024;
// Bounds one poll under a writer that never pauses; what is left waits for the next poll.
constexpr int kMaxReadsPerPoll = 64;

using TaskSet = std::set<std::int64_t>;

std::string joinPath(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

std::string cleanFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// -1 for events that are no change of a name (IN_IGNORED and the like).
int actionOf(std::uint32_t mask) {
    if (mask & IN_MOVED_TO) {
        return kChangeRenamedNew;
    }
    if (mask & IN_CREATE) {
        return kChangeAdded;
    }
    if (mask & IN_DELETE) {
        return kChangeRemoved;
    }
    if (mask & IN_MOVED_FROM) {
        return kChangeRenamedOld;
    }
    if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
        return kChangeModified;
    }
    return -1;
}

} // namespace

struct CDirectoryWatcher::Impl {
    struct Watch {
        std::string path;
        TaskSet tasks;
    };

    std::mutex lock;
    int fd = -1;
    // Changes whenever fd is closed, so that a poll that waited on a closed descriptor does not
    // read from whatever reused its number.
    std::uint64_t generation = 0;
    // inotify gives one wd per folder however often it is added, so tasks share watches.
    std::unordered_map<int, Watch> watches;
    // Sorted, so that a folder's subtree is one range.
    std::map<std::string, int> byPath;
    std::map<std::int64_t, std::vector<std::string>> roots;
    std::vector<char> buffer;

    ~Impl() { closeInstance(); }

    void closeInstance() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            ++generation;
        }
        watches.clear();
        byPath.clear();
        roots.clear();
    }

    bool isRoot(std::int64_t task, const std::string& path) const {
        const auto found = roots.find(task);
        return found != roots.end() &&
               std::find(found->second.begin(), found->second.end(), path) != found->second.end();
    }

    void forget(int wd, bool removeFromKernel) {
        const auto found = watches.find(wd);
        if (found == watches.end()) {
            return;
        }
        const auto path = byPath.find(found->second.path);
        if (path != byPath.end() && path->second == wd) {
            byPath.erase(path);
        }
        watches.erase(found);
        if (removeFromKernel && fd >= 0) {
            // EINVAL when the kernel dropped it already (folder removed): nothing to do then.
            (void)::inotify_rm_watch(fd, wd);
        }
    }

    void remember(int wd, const std::string& folder, const TaskSet& tasks,
                  std::vector<std::pair<int, std::int64_t>>* added) {
        auto [entry, inserted] = watches.try_emplace(wd);
        Watch& watch = entry->second;
        if (!inserted && watch.path != folder) {
            // Moved while its events were lost, or reached through a bind mount: the latest path
            // is the one that works now.
            const auto old = byPath.find(watch.path);
            if (old != byPath.end() && old->second == wd) {
                byPath.erase(old);
            }
        }
        watch.path = folder;
        auto [slot, fresh] = byPath.try_emplace(folder, wd);
        if (!fresh && slot->second != wd) {
            // The folder was removed and made again while its events were lost.
            const auto stale = watches.find(slot->second);
            if (stale != watches.end()) {
                watch.tasks.insert(stale->second.tasks.begin(), stale->second.tasks.end());
                (void)::inotify_rm_watch(fd, stale->first);
                watches.erase(stale);
            }
            slot->second = wd;
        }
        for (const std::int64_t task : tasks) {
            if (watch.tasks.insert(task).second && added != nullptr) {
                added->emplace_back(wd, task);
            }
        }
    }

    // Watches the folder and every folder below it for the tasks. Returns 0 or the errno of a
    // failure that leaves the tree incompletely watched: any failure for the top folder, and
    // running out of watches or memory below it. Other folders below that cannot be watched
    // (no permission, gone meanwhile) are left out.
    int addTree(const std::string& top, bool followTop, const TaskSet& tasks,
                std::vector<std::pair<int, std::int64_t>>* added) {
        std::vector<std::string> pending{top};
        std::unordered_set<int> seen;
        bool first = true;
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const bool follow = first && followTop;
            const bool isTop = first;
            first = false;
            // The watch comes before the listing: a folder made in between then shows up in one
            // of the two.
            const int wd = ::inotify_add_watch(
                fd, folder.c_str(), follow ? (kWatchMask & ~IN_DONT_FOLLOW) : kWatchMask);
            if (wd < 0) {
                const int error = errno;
                if (isTop || error == ENOSPC || error == ENOMEM) {
                    return error;
                }
                continue;
            }
            if (!seen.insert(wd).second) {
                continue; // a bind mount leading back into the tree
            }
            remember(wd, folder, tasks, added);

            const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                         (follow ? 0 : O_NOFOLLOW));
            if (dirFd < 0) {
                continue;
            }
            DIR* dir = ::fdopendir(dirFd);
            if (dir == nullptr) {
                ::close(dirFd);
                continue;
            }
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == "..") {
                    continue;
                }
                bool isFolder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat info {};
                    isFolder = ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(info.st_mode);
                }
                if (isFolder) {
                    pending.push_back(joinPath(folder, name));
                }
            }
            ::closedir(dir);
        }
        return 0;
    }

    // Unwatches the folder and everything below it. Tasks whose root was in there and that are
    // not in notified learn of it through one record with the root's path.
    void dropTree(const std::string& folder, int action, TaskSet notified, std::int64_t now,
                  std::vector<SChangeRecord>& out) {
        std::vector<int> doomed;
        if (const auto self = byPath.find(folder); self != byPath.end()) {
            doomed.push_back(self->second);
        }
        const std::string prefix = folder == "/" ? folder : folder + "/";
        for (auto below = byPath.lower_bound(prefix);
             below != byPath.end() && below->first.starts_with(prefix); ++below) {
            if (below->first != folder) {
                doomed.push_back(below->second);
            }
        }
        for (const int wd : doomed) {
            const auto found = watches.find(wd);
            if (found == watches.end()) {
                continue;
            }
            for (const std::int64_t task : found->second.tasks) {
                if (isRoot(task, found->second.path) && notified.insert(task).second) {
                    out.push_back(SChangeRecord{task, found->second.path, action, now});
                }
            }
            forget(wd, true);
        }
    }

    void overflow(std::int64_t now, std::vector<SChangeRecord>& out) {
        for (const auto& [task, folders] : roots) {
            if (!folders.empty()) {
                out.push_back(SChangeRecord{task, folders.front(), kChangeOverflow, now});
            }
        }
        // Folders made while events were lost have no watch yet.
        for (const auto& [task, folders] : roots) {
            for (const std::string& folder : folders) {
                (void)addTree(folder, true, TaskSet{task}, nullptr);
            }
        }
    }

    void handle(std::uint32_t mask, int wd, std::string_view name, std::int64_t now,
                std::vector<SChangeRecord>& out) {
        if (mask & IN_Q_OVERFLOW) {
            overflow(now, out);
            return;
        }
        const auto found = watches.find(wd);
        if (found == watches.end()) {
            return; // dropped already; its last events may still come
        }
        // Copies: the maps change below.
        const std::string folder = found->second.path;
        const TaskSet tasks = found->second.tasks;

        if (mask & IN_IGNORED) {
            forget(wd, false);
            return;
        }
        if (mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
            // Below a root, the parent's watch reports the name.
            for (const std::int64_t task : tasks) {
                if (isRoot(task, folder)) {
                    out.push_back(SChangeRecord{task, folder, kChangeRemoved, now});
                }
            }
            forget(wd, false);
            return;
        }
        if (mask & IN_MOVE_SELF) {
            // Its watches would report under a path that is no longer there.
            dropTree(folder, kChangeRenamedOld, TaskSet{}, now, out);
            return;
        }
        const int action = actionOf(mask);
        if (action < 0) {
            return;
        }
        const std::string path = name.empty() ? folder : joinPath(folder, name);
        for (const std::int64_t task : tasks) {
            // A folder's own attributes also reach its parent's watch, named; without a name
            // only a root has no parent to report it.
            if (!name.empty() || isRoot(task, folder)) {
                out.push_back(SChangeRecord{task, path, action, now});
            }
        }
        if (!(mask & IN_ISDIR) || name.empty()) {
            return;
        }
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            const int error = addTree(path, false, tasks, nullptr);
            if (error == ENOSPC || error == ENOMEM) {
                // Changes in there will be missed.
                for (const std::int64_t task : tasks) {
                    out.push_back(SChangeRecord{task, path, kChangeOverflow, now});
                }
            }
        } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
            dropTree(path, action, tasks, now, out);
        }
    }

    // 0, or the errno of a failed read.
    int readEvents(std::vector<SChangeRecord>& out) {
        if (buffer.empty()) {
            buffer.resize(kReadBufferSize);
        }
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        for (int reads = 0; reads < kMaxReadsPerPoll;) {
            const ssize_t length = ::read(fd, buffer.data(), buffer.size());
            if (length < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN ? 0 : errno;
            }
            ++reads;
            std::size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(length)) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                const char* name = buffer.data() + offset + sizeof event;
                const std::string_view nameView(name, ::strnlen(name, event.len));
                handle(event.mask, event.wd, nameView, now, out);
                offset += sizeof event + event.len;
            }
            if (length == 0) {
                return 0;
            }
        }
        return 0;
    }
};

CDirectoryWatcher::CDirectoryWatcher() : m_impl(new Impl) {}

CDirectoryWatcher::~CDirectoryWatcher() {
    delete m_impl;
}

int CDirectoryWatcher::startWatching(const std::string& folder, std::int64_t taskNumber) {
    const std::lock_guard guard(m_impl->lock);
    const std::string root = cleanFolder(folder);
    // The root itself may be a link to a folder, as a task's folder may; nothing below is
    // followed.
    struct stat info {};
    if (root.empty()) {
        m_lastError = ENOENT;
        return kWatchCannotOpen;
    }
    if (::stat(root.c_str(), &info) != 0) {
        m_lastError = errno;
        return kWatchCannotOpen;
    }
    if (!S_ISDIR(info.st_mode)) {
        m_lastError = ENOTDIR;
        return kWatchCannotOpen;
    }
    if (m_impl->fd < 0) {
        m_impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_impl->fd < 0) {
            m_lastError = errno;
            return kWatchNoInstance;
        }
    }
    std::vector<std::pair<int, std::int64_t>> added;
    const int error = m_impl->addTree(root, true, TaskSet{taskNumber}, &added);
    if (error != 0) {
        // All or nothing, so that a failed call needs no stopWatching.
        for (const auto& [wd, task] : added) {
            const auto found = m_impl->watches.find(wd);
            if (found != m_impl->watches.end() && found->second.tasks.erase(task) != 0 &&
                found->second.tasks.empty()) {
                m_impl->forget(wd, true);
            }
        }
        m_lastError = error;
        if (error == ENOSPC) {
            return kWatchFailed;
        }
        return error == ENOMEM ? kWatchNoMemory : kWatchCannotOpen;
    }
    std::vector<std::string>& folders = m_impl->roots[taskNumber];
    if (std::find(folders.begin(), folders.end(), root) == folders.end()) {
        folders.push_back(root);
    }
    return kWatchOk;
}

void CDirectoryWatcher::stopWatching(std::int64_t taskNumber) {
    const std::lock_guard guard(m_impl->lock);
    m_impl->roots.erase(taskNumber);
    std::vector<int> unused;
    for (auto& [wd, watch] : m_impl->watches) {
        if (watch.tasks.erase(taskNumber) != 0 && watch.tasks.empty()) {
            unused.push_back(wd);
        }
    }
    for (const int wd : unused) {
        m_impl->forget(wd, true);
    }
}

void CDirectoryWatcher::stopAll() {
    const std::lock_guard guard(m_impl->lock);
    m_impl->closeInstance();
}

std::size_t CDirectoryWatcher::watchCount() const {
    const std::lock_guard guard(m_impl->lock);
    return m_impl->watches.size();
}

int CDirectoryWatcher::poll(std::vector<SChangeRecord>& changes, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    changes.clear();
    const bool forever = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        int fd = -1;
        std::uint64_t generation = 0;
        {
            const std::lock_guard guard(m_impl->lock);
            fd = m_impl->fd;
            generation = m_impl->generation;
        }
        if (fd < 0) {
            return kWatchPollFailed; // nothing is watched: the caller waits instead of spinning
        }
        int wait = -1;
        if (!forever) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        // Waits without the lock, so that other threads can start and stop watches meanwhile.
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno != EINTR) {
            return kWatchPollFailed;
        }
        if (ready > 0) {
            const std::lock_guard guard(m_impl->lock);
            if (m_impl->fd == fd && m_impl->generation == generation) {
                if ((entry.revents & (POLLERR | POLLNVAL)) != 0 ||
                    m_impl->readEvents(changes) != 0) {
                    return kWatchPollFailed;
                }
                if (!changes.empty()) {
                    return kWatchOk;
                }
            }
        }
        if (!forever && Clock::now() >= deadline) {
            return kWatchTimeout;
        }
    }
}

} // namespace tdv
