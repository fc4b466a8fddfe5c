// Moving files to the desktop's trash (the freedesktop.org layout), where a file manager lists
// them and can put them back. An entry only ever moves within its own file system: a trash that
// would need a copy is not used, so trashing is as cheap and as safe as a rename.
#pragma once

#include <string>

namespace tdv {

// The user's home trash, $XDG_DATA_HOME/Trash (default ~/.local/share/Trash), without a trailing
// "/". A relative $XDG_DATA_HOME is ignored. Not created here.
[[nodiscard]] std::string homeTrashFolder();

// Moves a file, symbolic link (never what it points to) or folder (with everything in it) to a
// trash on its own file system: the home trash when the entry shares its file system, otherwise
// $topdir/.Trash/$uid (only when $topdir/.Trash is a real folder with the sticky bit set) or
// else $topdir/.Trash-$uid, where $topdir is the mount point holding the entry. Missing trash
// folders are created private to the user (0700).
//
// The entry keeps its name in the trash, with ".2", ".3"... appended when the name is taken; an
// info file records where it came from and when (local time). The info file is written first
// and removed again when the move fails, so a failure leaves the entry where it was and the trash
// as it was.
//
// Returns 0, or an errno code: ENOENT/ENOTDIR when the path names nothing, EINVAL for "/", "."
// or "..", EROFS on a read-only file system, EXDEV when no trash on the entry's file system can
// be used (nothing is copied), or the code of the failed rename (EACCES, EBUSY...).
[[nodiscard]] int moveToTrash(const std::string& path);
// The same for the entry name in an open folder (which may be an O_PATH descriptor): the entry
// is moved from that very folder, even if the folder's path was meanwhile swapped for a link.
[[nodiscard]] int moveToTrash(int folder, const std::string& name);

} // namespace tdv
