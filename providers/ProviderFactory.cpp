/*
 * Turns a configuration folder into provider settings and a location kind into an unconnected
 * provider; providerSettingsIn fills in only the known_hosts and TLS servers file paths.
 */
#include "providers/ProviderFactory.h"

#include "providers/FtpProvider.h"
#include "providers/Location.h"
#include "providers/ServerTrust.h"
#include "providers/SftpProvider.h"

namespace tdv {

SProviderSettings providerSettingsIn(const std::string& configFolder) {
    SProviderSettings settings;
    settings.knownHostsFile = configFolder + "/known_hosts";
    settings.tlsServersFile = configFolder + "/" + kTlsServersFileName;
    return settings;
}

std::unique_ptr<CCloud> makeProvider(std::uint8_t kind, const SProviderSettings& settings) {
    switch (kind) {
    case kLocationFtp:
        return std::make_unique<CFtpProvider>(settings);
    case kLocationSftp:
        return std::make_unique<CSftpProvider>(settings);
    // Any other kind has no provider here, so the caller gets null.
    default:
        return nullptr;
    }
}

} // namespace tdv
