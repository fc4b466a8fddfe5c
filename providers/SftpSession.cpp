// The SFTP operations: listing, transfers, folders and renames on a kept connection
// (providers/SftpConnection.h).
#include "providers/SftpSession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "providers/SftpConnection.h"

namespace tdv {
namespace {

// libssh2 splits large writes into pipelined packets and reads ahead four times the buffer
// passed, so big buffers are what make transfers fast.
constexpr std::size_t kUploadBuffer = 2u << 20;
// The download buffer collects several reads and is written out once it holds kDownloadFlush bytes
// (1 MiB). Since each read starts below that, at least 2 MiB of room is left for it.
constexpr std::size_t kDownloadBuffer = 3u << 20;
constexpr std::size_t kDownloadFlush = 1u << 20;
// Uploads report progress at most once every 256 KiB sent, and again at the last byte.
constexpr std::uint64_t kProgressStep = 256u << 10;
// A directory entry's name must fit in 32 KiB; a longer one ends the listing with an error.
constexpr std::size_t kNameBuffer = 32u << 10;

// Accepts 0 up to 4294967295 seconds, which is the range the upload's message gives as 1970 to
// 2106.
bool isTimeForSftp(std::int64_t seconds) {
    return seconds >= 0 && seconds <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
}

// ("/a", "b") and ("/a/", "b") both give "/a/b"; an empty folder gives "/b".
std::string joinPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

} // namespace

// Adds the operation bodies to the connection. Each runs inside request, so sftp is live when it
// starts. They set moved once data crossed to or from the caller, and broken when a local failure
// leaves a request half done.
struct CSftpSession::Impl : CSftpConnection {
    SftpStep list(const std::string& path, const std::function<bool(const SSftpEntry&)>& onEntry) {
        const std::string action = "Cannot list the folder " + path;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        // callFor repeats the open while libssh2 would block. A null handle after Done is a real
        // failure, which lastFault reads from the session's last error.
        SftpStep step = callFor(handle, [&] {
            return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        0, 0, LIBSSH2_SFTP_OPENDIR);
        });
        if (step != SftpStep::Done) {
            return step;
        }
        if (!handle) {
            return lastFault(action);
        }
        std::vector<char> name(kNameBuffer);
        for (;;) {
            // The stop token is checked between entries, so a stop ends even a long listing.
            if (stopRequested()) {
                return stopped();
            }
            LIBSSH2_SFTP_ATTRIBUTES attributes{};
            // The end of the listing and an entry with an empty name both read as 0: only an
            // entry fills in the attributes (whose flags come from 32 bits on the wire).
            constexpr unsigned long kNoEntry = ~0UL;
            attributes.flags = kNoEntry;
            int rc = 0;
            step = call(rc, [&] {
                return libssh2_sftp_readdir_ex(handle, name.data(), name.size(), nullptr, 0,
                                               &attributes);
            });
            if (step != SftpStep::Done) {
                return step;
            }
            // Only the end of the listing leaves the flags as set above, so a 0 with untouched
            // flags ends the loop. A 0 with filled flags is an entry with an empty name, which
            // goes on as an entry.
            if (rc == 0 && attributes.flags == kNoEntry) {
                break;
            }
            // The handle is closed, and closeAfter keeps the message set here.
            if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
                error = action + ": a name in it is too long";
                return closeAfter(handle, SftpStep::Failed);
            }
            if (rc < 0) {
                step = fault(rc, action);
                // Only when fault returns Failed (the connection still usable) is the handle
                // closed; any other step returns with it left open.
                return step == SftpStep::Failed ? closeAfter(handle, step) : step;
            }
            SSftpEntry entry;
            // A positive rc is the length of the name written into the buffer.
            entry.name.assign(name.data(), static_cast<std::size_t>(rc));
            if (entry.name == "." || entry.name == "..") {
                continue;
            }
            // A hostile server's names must not reach outside the folder, not even to look at
            // a link's target; the caller skips them with an error entry.
            const bool nameInFolder = !entry.name.empty() &&
                                      entry.name.find('/') == std::string::npos &&
                                      entry.name.find('\0') == std::string::npos;
            // Without permissions in the reply, the entry keeps its defaults for folder and link.
            if (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
                entry.folder = S_ISDIR(attributes.permissions);
                entry.link = S_ISLNK(attributes.permissions);
            }
            if (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) {
                entry.size = attributes.filesize;
            }
            if (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
                entry.modified = static_cast<std::int64_t>(attributes.mtime);
            }
            // LIBSSH2_SFTP_STAT follows the link, so the target's type decides whether the entry
            // is a folder; the link mark stays.
            if (entry.link && nameInFolder) {
                const std::string target = joinPath(path, entry.name);
                LIBSSH2_SFTP_ATTRIBUTES targetAttributes{};
                step = call(rc, [&] {
                    return libssh2_sftp_stat_ex(sftp, target.c_str(),
                                                static_cast<unsigned int>(target.size()),
                                                LIBSSH2_SFTP_STAT, &targetAttributes);
                });
                if (step != SftpStep::Done) {
                    return step;
                }
                // An SFTP status reply, such as a missing target, leaves the link as a non-folder.
                // Any other failure code ends the listing through fault.
                if (rc == 0 && (targetAttributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) {
                    entry.folder = S_ISDIR(targetAttributes.permissions);
                } else if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
                    return fault(rc, action);
                }
            }
            // Set before the entry reaches the caller, because after that a retry on a new
            // connection would deliver entries twice.
            moved = true;
            // A caller's false ends the listing as Stopped with the handle closed and no message.
            if (!onEntry(entry)) {
                return closeAfter(handle, SftpStep::Stopped);
            }
        }
        return closeHandle(handle, action);
    }

    // Loops over short writes and retries after EINTR. A write of 0 is treated as EIO so the loop
    // cannot spin. broken is set because the remote handle is left open with reads pending.
    SftpStep writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = "Cannot write the download of " + path + ": " +
                        std::strerror(n < 0 ? errno : EIO);
                broken = true;
                return SftpStep::Failed;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return SftpStep::Done;
    }

    SftpStep download(const std::string& path, int fd,
                      const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress) {
        const std::string action = "Cannot read " + path;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        SftpStep step = callFor(handle, [&] {
            return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
        });
        if (step != SftpStep::Done) {
            return step;
        }
        if (!handle) {
            return lastFault(action);
        }
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        int rc = 0;
        // The file's size is used only for progress and for sizing reads. An SFTP status reply is
        // tolerated and leaves the total at 0 (unknown).
        step = call(rc, [&] { return libssh2_sftp_fstat_ex(handle, &attributes, 0); });
        if (step != SftpStep::Done) {
            return step;
        }
        if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
            return fault(rc, action);
        }
        const std::uint64_t total =
            rc == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attributes.filesize : 0;
        std::vector<char> buffer(kDownloadBuffer);
        std::size_t filled = 0;
        std::uint64_t done = 0;
        for (bool end = false; !end;) {
            if (stopRequested()) {
                return stopped();
            }
            // Near the known end, asks for little more than is left: libssh2 reads ahead
            // four times what it is given.
            const std::uint64_t left = done + filled < total ? total - done - filled : 0;
            const std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size() - filled, left + (32u << 10)));
            ssize_t got = 0;
            step =
                call(got, [&] { return libssh2_sftp_read(handle, buffer.data() + filled, room); });
            if (step != SftpStep::Done) {
                return step;
            }
            if (got < 0) {
                step = fault(static_cast<int>(got), action);
                return step == SftpStep::Failed ? closeAfter(handle, step) : step;
            }
            filled += static_cast<std::size_t>(got);
            // A read of 0 bytes is the end of the file.
            end = got == 0;
            // At the end, bytes still held are written. An empty file (done 0) also passes here,
            // so it gets a zero-length write and one progress call of (total, 0).
            if (filled >= kDownloadFlush || (end && (filled > 0 || done == 0))) {
                moved = true;
                if (step = writeAll(fd, buffer.data(), filled, path); step != SftpStep::Done) {
                    return step;
                }
                done += filled;
                filled = 0;
                // A false from onProgress ends the download as stopped.
                if (onProgress && !onProgress(total, done)) {
                    return stopped();
                }
            }
        }
        return closeHandle(handle, action);
    }

    SftpStep upload(const std::string& path, int fd, std::uint64_t size, std::int64_t modified,
                    const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress) {
        // Checked before the open, so a time SFTP cannot hold leaves no file on the server.
        if (!isTimeForSftp(modified)) {
            error = "Cannot upload " + path + ": its modification time (" +
                    std::to_string(modified) + ") is outside what SFTP can store (1970 to 2106)";
            return SftpStep::Failed;
        }
        const std::string action = "Cannot write " + path;
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        SftpStep step = callFor(handle, [&] {
            return libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                        0644, LIBSSH2_SFTP_OPENFILE);
        });
        if (step != SftpStep::Done) {
            return step;
        }
        if (!handle) {
            return lastFault(action);
        }
        // The bytes libssh2 has not had acknowledged stay at the front: it expects them again.
        std::vector<char> buffer(kUploadBuffer);
        // Bytes from start to filled have been handed to libssh2 but not yet taken; from filled on
        // the buffer is free.
        std::size_t start = 0;
        std::size_t filled = 0;
        std::uint64_t readTotal = 0;
        std::uint64_t done = 0;
        std::uint64_t reported = 0;
        while (done < size) {
            if (stopRequested()) {
                return stopped();
            }
            // Refills only while local data remains and less than half the buffer is pending. For
            // example, 512 KiB pending at start 1.5 MiB moves to the front, and up to 1.5 MiB more
            // is read.
            if (readTotal < size && filled - start < buffer.size() / 2) {
                std::memmove(buffer.data(), buffer.data() + start, filled - start);
                filled -= start;
                start = 0;
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(buffer.size() - filled, size - readTotal));
                const ssize_t n = ::read(fd, buffer.data() + filled, want);
                if (n < 0 && errno == EINTR) {
                    // Retrying through continue checks the stop token again before the next read.
                    continue;
                }
                // A 0 before size bytes were read means the local file is shorter than the size
                // given; the message gives both counts.
                if (n <= 0) {
                    error = n < 0 ? "Cannot read the local file for " + path + ": " +
                                        std::strerror(errno)
                                  : "The local file for " + path + " ended after " +
                                        std::to_string(readTotal) + " of " + std::to_string(size) +
                                        " bytes";
                    broken = true;
                    return SftpStep::Failed;
                }
                // The descriptor's offset has moved, so a retry would start part way into the
                // file.
                moved = true;
                filled += static_cast<std::size_t>(n);
                readTotal += static_cast<std::uint64_t>(n);
            }
            ssize_t sent = 0;
            step = call(sent, [&] {
                // All pending bytes are passed each time; sent is how many libssh2 took, and only
                // those leave the front.
                return libssh2_sftp_write(handle, buffer.data() + start, filled - start);
            });
            if (step != SftpStep::Done) {
                return step;
            }
            if (sent < 0) {
                step = fault(static_cast<int>(sent), action);
                return step == SftpStep::Failed ? closeAfter(handle, step) : step;
            }
            start += static_cast<std::size_t>(sent);
            done += static_cast<std::uint64_t>(sent);
            // done > 0 skips a report at zero. An empty file is reported once after the loop
            // instead.
            if (onProgress && (done - reported >= kProgressStep || done == size) && done > 0) {
                reported = done;
                if (!onProgress(size, done)) {
                    return stopped();
                }
            }
        }
        // The loop never runs for size 0, so this is the only progress call for an empty file.
        if (size == 0 && onProgress && !onProgress(0, 0)) {
            return stopped();
        }
        // The time is set by path only after the handle is closed, after the last write.
        if (step = closeHandle(handle, action); step != SftpStep::Done) {
            return step;
        }
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        attributes.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
        // LIBSSH2_SFTP_ATTR_ACMODTIME carries both times, so the access time is set to the same
        // value.
        attributes.atime = attributes.mtime = static_cast<unsigned long>(modified);
        int rc = 0;
        step = call(rc, [&] {
            return libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_SFTP_SETSTAT, &attributes);
        });
        if (step != SftpStep::Done) {
            return step;
        }
        return rc == 0 ? SftpStep::Done : fault(rc, "Cannot set the modification time of " + path);
    }
};

