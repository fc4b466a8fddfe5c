// The commands a task starts before and after applying ("CmdBefore", "CmdAfter").
#pragma once

#include <string>

namespace tdv {

struct SUserCommand {
    std::string program;    // double quotes kept, as the user wrote them
    std::string parameters; // with its leading blank
};

// Splits the stored text: with a double quote, the program runs to the next double quote after
// the first one (both kept) and the parameters are the rest; otherwise, with a blank, the program
// is the text before the first blank and the parameters the text after it; otherwise the whole
// text is the program.
[[nodiscard]] SUserCommand splitUserCommand(const std::string& text);

// Starts the command without a shell and without waiting for it. Returns 0 or the errno code
// of a start that failed; callers go on either way.
int startUserCommand(const std::string& text);

} // namespace tdv
