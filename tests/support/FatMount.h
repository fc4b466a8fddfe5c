// A FAT file system in an image file, mounted through FUSE (fusefat) for the life of the object:
// names that differ only in case name one file, times in 2-second steps, and no mode bits,
// owners or symbolic links. Where FUSE or the tools are missing, available() is false and
// skipReason() says why; tests then skip.
#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace tdv::test {

class FatMount {
public:
    // subtype: the FUSE type the mount table shows ("fuse." + subtype); empty keeps "fusefat".
    // A neutral one (as exFAT's "fuseblk") hides that the file system is FAT.
    explicit FatMount(const std::string& subtype = {});
    ~FatMount();
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;

    [[nodiscard]] bool available() const { return m_mounted; }
    [[nodiscard]] const std::string& skipReason() const { return m_reason; }
    // The mounted folder.
    [[nodiscard]] const std::string& path() const { return m_mountPoint; }

private:
    TempDir m_dir;
    std::string m_mountPoint;
    std::string m_reason;
    bool m_mounted = false;
};

} // namespace tdv::test
