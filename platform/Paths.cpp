/*
 * Gives the program's standard user folders (home, configuration, documents, the program's own
 * folder) with trailing slashes removed, and creates folders along a path. Each user folder passes
 * through refuseForbiddenUserFolder before it is returned, so a test run that names the real
 * user's folders in the environment ends the process instead of using them. The configuration
 * folder is made private to its owner when it is created or found open to others.
 */
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>

namespace tdv {
namespace {

// Keeps a lone "/" so the root stays a path: "/a//" becomes "/a", and "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// path is folder or lies inside it; both absolute, folder without a trailing "/".
bool isInside(std::string_view path, std::string_view folder) {
    // Matching on a "/" boundary stops "/home/u" from holding "/home/user". The folder "/" holds
    // every absolute path.
    return path.starts_with(folder) &&
           (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/");
}

} // namespace

const std::string& refuseForbiddenUserFolder(const std::string& path) {
    const char* forbidden = std::getenv("TANDREVEL_FORBIDDEN_FOLDERS_FOR_TESTING");
    // With the variable unset or empty nothing is checked, so normal runs return at once.
    if (forbidden == nullptr || *forbidden == '\0' || path.empty()) {
        return path;
    }
    const char* temporary = std::getenv("TMPDIR");
    // A relative or missing TMPDIR falls back to "/tmp". A path inside the temporary folder is let
    // through before the list is read, even when that folder lies inside a forbidden one.
    const std::string temporaryFolder = withoutTrailingSlashes(
        temporary != nullptr && *temporary == '/' ? std::string(temporary) : std::string("/tmp"));
    if (isInside(path, temporaryFolder)) {
        return path;
    }
    std::string_view folders = forbidden;
    while (!folders.empty()) {
        // With no ":" left, find gives npos and end becomes the rest of the text. remove_prefix
        // then empties the view, which ends the loop.
        const std::size_t end = std::min(folders.find(':'), folders.size());
        const std::string folder = withoutTrailingSlashes(std::string(folders.substr(0, end)));
        folders.remove_prefix(std::min(end + 1, folders.size()));
        // "/" as a home means there is none; refusing it would refuse everything.
        if (folder.size() > 1 && folder[0] == '/' && isInside(path, folder)) {
            std::fprintf(stderr,
                         "tandrevel: refusing %s: a test reached the user's own folder %s; it "
                         "must use a temporary one\n",
                         path.c_str(), folder.c_str());
            std::abort();
        }
    }
    return path;
}

std::string homeFolder() {
    std::string home;
    // An empty HOME counts as unset, so the password database is asked instead.
    if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
        home = variable;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        home = entry->pw_dir;
    }
    return refuseForbiddenUserFolder(withoutTrailingSlashes(std::move(home)));
}

int makeFolders(const std::string& path, unsigned mode) {
    // pos starts at 1 so the leading "/" of an absolute path is never tried alone. For "/a/b" the
    // prefixes "/a" and "/a/b" are made in turn.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, pos);
        // EEXIST is passed over so existing parents are fine. A file in the way is caught by the
        // stat below, which returns ENOTDIR.
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::string documentsFolder() {
    return refuseForbiddenUserFolder(
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
}

std::string programFolder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the text is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return ".";
    }
    std::string path(buffer, static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    // A program directly in the root gives "/" rather than an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string userConfigFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative value.
    std::string base = (configHome != nullptr && configHome[0] == '/') ? std::string(configHome)
                                                                       : homeFolder() + "/.config";
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return refuseForbiddenUserFolder(base + "/Tandrevel");
}

std::string folderOfFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int ensureUserConfigFolder() {
    const std::string folder = userConfigFolder();
    if (const int error = makeFolders(folder, 0700); error != 0) {
        return error;
    }
    // A folder made by an older version or by hand may be readable by others; it holds settings
    // that name the user's folders and servers.
    struct stat info {};
    // Only a folder the user owns is narrowed. Masking with 0700 also drops the file type bits, so
    // 0755 becomes 0700. A failed chmod does not change the result.
    if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::getuid() &&
        (info.st_mode & 0077) != 0) {
        ::chmod(folder.c_str(), info.st_mode & 0700);
    }
    return 0;
}

} // namespace tdv
