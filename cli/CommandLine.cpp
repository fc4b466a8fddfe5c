/*
 * Gives CLI11 the program's help layout and keeps track of which command the line chose.
 * makeRootApp installs one HelpFormatter on the root. addCommand stores each subcommand's synopsis
 * and details in the formatter its parent carries, which CLI11 hands on to new subcommands.
 * synopsisOf and detailsOf read them back, and fall back when a command has no HelpFormatter.
 * CommandTable pairs each command with its action, and after parsing chosen() picks the one the
 * line named.
 */
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <sstream>

namespace tdv::cli {
namespace {

// Help in the program's own layout: the usage line from the command's synopsis first, then its
// description, its option groups, its commands and the footer.
class HelpFormatter : public CLI::Formatter {
public:
    // Option names and command synopses are padded to 26 columns before their description.
    HelpFormatter() { column_width(26); }

    // A second call for the same command replaces its texts.
    void describe(const CLI::App* command, std::string synopsis, std::string details) {
        m_texts[command] = {std::move(synopsis), std::move(details)};
    }
    [[nodiscard]] std::string synopsis(const CLI::App* command) const {
        const auto found = m_texts.find(command);
        return found == m_texts.end() ? std::string() : found->second.first;
    }
    // An empty details text falls back to the description, so the root, described with empty
    // details, shows its description.
    [[nodiscard]] std::string details(const CLI::App* command) const {
        const auto found = m_texts.find(command);
        if (found == m_texts.end() || found->second.second.empty()) {
            return command->get_description();
        }
        return found->second.second;
    }

    // Sub mode, a command shown inside another's help, keeps CLI11's expanded layout. Otherwise
    // the order is usage, details (always ending in a newline), option groups, commands, footer.
    std::string make_help(const CLI::App* app, std::string /*name*/,
                          CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub) {
            return make_expanded(app);
        }
        std::stringstream out;
        out << make_usage(app, "");
        if (const std::string text = details(app); !text.empty()) {
            out << "\n" << text << (text.ends_with('\n') ? "" : "\n");
        }
        out << optionGroups(app);
        out << make_subcommands(app, mode);
        if (!app->get_footer().empty()) {
            out << "\n" << app->get_footer();
        }
        return out.str();
    }

    // Groups come out in the order their first option appears: options in Backup, Output, Backup
    // give "Backup" then "Output", with both Backup options under the first heading.
    [[nodiscard]] std::string optionGroups(const CLI::App* app) const {
        std::vector<std::string> groups;
        for (const CLI::Option* option : listedOptions(*app)) {
            if (std::find(groups.begin(), groups.end(), option->get_group()) == groups.end()) {
                groups.push_back(option->get_group());
            }
        }
        std::stringstream out;
        for (const std::string& group : groups) {
            out << "\n" << group << ":\n";
            for (const CLI::Option* option : listedOptions(*app)) {
                if (option->get_group() == group) {
                    out << make_option(option, false);
                }
            }
        }
        return out.str();
    }

    // Without a synopsis the usage line shows the bare command name.
    std::string make_usage(const CLI::App* app, std::string /*name*/) const override {
        const std::string text = synopsis(app);
        return "Usage: tandrevel-cli " + (text.empty() ? app->get_name() : text) + "\n";
    }

    // The empty filter lists every subcommand.
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode /*mode*/) const override {
        const auto commands = app->get_subcommands({});
        if (commands.empty()) {
            return {};
        }
        std::stringstream out;
        out << "\nCommands:\n";
        for (const CLI::App* command : commands) {
            out << make_subcommand(command);
        }
        return out.str();
    }

    // Each line is the synopsis padded to the column width, followed by the summary.
    std::string make_subcommand(const CLI::App* command) const override {
        std::stringstream out;
        CLI::detail::format_help(out, synopsis(command), command->get_description(),
                                 get_column_width());
        return out.str();
    }

