// Folder change notifications on inotify: every folder of a watched tree has its own watch,
// folders that appear later are added and removed ones dropped. One thread polls; the others
// start and stop watches.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tdv {

// What happened to a name, in the numbering the task engine uses.
enum ChangeAction : int {
    kChangeOverflow = 0, // events were lost: something in the tree changed
    kChangeAdded = 1,
    kChangeRemoved = 2,
    kChangeModified = 3,
    kChangeRenamedOld = 4,
    kChangeRenamedNew = 5,
};

struct SChangeRecord {
    std::int64_t taskNumber = 0;
    std::string path; // the folder the change happened in, "/" and the changed name
    int action = kChangeModified;
    std::int64_t time = 0; // seconds since 1970 when the change was read
};

// Result codes of startWatching and poll.
enum WatchResult : int {
    kWatchOk = 0,
    kWatchNoInstance = 2, // inotify could not be set up
    kWatchNoMemory = 3,
    kWatchCannotOpen = 4, // the folder is missing, not a folder or not readable
    kWatchFailed = 6,     // a watch could not be added or was lost
    kWatchTimeout = 7,
    kWatchPollFailed = 8,
};

class CDirectoryWatcher {
public:
    CDirectoryWatcher();
    ~CDirectoryWatcher();
    CDirectoryWatcher(const CDirectoryWatcher&) = delete;
    CDirectoryWatcher& operator=(const CDirectoryWatcher&) = delete;

    // Watches the folder and every folder below it for the task. The errno of a failure is kept
    // (lastError).
    int startWatching(const std::string& folder, std::int64_t taskNumber);
    // Drops every watch of the task.
    void stopWatching(std::int64_t taskNumber);
    void stopAll();
    // Waits up to timeoutMs for changes and returns them in changes (emptied first):
    // kWatchOk with changes, kWatchTimeout without, kWatchPollFailed on failure.
    int poll(std::vector<SChangeRecord>& changes, int timeoutMs = 20);

    [[nodiscard]] int lastError() const { return m_lastError; }
    // Folders watched now, for tests.
    [[nodiscard]] std::size_t watchCount() const;

private:
    struct Impl;
    Impl* m_impl;
    int m_lastError = 0;
};

} // namespace tdv
