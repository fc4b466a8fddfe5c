/*
 * Relates two folder paths by splitting each into "/" components and comparing them pairwise up to
 * the shorter length; a mismatch means apart, otherwise the longer path lies inside the shorter.
 * The local form first asks stat for device and inode, then compares the realpath-resolved texts.
 */
#include "platform/FolderRelation.h"

#include <climits>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tdv {
namespace {

std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs while start <= size so the text after the last "/" is taken; empty pieces are
    // skipped, so "/a//b/" gives "a" and "b".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    // A path realpath cannot resolve, such as one that does not exist, is compared as written.
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

} // namespace

FolderRelation relatePathsAsWritten(const std::string& first, const std::string& second) {
    const std::vector<std::string_view> a = componentsOf(first);
    const std::vector<std::string_view> b = componentsOf(second);
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return FolderRelation::Apart;
        }
    }
    if (a.size() == b.size()) {
        return FolderRelation::Same;
    }
    // For example, "/a/b" against "/a" matches on "a" and has more components, so it is
    // FirstInSecond.
    return a.size() > b.size() ? FolderRelation::FirstInSecond : FolderRelation::SecondInFirst;
}

FolderRelation relateLocalFolders(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    // When either stat fails, the check falls through to the text comparison.
    if (::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        return FolderRelation::Same;
    }
    return relatePathsAsWritten(resolved(first), resolved(second));
}

} // namespace tdv
