#include "persistence/CredentialVault.h"

#include <filesystem>
#include <system_error>

#include "persistence/FileVault.h"
#include "persistence/KeyringVault.h"
#include "platform/Paths.h"

namespace tdv {
namespace {

// The settings file's path made absolute, its folder's links resolved, so that two spellings of
// one file key the same logins.
std::string absoluteSettingsPath(const std::string& settingsPath) {
    std::string path =
        settingsPath.empty() ? userConfigFolder() + "/settings.dat" : settingsPath;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return path;
    }
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal().string() : resolved.string();
}

bool isUsersOwn(const std::string& absolutePath) {
    return absolutePath == absoluteSettingsPath({});
}

} // namespace

std::unique_ptr<CredentialVault> openFileVault(const std::string& path) {
    return std::make_unique<FileVault>(path);
}

std::string fileVaultPath(const std::string& settingsPath) {
    const std::filesystem::path settings = absoluteSettingsPath(settingsPath);
    const std::string name = settings.filename().string();
    return (settings.parent_path() /
            (name == "settings.dat" ? "credentials" : name + ".credentials"))
        .string();
}

std::string keyringServiceName(const std::string& settingsPath) {
    const std::string path = absoluteSettingsPath(settingsPath);
    return isUsersOwn(path) ? std::string("Tandrevel") : "Tandrevel " + path;
}

std::unique_ptr<CredentialVault> openCredentialVault(const std::string& settingsPath) {
    if (isUsersOwn(absoluteSettingsPath(settingsPath))) {
        // A failure here shows later as a store that fails; the folder is the file vault's only
        // guard besides its own mode, so it is made (or tightened to) 0700 first. A folder the
        // user chose for another settings file is left as it is.
        (void)ensureUserConfigFolder();
    }
    const std::string path = fileVaultPath(settingsPath);
    if (auto keyring = openKeyringVault(openFileVault(path), keyringServiceName(settingsPath))) {
        return keyring;
    }
    return openFileVault(path);
}

} // namespace tdv
