#include "platform/SafeCopy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "platform/LocalFiles.h"
#include "platform/Security.h"

namespace tdv {
namespace {

constexpr std::size_t kChunk = 8u << 20;

std::atomic<std::uint64_t> g_fileSyncs{0};
std::atomic<std::uint64_t> g_fileSystemSyncs{0};
std::atomic<int> g_failFileSystemSyncs{0};

std::mutex g_replaceHookLock;
std::function<void(ReplaceMoment, const FolderEntry&)> g_replaceHook;

void replaceHook(ReplaceMoment moment, const FolderEntry& target) {
    std::function<void(ReplaceMoment, const FolderEntry&)> hook;
    {
        std::lock_guard guard(g_replaceHookLock);
        hook = g_replaceHook;
    }
    if (hook) {
        hook(moment, target);
    }
}

// A fresh temporary entry beside target (whose name may carry a folder part when it is a path).
FolderEntry temporaryBeside(const FolderEntry& target) {
    const auto slash = target.name.rfind('/');
    return {target.folder,
            (slash == std::string::npos ? std::string() : target.name.substr(0, slash + 1)) +
                newTemporaryName()};
}

// File systems that refused a reflink once; asking again for every file costs a system call.
class NoReflinkDevices {
public:
    bool contains(dev_t device) {
        std::lock_guard guard(m_lock);
        return m_devices.count(device) != 0;
    }
    void add(dev_t device) {
        std::lock_guard guard(m_lock);
        m_devices.insert(device);
    }

private:
    std::mutex m_lock;
    std::unordered_set<dev_t> m_devices;
};

NoReflinkDevices& noReflinkDevices() {
    static NoReflinkDevices devices;
    return devices;
}

// Copies the data of one open file into another, chunk by chunk.
CopyResult copyData(int in, int out, std::uint64_t total, const CopyProgress& progress,
                    int& error) {
    struct stat target {};
    const bool known = ::fstat(out, &target) == 0;
    if (total > 0 && !(known && noReflinkDevices().contains(target.st_dev))) {
        if (::ioctl(out, FICLONE, in) == 0) {
            return (!progress || progress(total, total)) ? CopyResult::Done : CopyResult::Stopped;
        }
        if (known && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL)) {
            noReflinkDevices().add(target.st_dev);
        }
    }
    std::uint64_t done = 0;
    bool useRange = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t copied = -1;
        if (useRange) {
            copied = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (copied < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                useRange = false;
                continue;
            }
        } else {
            buffer.resize(1u << 20);
            copied = ::read(in, buffer.data(), buffer.size());
            if (copied > 0) {
                for (ssize_t written = 0; written < copied;) {
                    const ssize_t step = ::write(out, buffer.data() + written,
                                                 static_cast<std::size_t>(copied - written));
                    if (step < 0) {
                        if (errno == EINTR) {
                            continue;
                        }
                        error = errno;
                        return CopyResult::Failed;
                    }
                    written += step;
                }
            }
        }
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return CopyResult::Failed;
        }
        if (copied == 0) {
            return CopyResult::Done;
        }
        done += static_cast<std::uint64_t>(copied);
        if (progress && !progress(done, total)) {
            return CopyResult::Stopped;
        }
    }
}

// The mode bits onto the new file. A file system that refuses the set-user-ID, set-group-ID or
// sticky bit (FAT) still gets the permission bits; one that refuses every mode leaves the file as
// it was made. Returns 0 or the errno of the refusal.
int setModeBits(int fd, unsigned mode) {
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0) {
        return 0;
    }
    const int error = errno;
    if ((mode & 07000) != 0) {
        [[maybe_unused]] const int plain = ::fchmod(fd, static_cast<mode_t>(mode & 0777));
    }
    return error;
}

