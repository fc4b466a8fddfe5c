#include "engine/UserCommand.h"

#include "platform/Spawn.h"

namespace tdv {

SUserCommand splitUserCommand(const std::string& text) {
    const auto quote = text.find('"');
    if (quote != std::string::npos) {
        const auto closing = text.find('"', quote + 1);
        if (closing == std::string::npos) {
            return {text, {}};
        }
        return {text.substr(0, closing + 1), text.substr(closing + 1)};
    }
    const auto blank = text.find(' ');
    if (blank != std::string::npos) {
        return {text.substr(0, blank), text.substr(blank + 1)};
    }
    return {text, {}};
}

int startUserCommand(const std::string& text) {
    const SUserCommand command = splitUserCommand(text);
    std::string program;
    for (const char c : command.program) {
        if (c != '"') {
            program += c;
        }
    }
    // Blanks around a quoted program are not part of its name.
    const auto first = program.find_first_not_of(' ');
    const auto last = program.find_last_not_of(' ');
    program = first == std::string::npos ? std::string() : program.substr(first, last - first + 1);
    return startDetached(program, splitArguments(command.parameters));
}

} // namespace tdv
