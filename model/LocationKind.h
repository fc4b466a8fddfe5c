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

} // namespace tdv
