#include "cli/Commands.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tdv::cli {
namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

Result runCli(std::vector<std::string_view> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run(args, out, err);
    return {status, contents(out), contents(err)};
}

TEST(Cli, HelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        const Result help = runCli({option});
        EXPECT_EQ(help.status, kExitOk);
        EXPECT_NE(help.out.find("Usage: tandrevel-cli"), std::string::npos);
        EXPECT_TRUE(help.err.empty());
    }
    const Result version = runCli({"--version"});
    EXPECT_EQ(version.status, kExitOk);
    EXPECT_EQ(version.out, std::string("tandrevel-cli ") + TANDREVEL_VERSION + "\n");
}

TEST(Cli, BadCommandLinesAreUsageErrors) {
    const Result none = runCli({});
    EXPECT_EQ(none.status, kExitUsage);
    EXPECT_NE(none.err.find("Usage:"), std::string::npos);

    const Result unknown = runCli({"frobnicate"});
    EXPECT_EQ(unknown.status, kExitUsage);
    EXPECT_NE(unknown.err.find("'frobnicate'"), std::string::npos);
    EXPECT_TRUE(unknown.out.empty());
}

} // namespace
} // namespace tdv::cli
