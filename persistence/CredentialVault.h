// Where credentials (FTP/SFTP passwords, OAuth tokens) are kept, so that settings.dat holds only
// a reference to each. The desktop keyring (Secret Service) is used where one answers; otherwise
// a file in the user's configuration folder that only the user can read (0600).
//
// Secrets never appear in a log line or in an error text of this module.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tdv {

class CredentialVault {
public:
    virtual ~CredentialVault() = default;

    // Stores (or replaces) the secret under the key. False when it could not be stored.
    [[nodiscard]] virtual bool store(const std::string& key, const std::string& secret) = 0;
    // The secret stored under the key; nothing when there is none or it cannot be read.
    [[nodiscard]] virtual std::optional<std::string> load(const std::string& key) = 0;
    // Removes the key; true also when there was nothing to remove.
    virtual bool remove(const std::string& key) = 0;
    // "keyring" or "file", for messages.
    [[nodiscard]] virtual std::string kind() const = 0;
};

// The vault of the settings file at settingsPath (empty: the user's own, settings.dat in the
// configuration folder): the keyring when it answers, else the file vault at
// fileVaultPath(settingsPath). Never null. The logins of two settings files never mix.
[[nodiscard]] std::unique_ptr<CredentialVault>
openCredentialVault(const std::string& settingsPath = {});

// The file vault of a settings file lives beside it: "credentials" beside a file named
// "settings.dat" (so the user's own is "credentials" in the configuration folder),
// "NAME.credentials" beside any other "NAME".
[[nodiscard]] std::string fileVaultPath(const std::string& settingsPath);

// The keyring's service name for the entries of a settings file: "Tandrevel" for the user's own,
// "Tandrevel <absolute path>" for any other, so equal keys of two files are two entries.
[[nodiscard]] std::string keyringServiceName(const std::string& settingsPath);

// The file vault alone, at the given path (tests, portable use).
[[nodiscard]] std::unique_ptr<CredentialVault> openFileVault(const std::string& path);

} // namespace tdv
