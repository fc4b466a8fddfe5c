// Mounted volumes: which are removable, their labels, the label form of paths on them
// ("[LABEL]:/path", the path below the volume's mount point) and the arrival of new volumes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tdv {

struct SVolume {
    std::string device;     // "/dev/sdb1"; empty for a file system without a device
    std::string mountPoint; // "/media/me/CAMERA"
    std::string fsType;     // "vfat"
    std::string label;      // empty when the volume has none or it cannot be read
    std::string uuid;       // the file system's UUID; empty when unknown
    bool removable = false; // on a removable disk, on USB or MMC, or a loop device (a disk image)
    bool ramDisk = false;   // tmpfs or ramfs
};

// One line of /proc/self/mountinfo: mount point (octal escapes decoded), file-system type,
// source device and the device number of the mounted file system.
struct SMountEntry {
    std::string mountPoint;
    std::string fsType;
    std::string source;
    std::string devNumber; // "major:minor"
};
[[nodiscard]] std::vector<SMountEntry> parseMountInfo(std::string_view text);

// The mounted file systems now, with type, label and UUID filled in.
[[nodiscard]] std::vector<SVolume> mountedVolumes();

// The volume's name in label form: its label, or its UUID when it has no label; empty when
// neither is known.
[[nodiscard]] std::string volumeName(const SVolume& volume);

// "[CAMERA]:/Photos" for /media/me/CAMERA/Photos when that volume is removable or a RAM disk and
// has a name. False (labelPath untouched) otherwise. The volumes list is the mount table to use.
bool toLabelForm(const std::string& path, const std::vector<SVolume>& volumes,
                 std::string& labelPath);
bool toLabelForm(const std::string& path, std::string& labelPath);
// A label path is longer than two characters, starts with "[" and holds "]". Resolves to the
// mount point of the first volume whose label equals it (case ignored), else the first whose
// UUID does, followed by the rest after "]:". False when it is no label path or nothing matches.
bool fromLabelForm(const std::string& labelPath, const std::vector<SVolume>& volumes,
                   std::string& path);
bool fromLabelForm(const std::string& labelPath, std::string& path);

// Newly mounted removable volumes, from changes of the mount table.
class CVolumeWatcher {
public:
    CVolumeWatcher();
    ~CVolumeWatcher();
    CVolumeWatcher(const CVolumeWatcher&) = delete;
    CVolumeWatcher& operator=(const CVolumeWatcher&) = delete;

    // Waits up to timeoutMs for the mount table to change and returns the removable volumes
    // mounted since the last call (the first call only takes the table as it is).
    std::vector<SVolume> waitForArrivals(int timeoutMs);

private:
    int m_fd = -1;
    std::vector<std::string> m_known; // mount points seen last time
};

} // namespace tdv