// Gives the filled temporary file its mode (and, from securitySource when that is open, the
// source's whole security) and times, all through its descriptor while no one else looks for
// it, and makes its data durable. New files are synced too: a run that reported a copy done must
// not lose it to a power failure. Refused steps are only noted in details: the content is what
// counts. On failure the file is closed and removed.
CopyResult finishData(int out, const FolderEntry& temporary, unsigned mode, const timespec* times,
                      CopyResult result, int& error, CopyDetails& details, bool syncData = true,
                      int securitySource = -1) {
    if (result == CopyResult::Done) {
        details.modeError = setModeBits(out, mode);
        if (securitySource >= 0) {
            details.securityError = copySecurity(securitySource, out, false);
        }
        details.timeError = times != nullptr && ::futimens(out, times) != 0 ? errno : 0;
        if (!syncData) {
            // The sync is owed (and done in a batch); the disk may start on the data meanwhile.
            ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
        } else if (::fsync(out) != 0) {
            error = errno;
            result = CopyResult::Failed;
        } else {
            ++g_fileSyncs;
        }
    }
    if (result != CopyResult::Done) {
        ::close(out);
        ::unlinkat(temporary.folder, temporary.name.c_str(), 0);
    }
    return result;
}

// Some file systems stamp a renamed file with the time of the rename (FAT through FUSE), and
// FUSE may not take a modification time without the access time: the renamed file gets its
// times once more where they moved.
void keepTimesAfterRename(const FolderEntry& target, const timespec (&times)[2],
                          CopyDetails& details) {
    struct stat renamed {};
    if (::fstatat(target.folder, target.name.c_str(), &renamed, AT_SYMLINK_NOFOLLOW) == 0 &&
        (renamed.st_mtim.tv_sec != times[1].tv_sec ||
         renamed.st_mtim.tv_nsec != times[1].tv_nsec) &&
        ::utimensat(target.folder, target.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        details.timeError == 0) {
        details.timeError = errno;
    }
}

bool exchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Puts what is under the temporary name (the entry the target held) back at the target.
int putBack(const FolderEntry& temporary, const FolderEntry& target) {
    if (::renameat2(temporary.folder, temporary.name.c_str(), target.folder, target.name.c_str(),
                    RENAME_EXCHANGE) == 0) {
        return 0;
    }
    return ::renameat(temporary.folder, temporary.name.c_str(), target.folder,
                      target.name.c_str()) == 0
               ? 0
               : errno;
}

// The copy takes the target's place, asking check about what was there at that moment.
// Returns 0, errno, or ECANCELED when check said no; keep is set when the temporary name then
// holds something that is not the copy (an old entry that could not be put back) and must stay.
int replaceChecked(const FolderEntry& temporary, const FolderEntry& target,
                   const ReplacedCheck& check, bool& keep) {
    if (::renameat2(temporary.folder, temporary.name.c_str(), target.folder, target.name.c_str(),
                    RENAME_EXCHANGE) == 0) {
        // The old entry, under the temporary name now: whatever was done to it up to the
        // exchange shows here, and nothing done after can reach the copy's name any more.
        struct stat replaced {};
        if (::fstatat(temporary.folder, temporary.name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            check(&replaced)) {
            if (::unlinkat(temporary.folder, temporary.name.c_str(), 0) != 0) {
                keep = true; // not a file after all: left for its owner to see
            }
            return 0;
        }
        if (const int error = putBack(temporary, target); error != 0) {
            keep = true;
            return error;
        }
        return ECANCELED;
    }
    if (errno == ENOENT) {
        // Nothing was there; nothing may have appeared by the time of the rename either.
        if (!check(nullptr)) {
            return ECANCELED;
        }
        if (::renameat2(temporary.folder, temporary.name.c_str(), target.folder,
                        target.name.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno == EEXIST) {
            return ECANCELED;
        }
        if (!exchangeUnsupported(errno)) {
            return errno;
        }
    } else if (!exchangeUnsupported(errno)) {
        return errno;
    }
    // No exchange here: the narrowest check is the one just before the rename.
    struct stat found {};
    const bool present =
        ::fstatat(target.folder, target.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) {
        return errno;
    }
    if (!check(present ? &found : nullptr)) {
        return ECANCELED;
    }
    return ::renameat(temporary.folder, temporary.name.c_str(), target.folder,
                      target.name.c_str()) == 0
               ? 0
               : errno;
}

// Closes the filled temporary file and renames it over the target (checked, with check); any
// failure removes it and leaves the target alone.
int closeAndRename(int out, const FolderEntry& temporary, const FolderEntry& target,
                   const ReplacedCheck& check = {}) {
    int error = 0;
    if (out >= 0 && ::close(out) != 0) {
        error = errno;
    }
    bool keep = false;
    if (error == 0) {
        replaceHook(ReplaceMoment::BeforeRename, target);
        if (check) {
            error = replaceChecked(temporary, target, check, keep);
        } else if (::renameat(temporary.folder, temporary.name.c_str(), target.folder,
                              target.name.c_str()) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        if (!keep) {
            ::unlinkat(temporary.folder, temporary.name.c_str(), 0);
        }
        return error;
    }
    replaceHook(ReplaceMoment::AfterRename, target);
    return 0;
}

// A link is staged with its own time: a link stamped with the time of the copy would look newer
// than its source on the next run and be copied again, back and forth.
CopyResult stageLink(const FolderEntry& source, const struct stat& sourceInfo,
                     const FolderEntry& temporary, int& error, CopyDetails& details) {
    std::string text;
    if (const int readError = readLinkTarget(source.folder, source.name.c_str(), text);
        readError != 0) {
        error = readError;
        return CopyResult::Failed;
    }
    if (::symlinkat(text.c_str(), temporary.folder, temporary.name.c_str()) != 0) {
        error = errno;
        return CopyResult::Failed;
    }
    const timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
    details.timeError =
        ::utimensat(temporary.folder, temporary.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0
            ? 0
            : errno;
    return CopyResult::Done;
}

// The change time too: a file rewritten in place with its modification time put back keeps its
// size and that time, but no one can set the change time back.
bool sameSource(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

} // namespace

std::string newTemporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char digits[kTemporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    return std::string(kTemporaryPrefix) + digits + std::string(kTemporarySuffix);
}

bool isTemporaryName(std::string_view name) {
    // Exactly the names the program writes: anything else of a like shape is a user's file.
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits + kTemporarySuffix.size() ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
        name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) {
        return false;
    }
    const std::string_view digits = name.substr(kTemporaryPrefix.size(), kTemporaryDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

bool removeStaleTemporaryEntry(int folder, const char* name) {
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool removed = false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && now.tv_sec - info.st_mtim.tv_sec >= 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        removed = ::unlinkat(folder, name, 0) == 0;
    }
    ::close(fd);
    return removed;
}

} // namespace

bool removeStaleTemporaryFile(const std::string& path) {
    const auto slash = path.rfind('/');
    if (!isTemporaryName(slash == std::string::npos ? path : path.substr(slash + 1))) {
        return false;
    }
    return removeStaleTemporaryEntry(AT_FDCWD, path.c_str());
}

std::size_t removeStaleTemporaryFiles(int folder) {
    // The names first: removing entries while the folder is read may skip or repeat others.
    std::vector<std::string> names;
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return 0;
    }
    ::rewinddir(entries);
    while (const dirent* entry = ::readdir(entries)) {
        if (isTemporaryName(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(entries);
    std::size_t removed = 0;
    for (const std::string& name : names) {
        removed += removeStaleTemporaryEntry(folder, name.c_str()) ? 1 : 0;
    }
    return removed;
}

StagedCopy::~StagedCopy() {
    abandon();
}

void StagedCopy::abandon() {
    if (!m_pending) {
        return;
    }
    m_pending = false;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    ::unlinkat(m_temporary.folder, m_temporary.name.c_str(), 0);
}

int StagedCopy::commit(const ReplacedCheck& check) {
    if (!m_pending) {
        return EINVAL;
    }
    if (m_syncError != 0) {
        // The batch sync that held this copy failed: whatever of its data the disk lost, the
        // copy must not take the target's place.
        const int error = m_syncError;
        abandon();
        return error;
    }
    if (!m_dataSynced && m_fd >= 0) {
        if (::fsync(m_fd) != 0) {
            const int error = errno;
            abandon();
            return error;
        }
        ++g_fileSyncs;
    }
    m_pending = false;
    const int fd = m_fd;
    m_fd = -1;
    const int error = closeAndRename(fd, m_temporary, m_target, check);
    if (error == 0) {
        keepTimesAfterRename(m_target, m_times, m_details);
    }
    return error;
}

CopyResult stageCopy(const std::string& source, const std::string& target,
                     const CopyProgress& progress, StagedCopy& staged, int& error) {
    return stageCopy(FolderEntry{AT_FDCWD, source}, FolderEntry{AT_FDCWD, target}, progress, staged,
                     error);
}

CopyResult stageCopy(const FolderEntry& source, const FolderEntry& target,
                     const CopyProgress& progress, StagedCopy& staged, int& error,
                     const StageOptions& options) {
    error = 0;
    staged.abandon();
    staged.m_details = {};
    staged.m_dataSynced = false;
    staged.m_syncError = 0;
    struct stat sourceInfo {};
    if (::fstatat(source.folder, source.name.c_str(), &sourceInfo, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return CopyResult::Failed;
    }
    if (!S_ISLNK(sourceInfo.st_mode) && !S_ISREG(sourceInfo.st_mode)) {
        error = EINVAL;
        return CopyResult::Failed;
    }
    const FolderEntry temporary = temporaryBeside(target);
    if (S_ISLNK(sourceInfo.st_mode)) {
        const CopyResult linked = stageLink(source, sourceInfo, temporary, error, staged.m_details);
        if (linked == CopyResult::Done && options.copySecurity) {
            // A link has an owner and nothing more; the call acts on the new link itself.
            staged.m_details.securityError =
                ::fchownat(temporary.folder, temporary.name.c_str(), sourceInfo.st_uid,
                           sourceInfo.st_gid, AT_SYMLINK_NOFOLLOW) == 0
                    ? 0
                    : errno;
        }
        if (linked == CopyResult::Done) {
            staged.m_times[0] = sourceInfo.st_atim;
            staged.m_times[1] = sourceInfo.st_mtim;
            staged.m_temporary = temporary;
            staged.m_target = target;
            staged.m_source = {true, static_cast<std::uint64_t>(sourceInfo.st_size),
                               sourceInfo.st_mtim};
            staged.m_pending = true;
            staged.m_dataSynced = true; // a link's text is written with its entry
        }
        return linked;
    }
    // O_NONBLOCK: should the entry have become a FIFO meanwhile, the open must not wait for a
    // writer; the type is checked again on what was opened.
    const int in = ::openat(source.folder, source.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) {
        error = errno;
        return CopyResult::Failed;
    }
    // What the copy reads is compared with this, not with the earlier lstat.
    if (::fstat(in, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        error = S_ISREG(sourceInfo.st_mode) ? errno : EINVAL;
        ::close(in);
        return CopyResult::Failed;
    }
    const int out = ::openat(temporary.folder, temporary.name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        error = errno;
        ::close(in);
        return CopyResult::Failed;
    }
    // Held until the file is closed: a later run can tell this file from a crashed copy's.
    ::flock(out, LOCK_EX);
    CopyResult copied =
        copyData(in, out, static_cast<std::uint64_t>(sourceInfo.st_size), progress, error);
    if (copied == CopyResult::Done) {
        // Appended to or rewritten in place while it was read: the copy matches no version.
        struct stat after {};
        if (::fstat(in, &after) != 0) {
            error = errno;
            copied = CopyResult::Failed;
        } else if (!sameSource(sourceInfo, after)) {
            error = EAGAIN;
            copied = CopyResult::SourceChanged;
        }
    }
    const timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
    copied = finishData(out, temporary, options.keepMode ? options.mode : sourceInfo.st_mode, times,
                        copied, error, staged.m_details, options.syncData,
                        options.copySecurity ? in : -1);
    ::close(in);
    if (copied != CopyResult::Done) {
        return copied;
    }
    staged.m_dataSynced = options.syncData;
    staged.m_fd = out;
    staged.m_temporary = temporary;
    staged.m_target = target;
    staged.m_source = {false, static_cast<std::uint64_t>(sourceInfo.st_size), sourceInfo.st_mtim};
    staged.m_times[0] = times[0];
    staged.m_times[1] = times[1];
    staged.m_pending = true;
    return CopyResult::Done;
}

void syncStagedData(const std::vector<StagedCopy*>& copies) {
    // syncfs reports write-back failures only from Linux 5.8 on; before, a failure could pass
    // unseen, so every file is synced on its own.
    static const bool syncfsReports = [] {
        utsname names{};
        int major = 0;
        int minor = 0;
        return ::uname(&names) == 0 && std::sscanf(names.release, "%d.%d", &major, &minor) == 2 &&
               (major > 5 || (major == 5 && minor >= 8));
    }();
    if (!syncfsReports && g_failFileSystemSyncs.load() == 0) {
        return;
    }
    std::map<dev_t, std::vector<StagedCopy*>> byDevice;
    for (StagedCopy* copy : copies) {
        struct stat info {};
        if (copy != nullptr && copy->m_pending && !copy->m_dataSynced && copy->m_fd >= 0 &&
            ::fstat(copy->m_fd, &info) == 0) {
            byDevice[info.st_dev].push_back(copy);
        }
    }
    for (auto& [device, staged] : byDevice) {
        // A failure is not narrowed down by syncing file by file: every copy of the batch on
        // that file system fails (the next run copies them again).
        const int injected = g_failFileSystemSyncs.load();
        if (injected != 0 || ::syncfs(staged.front()->m_fd) != 0) {
            const int error = injected != 0 ? injected : errno;
            for (StagedCopy* copy : staged) {
                copy->m_syncError = error;
            }
            continue;
        }
        ++g_fileSystemSyncs;
        for (StagedCopy* copy : staged) {
            copy->m_dataSynced = true;
        }
    }
}

void setReplaceHookForTesting(std::function<void(ReplaceMoment, const FolderEntry& target)> hook) {
    std::lock_guard guard(g_replaceHookLock);
    g_replaceHook = std::move(hook);
}

void failFileSystemSyncsForTesting(int error) {
    g_failFileSystemSyncs = error;
}

std::uint64_t fileSystemSyncsForTesting() {
    return g_fileSystemSyncs.load();
}

std::uint64_t fileSyncsForTesting() {
    return g_fileSyncs.load();
}

CopyResult copyFileSafely(const std::string& source, const std::string& target,
                          const CopyProgress& progress, int& error, CopyDetails* details) {
    return copyFileSafely(FolderEntry{AT_FDCWD, source}, FolderEntry{AT_FDCWD, target}, progress,
                          error, details);
}

CopyResult copyFileSafely(const FolderEntry& source, const FolderEntry& target,
                          const CopyProgress& progress, int& error, CopyDetails* details) {
    StagedCopy staged;
    const CopyResult result = stageCopy(source, target, progress, staged, error);
    if (result != CopyResult::Done) {
        return result;
    }
    error = staged.commit();
    if (details != nullptr) {
        *details = staged.details();
    }
    return error == 0 ? CopyResult::Done : CopyResult::Failed;
}

CopyResult writeFileSafely(const std::string& target, unsigned mode,
                           std::int64_t modifiedNanoseconds,
                           const std::function<bool(int fd)>& write, int& error,
                           const std::function<bool()>& beforeReplace, CopyDetails* details) {
    return writeFileSafely(FolderEntry{AT_FDCWD, target}, mode, modifiedNanoseconds, write, error,
                           beforeReplace, details);
}

CopyResult writeFileSafely(const FolderEntry& target, unsigned mode,
                           std::int64_t modifiedNanoseconds,
                           const std::function<bool(int fd)>& write, int& error,
                           const std::function<bool()>& beforeReplace, CopyDetails* details) {
    error = 0;
    CopyDetails refused;
    const FolderEntry temporary = temporaryBeside(target);
    const int out = ::openat(temporary.folder, temporary.name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        error = errno;
        return CopyResult::Failed;
    }
    ::flock(out, LOCK_EX);
    const CopyResult written =
        write(out) ? CopyResult::Done : (error == 0 ? CopyResult::Stopped : CopyResult::Failed);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(modifiedNanoseconds / 1000000000),
                                static_cast<long>(modifiedNanoseconds % 1000000000)}};
    const CopyResult finished = finishData(
        out, temporary, mode, modifiedNanoseconds > 0 ? times : nullptr, written, error, refused);
    if (finished != CopyResult::Done) {
        return finished;
    }
    if (beforeReplace && !beforeReplace()) {
        ::close(out);
        ::unlinkat(temporary.folder, temporary.name.c_str(), 0);
        return CopyResult::Stopped;
    }
    error = closeAndRename(out, temporary, target);
    if (error == 0 && modifiedNanoseconds > 0) {
        keepTimesAfterRename(target, times, refused);
    }
    if (details != nullptr) {
        *details = refused;
    }
    return error == 0 ? CopyResult::Done : CopyResult::Failed;
}

} // namespace tdv
