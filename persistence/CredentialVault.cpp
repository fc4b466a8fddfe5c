#include "persistence/CredentialVault.h"

#include "persistence/FileVault.h"
#include "persistence/KeyringVault.h"
#include "platform/Paths.h"

namespace tdv {

std::unique_ptr<CredentialVault> openFileVault(const std::string& path) {
    return std::make_unique<FileVault>(path);
}

std::unique_ptr<CredentialVault> openCredentialVault() {
    // A failure here shows later as a store that fails; the folder is the file vault's only guard
    // besides its own mode, so it is made (or tightened to) 0700 first.
    (void)ensureUserConfigFolder();
    const std::string path = userConfigFolder() + "/credentials";
    if (auto keyring = openKeyringVault(openFileVault(path))) {
        return keyring;
    }
    return openFileVault(path);
}

} // namespace tdv
