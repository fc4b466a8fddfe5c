/*
 * Checks copySecurity(source, target, folder) on real files in a temporary folder: owner and
 * group, all twelve mode bits, POSIX access and default ACLs, and extended attributes. The helpers
 * create files with an exact mode and read back stat data, ACL text with numeric ids and attribute
 * values, all without following a symbolic link. Each test first asks the fixture's probes whether
 * root, ACLs or user.* attributes are available, and skips with the returned reason if not. A
 * derived fixture mounts a private ramfs to see which losses copySecurity reports. Results are the
 * errno values copySecurity returns, with 0 for success.
 */
#include "platform/Security.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/System.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

// Used as the owner and group that sources and targets are given by chown, and as the named user
// or group in the ACL texts. Tests that chown to it skip unless they run as root.
constexpr uid_t kNobody = 65534;

using test::writeBytes;

// Makes a file or folder with exactly the mode (mkdir and open pass theirs through the umask).
void make(const std::string& path, bool folder, mode_t mode) {
    // The folder starts at 0700 so the owner can work in it. The chmod below then sets the final
    // bits, including set-ID and sticky bits.
    if (folder) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    } else {
        writeBytes(path, "data");
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lstat describes a symbolic link itself, not its target. On failure the EXPECT reports the path
// and a zeroed struct comes back, so the caller's checks fail instead of reading garbage.
struct stat infoOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Short text with numeric ids, such as "u::rw-,u:65534:r--,g::r--,m::r--,o::---".
std::string aclText(const std::string& path, acl_type_t type) {
    const acl_t acl = acl_get_file(path.c_str(), type);
    // A failure becomes text with the reason, so the caller's comparison with the expected ACL
    // fails and shows why.
    if (acl == nullptr) {
        return std::string("error: ") + std::strerror(errno);
    }
    // Entries are joined with ',', and TEXT_ABBREVIATE gives forms like "u::". TEXT_NUMERIC_IDS
    // prints ids rather than names, so the expected strings do not depend on the machine's user
    // database. Both the text and the ACL are released with acl_free.
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    std::string result = text != nullptr ? text : "error";
    acl_free(text);
    acl_free(acl);
    return result;
}

// Returns 0 or an errno value, not a bool, so a probe can say why ACLs are unusable. Text that
// acl_from_text rejects counts as EINVAL.
int setAcl(const std::string& path, acl_type_t type, const char* text) {
    const acl_t acl = acl_from_text(text);
    if (acl == nullptr) {
        return EINVAL;
    }
    // errno is read before acl_free runs, so the freeing call cannot replace it.
    const int result = acl_set_file(path.c_str(), type, acl) == 0 ? 0 : errno;
    acl_free(acl);
    return result;
}

int setAttribute(const std::string& path, const std::string& name, const std::string& value) {
    // The l-variant acts on a symbolic link itself. Flags 0 create the attribute or replace its
    // value.
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::string attribute(const std::string& path, const std::string& name) {
    char value[256];
    // If the attribute is missing, or its value does not fit in the 256-byte buffer, the call
    // fails and the result is "error: " text instead of a value.
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    return size < 0 ? std::string("error: ") + std::strerror(errno)
                    : std::string(value, static_cast<std::size_t>(size));
}

std::vector<std::string> attributeNames(const std::string& path, const std::string& prefix) {
    char list[1024];
    // llistxattr packs the names back to back, each ending in NUL. The loop steps over them:
    // "user.a\0trusted.b\0" gives names at offsets 0 and 7. If the call fails, size is -1, the
    // loop never runs and the list is empty. Sorting makes the comparison independent of the file
    // system's order.
    const ssize_t size = ::llistxattr(path.c_str(), list, sizeof list);
    std::vector<std::string> names;
    for (ssize_t start = 0; start < size;) {
        const std::string name(list + start);
        if (name.starts_with(prefix)) {
            names.push_back(name);
        }
        start += static_cast<ssize_t>(name.size()) + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh TempDir in m_dir. The probes below leave their files in it.
class SecurityTest : public ::testing::Test {
protected:
    // Each returns why the test cannot run, or "".
    [[nodiscard]] static std::string withoutRoot() {
        // chown to another user needs an effective uid of 0.
        return ::geteuid() == 0 ? "" : "changing the owner needs root";
    }
    [[nodiscard]] std::string withoutAcls() const {
        const std::string probe = m_dir / "acl-probe";
        writeBytes(probe, "");
        // An ACL with a named user cannot be expressed by mode bits alone, so only a file system
        // with real ACL support accepts it.
        const int error = setAcl(probe, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::-");
        return error == 0 ? "" : "no POSIX ACLs here: " + std::string(std::strerror(error));
    }
    [[nodiscard]] std::string withoutUserAttributes() const {
        // The same probe file later takes a trusted.* attribute in
        // CopiesExtendedAttributesAndDropsStaleUserOnes.
        const std::string probe = m_dir / "xattr-probe";
        writeBytes(probe, "");
        const int error = setAttribute(probe, "user.probe", "1");
        return error == 0 ? "" : "no user.* attributes here: " + std::string(std::strerror(error));
    }

    test::TempDir m_dir;
};

// The reason is evaluated once. GTEST_SKIP returns from the enclosing function, so inside SetUp it
// leaves SetUp and gtest then skips the test body.
#define SKIP_IF(reason)                                                                            \
    if (const std::string why = (reason); !why.empty())                                            \
    GTEST_SKIP() << why

// Each source is chowned to kNobody while the target stays root's at 0600. After the copy the
// target must match the source's owner, group and full mode.
TEST_F(SecurityTest, CopiesOwnerGroupAndEveryModeBit) {
    SKIP_IF(withoutRoot());
    const struct {
        const char* name;
        bool folder;
        mode_t mode;
    } cases[] = {
        {"plain file", false, 0640},
        // A change of owner clears set-ID bits, so they only survive when set afterwards.
        {"set-ID file", false, 06755},
        {"read-only file", false, 0400},
        {"set-group-ID folder", true, 02770},
        {"sticky folder", true, 01777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = m_dir / (std::string(c.name) + " source");
        const std::string target = m_dir / (std::string(c.name) + " target");
        make(source, c.folder, c.mode);
        ASSERT_EQ(::chown(source.c_str(), kNobody, kNobody), 0);
        // Sets the mode again after the chown. For the set-ID case, 06755 would otherwise read
        // back as 0755.
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        make(target, c.folder, 0600);

        EXPECT_EQ(copySecurity(source, target, c.folder), 0);

        const struct stat info = infoOf(target);
        EXPECT_EQ(info.st_uid, kNobody);
        EXPECT_EQ(info.st_gid, kNobody);
        // The mask 07777 drops the file type bits and keeps permission, set-ID and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

// A child running as kNobody copies from a root-owned 0644 file with a user attribute onto its own
// 0400 file. The owner change must fail with EPERM, yet the mode and the attribute must still
// arrive. The attribute can only be written if the target has become writable to its owner by
// then.
TEST_F(SecurityTest, UnprivilegedOwnerChangeIsReportedAndTheRestStillCopied) {
    SKIP_IF(withoutRoot());
    SKIP_IF(withoutUserAttributes());
    // Lets the child, once it is kNobody, search the temporary folder to reach both paths.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    const std::string source = m_dir / "root's";
    const std::string target = m_dir / "nobody's";
    make(source, false, 0644);
    ASSERT_EQ(setAttribute(source, "user.note", "copied"), 0);
    // Read-only for its owner: writing the attribute needs a write permission it lacks at first.
    make(target, false, 0400);
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);

    // Forking confines the privilege drop to the child. Supplementary groups and the gid are
    // dropped before the uid, because after setuid the child could no longer change them. Exit
    // code 255 marks a failed drop. Otherwise copySecurity's errno value becomes the exit status,
    // and _exit skips the test framework's exit handlers in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(255);
        }
        ::_exit(copySecurity(source, target, false));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The target's owner cannot be changed to root by an unprivileged process.
    EXPECT_EQ(WEXITSTATUS(status), EPERM);

    const struct stat info = infoOf(target);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(attribute(target, "user.note"), "copied");
}

// Each case sets optional access and default ACLs on both paths, copies, and compares the target's
// ACL texts. The source's mode (0750 or 0640) differs from the target's 0777, so any leftover bits
// show. expectedDefault nullptr skips that check, while "" requires no default ACL at all. For
// example, a source without an ACL at 0640 gives the minimal "u::rw-,g::r--,o::---", and the
// target's named user is dropped.
TEST_F(SecurityTest, MakesTheTargetsAclsThoseOfTheSource) {
    SKIP_IF(withoutAcls());
    const struct {
        const char* name;
        bool folder;
        const char* sourceAccess;  // nullptr: the mode bits alone
        const char* sourceDefault; // nullptr: none
        const char* targetAccess;
        const char* targetDefault;
        const char* expectedAccess;
        const char* expectedDefault;
    } cases[] = {
        {"named user on a file", false, "u::rw-,u:65534:r--,g::r--,m::r--,o::---", nullptr, nullptr,
         nullptr, "u::rw-,u:65534:r--,g::r--,m::r--,o::---", nullptr},
        {"extra entries on a file removed", false, nullptr, nullptr,
         "u::rw-,u:65534:rwx,g::r--,m::rwx,o::---", nullptr, "u::rw-,g::r--,o::---", nullptr},
        {"folder with a default ACL", true, "u::rwx,g::r-x,g:65534:r-x,m::r-x,o::---",
         "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---", nullptr, nullptr,
         "u::rwx,g::r-x,g:65534:r-x,m::r-x,o::---", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---"},
        {"inherited default ACL removed", true, nullptr, nullptr,
         "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x", "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x",
         "u::rwx,g::r-x,o::---", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = m_dir / (std::string(c.name) + " source");
        const std::string target = m_dir / (std::string(c.name) + " target");
        make(source, c.folder, c.folder ? 0750 : 0640);
        make(target, c.folder, 0777);
        // The same setup is applied to source and target through one tuple list. A nullptr leaves
        // that ACL untouched.
        for (const auto& [path, access, defaults] :
             {std::tuple{source, c.sourceAccess, c.sourceDefault},
              std::tuple{target, c.targetAccess, c.targetDefault}}) {
            if (access != nullptr) {
                ASSERT_EQ(setAcl(path, ACL_TYPE_ACCESS, access), 0) << path;
            }
            if (defaults != nullptr) {
                ASSERT_EQ(setAcl(path, ACL_TYPE_DEFAULT, defaults), 0) << path;
            }
        }

        EXPECT_EQ(copySecurity(source, target, c.folder), 0);

        EXPECT_EQ(aclText(target, ACL_TYPE_ACCESS), c.expectedAccess);
        if (c.expectedDefault != nullptr) {
            EXPECT_EQ(aclText(target, ACL_TYPE_DEFAULT), c.expectedDefault);
        }
        // The target's mode bits must end up equal to the source's, whichever ACL case applies.
        EXPECT_EQ(infoOf(target).st_mode & 07777, infoOf(source).st_mode & 07777);
    }
}

TEST_F(SecurityTest, CopiesExtendedAttributesAndDropsStaleUserOnes) {
    SKIP_IF(withoutUserAttributes());
    // trusted.* attributes are tried only as root, and only if the probe file accepts one.
    const bool trusted =
        ::geteuid() == 0 && setAttribute(m_dir / "xattr-probe", "trusted.p", "1") == 0;
    // Each pass checks that the target's user.* set ends up exactly the source's. The target's
    // stale attribute goes, "older" is replaced by "text", and a binary value and an empty value
    // come through intact. trusted.* attributes on either side are left alone.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const std::string source = m_dir / (folder ? "source folder" : "source file");
        const std::string target = m_dir / (folder ? "target folder" : "target file");
        make(source, folder, 0755);
        make(target, folder, 0755);
        // The length is given explicitly so the leading NUL byte is kept in the string.
        const std::string binary("\0\x01\xff", 3);
        ASSERT_EQ(setAttribute(source, "user.plain", "text"), 0);
        ASSERT_EQ(setAttribute(source, "user.binary", binary), 0);
        ASSERT_EQ(setAttribute(source, "user.empty", ""), 0);
        ASSERT_EQ(setAttribute(target, "user.plain", "older"), 0);
        ASSERT_EQ(setAttribute(target, "user.stale", "gone"), 0);
        if (trusted) {
            ASSERT_EQ(setAttribute(source, "trusted.origin", "copied"), 0);
            ASSERT_EQ(setAttribute(target, "trusted.keep", "kept"), 0);
        }

        EXPECT_EQ(copySecurity(source, target, folder), 0);

        EXPECT_EQ(attributeNames(target, "user."),
                  (std::vector<std::string>{"user.binary", "user.empty", "user.plain"}));
        EXPECT_EQ(attribute(target, "user.plain"), "text");
        EXPECT_EQ(attribute(target, "user.binary"), binary);
        EXPECT_EQ(attribute(target, "user.empty"), "");
        if (trusted) {
            // Only the user namespace is made to match; the others are the system's.
            EXPECT_EQ(attribute(target, "trusted.origin"), "copied");
            EXPECT_EQ(attribute(target, "trusted.keep"), "kept");
        }
    }
}

// "source link" is a symbolic link owned by kNobody, and "target link" points at the root-owned
// victim. Copying link to link must change the target link's own owner. Copying a regular file
// onto the link must fail with ELOOP and leave the victim at root and 0600.
TEST_F(SecurityTest, NeverFollowsASymbolicLink) {
    SKIP_IF(withoutRoot());
    const std::string victim = m_dir / "victim";
    make(victim, false, 0600);
    // The relative target resolves from the link's own folder, m_dir.
    ASSERT_EQ(::symlink("victim", (m_dir / "source link").c_str()), 0);
    ASSERT_EQ(::lchown((m_dir / "source link").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink("victim", (m_dir / "target link").c_str()), 0);
    make(m_dir / "source file", false, 0644);
    ASSERT_EQ(::chown((m_dir / "source file").c_str(), kNobody, kNobody), 0);

    EXPECT_EQ(copySecurity(m_dir / "source link", m_dir / "target link", false), 0);
    // infoOf uses lstat, so these are the link's owner and group, not the victim's.
    const struct stat link = infoOf(m_dir / "target link");
    EXPECT_EQ(link.st_uid, kNobody);
    EXPECT_EQ(link.st_gid, kNobody);

    // A file's security is not handed on through a link standing where the copy should be.
    EXPECT_EQ(copySecurity(m_dir / "source file", m_dir / "target link", false), ELOOP);

    const struct stat info = infoOf(victim);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Either path missing gives ENOENT. A missing source must leave the present target's 0644 mode as
// it was. No root is needed.
TEST_F(SecurityTest, MissingSourceOrTargetIsNotFound) {
    make(m_dir / "present", false, 0644);
    EXPECT_EQ(copySecurity(m_dir / "missing", m_dir / "present", false), ENOENT);
    EXPECT_EQ(copySecurity(m_dir / "present", m_dir / "missing", false), ENOENT);
    EXPECT_EQ(infoOf(m_dir / "present").st_mode & 07777, 0644u);
}

// A ramfs at m_bare: a file system with neither ACLs nor extended attributes.
class SecurityBareFileSystemTest : public SecurityTest {
protected:
    // The probes run on m_dir first, so the contrast with the ramfs is real. m_mounted records
    // whether the mount succeeded, so TearDown only unmounts what was mounted.
    void SetUp() override {
        SKIP_IF(withoutAcls());
        SKIP_IF(withoutUserAttributes());
        ASSERT_EQ(::mkdir(m_bare.c_str(), 0755), 0);
        const int error = test::mountPrivately(m_bare, "ramfs");
        m_mounted = error == 0;
        SKIP_IF(m_mounted ? ""
                          : "needs a ramfs of its own (CAP_SYS_ADMIN): " +
                                std::string(std::strerror(error)));
    }
    void TearDown() override {
        if (m_mounted) {
            ::umount2(m_bare.c_str(), MNT_DETACH);
        }
    }

    // m_dir belongs to the base class, so it is built before this initialiser uses it.
    const std::string m_bare = m_dir / "bare";
    bool m_mounted = false;
};

// The target lives on the ramfs. Mode bits alone, and a user attribute that cannot be kept, both
// give 0. An ACL with a named user gives EOPNOTSUPP. The mode 0640 must reach the target in every
// case, including the failing one.
TEST_F(SecurityBareFileSystemTest, TargetFailsOnlyWhereSomethingIsLost) {
    const struct {
        const char* name;
        const char* sourceAcl; // nullptr: the mode bits alone
        bool userAttribute;
        int expected;
    } cases[] = {
        {"mode bits only", nullptr, false, 0},
        {"user attribute", nullptr, true, 0},
        {"named user in the ACL", "u::rw-,u:65534:r--,g::r--,m::r--,o::---", false, EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = m_dir / c.name;
        const std::string target = m_bare + "/" + c.name;
        make(source, false, 0640);
        make(target, false, 0600);
        if (c.sourceAcl != nullptr) {
            ASSERT_EQ(setAcl(source, ACL_TYPE_ACCESS, c.sourceAcl), 0);
        }
        if (c.userAttribute) {
            ASSERT_EQ(setAttribute(source, "user.note", "lost"), 0);
        }

        EXPECT_EQ(copySecurity(source, target, false), c.expected);
        EXPECT_EQ(infoOf(target).st_mode & 07777, 0640u);
    }
}

// Targets are created under a folder whose default ACL adds a named user to each new entry, as the
// ASSERT_NE confirms. The source on the ramfs has no ACL. After the copy the target's access ACL
// must be the minimal one from its mode, e.g. 0750 gives "u::rwx,g::r-x,o::---". A folder target
// must also lose the default ACL it inherited.
TEST_F(SecurityBareFileSystemTest, SourceWithoutAclsStripsTheAclsATargetInherited) {
    const std::string inheriting = m_dir / "inheriting";
    make(inheriting, true, 0755);
    ASSERT_EQ(setAcl(inheriting, ACL_TYPE_DEFAULT, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---"), 0);
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const std::string source = m_bare + (folder ? "/folder" : "/file");
        const std::string target = inheriting + (folder ? "/folder" : "/file");
        make(source, folder, folder ? 0750 : 0640);
        make(target, folder, folder ? 0750 : 0640);
        ASSERT_NE(aclText(target, ACL_TYPE_ACCESS).find("u:65534:"), std::string::npos);

        EXPECT_EQ(copySecurity(source, target, folder), 0);

        EXPECT_EQ(aclText(target, ACL_TYPE_ACCESS),
                  folder ? "u::rwx,g::r-x,o::---" : "u::rw-,g::r--,o::---");
        if (folder) {
            EXPECT_EQ(aclText(target, ACL_TYPE_DEFAULT), "");
        }
    }
}

} // namespace
} // namespace tdv
