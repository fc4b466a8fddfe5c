/*
 * Reads whole files through plain POSIX calls: readWholeFile opens the path and hands the
 * descriptor to readDescriptor, which appends 64 KiB reads until end of file.
 */
#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tdv {

int readWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // Reading into a local string leaves the caller's bytes untouched when a read fails partway.
    std::string data;
    const int error = readDescriptor(fd, data);
    ::close(fd);
    if (error == 0) {
        bytes = std::move(data);
    }
    return error;
}

int readDescriptor(int fd, std::string& bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace tdv
