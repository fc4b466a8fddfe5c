/*
 * Tests the mount-table layer: parsing mountinfo text, converting between plain paths and the
 * "[name]:/path" label form against a fixed table, listing the live mounts, and watching for new
 * ones. The fixed table in desktopVolumes drives the pure label-form tests, and each of its
 * entries sets up a particular match or conflict. The LoopVolume fixture needs root and a private
 * mount namespace. It builds a small ext4 image, mounts it through a loop device, and undoes binds
 * and the image in TearDown. Its tests call mountImage first and return early when that skipped.
 */
#include "platform/Volumes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/System.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

// Joins each entry as "mountPoint|fsType|source", so a mismatch shows whole lines in the failure
// message.
std::vector<std::string> flattened(const std::vector<SMountEntry>& entries) {
    std::vector<std::string> lines;
    for (const SMountEntry& entry : entries) {
        lines.push_back(entry.mountPoint + "|" + entry.fsType + "|" + entry.source);
    }
    return lines;
}

TEST(ParseMountInfo, ReadsMountPointTypeAndSourceOfWellFormedLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected; // mount point|type|source
    };
    // Fields follow mountinfo: ids, device, root, mount point, options, any number of optional
    // fields, a lone "-", then type, source and super options. Type and source are taken after
    // that separator, however many optional fields come before it.
    const Case cases[] = {
        {"optional field",
         "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         {"/mnt/parent|ext3|/dev/root"}},
        {"no optional fields",
         "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n",
         {"/|ext4|/dev/vda"}},
        {"several optional fields",
         "40 27 8:17 / /media/me/USB rw shared:5 master:2 propagate_from:1 - vfat /dev/sdb1 rw\n",
         {"/media/me/USB|vfat|/dev/sdb1"}},
        {"no super options", "50 27 0:40 / /run/x rw - tmpfs none", {"/run/x|tmpfs|none"}},
        {"escapes",
         "41 27 8:17 / /media/me/My\\040Disk\\011Tab\\012Line\\134Back rw - vfat "
         "/dev/disk/by-label/My\\040Disk rw\n",
         {"/media/me/My Disk\tTab\nLine\\Back|vfat|/dev/disk/by-label/My Disk"}},
        {"backslash without three octal digits stays",
         "42 27 0:41 / /a\\08\\1 rw - tmpfs x rw",
         {"/a\\08\\1|tmpfs|x"}},
        {"a dash as mount point is no separator", "43 27 0:42 / - rw - tmpfs x rw", {"-|tmpfs|x"}},
        {"malformed lines between good ones",
         "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
         "garbage\n"
         "\n"
         "28 27 0:25 / /no/separator rw tmpfs x rw\n"
         "29 27 0:26 / /no/source rw - tmpfs\n"
         "x 27 0:27 / /bad/id rw - tmpfs x rw\n"
         "31 27 027 / /bad/device rw - tmpfs x rw\n"
         "32 27 0:28 / - tmpfs x rw\n"
         "33 27 0:29 / /last rw - tmpfs y rw",
         {"/|ext4|/dev/vda", "/last|tmpfs|y"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        // Three-digit octal escapes such as \040 are decoded in both mount point and source, and a
        // backslash without three octal digits after it stays as it is. Malformed lines are
        // dropped one by one while parsing goes on with the next line.
        EXPECT_EQ(flattened(parseMountInfo(c.text)), c.expected) << c.name;
    }
}

// Sets only the fields the label-form tests rely on; ramDisk defaults to false.
SVolume volume(std::string mountPoint, std::string label, std::string uuid, bool removable,
               bool ramDisk = false) {
    SVolume v;
    v.mountPoint = std::move(mountPoint);
    v.label = std::move(label);
    v.uuid = std::move(uuid);
    v.removable = removable;
    v.ramDisk = ramDisk;
    return v;
}

// A mount table as a desktop might have it, in mount order.
const std::vector<SVolume>& desktopVolumes() {
    // Built once and kept. Order matters because the expected results pick the first match in
    // table order. Several entries set up conflicts. "inner" is a non-removable mount inside
    // CAMERA. CAMERA2 carries CAMERA's label in other case. /mnt/data's uuid equals BACKUP's
    // label. "stack" is mounted twice, with the later, non-removable mount on top.
    static const std::vector<SVolume> volumes = {
        volume("/", "ROOTFS", "0000-root", false),
        volume("/media/me/CAMERA", "CAMERA", "1234-ABCD", true),
        volume("/media/me/CAMERA/inner", "", "", false),
        volume("/media/me/NONAME", "", "5678-EF01", true),
        volume("/media/me/blank", "", "", true),
        volume("/media/me/CAMERA2", "camera", "9999-0000", true),
        volume("/mnt/data", "DATA", "BACKUP", false),
        volume("/media/me/BACKUP", "backup", "1111-2222", true),
        volume("/run/user/1000", "SCRATCH", "", false, true),
        volume("/media/me/stack", "UNDER", "", true),
        volume("/media/me/stack", "", "", false),
        volume("/media/me/FOTOS", "Fotos_ÄÖ", "", true),
    };
    return volumes;
}

TEST(LabelForm, NamesPathsOnRemovableVolumesAndRamDisksOnly) {
    struct Case {
        const char* path;
        const char* expected; // nullptr: no label form
    };
    const Case cases[] = {
        {"/media/me/CAMERA/Photos", "[CAMERA]:/Photos"},
        {"/media/me/CAMERA/Photos/a b.jpg", "[CAMERA]:/Photos/a b.jpg"},
        {"/media/me/CAMERA", "[CAMERA]:/"},
        {"/media/me/CAMERA/", "[CAMERA]:/"},
        {"/media/me/CAMERA2/x", "[camera]:/x"},
        {"/media/me/CAMERA/innerX", "[CAMERA]:/innerX"},
        {"/media/me/CAMERA/inner", nullptr},
        {"/media/me/CAMERA/inner/a", nullptr},
        {"/media/me/NONAME/a", "[5678-EF01]:/a"},
        {"/media/me/blank/a", nullptr},
        {"/media/me/CAMERAX/a", nullptr},
        {"/mnt/data/a", nullptr},
        {"/home/me", nullptr},
        {"/", nullptr},
        {"/run/user/1000/x", "[SCRATCH]:/x"},
        {"/media/me/stack/a", nullptr},
        {"/media/me/FOTOS/a", "[Fotos_ÄÖ]:/a"},
        {"media/me/CAMERA/a", nullptr},
        {"", nullptr},
    };
    // A label form uses the volume's label, else its uuid, and a volume with neither gets none.
    // The innermost mount wins, so paths in "inner" or under the covering "stack" mount fail.
    // Mount points match whole components, so "CAMERAX" is not on CAMERA while "innerX" is.
    for (const Case& c : cases) {
        // On failure out must keep its old value, which the sentinel reveals.
        std::string out = "untouched";
        const bool converted = toLabelForm(c.path, desktopVolumes(), out);
        EXPECT_EQ(converted, c.expected != nullptr) << c.path;
        EXPECT_EQ(out, c.expected ? c.expected : "untouched") << c.path;
    }
}

// A removable volume at "/" names every path not on another mount. /home is its own non-removable
// mount, so paths there get no label form.
TEST(LabelForm, RemovableRootVolumeNamesEveryPath) {
    const std::vector<SVolume> live = {volume("/", "LIVE", "", true),
                                       volume("/home", "", "", false)};
    std::string out;
    EXPECT_TRUE(toLabelForm("/etc/x", live, out));
    EXPECT_EQ(out, "[LIVE]:/etc/x");
    EXPECT_TRUE(toLabelForm("/", live, out));
    EXPECT_EQ(out, "[LIVE]:/");
    EXPECT_FALSE(toLabelForm("/home/me", live, out));
}

// Names match labels first, then uuids, ignoring case, also for non-ASCII letters. So "[BACKUP]"
// picks the volume labelled backup over /mnt/data, whose uuid is BACKUP. "[camera]" takes CAMERA,
// the first label match in the table, not CAMERA2. Non-removable volumes such as DATA and ROOTFS
// resolve as well.
TEST(LabelForm, ResolvesByLabelThenUuidIgnoringCase) {
    struct Case {
        const char* labelPath;
        const char* expected; // nullptr: not resolved
    };
    const Case cases[] = {
        {"[CAMERA]:/Photos", "/media/me/CAMERA/Photos"},
        {"[camera]:/Photos", "/media/me/CAMERA/Photos"},
        {"[CaMeRa]:/", "/media/me/CAMERA"},
        {"[CAMERA]:", "/media/me/CAMERA"},
        {"[CAMERA]", "/media/me/CAMERA"},
        {"[CAMERA]/Photos", "/media/me/CAMERA/Photos"},
        {"[CAMERA]:Photos", "/media/me/CAMERA/Photos"},
        {"[5678-ef01]:/a", "/media/me/NONAME/a"},
        {"[1234-abcd]:/a", "/media/me/CAMERA/a"},
        {"[BACKUP]:/x", "/media/me/BACKUP/x"},
        {"[DATA]:/a", "/mnt/data/a"},
        {"[ROOTFS]:/etc", "/etc"},
        {"[ROOTFS]:/", "/"},
        {"[fotos_äö]:/a", "/media/me/FOTOS/a"},
        {"[scratch]:/t", "/run/user/1000/t"},
        {"[X]", nullptr},
        {"[NOPE]:/a", nullptr},
        {"[]", nullptr},
        {"[]:/a", nullptr},
        {"[CAMERA:/a", nullptr},
        {"CAMERA]:/a", nullptr},
        {"/media/[CAMERA]:/a", nullptr},
        {"[", nullptr},
        {"", nullptr},
    };
    // After "]" may come ":", "/", both or nothing. An empty name, a missing bracket or text
    // before "[" is refused, and out is left alone.
    for (const Case& c : cases) {
        std::string out = "untouched";
        const bool resolved = fromLabelForm(c.labelPath, desktopVolumes(), out);
        EXPECT_EQ(resolved, c.expected != nullptr) << c.labelPath;
        EXPECT_EQ(out, c.expected ? c.expected : "untouched") << c.labelPath;
    }
}

TEST(MountedVolumes, ListsEveryMountInTableOrder) {
    std::string text;
    {
        // Reads in 4096-byte chunks until fread returns 0, since a proc file does not report its
        // size in advance.
        std::FILE* file = std::fopen("/proc/self/mountinfo", "r");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    std::vector<std::string> expected;
    // The expected list is the parser's view of the same text, so the test checks that
    // mountedVolumes keeps every entry in table order, not the parsing itself.
    for (const SMountEntry& entry : parseMountInfo(text)) {
        expected.push_back(entry.mountPoint + "|" + entry.fsType);
    }
    std::vector<std::string> listed;
    for (const SVolume& v : mountedVolumes()) {
        listed.push_back(v.mountPoint + "|" + v.fsType);
    }
    EXPECT_EQ(listed, expected);
    // A root mount must be among the listed ones.
    EXPECT_NE(std::find_if(listed.begin(), listed.end(),
                           [](const std::string& line) { return line.starts_with("/|"); }),
              listed.end());
}

using test::runShell;
using test::shellQuoted;

// Returns the first volume with exactly this mount point, or nullptr when none has it.
const SVolume* findMount(const std::vector<SVolume>& volumes, const std::string& mountPoint) {
    const auto found = std::find_if(volumes.begin(), volumes.end(),
                                    [&](const SVolume& v) { return v.mountPoint == mountPoint; });
    return found == volumes.end() ? nullptr : &*found;
}

// An ext4 image with a fresh label, mounted through a loop device in a mount namespace of this
// process alone; everything mounted is undone even when a check fails.
class LoopVolume : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a disk image needs root";
        }
        // A nonzero result is an error number, shown through strerror.
        if (const int unshared = test::privateMountNamespace(); unshared != 0) {
            GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(unshared);
        }
        // The canonical form resolves symlinks in the temporary path, so m_mnt can be compared
        // with mount points as the mount table lists them.
        m_base = fs::canonical(m_dir.path()).string();
        m_image = m_base + "/image";
        m_mnt = m_base + "/mnt";
        // A random number of up to six digits makes the label unlikely to match a volume already
        // mounted.
        m_label = "TDVTEST" + std::to_string(std::random_device{}() % 1000000);
        fs::create_directory(m_mnt);
        std::FILE* created = std::fopen(m_image.c_str(), "w");
        ASSERT_NE(created, nullptr);
        std::fclose(created);
        // 4 << 20 is 4 MiB; truncate grows the empty file to that size for mkfs.
        ASSERT_EQ(::truncate(m_image.c_str(), 4 << 20), 0) << std::strerror(errno);
        if (runShell("mkfs.ext4 -q -L " + m_label + " " + shellQuoted(m_image)).status != 0) {
            GTEST_SKIP() << "mkfs.ext4 is missing or failed";
        }
    }

    void TearDown() override {
        // Binds and tmpfs mounts come off in reverse order, the latest first, since some sit
        // inside the image mount. MNT_DETACH lets a busy mount go lazily.
        for (auto it = m_binds.rbegin(); it != m_binds.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
        // The image goes last, after everything mounted inside it or on top of it.
        unmountImage();
    }

    // Skips the test when the machine offers no loop device.
    void mountImage() {
        // GTEST_SKIP here only returns from this helper, so each caller checks IsSkipped before
        // going on.
        if (runShell("mount -o loop " + shellQuoted(m_image) + " " + shellQuoted(m_mnt)).status !=
            0) {
            GTEST_SKIP() << "mount -o loop failed (no loop devices here?)";
        }
        m_mounted = true;
    }

    void unmountImage() {
        // m_mounted keeps TearDown from unmounting a second time after a test already did. umount
        // -d also frees the loop device, and on failure the mount is detached lazily.
        if (m_mounted) {
            if (runShell("umount -d " + shellQuoted(m_mnt)).status != 0) {
                ::umount2(m_mnt.c_str(), MNT_DETACH);
            }
            m_mounted = false;
        }
    }

    // Records the mount for TearDown before the check, so a failing check leaves nothing behind.
    void bind(const std::string& from, const std::string& to) {
        fs::create_directories(to);
        // An ASSERT inside a void helper only returns from the helper. Callers wrap the calls in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
            << to << ": " << std::strerror(errno);
        m_binds.push_back(to);
    }

    void mountTmpfs(const std::string& at) {
        fs::create_directories(at);
        ASSERT_EQ(::mount("tdv-ram", at.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        m_binds.push_back(at);
    }

    // Temporary folder that holds the image, its mount point and the bind targets.
    test::TempDir m_dir;
    std::string m_base;
    std::string m_image;
    std::string m_mnt;
    std::string m_label;
    // Mount points that TearDown unmounts in reverse order.
    std::vector<std::string> m_binds;
    // True while the image is mounted at m_mnt.
    bool m_mounted = false;
};

TEST_F(LoopVolume, IsRemovableWithItsLabelAndPathsOnItRoundTrip) {
    mountImage();
    if (IsSkipped()) {
        return;
    }
    const std::vector<SVolume> volumes = mountedVolumes();
    const SVolume* image = findMount(volumes, m_mnt);
    ASSERT_NE(image, nullptr);
    // The loop-mounted image is expected to count as removable.
    EXPECT_TRUE(image->removable);
    EXPECT_FALSE(image->ramDisk);
    EXPECT_EQ(image->fsType, "ext4");
    EXPECT_TRUE(image->device.starts_with("/dev/loop")) << image->device;
    EXPECT_EQ(image->label, m_label);
    // 36 is the length of a UUID in its usual hyphenated text form.
    EXPECT_EQ(image->uuid.size(), 36u) << image->uuid;

    std::string labelPath;
    // This overload takes no table and works on the live mounts.
    ASSERT_TRUE(toLabelForm(m_mnt + "/Photos", labelPath));
    EXPECT_EQ(labelPath, "[" + m_label + "]:/Photos");
    ASSERT_TRUE(toLabelForm(m_mnt, labelPath));
    EXPECT_EQ(labelPath, "[" + m_label + "]:/");

    std::string lower = m_label;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    // The label, its lowercase form and the uuid must all resolve back to a path on the mount
    // point.
    for (const std::string& name : {m_label, lower, image->uuid}) {
        std::string path;
        EXPECT_TRUE(fromLabelForm("[" + name + "]:/Photos", path)) << name;
        EXPECT_EQ(path, m_mnt + "/Photos") << name;
    }
}

TEST_F(LoopVolume, BindMountsOfFoldersAreNoVolumes) {
    mountImage();
    if (IsSkipped()) {
        return;
    }
    fs::create_directories(m_mnt + "/Photos");
    fs::create_directories(m_mnt + "/Nested");
    // The mounts are a folder of the image bound outside it, a folder bound inside the image, the
    // whole image root bound elsewhere, and a tmpfs.
    ASSERT_NO_FATAL_FAILURE(bind(m_mnt + "/Photos", m_base + "/alias"));
    ASSERT_NO_FATAL_FAILURE(bind(m_mnt + "/Photos", m_mnt + "/Nested"));
    ASSERT_NO_FATAL_FAILURE(bind(m_mnt, m_base + "/whole"));
    ASSERT_NO_FATAL_FAILURE(mountTmpfs(m_base + "/ram"));

    const std::vector<SVolume> volumes = mountedVolumes();
    const SVolume* alias = findMount(volumes, m_base + "/alias");
    ASSERT_NE(alias, nullptr);
    // A bind of a subfolder is not removable and has no name.
    EXPECT_FALSE(alias->removable);
    EXPECT_EQ(volumeName(*alias), "");
    const SVolume* ram = findMount(volumes, m_base + "/ram");
    ASSERT_NE(ram, nullptr);
    EXPECT_TRUE(ram->ramDisk);
    EXPECT_FALSE(ram->removable);
    // The tmpfs has no device of its own.
    EXPECT_EQ(ram->device, "");

    std::string out = "untouched";
    // Both paths lead into subfolder binds, so neither gets a label form, and out must stay
    // untouched.
    EXPECT_FALSE(toLabelForm(m_base + "/alias/a", volumes, out));
    EXPECT_FALSE(toLabelForm(m_mnt + "/Nested/a", volumes, out));
    EXPECT_EQ(out, "untouched");
    // A bind of the image's root does count and names the image's label.
    ASSERT_TRUE(toLabelForm(m_base + "/whole/a", volumes, out));
    EXPECT_EQ(out, "[" + m_label + "]:/a");
    // The first mount of the volume, not a later bind mount of it.
    ASSERT_TRUE(fromLabelForm(out, volumes, out));
    EXPECT_EQ(out, m_mnt + "/a");
}

// Collects arrivals until one at mountPoint shows up or a few seconds pass.
std::vector<SVolume> arrivalsUntil(CVolumeWatcher& watcher, const std::string& mountPoint) {
    // Polls in 500 ms slices until the mount point turns up or 5 s pass. Everything seen is
    // returned, so callers can check that nothing else arrived.
    std::vector<SVolume> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        for (SVolume& v : watcher.waitForArrivals(500)) {
            all.push_back(std::move(v));
        }
        if (findMount(all, mountPoint) != nullptr) {
            break;
        }
    }
    return all;
}

TEST_F(LoopVolume, WatcherReportsRemovableArrivalsOnly) {
    CVolumeWatcher watcher;
    // Mounts present when the watcher is created are not arrivals. A second zero-timeout poll
    // makes sure no late report follows.
    EXPECT_TRUE(watcher.waitForArrivals(0).empty());
    EXPECT_TRUE(watcher.waitForArrivals(0).empty());

    // The tmpfs is mounted before the image and must not show up among the arrivals.
    ASSERT_NO_FATAL_FAILURE(mountTmpfs(m_base + "/ram"));
    mountImage();
    if (IsSkipped()) {
        return;
    }
    std::vector<SVolume> arrived = arrivalsUntil(watcher, m_mnt);
    // Exactly one arrival is expected, the image, which also rules out the tmpfs.
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].mountPoint, m_mnt);
    EXPECT_TRUE(arrived[0].removable);
    EXPECT_EQ(arrived[0].label, m_label);

    // Once gone, the same mount point counts as new again.
    unmountImage();
    // The unmount itself is not reported as an arrival.
    EXPECT_TRUE(watcher.waitForArrivals(100).empty());
    mountImage();
    if (IsSkipped()) {
        return;
    }
    arrived = arrivalsUntil(watcher, m_mnt);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].label, m_label);
}

} // namespace
} // namespace tdv
