// Online Help: the address it opens is the setting "HelpAddress" of Tandrevel.conf; without one,
// the README shipped beside the program, opened locally.
#pragma once

#include <QUrl>

namespace tdv {

[[nodiscard]] QUrl onlineHelpAddress();

// Opens the address with the desktop's handler (QDesktopServices). False when none took it.
bool openOnlineHelp();

} // namespace tdv
