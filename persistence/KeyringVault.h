// The credential vault in the desktop keyring (Secret Service or KWallet, through qtkeychain),
// under a service name per settings file.
#pragma once

#include "persistence/CredentialVault.h"

namespace tdv {

// The keyring vault, or null when no keyring answers: no QCoreApplication, no reachable session
// bus, no keyring service on it, or a probe read that does not answer within about 2 s. Never
// waits longer than that.
//
// fileVault (may be null) holds what was stored while no keyring answered, e.g. by the CLI: a key
// the keyring lacks is looked up there, and a key stored in the keyring is removed from there, so
// no plain copy outlives the move.
//
// The vault's calls may come from any thread. Each runs a qtkeychain job on the application's
// thread (in a local event loop when called there, else through its event loop) and waits at most
// 60 s, time for the user to unlock the keyring; past that the call fails.
//
// service: the keyring's service name of the entries (keyringServiceName()).
[[nodiscard]] std::unique_ptr<CredentialVault>
openKeyringVault(std::unique_ptr<CredentialVault> fileVault, const std::string& service);

} // namespace tdv
