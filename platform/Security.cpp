#include "platform/Security.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/Descriptor.h"

namespace tdv {
namespace {

class Acl {
public:
    explicit Acl(acl_t acl) : m_acl(acl) {}
    ~Acl() {
        if (m_acl != nullptr) {
            acl_free(m_acl);
        }
    }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;

    [[nodiscard]] acl_t get() const { return m_acl; }

private:
    acl_t m_acl;
};

void keepFirst(int& result, int error) {
    if (result == 0) {
        result = error;
    }
}

bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// An open file or folder (never a link). Everything goes through its descriptor; one opened
// O_PATH (the caller may read or write neither) is reached through its /proc name, which leads
// to that very file and to nothing swapped in for its path meanwhile. Default ACLs have no
// descriptor call and always take the /proc name.
class Entry {
public:
    explicit Entry(int fd)
        : m_fd(fd), m_pathOnly((::fcntl(fd, F_GETFL) & O_PATH) != 0),
          m_proc("/proc/self/fd/" + std::to_string(fd)) {}

    [[nodiscard]] int fd() const { return m_fd; }

    ssize_t listNames(char* list, std::size_t size) const {
        return m_pathOnly ? ::listxattr(m_proc.c_str(), list, size)
                          : ::flistxattr(m_fd, list, size);
    }
    ssize_t value(const std::string& name, void* value, std::size_t size) const {
        return m_pathOnly ? ::getxattr(m_proc.c_str(), name.c_str(), value, size)
                          : ::fgetxattr(m_fd, name.c_str(), value, size);
    }
    int setValue(const std::string& name, const std::string& value) const {
        return m_pathOnly ? ::setxattr(m_proc.c_str(), name.c_str(), value.data(), value.size(), 0)
                          : ::fsetxattr(m_fd, name.c_str(), value.data(), value.size(), 0);
    }
    int removeValue(const std::string& name) const {
        return m_pathOnly ? ::removexattr(m_proc.c_str(), name.c_str())
                          : ::fremovexattr(m_fd, name.c_str());
    }
    int setMode(mode_t mode) const {
        return m_pathOnly ? ::chmod(m_proc.c_str(), mode) : ::fchmod(m_fd, mode);
    }
    int setOwner(uid_t owner, gid_t group) const {
        return ::fchownat(m_fd, "", owner, group, AT_EMPTY_PATH);
    }
    acl_t acl(acl_type_t type) const {
        return type == ACL_TYPE_ACCESS && !m_pathOnly ? acl_get_fd(m_fd)
                                                      : acl_get_file(m_proc.c_str(), type);
    }
    int setAcl(acl_type_t type, acl_t acl) const {
        return type == ACL_TYPE_ACCESS && !m_pathOnly ? acl_set_fd(m_fd, acl)
                                                      : acl_set_file(m_proc.c_str(), type, acl);
    }
    int deleteDefaultAcl() const { return acl_delete_def_file(m_proc.c_str()); }

private:
    int m_fd;
    bool m_pathOnly;
    std::string m_proc;
};

// A source file system without ACLs has, in effect, the minimal ACL of its mode bits; copying
// that still strips an ACL the target inherited from its folder's default ACL.
int copyAcl(const Entry& source, const Entry& target, acl_type_t type, mode_t sourceMode) {
    acl_t found = source.acl(type);
    if (found == nullptr) {
        if (!unsupported(errno)) {
            return errno;
        }
        found = type == ACL_TYPE_ACCESS ? acl_from_mode(sourceMode) : acl_init(0);
        if (found == nullptr) {
            return errno;
        }
    }
    const Acl acl(found);
    const bool extended = type == ACL_TYPE_ACCESS ? acl_equiv_mode(acl.get(), nullptr) != 0
                                                  : acl_entries(acl.get()) > 0;
    const int done = (type == ACL_TYPE_DEFAULT && !extended) ? target.deleteDefaultAcl()
                                                             : target.setAcl(type, acl.get());
    if (done == 0 || (!extended && unsupported(errno))) {
        return 0;
    }
    return errno;
}

// The names come back NUL-separated; the list may grow between the size query and the read.
template <typename List>
int attributeNames(const List& listNames, std::vector<std::string>& names) {
    names.clear();
    std::string list;
    for (;;) {
        const ssize_t size = listNames(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t read = size == 0 ? 0 : listNames(list.data(), list.size());
        if (read >= 0) {
            list.resize(static_cast<std::size_t>(read));
            break;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find('\0', start), list.size());
        if (end > start) {
            names.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return 0;
}

template <typename Get> int attributeValue(const Get& get, std::string& value) {
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t read = size == 0 ? 0 : get(value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
}

int copyAttributes(const Entry& source, const Entry& target) {
    int result = 0;
    std::vector<std::string> names;
    const auto sourceNames = [&](char* list, std::size_t size) {
        return source.listNames(list, size);
    };
    if (const int error = attributeNames(sourceNames, names); error != 0 && !unsupported(error)) {
        return error;
    }
    for (const std::string& name : names) {
        // ACLs travel through libacl, which also keeps the mode bits in step.
        if (startsWith(name, "system.posix_acl_")) {
            continue;
        }
        std::string value;
        const auto get = [&](void* bytes, std::size_t size) {
            return source.value(name, bytes, size);
        };
        if (const int error = attributeValue(get, value); error != 0) {
            if (error != ENODATA) {
                keepFirst(result, error);
            }
            continue;
        }
        if (target.setValue(name, value) != 0 && !unsupported(errno)) {
            keepFirst(result, errno);
        }
    }
    // Only the user namespace is made to match: the others belong to the system and its policies.
    std::vector<std::string> present;
    const auto targetNames = [&](char* list, std::size_t size) {
        return target.listNames(list, size);
    };
    if (attributeNames(targetNames, present) != 0) {
        return result;
    }
    for (const std::string& name : present) {
        if (startsWith(name, "user.") &&
            std::find(names.begin(), names.end(), name) == names.end() &&
            target.removeValue(name) != 0 && errno != ENODATA) {
            keepFirst(result, errno);
        }
    }
    return result;
}

// A link has no mode or ACL; the kernel refuses user.* attributes on links, and the l* calls
// below act on the link itself, never on what it names.
int copyLinkSecurity(const std::string& source, const std::string& target, const struct stat& from,
                     const struct stat& to) {
    int result = 0;
    if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) &&
        ::fchownat(AT_FDCWD, target.c_str(), from.st_uid, from.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        keepFirst(result, errno);
    }
    std::vector<std::string> names;
    const auto list = [&](char* bytes, std::size_t size) {
        return ::llistxattr(source.c_str(), bytes, size);
    };
    if (attributeNames(list, names) != 0) {
        return result;
    }
    for (const std::string& name : names) {
        std::string value;
        const auto get = [&](void* bytes, std::size_t size) {
            return ::lgetxattr(source.c_str(), name.c_str(), bytes, size);
        };
        if (!startsWith(name, "user.") || attributeValue(get, value) != 0) {
            continue;
        }
        if (::lsetxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0) != 0 &&
            !unsupported(errno) && errno != EPERM) {
            keepFirst(result, errno);
        }
    }
    return result;
}

// Opens an entry without following a final link: for reading where permitted, else O_PATH.
int openEntry(const std::string& path, Descriptor& opened) {
    opened.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.valid() && errno == EACCES) {
        opened.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    return opened.valid() ? 0 : errno;
}

} // namespace

int copySecurity(int source, int target, bool isFolder) {
    struct stat from {};
    struct stat to {};
    if (::fstat(source, &from) != 0 || ::fstat(target, &to) != 0) {
        return errno;
    }
    if (S_ISLNK(from.st_mode) || S_ISLNK(to.st_mode)) {
        return ELOOP;
    }
    const Entry in(source);
    const Entry out(target);
    int result = 0;
    // First, because a change of owner clears the set-ID bits and file capabilities.
    if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) &&
        out.setOwner(from.st_uid, from.st_gid) != 0) {
        keepFirst(result, errno);
    }
    // Writing user.* attributes needs write permission, which a read-only copy lacks until the
    // mode bits are set below.
    if (::geteuid() != 0 && (to.st_mode & S_IWUSR) == 0) {
        [[maybe_unused]] const int writable = out.setMode((to.st_mode & 07777) | S_IWUSR);
    }
    keepFirst(result, copyAttributes(in, out));
    if (out.setMode(from.st_mode & 07777) != 0) {
        keepFirst(result, errno);
    }
    keepFirst(result, copyAcl(in, out, ACL_TYPE_ACCESS, from.st_mode));
    if (isFolder && S_ISDIR(from.st_mode) && S_ISDIR(to.st_mode)) {
        keepFirst(result, copyAcl(in, out, ACL_TYPE_DEFAULT, from.st_mode));
    }
    return result;
}

int copySecurity(const std::string& source, const std::string& target, bool isFolder) {
    struct stat from {};
    struct stat to {};
    if (::lstat(source.c_str(), &from) != 0 || ::lstat(target.c_str(), &to) != 0) {
        return errno;
    }
    if (S_ISLNK(from.st_mode)) {
        return copyLinkSecurity(source, target, from, to);
    }
    // Opened without following a link, and changed through the descriptors only: a link swapped
    // in after the look above is refused instead of handing the source's security on.
    Descriptor in;
    Descriptor out;
    if (const int error = openEntry(source, in); error != 0) {
        return error;
    }
    if (const int error = openEntry(target, out); error != 0) {
        return error;
    }
    return copySecurity(in.get(), out.get(), isFolder);
}

} // namespace tdv
