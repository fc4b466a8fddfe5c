// tandrevel-cli sync LEFT RIGHT [options]: one synchronization run of two local folders.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

namespace tdv::cli {

// Exit statuses: 0 completed without errors, 1 completed with errors, 2 refused to start (bad
// command line or a failed start check), 3 stopped. settingsPath: the settings file given with
// --settings (empty: none); what the run remembers of servers is kept beside it.
int runSyncCommand(const std::vector<std::string_view>& args, const std::string& settingsPath,
                   std::FILE* out, std::FILE* err);

} // namespace tdv::cli
