/*
 * Runs shell commands, quotes text for the shell and sets up a private mount namespace. For
 * quoting, each single quote becomes '\'' (close the quote, an escaped quote, reopen): it's
 * becomes 'it'\''s'. The namespace lambda initializes a function-local static, so it runs only
 * once and every later call returns the first result.
 */
#include "tests/support/System.h"

#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace tdv::test {

ShellResult runShell(const std::string& command, bool withErrors) {
    ShellResult result;
    std::FILE* pipe = ::popen((withErrors ? command + " 2>&1" : command).c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.text.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // A pclose failure or an abnormal end gives -1 rather than a meaningless status.
    result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int privateMountNamespace() {
    static const int unshared = [] {
        if (::unshare(CLONE_NEWNS) != 0) {
            return errno;
        }
        // After unshare, the root is made recursively private so that mounts made here do not
        // spread back to the parent namespace.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    }();
    return unshared;
}

int mountPrivately(const std::string& where, const char* type, const char* options) {
    // Nothing is mounted unless the private namespace exists, so a test can never mount into the
    // shared one.
    if (const int error = privateMountNamespace(); error != 0) {
        return error;
    }
    return ::mount("tandrevel-test", where.c_str(), type, 0, options) == 0 ? 0 : errno;
}

} // namespace tdv::test
