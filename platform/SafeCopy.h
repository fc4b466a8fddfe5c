// Copying a local file so that the target is never damaged: the data goes to a temporary file in
// the target's folder, which is renamed over the target only once it is complete. A copy that
// fails or is stopped removes its temporary file and leaves the old target as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tdv {

// Temporary files are named kTemporaryPrefix + 16 lower-case hexadecimal digits (random) +
// kTemporarySuffix; listings leave such names out, and a later run removes the ones left behind
// by a crash.
inline constexpr std::string_view kTemporaryPrefix = ".~tdv-";
inline constexpr std::string_view kTemporarySuffix = ".part";
inline constexpr std::size_t kTemporaryDigits = 16;

// True only for names of exactly that form; a user's ".~tdv-notes.part" is an ordinary file.
[[nodiscard]] bool isTemporaryName(std::string_view name);
// A fresh temporary name (random digits).
[[nodiscard]] std::string newTemporaryName();

// Removes a temporary file that no copy is writing any more (its writer ended without removing
// it, as after a crash or a kill). A copy holds a lock on its temporary file while it writes;
// a file changed within the last second is left alone, as its writer may not hold the lock yet.
// Returns true when the file was removed.
bool removeStaleTemporaryFile(const std::string& path);
// The same for every temporary file in an open folder (a folder resolved beneath a task's root);
// returns how many were removed.
std::size_t removeStaleTemporaryFiles(int folder);

// SourceChanged: the source's size, modification time or change time moved while it was being
// read, so the copy would match no version of it; the copy was dropped (error is EAGAIN).
enum class CopyResult { Done, Stopped, Failed, SourceChanged };

// The steps after the data that a target's file system may refuse (FAT keeps no owner, no
// set-user-ID bit, no times of links): the copy still counts as done, since the content is
// what matters; the caller reports these as warnings. 0 when the step succeeded.
struct CopyDetails {
    int modeError = 0;     // the mode bits could not be set (a refused set-user-ID/set-group-ID
                           // bit alone: the file has the other bits)
    int timeError = 0;     // the modification time could not be set
    int securityError = 0; // the source's owner, mode, ACLs or attributes could not be copied
};

// What the staged copy gets besides the data.
struct StageOptions {
    // Without: the data is only sent on its way and its sync is owed (syncStagedData, commit).
    bool syncData = true;
    // The source's owner, mode, ACLs and extended attributes (copySecurity of Security.h).
    bool copySecurity = false;
    // These mode bits instead of the source's (a replaced file keeps its own); copySecurity wins.
    bool keepMode = false;
    unsigned mode = 0;
};

// Asked at the moment a copy takes its target's place, with what was there until then (null:
// nothing was); false puts that entry back and drops the copy.
using ReplacedCheck = std::function<bool(const struct stat* replaced)>;

// Called after every chunk with the bytes copied so far and the total; false stops the copy.
using CopyProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// An entry named by the open folder that holds it and its name there. A folder resolved once
// (beneath a task's root) cannot be swapped for a link while the copy goes on. folder may be
// AT_FDCWD with a whole path as the name. The folder must stay open until the copy is committed
// or abandoned.
struct FolderEntry {
    int folder = AT_FDCWD;
    std::string name;
};

// The source as the copy found it when it opened it (regular files: fstat of the open file).
struct SourceSnapshot {
    bool isLink = false;
    std::uint64_t size = 0;
    timespec modified{};
};

// A complete copy under its temporary name beside the target, not yet in place: the caller may
// still look at the target (or set it aside) before commit() renames the copy over it. The
// temporary file stays locked until then. Destroying an uncommitted copy removes it and leaves
// the target as it was.
class StagedCopy {
public:
    StagedCopy() = default;
    ~StagedCopy();
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    [[nodiscard]] const SourceSnapshot& source() const { return m_source; }
    // The steps the target's file system refused so far (commit may add a refused time).
    [[nodiscard]] const CopyDetails& details() const { return m_details; }
    // Renames the copy over the target, its data made durable first where that is still owed.
    // Returns 0 or errno; on failure (also when the batch sync that held the copy failed) the
    // copy is removed and the target is not touched.
    //
    // With check, the copy and the target are exchanged in one step (renameat2 RENAME_EXCHANGE;
    // where nothing was there, RENAME_NOREPLACE), and what was there is checked under the
    // temporary name: an entry edited or swapped up to that very moment is seen, put back, and
    // the result is ECANCELED. Where the file system exchanges nothing (FAT, some FUSE and
    // network file systems), the target is checked just before a plain rename, which leaves
    // the few instructions between the two uncovered.
    [[nodiscard]] int commit(const ReplacedCheck& check = {});
    // Removes the copy; the target is not touched.
    void abandon();

private:
    friend CopyResult stageCopy(const FolderEntry&, const FolderEntry&, const CopyProgress&,
                                StagedCopy&, int&, const StageOptions&);
    friend void syncStagedData(const std::vector<StagedCopy*>& copies);
    int m_fd = -1;
    bool m_dataSynced = false;
    int m_syncError = 0; // of the batch sync that held the copy: commit refuses
    FolderEntry m_temporary;
    FolderEntry m_target;
    bool m_pending = false;
    SourceSnapshot m_source;
    CopyDetails m_details;
    timespec m_times[2]{}; // the times the copy must keep once renamed
};

