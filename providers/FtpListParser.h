// Reads one line of an FTP server's directory listing (EPLF, UNIX ls -l, MultiNet/VMS, MS-DOS).
// Listing text is untrusted: the parser never reads outside the line it is given.
#pragma once

#include <cstdint>
#include <string_view>

namespace tdv {

enum class ListTimeKind { None, Day, Minute, Exact };

struct SParsedLine {
    std::string_view name;       // empty: the line holds no entry
    std::string_view identifier; // EPLF "i" fact only
    bool folder = false;
    bool file = false;
    bool link = false; // UNIX "l" lines (they also set folder and file)
    bool sizeKnown = false;
    std::uint64_t size = 0;
    ListTimeKind timeKind = ListTimeKind::None;
    std::int64_t time = 0; // 100-ns units since 1601-01-01 UTC
};

// Parses one line without its line end; now is the present time in seconds since 1970 UTC. A
// line with a day and a clock time but no year lies in now's year, or in the year before when
// that would put it more than a day after now: ls shows clock times only for the last half year,
// and the day of slack covers the server's time zone. The views in the result point into line.
[[nodiscard]] SParsedLine parseListLine(std::string_view line, std::int64_t now);

// A line that ls and many servers put before the entries ("total 12", "total 1.5M"): understood,
// and naming no entry.
[[nodiscard]] bool isListSummaryLine(std::string_view line);

} // namespace tdv
