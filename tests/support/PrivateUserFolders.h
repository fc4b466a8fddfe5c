// The test process's own stand-ins for the user's folders, so that no test reads or writes the
// real user's settings, credentials, trash, keyring or SSH keys.
#pragma once

#include <memory>

namespace tdv::test {

class TempDir;

// Made once, before the first test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
// XDG_STATE_HOME and XDG_RUNTIME_DIR point into one private temporary folder (0700), and the
// user's session bus and SSH agent are forgotten. Processes the tests start inherit all of it.
// The real user's folders (the password database's home and the values found at start) are
// named in TANDREVEL_FORBIDDEN_FOLDERS_FOR_TESTING, so a test that resets a variable and reaches
// them ends with a message instead of touching them. The folder is removed at the end.
//
// Ends the process with a message when the folder cannot be made, or would itself lie inside
// one of the user's folders.
class PrivateUserFolders {
public:
    PrivateUserFolders();
    ~PrivateUserFolders();
    PrivateUserFolders(const PrivateUserFolders&) = delete;
    PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

private:
    std::unique_ptr<TempDir> m_root;
};

} // namespace tdv::test
