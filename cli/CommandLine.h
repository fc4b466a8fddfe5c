// The command line's one parser: every command, option and help text is defined once, on a CLI11
// app tree, and the help, the man page and the completion are all drawn from that tree.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tdv::cli {

// What a command needs besides its own options once the whole line has been parsed.
struct CommandContext {
    std::string settingsPath; // --settings FILE (empty: the user's own)
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

using CommandAction = std::function<int(const CommandContext&)>;

// The commands of a parsed line: each leaf command with what it does.
class CommandTable {
public:
    // Adds a command; its options are bound to state the action owns.
    void add(CLI::App* command, CommandAction action);
    // The action of the command the line chose, or null.
    [[nodiscard]] const CommandAction* chosen() const;

private:
    std::vector<std::pair<CLI::App*, CommandAction>> m_commands;
};

// The program's root app, whose help and whose commands' help use the program's layout.
[[nodiscard]] std::unique_ptr<CLI::App> makeRootApp(const std::string& synopsis,
                                                    const std::string& description);

// A subcommand whose help line and usage line read SYNOPSIS ("sync LEFT RIGHT [options]");
// summary: one line for its parent's list of commands; details: the paragraphs its own help
// opens with (empty: the summary).
CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& synopsis,
                     const std::string& summary, const std::string& details = {});

// The synopsis and the details given to addCommand or makeRootApp.
[[nodiscard]] std::string synopsisOf(const CLI::App& command);
[[nodiscard]] std::string detailsOf(const CLI::App& command);

// The program's whole command tree; settingsPath receives --settings.
[[nodiscard]] std::unique_ptr<CLI::App> buildCommandLine(CommandTable& table,
                                                         std::string& settingsPath);

// The full name of a command as typed, "tandrevel-cli task add".
[[nodiscard]] std::string commandPath(const CLI::App& command);

// The commands that take no further subcommand, in definition order.
[[nodiscard]] std::vector<const CLI::App*> leafCommands(const CLI::App& root);

// Options the help lists; hidden ones (no group) are left out of help, man page and completion.
[[nodiscard]] std::vector<const CLI::Option*> listedOptions(const CLI::App& command);

} // namespace tdv::cli
