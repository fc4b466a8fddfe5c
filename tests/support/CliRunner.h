// Runs the CLI's command dispatch in-process and returns what it printed.
#pragma once

#include <string>
#include <vector>

namespace tdv::test {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

[[nodiscard]] CliResult runCli(const std::vector<std::string>& args);

} // namespace tdv::test
