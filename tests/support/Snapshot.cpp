/*
 * Turns the tree under root into a sorted map of relative path to content, with "/" for folders
 * and "->" plus the target for links, so that two trees compare with one equality.
 */
#include "tests/support/Snapshot.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tdv::test {

std::map<std::string, std::string> snapshot(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, not an iterator exception.
    if (!fs::exists(root)) {
        return out;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        // The link test comes first because is_directory follows links, so a link to a folder
        // would otherwise be recorded as "/".
        if (it->is_symlink()) {
            out[relative] = "->" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[relative] = "/";
        } else {
            std::ifstream stream(it->path(), std::ios::binary);
            std::ostringstream content;
            content << stream.rdbuf();
            out[relative] = content.str();
        }
    }
    return out;
}

} // namespace tdv::test