CSftpSession::CSftpSession() : m_impl(std::make_unique<Impl>()) {
    m_impl->onNotice = [this](const std::string& text) {
        if (onNotice) {
            onNotice(text);
        }
    };
    // With no callback set, a host key seen for the first time is accepted.
    m_impl->onNewHostKey = [this](const std::string& server, const std::string& fingerprint) {
        return !onNewHostKey || onNewHostKey(server, fingerprint);
    };
}

CSftpSession::~CSftpSession() = default;

// Holds the text of the last call; it is empty after a stop.
const std::string& CSftpSession::error() const {
    return m_impl->error;
}

int CSftpSession::list(const SSftpLogin& login, const std::string& path,
                       const std::function<bool(const SSftpEntry&)>& onEntry,
                       const StopToken& stop) {
    // request opens or reuses the connection and runs the body. It may run the body a second time
    // on a new connection if nothing moved, so each body must be safe to repeat until then.
    return m_impl->request(login, stop, [&] { return m_impl->list(path, onEntry); });
}

int CSftpSession::download(const SSftpLogin& login, const std::string& path, int fd,
                           const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress,
                           const StopToken& stop) {
    return m_impl->request(login, stop, [&] { return m_impl->download(path, fd, onProgress); });
}

int CSftpSession::upload(const SSftpLogin& login, const std::string& path, int fd,
                         std::uint64_t size, std::int64_t modified,
                         const std::function<bool(std::uint64_t, std::uint64_t)>& onProgress,
                         const StopToken& stop) {
    return m_impl->request(login, stop,
                           [&] { return m_impl->upload(path, fd, size, modified, onProgress); });
}

