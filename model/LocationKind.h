// The kinds of location a side of a task can be, as the task record stores them.
#pragma once

#include <cstdint>

namespace tdv {

enum LocationKind : std::uint8_t {
    kLocationLocal = 0,
    kLocationSftp = 1,
    kLocationFtp = 2,
    kLocationGoogleDrive = 3,
    kLocationDropbox = 4,
    kLocationOneDrive = 5,
};

// Whether the kind signs in on its service's own page and keeps the tokens it is given (the
// cloud services): only such a sign-in can be logged out of. A server's login is the user name
// and password that the task keeps.
[[nodiscard]] constexpr bool signsIn(std::uint8_t kind) {
    return kind == kLocationGoogleDrive || kind == kLocationDropbox || kind == kLocationOneDrive;
}

} // namespace tdv
