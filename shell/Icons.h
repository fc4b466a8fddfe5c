// Every icon the main window shows, looked up in one place: the desktop's icon theme by its
// freedesktop name. A theme that lacks a name gives an empty icon; the buttons keep their texts.
#pragma once

#include <QIcon>
#include <QString>

namespace tdv {

// The tree's images: the root and the labels, synchronization tasks, backup tasks.
enum class TreeIconKind { Label, SyncTask, BackupTask };

inline QIcon themeIcon(const char* name) {
    return QIcon::fromTheme(QString::fromLatin1(name));
}

// The icon of a toolbar or menu command (commands 1 to 7 and the organize command 9).
inline QIcon commandIcon(int command) {
    switch (command) {
    case 1:
        return themeIcon("view-refresh");
    case 2:
        return themeIcon("document-save");
    case 4:
        return themeIcon("appointment-new");
    case 5:
        return themeIcon("preferences-system");
    case 6:
        return themeIcon("help-browser");
    case 7:
        return themeIcon("help-about");
    case 9:
        return themeIcon("folder");
    default:
        return {};
    }
}

inline QIcon appIcon() {
    return themeIcon("folder-sync");
}

// Shown in the tray while a task runs.
inline QIcon busyIcon() {
    return themeIcon("view-refresh");
}

inline QIcon treeIcon(TreeIconKind kind) {
    switch (kind) {
    case TreeIconKind::Label:
        return themeIcon("folder");
    case TreeIconKind::SyncTask:
        return themeIcon("view-refresh");
    case TreeIconKind::BackupTask:
        return themeIcon("document-save");
    }
    return {};
}

} // namespace tdv
