/*
 * Hands out every icon through one lookup: the desktop theme's icon of a given name when the theme
 * has one, otherwise the program's own SVG under the ":/icons/" resource prefix. The resources are
 * registered once, on the first lookup, before any fallback path is built.
 */
#include "shell/Icons.h"

#include <QString>

// The resources of a static library are linked only when something names them.
static void initIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace tdv {
namespace {

QIcon themedIcon(const char* themeName, const char* ownName) {
    // A function-local static is initialized exactly once, even when first calls race, so the
    // resources are registered before the first fallback icon is made and never again.
    static const bool initialized = [] {
        initIconResources();
        return true;
    }();
    // Only silences the unused-variable warning; the static exists for its one-time initializer.
    static_cast<void>(initialized);
    // QIcon::fromTheme returns the given fallback icon when the current theme has no icon of that
    // name.
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QIcon(QStringLiteral(":/icons/") + QString::fromLatin1(ownName)));
}

} // namespace

QIcon commandIcon(int command) {
    // Commands 3 and 8, and every number not listed, fall to the empty icon.
    switch (command) {
    case 1:
        return themedIcon("view-refresh", "synchronize.svg");
    case 2:
        return themedIcon("document-save", "backup.svg");
    case 4:
        return themedIcon("appointment-new", "schedule.svg");
    case 5:
        return themedIcon("preferences-system", "options.svg");
    case 6:
        return themedIcon("help-browser", "help.svg");
    case 7:
        return themedIcon("help-about", "about.svg");
    case 9:
        return themedIcon("folder", "organize.svg");
    default:
        return {};
    }
}

QIcon appIcon() {
    return themedIcon("tandrevel", "tandrevel.svg");
}

QIcon busyIcon() {
    return themedIcon("tandrevel-busy", "tandrevel-busy.svg");
}

QIcon treeIcon(TreeIconKind kind) {
    switch (kind) {
    case TreeIconKind::Label:
        return themedIcon("tag", "label.svg");
    case TreeIconKind::SyncTask:
        return themedIcon("view-refresh", "sync-task.svg");
    case TreeIconKind::BackupTask:
        return themedIcon("document-save", "backup-task.svg");
    }
    // Reached only for a value outside the three enumerators, for example one cast from an
    // integer.
    return {};
}

} // namespace tdv
