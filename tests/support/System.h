// Outside programs and mounts for tests: a shell command with its output, and a file system
// mounted in the test process's own mount namespace.
#pragma once

#include <string>

namespace tdv::test {

struct ShellResult {
    int status = -1; // the exit status; -1 when the command could not run or was killed
    std::string text;
};
// Runs the command through /bin/sh. text is its standard output, and its standard error too
// when withErrors (interleaved as written).
[[nodiscard]] ShellResult runShell(const std::string& command, bool withErrors = true);
// The text as one word for /bin/sh.
[[nodiscard]] std::string shellQuoted(const std::string& text);

// Moves this process into a mount namespace of its own (once; later calls give the first
// result), so that what the tests mount is seen by nobody else and ends with the process at the
// latest. Returns 0 or the errno of the failure (EPERM without privileges).
[[nodiscard]] int privateMountNamespace();
// Mounts a file system of the type at where, in the process's private mount namespace. Returns
// 0 or the errno of the failure.
[[nodiscard]] int mountPrivately(const std::string& where, const char* type,
                                 const char* options = nullptr);

} // namespace tdv::test
