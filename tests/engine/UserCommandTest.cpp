#include "engine/UserCommand.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/Summary.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

TEST(UserCommand, SplitsProgramAndParameters) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"\"/opt/my tools/run.sh\" -v", "\"/opt/my tools/run.sh\"", " -v"},
        {"notify-send done", "notify-send", "done"},
        {"backup.sh", "backup.sh", ""},
        {"rsync -a /a /b", "rsync", "-a /a /b"},
        {"say \"hello world\"", "say \"hello world\"", ""},
    };
    for (const auto& [text, program, parameters] : cases) {
        const SUserCommand command = splitUserCommand(text);
        EXPECT_EQ(command.program, program) << text;
        EXPECT_EQ(command.parameters, parameters) << text;
    }
}

TEST(UserCommand, StartsTheProgramWithoutAShell) {
    test::TempDir dir;
    const std::string marker = dir / "ran;echo";
    // Through a shell the ";" would end the command and create a file named "ran" instead.
    ASSERT_EQ(startUserCommand("touch " + marker), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_NE(startUserCommand("/nonexistent/program --flag"), 0);
}

TEST(Summary, LineWithAndWithoutErrors) {
    EXPECT_EQ(summaryLine(0, 59), "----- Completed, Total Time: 59 Secs -----\n");
    EXPECT_EQ(summaryLine(0, 61), "----- Completed, Total Time: 01:01 Mins -----\n");
    EXPECT_EQ(summaryLine(2, 3661), "----- Completed, Total Time: 01:01:01 Hr, Errors: 2 -----\n");
}

} // namespace
} // namespace tdv
