// tandrevel-cli organize DIR [--dry-run]: sorts a folder's files into the category folders below
// $HOME/dest, or with --dry-run prints how it would classify them.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

class CommandTable;

// Adds "organize". Exit statuses: 0 done, 1 done with errors, 2 refused to start (bad command
// line, DIR missing or not a folder), 3 stopped.
void addOrganizeCommand(CLI::App& root, CommandTable& table);

} // namespace tdv::cli
