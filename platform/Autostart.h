// Starting the program with the user's session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/tandrevel.desktop (default ~/.config/autostart), whose Exec line
// starts the program hidden ("h"). The entry existing is what "start at login" means; nothing
// else records it.
#pragma once

#include <string>

namespace tdv {

// $XDG_CONFIG_HOME/autostart/tandrevel.desktop.
[[nodiscard]] std::string autostartEntryPath();

[[nodiscard]] bool autostartEntryExists();

// The Exec value that starts programPath hidden: the path as one quoted argument, then "h",
// escaped so that a desktop reading the entry gets the path back byte for byte ("$", "`", "\",
// "\"" and "%" inside it included).
[[nodiscard]] std::string autostartExecLine(const std::string& programPath);

// Writes the entry for programPath (absolute), replacing any old one; the folder is created when
// missing. The entry is complete or absent: it is written under a temporary name and renamed.
// Returns 0 or the errno code of the failure.
[[nodiscard]] int writeAutostartEntry(const std::string& programPath);

// Removes the entry; an entry that is not there is no failure. Returns 0 or an errno code.
[[nodiscard]] int removeAutostartEntry();

} // namespace tdv
