// tandrevel-cli backup SOURCE... --to DEST... [options]: one backup run.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

class CommandTable;

// Adds "backup"; its exit statuses are those of sync.
void addBackupCommand(CLI::App& root, CommandTable& table);

} // namespace tdv::cli