    // Short names come before long ones, as in "-h, --help"; a positional shows only its name.
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        if (positional) {
            return option->get_name(true, false);
        }
        std::string names;
        for (const auto& name : option->get_snames()) {
            names += (names.empty() ? "-" : ", -") + name;
        }
        for (const auto& name : option->get_lnames()) {
            names += (names.empty() ? "--" : ", --") + name;
        }
        return names;
    }

    // Options that take no value show just their names; the others add their type name, as in
    // "--to DEST...".
    std::string make_option_opts(const CLI::Option* option) const override {
        return option->get_items_expected_max() == 0 ? std::string()
                                                     : " " + option->get_type_name();
    }

private:
    // The synopsis and the details of each command.
    std::map<const CLI::App*, std::pair<std::string, std::string>> m_texts;
};

// Null when the app's formatter is not a HelpFormatter, for example on an app not built by
// makeRootApp.
HelpFormatter* formatterOf(const CLI::App& command) {
    return dynamic_cast<HelpFormatter*>(command.get_formatter().get());
}

} // namespace

void CommandTable::add(CLI::App* command, CommandAction action) {
    m_commands.emplace_back(command, std::move(action));
}

// Returns the first registered command CLI11 marked as parsed; null when the line named none,
// which require_subcommand(0, 1) allows.
const CommandAction* CommandTable::chosen() const {
    for (const auto& [command, action] : m_commands) {
        if (command->parsed()) {
            return &action;
        }
    }
    return nullptr;
}

std::unique_ptr<CLI::App> makeRootApp(const std::string& synopsis, const std::string& description) {
    auto root = std::make_unique<CLI::App>(description, "tandrevel-cli");
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->describe(root.get(), synopsis, {});
    root->formatter(formatter);
    root->set_help_flag("-h,--help", "show this help and exit");
    // Options of a command's parents (--settings) are taken after the command too.
    root->fallthrough();
    // Left-over arguments are reported by the caller, naming the command they were given to.
    root->allow_extras();
    // No command or one command at this level.
    root->require_subcommand(0, 1);
    return root;
}

CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& synopsis,
                     const std::string& summary, const std::string& details) {
    CLI::App* command = parent.add_subcommand(name, summary);
    // Every command in turn takes at most one subcommand, and may be given with none.
    command->require_subcommand(0, 1);
    if (HelpFormatter* formatter = formatterOf(parent); formatter != nullptr) {
        formatter->describe(command, synopsis, details);
    }
    return command;
}

std::string synopsisOf(const CLI::App& command) {
    const HelpFormatter* formatter = formatterOf(command);
    return formatter == nullptr ? std::string() : formatter->synopsis(&command);
}

std::string detailsOf(const CLI::App& command) {
    const HelpFormatter* formatter = formatterOf(command);
    return formatter == nullptr ? command.get_description() : formatter->details(&command);
}

// Prepends each ancestor's name up to the root, so "add" under "task" gives "tandrevel-cli task
// add".
std::string commandPath(const CLI::App& command) {
    std::string path = command.get_name();
    for (const CLI::App* parent = command.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        path = parent->get_name() + " " + path;
    }
    return path;
}

// Depth-first: a command that has subcommands is replaced by its leaves, and the root itself is
// never included.
std::vector<const CLI::App*> leafCommands(const CLI::App& root) {
    std::vector<const CLI::App*> leaves;
    for (const CLI::App* command : root.get_subcommands({})) {
        const auto below = leafCommands(*command);
        if (below.empty()) {
            leaves.push_back(command);
        } else {
            leaves.insert(leaves.end(), below.begin(), below.end());
        }
    }
    return leaves;
}

// Leaves out hidden options (empty group) and every positional, such as backup's source folders.
std::vector<const CLI::Option*> listedOptions(const CLI::App& command) {
    std::vector<const CLI::Option*> listed;
    for (const CLI::Option* option :
         command.get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
        if (!option->get_positional()) {
            listed.push_back(option);
        }
    }
    return listed;
}

} // namespace tdv::cli
