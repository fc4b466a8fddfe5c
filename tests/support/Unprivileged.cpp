/*
 * Runs the check directly when not root. As root it forks a child that drops its supplementary
 * groups, then its gid, then its uid. The group ids are dropped while the child is still root,
 * because that is no longer possible afterwards. The child reports by exit code: 0 passed, 1
 * failed with the reason on standard error, 2 could not drop privileges. _exit skips exit handlers
 * in the child, and the parent turns the code into text.
 */
#include "tests/support/Unprivileged.h"

#include <cstdio>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tdv::test {

std::string runUnprivileged(const std::function<std::string()>& check) {
    if (::getuid() != 0) {
        return check();
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(2);
        }
        const std::string failure = check();
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
        }
        ::_exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return "the unprivileged check did not end normally";
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return {};
    case 2:
        return "could not drop privileges";
    default:
        return "the unprivileged check failed (its reason is on standard error)";
    }
}

} // namespace tdv::test
