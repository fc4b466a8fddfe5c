#include "cli/Commands.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/CliRunner.h"

namespace tdv::cli {
namespace {

using Result = test::CliResult;
using test::runCli;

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
