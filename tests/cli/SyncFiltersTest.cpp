// The sync command's own options: exceptions read from a file, and quiet output.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

namespace fs = std::filesystem;

// Blank lines and "#" lines are skipped. "SKIP-ME" with its "\r\n" still drops skip-me.txt.
// ".*\.tmp" drops both .tmp files, leaving "sub" as an empty folder. "\.log" matches no whole
// name, so app.log is copied.
TEST(SyncFilters, ExceptionsFromAFileOneALine) {
    const test::TempDir dir;
    for (const char* name : {"keep.txt", "skip-me.txt", "cache.tmp", "app.log", "sub/deep.tmp"}) {
        dir.writeFile(std::string("left/") + name, "x");
    }
    fs::create_directories(dir / "right");
    // A regular expression must match a whole name or path: "\.log" matches neither.
    std::ofstream(dir / "exceptions") << "# what the backup leaves out\n"
                                      << "\n"
                                      << "SKIP-ME\r\n"
                                      << "re:.*\\.tmp\n"
                                      << "re:\\.log\n";
    const test::CliResult result =
        test::runCli({"sync", dir / "left", dir / "right", "--exclude-from", dir / "exceptions"});
    ASSERT_EQ(result.status, kExitOk) << result.out << result.err;
    EXPECT_EQ(
        test::snapshot(dir / "right"),
        (std::map<std::string, std::string>{{"app.log", "x"}, {"keep.txt", "x"}, {"sub", "/"}}));

    // A file to pass with --exclude-from, what it holds (null: the file is never written), and the
    // text the refusal must contain.
    struct Bad {
        const char* what;
        std::string file;
        const char* content;
        std::string message;
    };
    const Bad bad[] = {
        {"a file that is not there", dir / "none", nullptr, "cannot read " + (dir / "none")},
        {"a pattern that does not compile", dir / "bad", "ok\nre:([a-\n", ":2: invalid regular "},
        {"an empty regular expression", dir / "empty", "re:\n", ":1: an empty pattern"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        if (b.content != nullptr) {
            std::ofstream(b.file) << b.content;
        }
        const test::CliResult refused =
            test::runCli({"sync", dir / "left", dir / "right", "--exclude-from", b.file});
        EXPECT_EQ(refused.status, kExitUsage);
        EXPECT_NE(refused.err.find(b.message), std::string::npos) << refused.err;
    }
}

// The two runs share one pair. The first run copies a.txt, a single byte, and the second finds
// nothing to do, which is why the expected summaries differ.
TEST(SyncOutput, QuietPrintsNothingButErrorsAndTheSummary) {
    const test::TempDir dir;
    dir.writeFile("left/a.txt", "a");
    fs::create_directories(dir / "right");
    for (const char* option : {"-q", "--quiet"}) {
        const test::CliResult result = test::runCli({"sync", dir / "left", dir / "right", option});
        EXPECT_EQ(result.status, kExitOk) << result.err;
        // The first run copies the file, the second finds nothing to do.
        const char* const summary = std::string(option) == "-q"
                                        ? "copied 1 file (1 B), deleted 0, errors 0, "
                                        : "copied 0 files (0 B), deleted 0, errors 0, ";
        EXPECT_TRUE(result.out.starts_with(summary)) << result.out;
        // Quiet output is exactly one line, the summary, and standard error stays empty.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        EXPECT_EQ(result.err, "");
    }
    // After both runs the right side holds exactly what the left does.
    EXPECT_EQ(test::snapshot(dir / "right"), test::snapshot(dir / "left"));
}

} // namespace
} // namespace tdv::cli
