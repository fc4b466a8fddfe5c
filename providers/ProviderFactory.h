// The one place that makes providers: the engine, the CLI and the tests ask for a provider of a
// location kind and never name a provider's own class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "providers/Cloud.h"

namespace tdv {

// What a provider reads besides its requests' arguments; each kind uses its own members.
struct SProviderSettings {
    // FTP: the file of servers once reached over TLS (providers/ServerTrust.h); empty remembers
    // nothing. TLS certificates are checked against the system's store, or against caFile (a
    // private CA) when it is set.
    std::string tlsServersFile;
    std::string caFile;
    // SFTP: the program's own known-hosts file, and a private key for public-key logins (empty:
    // the agent and the user's usual keys).
    std::string knownHostsFile;
    std::string privateKeyFile;
};

// The settings kept in the configuration folder: its known_hosts and tls_servers files.
[[nodiscard]] SProviderSettings providerSettingsIn(const std::string& configFolder);

// A provider for locations of kind (providers/Location.h), not yet connected; null for kinds
// without one (local folders, and the cloud services until they have theirs).
[[nodiscard]] std::unique_ptr<CCloud> makeProvider(std::uint8_t kind,
                                                   const SProviderSettings& settings);

} // namespace tdv
