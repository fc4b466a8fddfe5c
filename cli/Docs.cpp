/*
 * Turns the parser's command tree into two texts: a man page in roff and a bash completion script.
 * writeManPage prints the fixed sections itself and gets the rest from the tree. writeCommands
 * recurses through the subcommands, passing each one's details to writeText, which fills prose and
 * keeps indented tables as they are, and its options to writeOptions. writeExitStatus rebuilds the
 * exit-status table from kExitStatusHelp. writeBashCompletion flattens the tree with collect into
 * (path, command) pairs and writes case tables keyed by the space-joined command path. Every piece
 * of text placed in roff passes through roff or roffLine.
 */
#include "cli/Docs.h"

#include <CLI/CLI.hpp>
#include <set>
#include <sstream>

#include "cli/CommandLine.h"
#include "cli/Commands.h"

namespace tdv::cli {
namespace {

// Text for roff: backslashes and hyphens escaped, no line taken for a request.
std::string roff(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // A bare backslash would start a roff escape, so it is written as "\e". A hyphen becomes
        // "\-", the roff minus, so option names like "--settings" print as typed.
        if (c == '\\') {
            escaped += "\\e";
        } else if (c == '-') {
            escaped += "\\-";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string roffLine(const std::string& text) {
    const std::string escaped = roff(text);
    // roff reads a line that starts with '.' or '\'' as a request; the zero-width "\&" in front
    // makes it text, e.g. ".config" gives "\&.config". Empty text gets no prefix.
    return (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'') ? "\\&" : "") + escaped;
}

// The help's line breaks are for a terminal of 80 columns; the man page fills its own lines.
std::string unwrapped(const std::string& text) {
    std::string joined;
    for (const char c : text) {
        // Each newline becomes one space, e.g. "runs\nthe task" gives "runs the task"; leading
        // spaces of the next line are kept.
        joined += c == '\n' ? ' ' : c;
    }
    return joined;
}

// Paragraphs of prose are filled; indented lines (tables) keep their layout.
void writeText(const std::string& text, std::ostream& out) {
    std::istringstream lines(text);
    bool inTable = false;
    std::string paragraph;
    // Writes the collected prose as one .PP paragraph and clears it. It does nothing when nothing
    // is collected, so several blank lines in a row give no empty paragraphs.
    const auto flush = [&] {
        if (!paragraph.empty()) {
            out << ".PP\n" << roffLine(paragraph) << "\n";
            paragraph.clear();
        }
    };
    for (std::string line; std::getline(lines, line);) {
        // Only lines starting with two spaces are table lines; blank lines count as prose, so a
        // blank line also ends a table.
        const bool tableLine = line.starts_with("  ");
        // On each switch, pending prose is flushed before ".nf" so it does not fall inside the
        // no-fill block, and ".fi" turns filling back on when the table ends.
        if (tableLine != inTable) {
            flush();
            out << (tableLine ? ".PP\n.nf\n" : ".fi\n");
            inTable = tableLine;
        }
        if (tableLine) {
            out << roffLine(line) << "\n";
        } else if (line.empty()) {
            flush();
        } else {
            // Consecutive prose lines are joined with one space and filled by roff as one
            // paragraph.
            paragraph += (paragraph.empty() ? "" : " ") + line;
        }
    }
    flush();
    // Text that ends inside a table still gets ".fi", so the options that follow are filled.
    if (inTable) {
        out << ".fi\n";
    }
}

void writeOptions(const CLI::App& command, std::ostream& out) {
    std::string group;
    for (const CLI::Option* option : listedOptions(command)) {
        // A group heading is printed each time an option's group differs from the previous
        // option's. Because the tracker starts empty, options in the unnamed group "" get no
        // heading unless another group comes before them.
        if (option->get_group() != group) {
            group = option->get_group();
            out << ".PP\n\\fI" << roff(group) << ":\\fR\n";
        }
        std::string names;
        // Names are bold and comma-separated, short ones first, e.g. short "n" and long "dry-run"
        // give "\fB\-n\fR, \fB\-\-dry\-run\fR".
        for (const auto& name : option->get_snames()) {
            names += (names.empty() ? "\\fB\\-" : ", \\fB\\-") + roff(name) + "\\fR";
        }
        for (const auto& name : option->get_lnames()) {
            names += (names.empty() ? "\\fB\\-\\-" : ", \\fB\\-\\-") + roff(name) + "\\fR";
        }
        // Options that take a value (maximum item count not zero) get their type name in italics;
        // flags take none and show no placeholder.
        if (option->get_items_expected_max() != 0) {
            names += " \\fI" + roff(option->get_type_name()) + "\\fR";
        }
        out << ".TP\n" << names << "\n" << roffLine(unwrapped(option->get_description())) << "\n";
    }
}

void writeCommands(const CLI::App& parent, std::ostream& out) {
    // An empty filter returns every subcommand. Recursing right after a command's options places
    // nested commands directly below their parent, each under its own .SS heading.
    for (const CLI::App* command : parent.get_subcommands({})) {
        out << ".SS \"tandrevel\\-cli " << roff(synopsisOf(*command)) << "\"\n";
        writeText(detailsOf(*command), out);
        writeOptions(*command, out);
        writeCommands(*command, out);
    }
}

// The exit status table of the help: "  N  text" lines, continued by deeper indented ones.
void writeExitStatus(std::ostream& out) {
    std::vector<std::pair<std::string, std::string>> statuses;
    std::istringstream lines(kExitStatusHelp);
    std::string line;
    // Skips the first line of the help table, which is its heading.
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        const std::size_t text = line.find_first_not_of(' ');
        // A status line has its text at column 2; the status is that single character and the
        // meaning starts at column 5, e.g. "  3  stopped by a signal" gives ("3", "stopped by a
        // signal").
        if (text == 2 && line.size() > 5) {
            statuses.emplace_back(line.substr(2, 1), line.substr(5));
        } else if (text != std::string::npos && !statuses.empty()) {
            statuses.back().second += " " + line.substr(text);
        }
    }
    for (const auto& [status, meaning] : statuses) {
        out << ".TP\n\\fB" << status << "\\fR\n" << roffLine(meaning) << "\n";
    }
}

// The commands below a path, and the options each takes, for the completion's case tables.
void collect(const CLI::App& command, const std::string& path,
             std::vector<std::pair<std::string, const CLI::App*>>& commands) {
    // Pre-order: the command comes before its subcommands. The root has path "", its children are
    // named alone ("organize"), and deeper ones are joined with spaces ("a b").
    commands.emplace_back(path, &command);
    for (const CLI::App* sub : command.get_subcommands({})) {
        collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), commands);
    }
}

