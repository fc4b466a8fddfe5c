// tandrevel-cli backup SOURCE... --to DEST... [options]: one backup run of local folders.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

namespace tdv::cli {

int runBackupCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err);

} // namespace tdv::cli
