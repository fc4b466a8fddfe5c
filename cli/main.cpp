// tandrevel-cli: the headless front end over the same engine, settings and log files as the
// desktop program.
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "cli/Commands.h"

int main(int argc, char* argv[]) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return tdv::cli::run(args, stdout, stderr);
}
