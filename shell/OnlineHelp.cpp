/*
 * Picks the help address from the readable program registry key's "HelpAddress", or else the local
 * README beside the program, and hands it to the desktop's URL handler.
 */
#include "shell/OnlineHelp.h"

#include <QDesktopServices>

#include "platform/Paths.h"
#include "platform/Registry.h"

namespace tdv {

QUrl onlineHelpAddress() {
    CXRegistry registry;
    if (registry.open(CXRegistry::kProgramKey, CXRegistry::Access::Read) == 0) {
        // A missing or empty setting falls through to the README.
        if (const auto address = registry.readText("HelpAddress"); address && !address->empty()) {
            return QUrl::fromUserInput(QString::fromStdString(*address));
        }
    }
    return QUrl::fromLocalFile(QString::fromStdString(programFolder() + "/README.md"));
}

bool openOnlineHelp() {
    return QDesktopServices::openUrl(onlineHelpAddress());
}

} // namespace tdv
