/*
 * Runs the CLI's command dispatch in this process with two temporary files as its output and error
 * streams, then reads both back into the result.
 */
#include "tests/support/CliRunner.h"

#include <cstdio>
#include <string_view>

#include "cli/Commands.h"

namespace tdv::test {
namespace {

std::string drain(std::FILE* file) {
    // The dispatch leaves each file's position at its end, so reading starts again from the
    // beginning.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

} // namespace

CliResult runCli(const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CliResult result;
    result.status = cli::run(views, out, err);
    result.out = drain(out);
    result.err = drain(err);
    return result;
}

} // namespace tdv::test
