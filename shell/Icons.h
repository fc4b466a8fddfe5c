// Every icon the main window shows, looked up in one place: the desktop's icon theme by its
// freedesktop name, and where the theme lacks it (or there is no theme) our own SVG icon from
// the program's resources, so the program looks the same on any desktop and on none.
#pragma once

#include <QIcon>

namespace tdv {

// The tree's images: the root and the labels, synchronization tasks, backup tasks.
enum class TreeIconKind { Label, SyncTask, BackupTask };

// The icon of a toolbar or menu command (commands 1 to 7 and the organize command 9); an empty
// icon for any other command.
[[nodiscard]] QIcon commandIcon(int command);

// The program's icon ("tandrevel", installed in the hicolor theme), for the windows and the tray.
[[nodiscard]] QIcon appIcon();

// Shown in the tray while a task runs.
[[nodiscard]] QIcon busyIcon();

[[nodiscard]] QIcon treeIcon(TreeIconKind kind);

} // namespace tdv
