// tandrevel-cli sync LEFT RIGHT [options]: one synchronization run of two folders.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

class CommandTable;

// Adds "sync". Exit statuses: 0 completed without errors, 1 completed with errors, 2 refused to
// start (bad command line or a failed start check), 3 stopped, 4 a location out of reach. What
// the run remembers of servers is kept beside the --settings file.
void addSyncCommand(CLI::App& root, CommandTable& table);

} // namespace tdv::cli
