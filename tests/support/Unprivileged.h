// Runs a check without root's privileges: permission bits stop everyone but root, so tests of
// "permission denied" run as uid/gid 65534 in a forked child when the test runs as root.
#pragma once

#include <functional>
#include <string>

namespace tdv::test {

inline constexpr unsigned kNobody = 65534;

// Returns the check's failure text, or empty when it passed. As root the check runs in a child
// process that has dropped to kNobody (files it needs must be reachable by that user).
[[nodiscard]] std::string runUnprivileged(const std::function<std::string()>& check);

} // namespace tdv::test
