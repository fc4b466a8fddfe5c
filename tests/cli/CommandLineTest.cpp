// The one parser over every command: where options may stand, and what it refuses.
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <pthread.h>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/Commands.h"
#include "tests/support/CliRunner.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv::cli {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::runCli;

// The words of every command the parser knows, "task show" as {"task", "show"}.
std::vector<std::vector<std::string>> everyCommand() {
    // Only the shape of the parser is needed here, so the table and the settings string are thrown
    // away with this function.
    CommandTable table;
    std::string settings;
    const auto root = buildCommandLine(table, settings);
    std::vector<std::vector<std::string>> commands;
    // The command path of a leaf starts with the program's name, which is dropped below:
    // "tandrevel-cli task show" becomes {"task", "show"}.
    for (const CLI::App* leaf : leafCommands(*root)) {
        std::istringstream words(commandPath(*leaf));
        std::vector<std::string> command;
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
        command.erase(command.begin()); // the program's name
        commands.push_back(command);
    }
    return commands;
}

// The words are joined by single spaces with none in front, so {"task", "show"} gives "task show",
// the form the case map is keyed by.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// The user's own settings are empty; a second settings file holds the task and the labels the
// commands name, so only a command that reads that file finds them.
class CommandLine : public ::testing::Test {
protected:
    // Each set-up command runs against the second settings file. A failure is reported but does
    // not stop the fixture, so a test that needs the missing task or label fails on it later.
    CommandLine() {
        dir.writeFile("l/a.txt", "a");
        fs::create_directories(dir / "r");
        fs::create_directories(dir / "b");
        dir.writeFile("org/notes.txt", "n");
        // There are two tasks so that "task delete" can remove Doomed while Only stays for show,
        // set and run. Spare plays the same part among the labels.
        for (const std::vector<std::string>& setUp :
             {std::vector<std::string>{"task", "add", "--name", "Only", "--left", dir / "l",
                                       "--right", dir / "r"},
              {"task", "add", "--name", "Doomed", "--left", dir / "l", "--right", dir / "r"},
              {"label", "add", "OnlyLabel"},
              {"label", "add", "Spare"}}) {
            std::vector<std::string> args{"--settings", settings};
            args.insert(args.end(), setUp.begin(), setUp.end());
            const CliResult result = runCli(args);
            EXPECT_EQ(result.status, kExitOk) << joined(setUp) << ": " << result.err;
        }
    }

    // This puts --settings in front of the command, so the check reads the file back without
    // depending on the command under test.
    CliResult inSettings(std::vector<std::string> args) {
        args.insert(args.begin(), {"--settings", settings});
        return runCli(args);
    }

    test::TempDir dir;
    // HOME and the XDG folders point inside the temporary folder. A command that ignored
    // --settings would therefore read empty defaults and miss Only and OnlyLabel.
    test::ScopedEnv home{"HOME", dir / "home"};
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", dir / "config"};
    test::ScopedEnv dataHome{"XDG_DATA_HOME", dir / "data"};
    // Members are initialised in the order they are declared, so dir exists before this path and
    // the ScopedEnv members are built from it.
    const std::string settings = dir / "mine.dat";
};

