// tandrevel-cli-docs man|bash FILE: writes the man page or the bash completion of tandrevel-cli
// at build time, from the parser the program itself uses.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <string_view>

#include "cli/CommandLine.h"
#include "cli/Docs.h"

int main(int argc, char* argv[]) {
    if (argc != 3 || (std::string_view(argv[1]) != "man" && std::string_view(argv[1]) != "bash")) {
        std::cerr << "usage: tandrevel-cli-docs man|bash FILE\n";
        return 2;
    }
    tdv::cli::CommandTable table;
    std::string settings;
    const auto root = tdv::cli::buildCommandLine(table, settings);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (std::string_view(argv[1]) == "man") {
        tdv::cli::writeManPage(*root, out);
    } else {
        tdv::cli::writeBashCompletion(*root, out);
    }
    out.close();
    if (!out) {
        std::cerr << "tandrevel-cli-docs: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