int CSftpSession::makeFolder(const SSftpLogin& login, const std::string& path,
                             const StopToken& stop) {
    return m_impl->request(login, stop, [&] {
        // simple treats 0 as done and any other code as a fault with this message.
        return m_impl->simple("Cannot make the folder " + path, [&] {
            return libssh2_sftp_mkdir_ex(m_impl->sftp, path.c_str(),
                                         static_cast<unsigned int>(path.size()), 0755);
        });
    });
}

int CSftpSession::removeFile(const SSftpLogin& login, const std::string& path,
                             const StopToken& stop) {
    return m_impl->request(login, stop, [&] {
        return m_impl->simple("Cannot remove the file " + path, [&] {
            return libssh2_sftp_unlink_ex(m_impl->sftp, path.c_str(),
                                          static_cast<unsigned int>(path.size()));
        });
    });
}

int CSftpSession::removeFolder(const SSftpLogin& login, const std::string& path,
                               const StopToken& stop) {
    return m_impl->request(login, stop, [&] {
        return m_impl->simple("Cannot remove the folder " + path, [&] {
            return libssh2_sftp_rmdir_ex(m_impl->sftp, path.c_str(),
                                         static_cast<unsigned int>(path.size()));
        });
    });
}

int CSftpSession::rename(const SSftpLogin& login, const std::string& from, const std::string& to,
                         const StopToken& stop) {
    return m_impl->request(login, stop, [&] {
        const auto renameOnce = [&] {
            return libssh2_sftp_rename_ex(
                m_impl->sftp, from.c_str(), static_cast<unsigned int>(from.size()), to.c_str(),
                static_cast<unsigned int>(to.size()),
                LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                    LIBSSH2_SFTP_RENAME_NATIVE);
        };
        int rc = 0;
        // Returns on success, or when the call was stopped or the connection broke; only a refused
        // rename goes on to the removal.
        const SftpStep step = m_impl->call(rc, renameOnce);
        if (step != SftpStep::Done || rc == 0) {
            return step;
        }
        // Servers of protocol version 3 do not rename over an existing file: it goes first.
        int removed = 0;
        // The removal's own code is ignored. If it fails, the second rename reports the real
        // error.
        const SftpStep removal = m_impl->call(removed, [&] {
            return libssh2_sftp_unlink_ex(m_impl->sftp, to.c_str(),
                                          static_cast<unsigned int>(to.size()));
        });
        if (removal != SftpStep::Done) {
            return removal;
        }
        // The second rename is the last attempt, and its failure is reported with this message.
        return m_impl->simple("Cannot rename " + from + " to " + to, renameOnce);
    });
}

} // namespace tdv
