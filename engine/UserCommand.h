// The commands a task starts before and after applying ("CmdBefore", "CmdAfter").
#pragma once

#include <string>

namespace tdv {

// Starts the command without waiting for it. No shell runs: the text is split into the program
// and its arguments by the shell's quoting rules (platform/Spawn.h), so `sh -c "a; b"` starts sh
// with two arguments. Returns 0 or the errno code of a start that failed; reason (when given)
// then says why in words a log entry can show.
int startUserCommand(const std::string& text, std::string* reason = nullptr);

} // namespace tdv
