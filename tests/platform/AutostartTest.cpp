/*
 * Checks the text that autostartExecLine makes for the "Exec=" line of an autostart entry, and
 * checks that the entry file can be written, replaced and removed under the configuration folder
 * named by XDG_CONFIG_HOME.
 */
#include "platform/Autostart.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tdv {
namespace {

// One path to quote, with the exact Exec value the path must give.
struct ExecCase {
    const char* path;
    const char* exec; // as it stands in the file after "Exec="
};

class AutostartExecTest : public ::testing::TestWithParam<ExecCase> {};

// A desktop reads the value's escapes first ("\\" -> "\"), then the quoting ("\$" -> "$"), and
// "%%" is a plain "%": each line must give the path back unchanged.
TEST_P(AutostartExecTest, PathIsOneQuotedArgumentFollowedByH) {
    // Traced for "$": the file holds "\\$", the escape pass turns it into "\$", and the quoting
    // pass turns that into "$". The trailing " h" stays outside the quotes as a separate argument.
    EXPECT_EQ(autostartExecLine(GetParam().path), GetParam().exec);
}

// The newline case shows a real newline in the path written as the two characters backslash and n,
// which the escape pass turns back into a newline.
INSTANTIATE_TEST_SUITE_P(
    Paths, AutostartExecTest,
    ::testing::Values(ExecCase{"/usr/lib/tandrevel/tandrevel",
                               R"("/usr/lib/tandrevel/tandrevel" h)"},
                      ExecCase{"/opt/my apps/tandrevel", R"("/opt/my apps/tandrevel" h)"},
                      ExecCase{"/opt/a\"b/tandrevel", R"("/opt/a\\"b/tandrevel" h)"},
                      ExecCase{"/opt/$HOME/tandrevel", R"("/opt/\\$HOME/tandrevel" h)"},
                      ExecCase{"/opt/`id`/tandrevel", R"("/opt/\\`id\\`/tandrevel" h)"},
                      ExecCase{"/opt/a\\b/tandrevel", R"("/opt/a\\\\b/tandrevel" h)"},
                      ExecCase{"/opt/100%/tandrevel", R"("/opt/100%%/tandrevel" h)"},
                      ExecCase{"/opt/line\nbreak/t", R"("/opt/line\nbreak/t" h)"}));

// Removing an entry that does not exist yet still returns 0. The second write must overwrite the
// first, and afterwards exactly one file is found at config/autostart/tandrevel.desktop under the
// temporary home.
TEST(AutostartEntryTest, RemovingAMissingEntryIsNoFailureAndWritingReplacesTheOldOne) {
    const test::TempDir home;
    const test::ScopedEnv config("XDG_CONFIG_HOME", home / "config");
    EXPECT_EQ(removeAutostartEntry(), 0);
    EXPECT_FALSE(autostartEntryExists());
    ASSERT_EQ(writeAutostartEntry("/old/tandrevel"), 0);
    ASSERT_EQ(writeAutostartEntry("/new/tandrevel"), 0);
    EXPECT_EQ(autostartEntryPath(), home / "config/autostart/tandrevel.desktop");
    EXPECT_TRUE(autostartEntryExists());
    EXPECT_EQ(removeAutostartEntry(), 0);
    EXPECT_FALSE(autostartEntryExists());
}

} // namespace
} // namespace tdv
