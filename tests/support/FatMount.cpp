/*
 * Builds a FAT image file inside its own temporary folder, formats it with mkfs.vfat and mounts it
 * through fusefat, all in the constructor. Every failing step stops there and leaves m_reason set
 * and m_mounted false. Helper programs are found by full path in fixed folders and run through
 * posix_spawn with their output discarded. The destructor unmounts only a mount that was
 * confirmed, before the TempDir member removes the folder and the image.
 */
#include "tests/support/FatMount.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tdv::test {
namespace {

constexpr long kFuseMagic = 0x65735546;

// The first of the usual program folders holding name, or empty.
std::string findProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Runs a program with its output discarded; its exit status, or -1.
int runQuietly(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Standard output (1) and standard error (2) are reopened on /dev/null in the child only.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn does not search PATH, so argv[0] must be the full path that findProgram found.
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives -1.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

FatMount::FatMount(const std::string& subtype) {
    // Checked first, so a missing or unusable FUSE device is reported before any file is made.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        m_reason = "FAT target not available: /dev/fuse cannot be opened";
        return;
    }
    const std::string mkfs = findProgram("mkfs.vfat");
    const std::string fusefat = findProgram("fusefat");
    if (mkfs.empty() || fusefat.empty()) {
        m_reason = "FAT target not available: mkfs.vfat (dosfstools) or fusefat is not installed";
        return;
    }
    const std::string image = m_dir / "fat.img";
    m_mountPoint = m_dir / "mnt";
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // 32 << 20 is 33554432 bytes (32 MiB), the size ftruncate gives the empty image file.
    const bool sized = fd >= 0 && ::ftruncate(fd, 32 << 20) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    // The || chain keeps the order: the mount folder is made only for a sized image, and mkfs.vfat
    // runs only after the folder exists.
    if (!sized || ::mkdir(m_mountPoint.c_str(), 0700) != 0 || runQuietly({mkfs, image}) != 0) {
        m_reason = "FAT target not available: the image could not be made";
        return;
    }
    const std::string options = subtype.empty() ? "rw+" : "rw+,subtype=" + subtype;
    if (runQuietly({fusefat, "-o", options, image, m_mountPoint}) != 0) {
        m_reason = "FAT target not available: fusefat could not mount the image";
        return;
    }
    struct statfs info {};
    // A mount exists only when statfs on the mount point reports the FUSE type; a plain folder or
    // a mount that did not happen fails this test.
    m_mounted = ::statfs(m_mountPoint.c_str(), &info) == 0 && info.f_type == kFuseMagic;
    if (!m_mounted) {
        m_reason = "FAT target not available: the FUSE mount did not appear";
    }
}

FatMount::~FatMount() {
    if (!m_mounted) {
        return;
    }
    // Unmounted before the folder (and the image) is removed.
    for (const char* name : {"fusermount3", "fusermount"}) {
        const std::string program = findProgram(name);
        // fusermount3 is tried before fusermount; the first one that unmounts ends the destructor.
        if (!program.empty() && runQuietly({program, "-u", m_mountPoint}) == 0) {
            return;
        }
    }
    ::umount2(m_mountPoint.c_str(), MNT_DETACH);
}

} // namespace tdv::test