// The daemon's run with a SIGTERM already waiting: it starts, names its settings and ends.
CliResult runDaemonOnce(const std::vector<std::string>& args) {
    // SIGTERM is blocked before it is raised, so it stays pending instead of ending the test
    // process. The daemon is expected to find it waiting and end.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    ::kill(::getpid(), SIGTERM);
    CliResult result = runCli(args);
    const timespec now{0, 0};
    // A zero timeout only polls. If the daemon left SIGTERM pending, this takes it, so that
    // restoring the mask does not deliver it and end the test.
    sigtimedwait(&term, nullptr, &now); // one the daemon did not take
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

// Each case gives the arguments that follow the command and a check showing that the command used
// the settings file named after them.
TEST_F(CommandLine, EveryCommandHonoursSettingsAfterItAndRefusesUnknownOptions) {
    struct Case {
        std::vector<std::string> args;                  // after the command
        std::function<void(const CliResult&)> honoured; // with --settings after them
    };
    const auto printed = [](const std::string& text) {
        return [text](const CliResult& r) {
            EXPECT_EQ(r.status, kExitOk) << r.err;
            EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        };
    };
    const auto succeeded = [](const CliResult& r) {
        EXPECT_EQ(r.status, kExitOk) << r.err;
    };
    // Keyed by the joined command words. Each case is erased once its command is tried, so
    // whatever remains at the end names a command the parser lacks.
    std::map<std::string, Case> cases = {
        {"sync", {{dir / "l", dir / "r"}, succeeded}},
        {"backup", {{dir / "l", "--to", dir / "b"}, succeeded}},
        {"organize", {{dir / "org", "--dry-run"}, succeeded}},
        {"task list", {{}, printed("Only")}},
        {"task show", {{"Only"}, printed("Name:          Only")}},
        {"task add",
         {{"--name", "Added", "--left", dir / "l", "--right", dir / "r"},
          [&](const CliResult& r) {
              // The result is checked by reading the settings file back, because the command's
              // exit status alone would not show that the task was stored there.
              EXPECT_EQ(r.status, kExitOk) << r.err;
              EXPECT_NE(inSettings({"task", "list"}).out.find("Added"), std::string::npos);
          }}},
        {"task set",
         {{"Only", "--label", "Relabelled"},
          [&](const CliResult& r) {
              EXPECT_EQ(r.status, kExitOk) << r.err;
              EXPECT_NE(inSettings({"task", "show", "Only"}).out.find("Relabelled"),
                        std::string::npos);
          }}},
        {"task delete",
         {{"Doomed"},
          [&](const CliResult& r) {
              EXPECT_EQ(r.status, kExitOk) << r.err;
              EXPECT_EQ(inSettings({"task", "list"}).out.find("Doomed"), std::string::npos);
          }}},
        {"task run",
         {{"Only"},
          [&](const CliResult& r) {
              EXPECT_EQ(r.status, kExitOk) << r.err;
              EXPECT_TRUE(fs::exists(dir / "r/a.txt"));
          }}},
        {"label list", {{}, printed("OnlyLabel")}},
        {"label add",
         {{"Another"},
          [&](const CliResult& r) {
              EXPECT_EQ(r.status, kExitOk) << r.err;
              EXPECT_NE(inSettings({"label", "list"}).out.find("Another"), std::string::npos);
          }}},
        {"label delete",
         {{"Spare"},
          [&](const CliResult& r) {
              EXPECT_EQ(r.status, kExitOk) << r.err;
              EXPECT_EQ(inSettings({"label", "list"}).out.find("Spare"), std::string::npos);
          }}},
        {"daemon", {{}, printed("(settings: " + settings + ")")}},
    };

    // The loop walks the parser's own commands. A new command without a case fails the ASSERT, and
    // a case without a command fails after the loop.
    for (const std::vector<std::string>& command : everyCommand()) {
        const std::string name = joined(command);
        SCOPED_TRACE(name);
        const auto found = cases.find(name);
        ASSERT_NE(found, cases.end()) << "no case for the command '" << name << "'";
        std::vector<std::string> args = command;
        args.insert(args.end(), found->second.args.begin(), found->second.args.end());

        // Refused: an unknown option anywhere after the command; nothing is read or changed.
        for (const std::size_t at : {command.size(), args.size()}) {
            std::vector<std::string> wrong = args;
            wrong.insert(wrong.begin() + static_cast<std::ptrdiff_t>(at), "--no-such-option");
            wrong.insert(wrong.end(), {"--settings", settings});
            // The whole temporary folder is snapshotted before and after the run, which shows the
            // refusal wrote nothing, the settings file included.
            const auto before = test::snapshot(dir.path());
            const CliResult refused = runCli(wrong);
            EXPECT_EQ(refused.status, kExitUsage) << refused.out << refused.err;
            // The message names the full command path, such as "tandrevel-cli task show: unknown
            // option '--no-such-option'".
            EXPECT_NE(
                refused.err.find("tandrevel-cli " + name + ": unknown option '--no-such-option'"),
                std::string::npos)
                << refused.err;
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(test::snapshot(dir.path()), before);
        }

        // Honoured: --settings FILE after the command, in both forms.
        std::vector<std::string> right = args;
        // The two list commands take the --settings=FILE form and every other command the two-word
        // form, so both forms are exercised.
        if (name == "task list" || name == "label list") {
            right.push_back("--settings=" + settings);
        } else {
            right.insert(right.end(), {"--settings", settings});
        }
        // The daemon runs with SIGTERM already pending so that it ends after starting; any other
        // command runs directly.
        found->second.honoured(name == "daemon" ? runDaemonOnce(right) : runCli(right));
        cases.erase(found);
    }
    // Whatever is left here had a case written for it but no matching command in the parser.
    for (const auto& [name, unused] : cases) {
        ADD_FAILURE() << "the parser has no command '" << name << "'";
    }
}

// The forms every command takes: --name=value, options between and after the folders; a stray
// argument is an error like an unknown option.
TEST_F(CommandLine, OptionFormsAndStrayArguments) {
    // Each row holds the arguments, the status expected and a piece of standard error. An empty
    // message matches any error output, since finding an empty string always succeeds.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message; // on standard error
    } cases[] = {
        {{"sync", "--mirror", dir / "l", "--delete=trash", dir / "r", "--dry-run"}, kExitOk, ""},
        {{"sync", dir / "l", dir / "r", "--max-delete=1", "--tolerance=x"},
         kExitUsage,
         "--tolerance needs a number of seconds"},
        {{"sync", dir / "l", dir / "r", "--rules"}, kExitUsage, "tandrevel-cli sync: --rules"},
        {{"task", "list", "extra"}, kExitUsage, "unexpected argument 'extra'"},
        {{"task", "list", "--jsn"}, kExitUsage, "unknown option '--jsn'"},
        {{"task", "show", "Only", "Doomed"}, kExitUsage, "unexpected argument 'Doomed'"},
        {{"task", "show"}, kExitUsage, "which task?"},
        {{"task"}, kExitUsage, "tandrevel-cli task: which command?"},
        {{"label", "add"}, kExitUsage, "tandrevel-cli label add: which label?"},
        {{"daemon", "now"}, kExitUsage, "unexpected argument 'now'"},
        {{"--settings=" + settings, "task", "set", "Only", "--kind=one-way", "--rules=1,0,3,2"},
         kExitOk,
         ""},
        {{"task", "add", "--name", "", "--left", "x", "--right", "y"},
         kExitUsage,
         "a task needs a name"},
        // An empty value after "=" is that value, never the next argument.
        {{"task", "add", "--name=", "--left", "x", "--right", "y"},
         kExitUsage,
         "a task needs a name"},
        {{"sync", dir / "l", dir / "r", "--exclude=", "--mirror"},
         kExitUsage,
         "--exclude needs a pattern"},
    };
    // The rows run in order against the same settings file. The row with --kind and --rules
    // changes Only, which the check after the loop reads back.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--settings", settings});
        const CliResult result = runCli(args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // The options took effect in the order given: the kind's preset, then the rules.
    EXPECT_NE(inSettings({"task", "show", "Only"}).out.find("Rules:         1,0,3,2"),
              std::string::npos);
}

} // namespace
} // namespace tdv::cli
