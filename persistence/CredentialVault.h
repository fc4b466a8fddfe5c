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

// The vault of this user: the keyring when it answers, else the file vault. Never null.
[[nodiscard]] std::unique_ptr<CredentialVault> openCredentialVault();

// The file vault alone, at the given path (tests, portable use).
[[nodiscard]] std::unique_ptr<CredentialVault> openFileVault(const std::string& path);

} // namespace tdv
