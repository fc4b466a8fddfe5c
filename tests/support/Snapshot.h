// A folder tree as a map for comparisons in tests.
#pragma once

#include <map>
#include <string>

namespace tdv::test {

// Relative path -> file content; "/" for a folder; "->target" for a symbolic link (not
// followed). Empty when the folder does not exist.
[[nodiscard]] std::map<std::string, std::string> snapshot(const std::string& root);

} // namespace tdv::test
