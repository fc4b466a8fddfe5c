/*
 * Lists mounted volumes from /proc/self/mountinfo and marks which ones are removable or RAM disks.
 * It names them by label or UUID, converts paths to and from a "[name]:/rest" form, and reports
 * newly mounted removable volumes. parseLines turns the mount table into MountLine records.
 * describe adds the device and the flags, and fillNames adds label and UUID, taken from udev's
 * /dev/disk links or, for removable devices without them, from a blkid probe. CVolumeWatcher keeps
 * an open mountinfo descriptor and a sorted list of known mount points between calls.
 */
#include "platform/Volumes.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CaseFold.h"
#include "platform/Files.h"
#include "platform/Utf.h"

namespace tdv {
namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
// dm and md devices stack on others; a few levels cover LVM on LUKS on a partition.
constexpr int kDeepestStack = 4;

// A mountinfo line with the fields only this file needs besides the public ones.
struct MountLine {
    SMountEntry entry;
    std::string root; // the folder of the file system shown at the mount point
};

int octalDigit(char c) {
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// The kernel writes space, tab, newline and backslash as "\ooo".
std::string decodeOctal(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: "\040" decodes to 0*64 + 4*8 + 0 = 32, a space. Three octal digits can reach
        // 0777 = 511, which does not fit in a byte, so such a sequence is kept as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && octalDigit(text[i + 1]) >= 0 &&
            octalDigit(text[i + 2]) >= 0 && octalDigit(text[i + 3]) >= 0) {
            const int value = octalDigit(text[i + 1]) * 64 + octalDigit(text[i + 2]) * 8 +
                              octalDigit(text[i + 3]);
            if (value <= UCHAR_MAX) {
                decoded += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

// udev writes the bytes it deems unsafe in /dev/disk names as "\xNN".
std::string decodeUdev(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: "\x2f" becomes the byte 2*16 + 15 = 47, which is '/'. A backslash that is not
        // followed by x and two hex digits stays unchanged.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hexDigitValue(text[i + 2]) >= 0 && hexDigitValue(text[i + 3]) >= 0) {
            decoded +=
                static_cast<char>(hexDigitValue(text[i + 2]) * 16 + hexDigitValue(text[i + 3]));
            i += 3;
            continue;
        }
        decoded += text[i];
    }
    return decoded;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lines are split at '\n' and fields at single spaces. A line that fails the shape checks is
// skipped, so one bad line does not spoil the whole parse.
std::vector<MountLine> parseLines(std::string_view text) {
    std::vector<MountLine> lines;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        fields.clear();
        for (std::size_t start = 0;;) {
            const auto space = line.find(' ', start);
            // When no space is left, npos - start takes the rest of the line as the last field.
            fields.push_back(line.substr(start, space - start));
            if (space == std::string_view::npos) {
                break;
            }
            start = space + 1;
        }
        // Six fixed fields, optional ones, "-", then type and source.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        // Example: "25 1 8:2 / / rw - ext4 /dev/sda2 rw" has "-" at index 6, the type at 7 and the
        // source at 8. The test requires that the source field exists, that both IDs are numeric,
        // that a major:minor pair is present, and that root, mount point and type are not empty.
        if (separator + 2 >= fields.size() || !allDigits(fields[0]) || !allDigits(fields[1]) ||
            fields[2].find(':') == std::string_view::npos || fields[3].empty() ||
            fields[4].empty() || fields[separator + 1].empty()) {
            continue;
        }
        MountLine parsed;
        parsed.entry.mountPoint = decodeOctal(fields[4]);
        parsed.entry.fsType = decodeOctal(fields[separator + 1]);
        parsed.entry.source = decodeOctal(fields[separator + 2]);
        parsed.root = decodeOctal(fields[3]);
        // The major:minor text is kept verbatim so that isRemovable can look it up under
        // /sys/dev/block.
        parsed.entry.devNumber = std::string(fields[2]);
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Returns an empty string when the path cannot be resolved, and callers treat that as not found.
std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

std::string parentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    // Names beginning with '.' are skipped, which covers "." and "..".
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// sysPath is a block device's folder under /sys/devices.
bool removableAt(const std::string& sysPath, int depth) {
    // A partition's folder holds a "partition" file and lies inside its disk's folder, so the
    // disk's attributes are read from the parent.
    const std::string disk = exists(sysPath + "/partition") ? parentOf(sysPath) : sysPath;
    const std::string name = baseName(disk);
    // A disk image attached by the user stands for a plugged-in drive.
    if ((name.starts_with("loop") && allDigits(std::string_view(name).substr(4))) ||
        name.starts_with("mmcblk") || disk.find("/usb") != std::string::npos ||
        disk.find("/mmc") != std::string::npos) {
        return true;
    }
    std::string flag;
    if (readWholeFile(disk + "/removable", flag) == 0 && flag.starts_with('1')) {
        return true;
    }
    // Device-mapper and md devices list the devices they are built on under slaves. Following
    // these down to depth kDeepestStack - 1 reaches, for example, the disk under an encrypted
    // volume.
    if (depth + 1 < kDeepestStack) {
        for (const std::string& slave : namesIn(sysPath + "/slaves")) {
            if (const std::string below = realPath(sysPath + "/slaves/" + slave);
                !below.empty() && removableAt(below, depth + 1)) {
                return true;
            }
        }
    }
    return false;
}

bool isRemovable(const std::string& device, const std::string& devNumber) {
    // The caller has checked the "/dev/" prefix. Any further '/' becomes '!', so the name refers
    // to a single entry of /sys/class/block.
    std::string name = device.substr(std::strlen("/dev/"));
    std::replace(name.begin(), name.end(), '/', '!');
    std::string sysPath = realPath("/sys/class/block/" + name);
    if (sysPath.empty()) {
        // A source such as /dev/root has no node of that name; its numbers still lead to sysfs.
        sysPath = realPath("/sys/dev/block/" + devNumber);
    }
    return !sysPath.empty() && removableAt(sysPath, 0);
}

// Labels and UUIDs udev has published, by resolved device path.
struct UdevNames {
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> uuids;
};

// Maps each resolved device to the decoded name of its link. Links that cannot be resolved are
// dropped, and emplace keeps the first name seen when two links point to the same device.
std::map<std::string, std::string> udevLinks(const std::string& folder) {
    std::map<std::string, std::string> byDevice;
    for (const std::string& name : namesIn(folder)) {
        if (const std::string device = realPath(folder + "/" + name); !device.empty()) {
            byDevice.emplace(device, decodeUdev(name));
        }
    }
    return byDevice;
}

UdevNames readUdevNames() {
    // Both maps are keyed by realpath results, like describe's device, so lookups compare resolved
    // paths with resolved paths.
    return {udevLinks("/dev/disk/by-label"), udevLinks("/dev/disk/by-uuid")};
}

std::string probedValue(blkid_probe probe, const char* name) {
    const char* data = nullptr;
    std::size_t size = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &size) != 0 || data == nullptr) {
        return {};
    }
    // strnlen keeps the text within size and stops before any terminating NUL that size counts.
    return {data, ::strnlen(data, size)};
}

void fillNames(SVolume& volume, const UdevNames& udev) {
    const auto label = udev.labels.find(volume.device);
    const auto uuid = udev.uuids.find(volume.device);
    // Any udev name settles the question: a volume with only a UUID link keeps an empty label and
    // is not probed.
    if (label != udev.labels.end() || uuid != udev.uuids.end()) {
        if (label != udev.labels.end()) {
            volume.label = label->second;
        }
        if (uuid != udev.uuids.end()) {
            volume.uuid = uuid->second;
        }
        return;
    }
    // Reading superblocks of every fixed disk costs time and tells nothing useful.
    if (!volume.removable) {
        return;
    }
    blkid_probe probe = blkid_new_probe_from_filename(volume.device.c_str());
    if (probe == nullptr) {
        return;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe,
                                      BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    // A result other than 0 leaves the volume without label and UUID.
    if (blkid_do_safeprobe(probe) == 0) {
        volume.label = probedValue(probe, "LABEL");
        volume.uuid = probedValue(probe, "UUID");
    }
    blkid_free_probe(probe);
}

// The volume of one mount, without label and UUID.
SVolume describe(const MountLine& line) {
    SVolume volume;
    volume.mountPoint = line.entry.mountPoint;
    volume.fsType = line.entry.fsType;
    // Sources such as "tmpfs" or a network share are not under /dev, so device stays empty and
    // fillNames is not called for them.
    if (line.entry.source.starts_with("/dev/")) {
        // Resolving links lets names under /dev/mapper or /dev/disk match the keys of the udev
        // maps.
        const std::string resolved = realPath(line.entry.source);
        volume.device = resolved.empty() ? line.entry.source : resolved;
    }
    // A bind mount of a folder shows part of a volume: it stays in the list so that it hides
    // what lies beneath it, but it gets no name and never counts as a volume of its own.
    if (line.root == "/") {
        volume.ramDisk = volume.fsType == "tmpfs" || volume.fsType == "ramfs";
        volume.removable =
            volume.device.starts_with("/dev/") && isRemovable(volume.device, line.entry.devNumber);
    }
    return volume;
}

std::vector<SVolume> volumesOf(std::string_view mountInfo) {
    const UdevNames udev = readUdevNames();
    std::vector<SVolume> volumes;
    for (const MountLine& line : parseLines(mountInfo)) {
        SVolume volume = describe(line);
        // Bind mounts and mounts without a device stay unnamed, so volumeName gives an empty
        // string for them.
        if (line.root == "/" && !volume.device.empty()) {
            fillNames(volume, udev);
        }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

bool readFrom(int fd, std::string& text) {
    // The descriptor stays open across calls, so every read starts again at offset 0 to get the
    // whole current table.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    text.clear();
    return readDescriptor(fd, text) == 0;
}

// The mount point holds path, or is path, at a "/" boundary.
bool isBelow(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") {
        return path.starts_with('/');
    }
    // Example: "/media/usb" holds "/media/usb/a" and "/media/usb" itself, but not "/media/usb2".
    return path.starts_with(mountPoint) &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

} // namespace

std::vector<SMountEntry> parseMountInfo(std::string_view text) {
    std::vector<SMountEntry> entries;
    // Only the public entry is kept; root is dropped.
    for (MountLine& line : parseLines(text)) {
        entries.push_back(std::move(line.entry));
    }
    return entries;
}

std::vector<SVolume> mountedVolumes() {
    std::string text;
    // A table that cannot be read gives an empty list, not an error.
    if (readWholeFile(kMountInfo, text) != 0) {
        return {};
    }
    return volumesOf(text);
}

std::string volumeName(const SVolume& volume) {
    // The label is used when present, otherwise the UUID; both may be empty.
    return volume.label.empty() ? volume.uuid : volume.label;
}

bool toLabelForm(const std::string& path, const std::vector<SVolume>& volumes,
                 std::string& labelPath) {
    // The holder is the longest mount point that contains path, which is the innermost mount.
    const SVolume* holder = nullptr;
    for (const SVolume& volume : volumes) {
        // Equal lengths: the later mount covers the earlier one at the same place.
        if (!volume.mountPoint.empty() && isBelow(path, volume.mountPoint) &&
            (holder == nullptr || volume.mountPoint.size() >= holder->mountPoint.size())) {
            holder = &volume;
        }
    }
    // Only removable volumes and RAM disks get the label form; paths on fixed disks stay as they
    // are.
    if (holder == nullptr || !(holder->removable || holder->ramDisk)) {
        return false;
    }
    const std::string name = volumeName(*holder);
    if (name.empty()) {
        return false;
    }
    // Example: "/media/u/STICK/docs" on a volume mounted at "/media/u/STICK" with the label STICK
    // gives "[STICK]:/docs", and the mount point itself gives "[STICK]:/". For a root mount the
    // whole path is kept, and it already starts with '/'.
    std::string rest = holder->mountPoint == "/" ? path : path.substr(holder->mountPoint.size());
    if (rest.empty()) {
        // Not rest = "/": g++ 12 at -O2 warns falsely (-Wrestrict) on that assignment.
        rest.push_back('/');
    }
    std::string result;
    // The 3 covers '[', ']' and ':'.
    result.reserve(name.size() + rest.size() + 3);
    result += '[';
    result += name;
    result += "]:";
    result += rest;
    labelPath = std::move(result);
    return true;
}

bool toLabelForm(const std::string& path, std::string& labelPath) {
    return toLabelForm(path, mountedVolumes(), labelPath);
}

namespace {

// Where the label of a label path ends, or npos for any other path.
std::size_t labelEnd(const std::string& labelPath) {
    // The path must have at least three characters and start with '['. A form with nothing between
    // the brackets, or without any ']', gives npos.
    if (labelPath.size() <= 2 || labelPath[0] != '[') {
        return std::string::npos;
    }
    const auto close = labelPath.find(']');
    return close == 1 ? std::string::npos : close;
}

} // namespace

bool fromLabelForm(const std::string& labelPath, const std::vector<SVolume>& volumes,
                   std::string& path) {
    const std::size_t close = labelEnd(labelPath);
    if (close == std::string::npos) {
        return false;
    }
    const std::string_view label = std::string_view(labelPath).substr(1, close - 1);
    std::string_view rest = std::string_view(labelPath).substr(close + 1);
    // Both "[name]:/rest" and "[name]rest" are accepted. Leading slashes are removed so that
    // exactly one '/' is placed between the mount point and the rest.
    if (rest.starts_with(':')) {
        rest.remove_prefix(1);
    }
    while (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }

    // Labels of all volumes are compared, ignoring case, before any UUID is tried, and the first
    // match in list order wins. Unlike toLabelForm, this does not require the volume to be
    // removable.
    auto found = std::find_if(volumes.begin(), volumes.end(), [&](const SVolume& volume) {
        return !volume.label.empty() && equalsIgnoringCase(volume.label, label);
    });
    if (found == volumes.end()) {
        found = std::find_if(volumes.begin(), volumes.end(), [&](const SVolume& volume) {
            return !volume.uuid.empty() && equalsIgnoringCase(volume.uuid, label);
        });
    }
    if (found == volumes.end() || found->mountPoint.empty()) {
        return false;
    }
    // Example: "[stick]:/docs" with STICK mounted at "/media/u/STICK" gives "/media/u/STICK/docs".
    // "[stick]" alone gives the mount point, and a mount point of "/" gets no second slash.
    std::string resolved = found->mountPoint;
    if (!rest.empty()) {
        if (!resolved.ends_with('/')) {
            resolved += '/';
        }
        resolved += rest;
    }
    path = std::move(resolved);
    return true;
}

bool fromLabelForm(const std::string& labelPath, std::string& path) {
    // An ordinary path needs no look at the mount table (nor at the devices' labels).
    return labelEnd(labelPath) != std::string::npos &&
           fromLabelForm(labelPath, mountedVolumes(), path);
}

// m_fd is -1 when mountinfo cannot be opened, and waitForArrivals then only sleeps.
CVolumeWatcher::CVolumeWatcher() : m_fd(::open(kMountInfo, O_RDONLY | O_CLOEXEC)) {}

CVolumeWatcher::~CVolumeWatcher() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::vector<SVolume> CVolumeWatcher::waitForArrivals(int timeoutMs) {
    // A negative timeout would make poll wait forever; clamping it to 0 turns the call into a
    // check that does not block.
    timeoutMs = std::max(timeoutMs, 0);
    if (m_fd < 0) {
        // Waiting anyway keeps a caller's loop from spinning.
        ::poll(nullptr, 0, timeoutMs);
        return {};
    }
    // A mount table is never empty, so an empty set means it was not taken yet.
    const bool first = m_known.empty();
    if (!first) {
        pollfd changes{m_fd, POLLPRI, 0};
        // A change of the mount table is reported through POLLPRI or POLLERR on this descriptor,
        // so either one counts as a change.
        if (::poll(&changes, 1, timeoutMs) <= 0 || (changes.revents & (POLLPRI | POLLERR)) == 0) {
            return {};
        }
    }
    std::string text;
    if (!readFrom(m_fd, text)) {
        return {};
    }
    // If the table parses to no lines, m_known stays empty, and the next call again only takes a
    // snapshot.
    const std::vector<MountLine> lines = parseLines(text);
    std::vector<std::string> known;
    known.reserve(lines.size());
    for (const MountLine& line : lines) {
        known.push_back(line.entry.mountPoint);
    }
    // The list is sorted so that the next call can test each of its lines with binary_search.
    std::sort(known.begin(), known.end());

    std::vector<SVolume> arrived;
    // The first call only records the mount points and reports nothing, so volumes that were
    // already mounted do not count as arrivals.
    if (!first) {
        std::optional<UdevNames> udev;
        for (const MountLine& line : lines) {
            // Arrival is judged by mount point alone, so a mount point that was in the previous
            // snapshot is not reported.
            if (std::binary_search(m_known.begin(), m_known.end(), line.entry.mountPoint)) {
                continue;
            }
            SVolume volume = describe(line);
            // Only removable volumes are reported. The udev names are read at most once per call,
            // and only when such a volume appears.
            if (volume.removable) {
                if (!udev) {
                    udev = readUdevNames();
                }
                fillNames(volume, *udev);
                arrived.push_back(std::move(volume));
            }
        }
    }
    // Replacing the whole list drops mount points that have disappeared, so they are reported
    // again when they return.
    m_known = std::move(known);
    return arrived;
}

} // namespace tdv
