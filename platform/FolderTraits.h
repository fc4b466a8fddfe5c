// How the file system of an open folder treats names and times: whether it folds case and
// whether it keeps times in 2-second steps. Decided from the file-system type (statfs), the
// sub-type of a FUSE mount (the mount table), the case-folding attribute of ext4 and f2fs
// folders, and for other types that may fold case (SMB shares, NTFS, unknown FUSE file systems
// such as exFAT's "fuseblk") by looking an entry up under another spelling; where no entry tells
// (an empty folder), by making a temporary file, looking it up so and removing it, once per
// file system.
#pragma once

#include <string_view>

#include "platform/FileSystem.h"

namespace tdv {

// fd: a folder opened for reading. Safe from any thread; answers per device are kept for the
// life of the process, except the per-folder case-folding attribute.
[[nodiscard]] FolderTraits folderTraitsOf(int fd);

// The traits of a FUSE mount by its type in the mount table ("fuse.fusefat", "fuseblk");
// foldsCase false with probe set means the type does not say.
struct FuseTypeTraits {
    FolderTraits traits;
    bool probe = true;
};
[[nodiscard]] FuseTypeTraits traitsOfFuseType(std::string_view type);

} // namespace tdv
