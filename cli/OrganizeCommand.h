// tandrevel-cli organize DIR [--dry-run]: sorts a folder's files into the category folders below
// $HOME/dest, or with --dry-run prints how it would classify them.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

namespace tdv::cli {

// Exit statuses: 0 done, 1 done with errors, 2 refused to start (bad command line, DIR missing
// or not a folder), 3 stopped.
int runOrganizeCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err);

} // namespace tdv::cli