// Writes the copy of source for target into staged, with the source's mode bits (or those of
// options) and modification time; the target is not touched. Mode, owner, ACLs and attributes
// are set on the open temporary file, before it has a name anyone else would look for. Symbolic
// links are staged as links, with their own modification time; anything but a regular file or a
// link is refused (EINVAL) and never read, so a FIFO cannot block the copy. Mode bits or times the
// target's file system refuses do not fail the copy; staged.details() tells them. A regular file
// whose size, modification time or change time (to the nanosecond) differs after the last chunk
// from what it was when opened gives SourceChanged. The data is on disk (fsync) before the stage
// ends, so not even a power failure leaves a half-written file under the target's name once
// committed; making the rename itself durable is the caller's part (an fsync of the folder, batched
// over many files).
//
// With options.syncData false the data is only sent on its way (write-back started) and the sync is
// owed: syncStagedData settles it for many copies at once, and commit() settles what is still
// owed before it renames, so a copy never replaces its target before its data is on disk.
[[nodiscard]] CopyResult stageCopy(const std::string& source, const std::string& target,
                                   const CopyProgress& progress, StagedCopy& staged, int& error);
[[nodiscard]] CopyResult stageCopy(const FolderEntry& source, const FolderEntry& target,
                                   const CopyProgress& progress, StagedCopy& staged, int& error,
                                   const StageOptions& options = {});

// Makes the data of staged copies durable with one syncfs per file system instead of one fsync
// per file (a small file's fsync costs a journal commit of its own). Where the kernel cannot
// report a write-back failure through syncfs (before 5.8), nothing is marked and each commit()
// syncs its own file. Where syncfs fails, every copy it was to settle fails its commit with that
// error, so none of them replaces its target.
void syncStagedData(const std::vector<StagedCopy*>& copies);

// stageCopy and commit in one: copies source over target (which may exist). error receives the
// errno code of a failure; details (when given) the steps refused after the data.
[[nodiscard]] CopyResult copyFileSafely(const std::string& source, const std::string& target,
                                        const CopyProgress& progress, int& error,
                                        CopyDetails* details = nullptr);
[[nodiscard]] CopyResult copyFileSafely(const FolderEntry& source, const FolderEntry& target,
                                        const CopyProgress& progress, int& error,
                                        CopyDetails* details = nullptr);

// Writes a new file at target the same safe way when the data comes from elsewhere (a
// download): write(fd) fills the temporary file (false: stopped or failed, error set or 0);
// on success the file gets the mode and modification time and is renamed over target, unless
// beforeReplace, asked just before, says no (the result is then Stopped with error 0).
[[nodiscard]] CopyResult writeFileSafely(const std::string& target, unsigned mode,
                                         std::int64_t modifiedNanoseconds,
                                         const std::function<bool(int fd)>& write, int& error,
                                         const std::function<bool()>& beforeReplace = {},
                                         CopyDetails* details = nullptr);
[[nodiscard]] CopyResult writeFileSafely(const FolderEntry& target, unsigned mode,
                                         std::int64_t modifiedNanoseconds,
                                         const std::function<bool(int fd)>& write, int& error,
                                         const std::function<bool()>& beforeReplace = {},
                                         CopyDetails* details = nullptr);

// How many written files were synced to disk so far, in this process, one by one.
[[nodiscard]] std::uint64_t fileSyncsForTesting();
// How many syncfs calls made staged copies durable so far, in this process.
[[nodiscard]] std::uint64_t fileSystemSyncsForTesting();
// Makes every syncfs of syncStagedData fail with error (0: real syncs again), as a disk that
// lost written data would.
void failFileSystemSyncsForTesting(int error);

// The moments around a copy taking its target's place, for tests that act at exactly one of
// them: just before the rename (the temporary file closed) and just after it.
enum class ReplaceMoment { BeforeRename, AfterRename };
// Called on the copying thread with the moment and the target; an empty function removes it.
void setReplaceHookForTesting(std::function<void(ReplaceMoment, const FolderEntry& target)> hook);

} // namespace tdv
