/*
 * Holds a run lock as a non-blocking exclusive flock on a lock file opened without following a
 * link; closing the descriptor in release or the destructor drops it.
 */
#include "platform/RunLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Paths.h"

namespace tdv {

CRunLock::~CRunLock() {
    release();
}

bool CRunLock::tryAcquire(const std::string& path) {
    // Any lock this object already holds is dropped first, so a repeated call never leaks a
    // descriptor.
    release();
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        (void)makeFolders(path.substr(0, slash), 0700);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // Restores flock's errno, which close may overwrite.
        errno = error;
        return false;
    }
    m_fd = fd;
    return true;
}

void CRunLock::release() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace tdv
