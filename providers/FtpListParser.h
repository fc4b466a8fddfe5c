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

// Parses one line without its line end. currentYear is the present UTC year (lines that give a
// time of day but no year are in it). The views in the result point into line.
[[nodiscard]] SParsedLine parseListLine(std::string_view line, int currentYear);

} // namespace tdv