std::string optionNames(const CLI::Option& option) {
    std::string names;
    for (const auto& name : option.get_snames()) {
        // Each name carries a leading space, so the results can be concatenated;
        // writeBashCompletion strips the single leading space at the end.
        names += " -" + name;
    }
    for (const auto& name : option.get_lnames()) {
        names += " --" + name;
    }
    return names;
}

// "never|trash|permanent" as the words to offer; a placeholder ("N|P%|none") offers none.
std::string choicesOf(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    // Only type names containing '|' are lists of choices, e.g. "never|trash|permanent" gives
    // "never trash permanent".
    if (type.find('|') == std::string::npos) {
        return {};
    }
    std::string words;
    for (const char c : type) {
        // Any capital letter marks a placeholder such as "N|P%|none", and then no words are
        // offered at all.
        if (c >= 'A' && c <= 'Z') {
            return {};
        }
        words += c == '|' ? ' ' : c;
    }
    return words;
}

} // namespace

void writeManPage(const CLI::App& root, std::ostream& out) {
    out << ".TH TANDREVEL\\-CLI 1 \"\" \"tandrevel\\-cli " << TANDREVEL_VERSION
        << "\" \"User Commands\"\n"
        // Filled but not justified nor hyphenated: option names stay whole.
        << ".ad l\n.nh\n"
        << ".SH NAME\ntandrevel\\-cli \\- synchronize and back up folders from the command line\n"
        << ".SH SYNOPSIS\n";
    // Only the top-level commands appear in the synopsis, one per line, separated by .br.
    for (const CLI::App* command : root.get_subcommands({})) {
        out << ".B tandrevel\\-cli\n" << roffLine(synopsisOf(*command)) << "\n.br\n";
    }
    out << ".SH DESCRIPTION\n";
    writeText(root.get_description(), out);
    out << ".PP\nErrors and warnings go to standard error, every other entry to standard "
           "output.\n.SH OPTIONS\n";
    writeOptions(root, out);
    out << ".PP\nThe options of the program are taken after the command too.\n"
        << ".SH COMMANDS\n";
    writeCommands(root, out);
    out << ".SH EXIT STATUS\n";
    writeExitStatus(out);
    out << ".SH FILES\n.TP\n\\fI~/.config/Tandrevel/settings.dat\\fR\n"
           "the stored tasks and labels, shared with the desktop program (\\fB\\-\\-settings\\fR "
           "names another)\n";
}

