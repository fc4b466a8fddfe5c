// tandrevel-cli task ... and label ...: the stored tasks and labels of the settings file.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace tdv::cli {

class CommandTable;

// Adds "task list|show|add|set|delete|run" and "label list|add|delete"; they use the --settings
// file (none: the user's own).
void addTaskCommands(CLI::App& root, CommandTable& table);

} // namespace tdv::cli
