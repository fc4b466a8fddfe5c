// What the program remembers about servers between runs, in small text files beside the settings
// file in use: the SFTP host keys (known_hosts, written through libssh2 and appendTrustLine) and
// the FTP servers that were once reached over TLS (tls_servers, one "ftp://HOST:PORT" per line).
// A server in tls_servers is reached over TLS or not at all, so that a server that stops offering
// TLS (or someone on the way who strips the offer) never gets the login in the clear.
#pragma once

#include <set>
#include <string>

namespace tdv {

// The file's name in the configuration folder.
inline constexpr const char* kTlsServersFileName = "tls_servers";

// "ftp://host:port" for an FTP URL: the host in lower case (IPv6 in brackets), port 21 when none
// is given. Empty when the URL names no server.
[[nodiscard]] std::string tlsServerKey(const std::string& url);

// The keys listed in the file; blank lines and lines starting with "#" are not keys. A missing
// file lists none. Returns 0 or the errno code of a file that exists but cannot be read.
[[nodiscard]] int readTlsServers(const std::string& file, std::set<std::string>& keys);

// Appends one line (its line end added when missing) to a trust file, making the file (0600) and
// its missing folders (0700) first. Appends rather than rewrites, so that lines other programs or
// the user wrote stay as they are. Returns 0 or the errno code of the failure.
[[nodiscard]] int appendTrustLine(const std::string& file, const std::string& line);

} // namespace tdv