void writeBashCompletion(const CLI::App& root, std::ostream& out) {
    std::vector<std::pair<std::string, const CLI::App*>> commands;
    // The root comes first, with path "", so its arm in the case tables matches when no command
    // has been typed yet.
    collect(root, "", commands);
    // The program's own options are taken after every command.
    std::string everywhere;
    for (const CLI::Option* option : listedOptions(root)) {
        everywhere += optionNames(*option);
    }
    std::set<std::string> valued;
    std::vector<std::pair<std::string, std::string>> choices;
    out << "# bash completion for tandrevel-cli, written from its command-line parser\n\n"
        << "_tandrevel_cli_commands() {\n    case \"$1\" in\n";
    for (const auto& [path, command] : commands) {
        std::string names;
        for (const CLI::App* sub : command->get_subcommands({})) {
            names += (names.empty() ? "" : " ") + sub->get_name();
        }
        // Commands without subcommands get no arm. The script then receives empty output and
        // offers file names instead.
        if (!names.empty()) {
            out << "    \"" << path << "\") echo \"" << names << "\" ;;\n";
        }
    }
    out << "    esac\n}\n\n_tandrevel_cli_options() {\n    case \"$1\" in\n";
    for (const auto& [path, command] : commands) {
        std::string names = everywhere;
        for (const CLI::Option* option : listedOptions(*command)) {
            // The root's own options are already in everywhere, so adding them again for the root
            // would list them twice.
            if (command != &root) {
                names += optionNames(*option);
            }
            // Long names of value-taking options are recorded in a sorted, unique set. The script
            // uses it to skip their values and to complete file names after them.
            if (option->get_items_expected_max() != 0) {
                for (const auto& name : option->get_lnames()) {
                    valued.insert("--" + name);
                    if (const std::string words = choicesOf(*option); !words.empty()) {
                        choices.emplace_back("--" + name, words);
                    }
                }
            }
        }
        // substr(1) drops the leading space that optionNames puts before every name.
        out << "    \"" << path << "\") echo \"" << names.substr(1) << "\" ;;\n";
    }
    out << "    esac\n}\n\n_tandrevel_cli() {\n"
        << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        << "    local valued=\"";
    // Every name is written with a space before it and the list ends with a space, so the script
    // can match " --name " as a whole word.
    for (const std::string& name : valued) {
        out << " " << name;
    }
    // The loop skips any word that follows a value-taking option. A word that is a subcommand of
    // the current path extends the path, so later completions use that command's tables.
    out << " \" path=\"\" word i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        word=\"${COMP_WORDS[i]}\"\n"
        << "        if [[ \"$valued\" == *\" ${COMP_WORDS[i-1]} \"* ]]; then continue; fi\n"
        << "        if [[ \" $(_tandrevel_cli_commands \"$path\") \" == *\" $word \"* ]]; then\n"
        << "            path=\"${path:+$path }$word\"\n"
        << "        fi\n"
        << "    done\n"
        << "    case \"$prev\" in\n";
    // Each option with choices gets an arm on the previous word; the arm returns at once, before
    // the file-name fallback.
    for (const auto& [name, words] : choices) {
        out << "    " << name << ") COMPREPLY=($(compgen -W \"" << words
            << "\" -- \"$cur\")); return ;;\n";
    }
    // Order of fallbacks: after a value-taking option, file names; for a word starting with "-",
    // the path's options; otherwise its subcommands, or file names when it has none.
    out << "    esac\n"
        << "    if [[ \"$valued\" == *\" $prev \"* ]]; then\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "    elif [[ \"$cur\" == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$(_tandrevel_cli_options \"$path\")\" -- \"$cur\"))\n"
        << "    else\n"
        << "        local below\n"
        << "        below=\"$(_tandrevel_cli_commands \"$path\")\"\n"
        << "        if [[ -n \"$below\" ]]; then\n"
        << "            COMPREPLY=($(compgen -W \"$below\" -- \"$cur\"))\n"
        << "        else\n"
        << "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "        fi\n"
        << "    fi\n"
        << "}\n\ncomplete -o filenames -F _tandrevel_cli tandrevel-cli\n";
}

} // namespace tdv::cli
