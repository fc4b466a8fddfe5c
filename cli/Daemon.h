// tandrevel-cli daemon: runs the stored tasks on their triggers (schedules, folder changes,
// removable drives) without the desktop program, until SIGTERM or SIGINT.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tdv::cli {

int runDaemon(const std::vector<std::string_view>& args, const std::string& settingsPath,
              std::FILE* out, std::FILE* err);

} // namespace tdv::cli
