// The man page and the bash completion of tandrevel-cli, written from the parser's own command
// tree, so that neither keeps a list of its own.
#pragma once

#include <ostream>

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

// tandrevel-cli(1) in man(7) form: every command with its synopsis, its text and its options.
void writeManPage(const CLI::App& root, std::ostream& out);

// A bash script that completes the commands, their options and the choices of an option's
// value; `complete -F` ties it to tandrevel-cli.
void writeBashCompletion(const CLI::App& root, std::ostream& out);

} // namespace tdv::cli
