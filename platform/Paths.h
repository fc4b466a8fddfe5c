// Where the program and the user's own files live.
#pragma once

#include <string>

namespace tdv {

// The folder of the running program file (symbolic links resolved), without a trailing "/".
// Language files are read from its "Languages" subfolder.
[[nodiscard]] std::string programFolder();

// The user's home folder: $HOME, else the password database's entry; without a trailing "/"
// ("/" itself stays). Empty when neither names one.
[[nodiscard]] std::string homeFolder();

// Test runs name the real user's folders in $TANDREVEL_FORBIDDEN_FOLDERS_FOR_TESTING (absolute
// paths separated by ":"), so that a test which would reach the user's own files fails instead of
// touching them. When the path is one of those folders or lies inside one (and not inside the
// temporary folder, $TMPDIR or /tmp), the process ends here with a message on standard error.
// Returns the path unchanged. Every user folder of this header passes through it.
const std::string& refuseForbiddenUserFolder(const std::string& path);

// The user's configuration folder, $XDG_CONFIG_HOME/Tandrevel (default ~/.config/Tandrevel),
// without a trailing "/". It holds settings.dat and Tandrevel.conf. Not created here.
[[nodiscard]] std::string userConfigFolder();

// The folder that holds a file: its path before the last "/" ("/" for a file in the root, "."
// for a bare name).
[[nodiscard]] std::string folderOfFile(const std::string& path);

// Creates the user's configuration folder (and its parents) when missing, private to the user
// (0700). Returns 0 or the errno code of the failure.
[[nodiscard]] int ensureUserConfigFolder();

// The user's documents folder (XDG, usually ~/Documents), without a trailing "/"; empty when
// the desktop names none.
[[nodiscard]] std::string documentsFolder();

// mkdir -p: creates the folder and its missing parents with the mode. Returns 0 or errno.
[[nodiscard]] int makeFolders(const std::string& path, unsigned mode);

} // namespace tdv
