// Starting programs for the user (the commands run before and after applying): no shell is
// involved, the program is found on PATH, and nobody waits for it.
#pragma once

#include <string>
#include <vector>

namespace tdv {

// Splits a parameter text into arguments: blanks separate them, double quotes group blanks into
// one argument and are removed. Nothing else is interpreted.
[[nodiscard]] std::vector<std::string> splitArguments(const std::string& parameters);

// Starts the program with the arguments, detached: its exit is reaped by a helper so no zombie
// stays behind. Returns 0 or the errno code of the failed start.
int startDetached(const std::string& program, const std::vector<std::string>& arguments);

} // namespace tdv
