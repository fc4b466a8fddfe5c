// Starting programs for the user (the commands run before and after applying): no shell runs,
// the command line is split into words as a shell would split it, the program is found on PATH,
// and nobody waits for it.
#pragma once

#include <string>
#include <vector>

namespace tdv {

// Splits a command line into words by the shell's quoting rules: unquoted blanks separate words;
// single quotes keep everything up to the next one; within double quotes a backslash escapes
// only $ ` " \ and a line end; outside quotes it escapes any character (a backslash and a line
// end vanish). Nothing is expanded: $, ~, *, ; and | are plain characters. False when a quote is
// not closed.
[[nodiscard]] bool splitCommandLine(const std::string& text, std::vector<std::string>& words);

// Starts the program with the arguments, detached: its exit is reaped by a helper so no zombie
// stays behind. Returns 0 or the errno code of the failed start.
int startDetached(const std::string& program, const std::vector<std::string>& arguments);

} // namespace tdv
