// tandrevel-cli daemon: runs the stored tasks on their triggers (schedules, folder changes,
// removable drives) without the desktop program, until SIGTERM or SIGINT.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

class CommandTable;

// Adds "daemon", which uses the --settings file's tasks.
void addDaemonCommand(CLI::App& root, CommandTable& table);

} // namespace tdv::cli
