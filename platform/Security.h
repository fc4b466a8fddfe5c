// Copying what guards a file besides its data: owner and group, mode bits, POSIX ACLs and
// extended attributes. Symbolic links are never followed.
#pragma once

#include <string>

namespace tdv {

// Gives target (which must exist) the security of source:
//  - owner and group; changing them needs privilege, so an unprivileged user gets EPERM when the
//    source belongs to someone else (the other parts are still copied);
//  - the mode bits, set-user-ID, set-group-ID and sticky bits included;
//  - the access ACL, and for folders (isFolder) the default ACL; an ACL the source lacks is
//    removed from the target. A file system without ACLs is only an error (EOPNOTSUPP) when the
//    source has entries beyond its mode bits;
//  - the extended attributes of every namespace the process can read (the ACL names aside);
//    user.* attributes the source lacks are removed. A target without extended attributes
//    silently drops them.
// A symbolic link source gets only the owner and group of the link itself and its user.*
// attributes where the system allows them on links. A target that is a symbolic link while the
// source is not is refused (ELOOP) and left unchanged.
//
// Every part is attempted; returns 0 or the errno code of the first failure (ENOENT when either
// path names nothing). The entries are opened without following a link and changed through
// their descriptors, never by path again.
[[nodiscard]] int copySecurity(const std::string& source, const std::string& target, bool isFolder);

// The same between two open files or folders (a link is refused, ELOOP): everything is set on
// the target's descriptor (fchown, fchmod, acl_set_fd, fsetxattr), so no link swapped in for a
// path can receive it. A copy gets its security this way before it takes its target's place.
[[nodiscard]] int copySecurity(int source, int target, bool isFolder);

} // namespace tdv
