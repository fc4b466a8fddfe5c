// The options that set a task's fields, shared by "sync", "backup", "task add" and "task set".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/TaskRecord.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tdv::cli {

// Changes to a task's fields in the order the command line gave them; "task set" applies them to
// the stored record, the other commands to a new one. A value that cannot be used is refused
// while parsing, before anything runs.
class TaskEdits {
public:
    void add(std::function<void(STaskRecord&)> edit) {
        m_edits.push_back([edit = std::move(edit)](STaskRecord& record) {
            edit(record);
            return std::string();
        });
    }
    // An edit that can be refused only against the record it changes; it returns the reason.
    void addChecked(std::function<std::string(STaskRecord&)> edit) {
        m_edits.push_back(std::move(edit));
    }
    // Applies the edits in order; the first refusal ends it and is returned (empty: none).
    [[nodiscard]] std::string applyTo(STaskRecord& record) const {
        for (const auto& edit : m_edits) {
            if (std::string refusal = edit(record); !refusal.empty()) {
                return refusal;
            }
        }
        return {};
    }

private:
    std::vector<std::function<std::string(STaskRecord&)>> m_edits;
};

// Which of the task options a command takes.
enum class TaskOptionSet {
    All,    // sync, task add, task set
    Backup, // what applies to a backup: folders, filters, permissions, commands, log
};

// Adds the task options to the command; the edits must outlive the parse.
void addTaskOptions(CLI::App& command, TaskEdits& edits, TaskOptionSet set);

// A flag that takes effect where it stands on the command line.
CLI::Option* addOrderedFlag(CLI::App& command, const std::string& name,
                            const std::string& description, std::function<void()> apply);

// An option with a value that takes effect where it stands; apply may throw
// CLI::ValidationError with the reason the value is refused.
CLI::Option* addOrderedOption(CLI::App& command, const std::string& name,
                              const std::string& typeName, const std::string& description,
                              const std::function<void(const std::string&)>& apply);

// A hidden --password, refused with "passwords are not taken on the command line: INSTEAD".
void addPasswordRefusal(CLI::App& command, const std::string& instead);

// A whole number from 0 to max, or the refusal "NAME takes/needs ..." as a CLI::ValidationError.
std::int32_t countValue(const std::string& text, std::int32_t max, const std::string& refusal);

} // namespace tdv::cli
