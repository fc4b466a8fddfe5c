// One run of a task at a time across processes: an exclusive flock on a lock file. The kernel
// drops the lock when its holder ends, so a crashed process leaves no stale lock behind.
#pragma once

#include <string>

namespace tdv {

class CRunLock {
public:
    CRunLock() = default;
    ~CRunLock();
    CRunLock(const CRunLock&) = delete;
    CRunLock& operator=(const CRunLock&) = delete;

    // False when someone else holds the lock (also another CRunLock of this process), or when
    // the lock file cannot be made (errno tells which: EWOULDBLOCK for a held lock). Makes the
    // lock file's folder when it is missing.
    [[nodiscard]] bool tryAcquire(const std::string& path);
    void release();
    [[nodiscard]] bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace tdv
