// tandrevel-cli task ... and label ...: the stored tasks and labels of settings.dat.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tdv::cli {

// settingsPath: the settings file to use (empty: the user's own).
int runTaskCommand(const std::vector<std::string_view>& args, const std::string& settingsPath,
                   std::FILE* out, std::FILE* err);
int runLabelCommand(const std::vector<std::string_view>& args, const std::string& settingsPath,
                    std::FILE* out, std::FILE* err);

} // namespace tdv::cli
