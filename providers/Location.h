// Location strings: the kind of a side from its text, and the root and log label a provider
// works with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/LocationKind.h"
#include "platform/FolderRelation.h"

namespace tdv {

// 0 local, 1 "sftp://", 2 "ftp://", 3 "gdrive://", 4 "dropbox://", 5 "onedrive://" (case
// ignored). Anything else, "ftps://" too, is a local path.
[[nodiscard]] std::uint8_t locationKind(std::string_view location);

// The root-marker texts of the three cloud services ("gdrive://" and the API domain, ...): a
// setting (Tandrevel.conf), with the services' API domains as defaults.
[[nodiscard]] std::string rootMarker(std::uint8_t kind);

struct SProviderRoot {
    std::string root;  // what the provider lists: a URL with one trailing "/", a path, an id
    std::string label; // what the log names while connecting
};

// The root a provider is given for a side, and the label of its connection.
[[nodiscard]] SProviderRoot providerRoot(std::uint8_t kind, const std::string& location,
                                         const std::string& folderId);

// An FTP or SFTP location's parts: "sftp://user@host:2222/dir/" gives host, port 2222 (0 when
// none is given), the user named in it (empty when none) and "/dir/".
struct SServerLocation {
    std::string host;
    int port = 0;
    std::string user;
    std::string path;
};
[[nodiscard]] bool splitServerLocation(const std::string& location, SServerLocation& parts);

// How two FTP or SFTP locations relate. Servers cannot be asked what a folder is, so the same
// server is the same kind, host (without regard to case) and port (its default filled in); the
// user named is not asked, as two logins may well see the same files. On the same server the
// paths relate component by component, a trailing or doubled "/" counting for nothing.
// Locations that cannot be split, or that are on different servers, are apart.
[[nodiscard]] FolderRelation relateServerLocations(const std::string& first,
                                                   const std::string& second);

} // namespace tdv
