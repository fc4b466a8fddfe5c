/*
 * Reads location strings: the provider kind from a case-insensitive scheme prefix, the root and
 * log label each provider kind starts from, the cloud root markers from a registry setting with
 * built-in defaults, and the parts of an FTP or SFTP URL. relateServerLocations uses
 * splitServerLocation to decide whether two server locations are on one server, and only then
 * compares their paths.
 */
#include "providers/Location.h"

#include <cstdlib>

#include "platform/CaseFold.h"
#include "platform/Registry.h"

namespace tdv {
namespace {

// Case-insensitive prefix test; a text shorter than the prefix never matches.
bool startsIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

void trimTrailing(std::string& text, char c) {
    while (!text.empty() && text.back() == c) {
        text.pop_back();
    }
}

// A string made only of c becomes empty, because npos selects the whole length.
void trimLeading(std::string& text, char c) {
    const std::size_t first = text.find_first_not_of(c);
    text.erase(0, first == std::string::npos ? text.size() : first);
}

std::string withoutMarker(const std::string& location, std::uint8_t kind) {
    const std::string marker = rootMarker(kind);
    return startsIgnoringCase(location, marker) ? location.substr(marker.size()) : location;
}

} // namespace

std::uint8_t locationKind(std::string_view location) {
    const std::pair<std::string_view, std::uint8_t> prefixes[] = {
        {"sftp://", kLocationSftp},          {"ftp://", kLocationFtp},
        {"gdrive://", kLocationGoogleDrive}, {"onedrive://", kLocationOneDrive},
        {"dropbox://", kLocationDropbox},
    };
    for (const auto& [prefix, kind] : prefixes) {
        if (startsIgnoringCase(location, prefix)) {
            return kind;
        }
    }
    return kLocationLocal;
}

std::string rootMarker(std::uint8_t kind) {
    const char* name = nullptr;
    const char* fallback = nullptr;
    switch (kind) {
    case kLocationGoogleDrive:
        name = "GoogleDriveRootMarker";
        fallback = "gdrive://googleapis.com";
        break;
    case kLocationDropbox:
        name = "DropboxRootMarker";
        fallback = "dropbox://api.dropboxapi.com";
        break;
    case kLocationOneDrive:
        name = "OneDriveRootMarker";
        fallback = "onedrive://graph.microsoft.com";
        break;
    default:
        return {};
    }
    // A registry that cannot be opened, a missing setting or an empty setting all give the
    // built-in default. Kinds other than the three cloud services get an empty marker.
    CXRegistry registry;
    if (registry.open(CXRegistry::kProgramKey, CXRegistry::Access::Read) == 0) {
        if (std::optional<std::string> value = registry.readText(name); value && !value->empty()) {
            return *value;
        }
    }
    return fallback;
}

SProviderRoot providerRoot(std::uint8_t kind, const std::string& location,
                           const std::string& folderId) {
    SProviderRoot result;
    switch (kind) {
    case kLocationSftp:
    case kLocationFtp: {
        const std::size_t scheme = location.find("://");
        const std::size_t slash =
            scheme == std::string::npos ? std::string::npos : location.find('/', scheme + 3);
        result.label = slash == std::string::npos ? location : location.substr(0, slash);
        result.root = location;
        trimTrailing(result.root, '/');
        result.root += '/';
        break;
    }
    case kLocationGoogleDrive:
        result.label = rootMarker(kind);
        // With no folder id, the drive's top level, named "root", is listed.
        result.root = folderId.empty() ? "root" : folderId;
        break;
    case kLocationDropbox:
        result.label = rootMarker(kind);
        result.root = withoutMarker(location, kind);
        break;
    case kLocationOneDrive:
        result.label = rootMarker(kind);
        result.root = withoutMarker(location, kind);
        // The bare marker, or the marker plus "/", stands for the top level. "/Docs/" becomes
        // "Docs", with no slash at either end.
        if (result.root.empty() || result.root == "/") {
            result.root = "root";
        }
        trimTrailing(result.root, '/');
        trimLeading(result.root, '/');
        break;
    default:
        result.root = location;
        result.label = location;
        break;
    }
    return result;
}

bool splitServerLocation(const std::string& location, SServerLocation& parts) {
    const std::size_t scheme = location.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const std::size_t hostStart = scheme + 3;
    const std::size_t slash = location.find('/', hostStart);
    std::string authority = location.substr(
        hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    // parts is reset only after a scheme is found. A location with nothing after the host gets the
    // path "/".
    parts = SServerLocation{};
    parts.path = slash == std::string::npos ? std::string("/") : location.substr(slash);
    // The last "@" ends the user, so a user name that itself holds "@" stays whole.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        parts.user = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    // "[::1]:2222" keeps its brackets off the host.
    std::size_t portColon = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        parts.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            portColon = close + 1;
        }
    } else {
        // Without brackets, the last ":" starts the port. If there is no ":", the whole authority
        // is the host.
        portColon = authority.rfind(':');
        parts.host = authority.substr(0, portColon);
    }
    if (portColon != std::string::npos) {
        const std::string port = authority.substr(portColon + 1);
        char* end = nullptr;
        const long number = std::strtol(port.c_str(), &end, 10);
        // The port must be digits only, between 1 and 65535. "h:", "h:0" and "h:21x" all fail the
        // split.
        if (port.empty() || *end != '\0' || number <= 0 || number > 65535) {
            return false;
        }
        parts.port = static_cast<int>(number);
    }
    return !parts.host.empty();
}

FolderRelation relateServerLocations(const std::string& first, const std::string& second) {
    const std::uint8_t kind = locationKind(first);
    SServerLocation a;
    SServerLocation b;
    if ((kind != kLocationFtp && kind != kLocationSftp) || locationKind(second) != kind ||
        !splitServerLocation(first, a) || !splitServerLocation(second, b)) {
        return FolderRelation::Apart;
    }
    const int defaultPort = kind == kLocationSftp ? 22 : 21;
    if (!equalsIgnoringCase(a.host, b.host) ||
        (a.port == 0 ? defaultPort : a.port) != (b.port == 0 ? defaultPort : b.port)) {
        return FolderRelation::Apart;
    }
    return relatePathsAsWritten(a.path, b.path);
}

} // namespace tdv
