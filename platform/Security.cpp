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

// A source file system without ACLs has, in effect, the minimal ACL of its mode bits; copying
// that still strips an ACL the target inherited from its folder's default ACL.
int copyAcl(const std::string& source, const std::string& target, acl_type_t type,
            mode_t sourceMode) {
    acl_t found = acl_get_file(source.c_str(), type);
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
    const int done = (type == ACL_TYPE_DEFAULT && !extended)
                         ? acl_delete_def_file(target.c_str())
                         : acl_set_file(target.c_str(), type, acl.get());
    if (done == 0 || (!extended && unsupported(errno))) {
        return 0;
    }
    return errno;
}

// The names come back NUL-separated; the list may grow between the size query and the read.
int attributeNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    std::string list;
    for (;;) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            return errno;
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t read = size == 0 ? 0 : ::llistxattr(path.c_str(), list.data(), list.size());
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

int attributeValue(const std::string& path, const std::string& name, std::string& value) {
    for (;;) {
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t read =
            size == 0 ? 0 : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
}

// The kernel refuses user.* attributes on links (EPERM), which only means "not supported here".
int copyAttributes(const std::string& source, const std::string& target, bool link) {
    int result = 0;
    std::vector<std::string> names;
    if (const int error = attributeNames(source, names); error != 0 && !unsupported(error)) {
        return error;
    }
    for (const std::string& name : names) {
        // ACLs travel through libacl, which also keeps the mode bits in step.
        if (startsWith(name, "system.posix_acl_") || (link && !startsWith(name, "user."))) {
            continue;
        }
        std::string value;
        if (const int error = attributeValue(source, name, value); error != 0) {
            if (error != ENODATA) {
                keepFirst(result, error);
            }
            continue;
        }
        if (::lsetxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
            const int error = errno;
            if (!unsupported(error) && !(link && error == EPERM)) {
                keepFirst(result, error);
            }
        }
    }
    // Only the user namespace is made to match: the others belong to the system and its policies.
    std::vector<std::string> present;
    if (attributeNames(target, present) != 0) {
        return result;
    }
    for (const std::string& name : present) {
        if (startsWith(name, "user.") &&
            std::find(names.begin(), names.end(), name) == names.end() &&
            ::lremovexattr(target.c_str(), name.c_str()) != 0 && errno != ENODATA) {
            keepFirst(result, errno);
        }
    }
    return result;
}

} // namespace

int copySecurity(const std::string& source, const std::string& target, bool isFolder) {
    struct stat from {};
    struct stat to {};
    if (::lstat(source.c_str(), &from) != 0 || ::lstat(target.c_str(), &to) != 0) {
        return errno;
    }
    const bool link = S_ISLNK(from.st_mode);
    if (!link && S_ISLNK(to.st_mode)) {
        return ELOOP;
    }
    int result = 0;
    // First, because a change of owner clears the set-ID bits and file capabilities.
    if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) &&
        ::fchownat(AT_FDCWD, target.c_str(), from.st_uid, from.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        keepFirst(result, errno);
    }
    if (link) {
        keepFirst(result, copyAttributes(source, target, true));
        return result;
    }
    // Writing user.* attributes needs write permission, which a read-only copy lacks until the
    // mode bits are set below.
    if (::geteuid() != 0 && (to.st_mode & S_IWUSR) == 0) {
        ::chmod(target.c_str(), (to.st_mode & 07777) | S_IWUSR);
    }
    keepFirst(result, copyAttributes(source, target, false));
    if (::chmod(target.c_str(), from.st_mode & 07777) != 0) {
        keepFirst(result, errno);
    }
    keepFirst(result, copyAcl(source, target, ACL_TYPE_ACCESS, from.st_mode));
    if (isFolder && S_ISDIR(from.st_mode) && S_ISDIR(to.st_mode)) {
        keepFirst(result, copyAcl(source, target, ACL_TYPE_DEFAULT, from.st_mode));
    }
    return result;
}

} // namespace tdv
