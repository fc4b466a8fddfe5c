/*
 * Tests parseListLine and isListSummaryLine on directory lines in Unix ls, NetWare, MS-DOS, EPLF
 * and VMS style. Each LineCase row gives a line with its expected name, kind flags, size, time
 * kind and time, and expectParsed runs every row and compares each field. Times are written as
 * Unix seconds and pass through fileTime before comparing. Lines with a clock time and no year are
 * read against a "now", which is kNow unless a row gives its own. A rejected line shows as an
 * empty name, and a last test parses every prefix of every valid row in an exact-size heap buffer.
 */
#include "providers/FtpListParser.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

namespace tdv {
namespace {

using namespace std::string_view_literals;

// 2026-12-14 12:00:00 UTC: lines with a clock time and no year are read as of this moment.
constexpr std::int64_t kNow = 1797249600;

// Expected times are written as Unix seconds (taken from `date -u`), kept apart from the parser's
// own calendar arithmetic.
constexpr std::int64_t fileTime(std::int64_t unixSeconds) {
    // Converts Unix seconds to 100-nanosecond ticks counted from the Windows FILETIME epoch:
    // fileTime(0) is 116444736000000000, and each second adds 10000000.
    return unixSeconds * 10000000LL + 116444736000000000LL;
}

// Fields left out take the defaults: no kind flag set, size unknown, no time, no identifier, and
// now equal to kNow. Rows override now through the last field.
struct LineCase {
    const char* what;
    std::string_view line;
    std::string_view name;
    bool folder = false;
    bool file = false;
    bool link = false;
    bool sizeKnown = false;
    std::uint64_t size = 0;
    ListTimeKind timeKind = ListTimeKind::None;
    std::int64_t unixSeconds = 0;
    std::string_view identifier = {};
    std::int64_t now = kNow;
};

void expectParsed(std::span<const LineCase> cases) {
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SParsedLine parsed = parseListLine(c.line, c.now);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.folder, c.folder);
        EXPECT_EQ(parsed.file, c.file);
        EXPECT_EQ(parsed.link, c.link);
        EXPECT_EQ(parsed.sizeKnown, c.sizeKnown);
        EXPECT_EQ(parsed.size, c.size);
        EXPECT_EQ(parsed.identifier, c.identifier);
        EXPECT_EQ(parsed.timeKind, c.timeKind);
        // Rows without a time kind leave the time unchecked.
        if (c.timeKind != ListTimeKind::None) {
            EXPECT_EQ(parsed.time, fileTime(c.unixSeconds));
        }
    }
}

constexpr auto kMinute = ListTimeKind::Minute;
constexpr auto kDay = ListTimeKind::Day;
constexpr auto kExact = ListTimeKind::Exact;

// Minute marks a clock time read without a year, Day a year with the time at midnight. A link is
// expected with folder, file and link all set. Sizes up to 2^64-1 must parse exactly, including
// 2^53+1, which a double cannot hold exactly. 2147483700 is 53 seconds past 2^31-1. For a device
// file, the minor number after "1," is taken as the size. NetWare padding of three spaces is
// dropped, while an ordinary line keeps it and yields "   login".
const LineCase kUnixCases[] = {
    {"folder with a clock time is in the current year",
     "drwxr-xr-x   2 user group 4096 Mar  7 09:15 docs", "docs", true, false, false, true, 4096,
     kMinute, 1772874900},
    {"folder with a year is at midnight", "drwxr-xr-x   2 user group 4096 Mar  7  2019 docs",
     "docs", true, false, false, true, 4096, kDay, 1551916800},
    {"link: name ends before the arrow", "lrwxrwxrwx 1 u g 7 Jan 1 2020 www -> /var/www", "www",
     true, true, true, true, 7, kDay, 1577836800},
    {"link without an arrow keeps the whole name", "lrwxrwxrwx 1 u g 7 Jan 1 2020 www", "www", true,
     true, true, true, 7, kDay, 1577836800},
    {"an arrow in a plain file's name is part of it", "-rw-r--r-- 1 u g 1 Mar 1 2020 a -> b",
     "a -> b", false, true, false, true, 1, kDay, 1583020800},
    {"dot entry is the caller's to skip", "drwxr-xr-x 2 u g 4096 Mar 7 09:15 .", ".", true, false,
     false, true, 4096, kMinute, 1772874900},
    {"dot-dot entry too", "drwxr-xr-x 2 u g 4096 Mar 7 09:15 ..", "..", true, false, false, true,
     4096, kMinute, 1772874900},
    {"leading, inner and trailing spaces survive", "-rw-r--r-- 1 u g 10 Mar 7 09:15  two  spaces ",
     " two  spaces ", false, true, false, true, 10, kMinute, 1772874900},
    {"size past 4 GiB", "-rw-r--r-- 1 u g 5000000000 Mar 7 2019 big", "big", false, true, false,
     true, 5000000000ULL, kDay, 1551916800},
    {"size past 2^53", "-rw-r--r-- 1 u g 9007199254740993 Mar 7 2019 big", "big", false, true,
     false, true, 9007199254740993ULL, kDay, 1551916800},
    {"largest 64-bit size", "-rw-r--r-- 1 u g 18446744073709551615 Mar 7 2019 big", "big", false,
     true, false, true, 18446744073709551615ULL, kDay, 1551916800},
    {"year past 2038", "-rw-r--r-- 1 u g 1 Dec 31 2100 future", "future", false, true, false, true,
     1, kDay, 4133894400},
    {"clock time just past the 32-bit second count",
     "-rw-r--r-- 1 u g 1 Jan 19 03:15 y2038",
     "y2038",
     false,
     true,
     false,
     true,
     1,
     kMinute,
     2147483700,
     {},
     2158963200},
    {"clock time on a leap day of the current year",
     "-rw-r--r-- 1 u g 1 Feb 29 23:59 leap",
     "leap",
     false,
     true,
     false,
     true,
     1,
     kMinute,
     1709251140,
     {},
     1717200000},
    {"six-letter f-word stands for link count and owner", "-rw-r--r-- folder  1234 Mar 1 2020 x",
     "x", false, true, false, true, 1234, kDay, 1583020800},
    {"owner and size without a group", "-rw-r--r-- 1 owner 1234 Mar 1 2020 x", "x", false, true,
     false, true, 1234, kDay, 1583020800},
    {"one-digit hour", "-rw-r--r-- 1 u g 1 Mar 7 9:15 x", "x", false, true, false, true, 1, kMinute,
     1772874900},
    {"month in any case", "-rw-r--r-- 1 u g 1 mAR 7 09:15 x", "x", false, true, false, true, 1,
     kMinute, 1772874900},
    {"device numbers: the last field before the month is the size",
     "crw-rw-rw- 1 root root 1,   3 Mar 1 2020 null", "null", false, false, false, true, 3, kDay,
     1583020800},
    {"pipe is neither folder nor file", "prw-r--r-- 1 u g 0 Mar 1 2020 fifo", "fifo", false, false,
     false, true, 0, kDay, 1583020800},
    {"NetWare padding after a space drops three spaces",
     "d [R----F--] supervisor            512       Jan 16 18:53    login", "login", true, false,
     false, true, 512, kMinute, 1768589580},
    {"NetWare padding after a bracket drops three spaces",
     "-[RWCEAFMS] 1 owner 512 Jan 16 18:53    login", "login", false, true, false, true, 512,
     kMinute, 1768589580},
    {"ordinary line keeps the leading spaces", "-rw-r--r-- 1 u g 512 Jan 16 18:53    login",
     "   login", false, true, false, true, 512, kMinute, 1768589580},
};

// 12 AM is hour 0 and 12 PM is hour 12: 944051400 - 944008200 = 43200 s, twelve hours. Two-digit
// years up to 49 fall in 20xx and 50 upward in 19xx, so y1950 comes out negative. Folder rows have
// no known size, and a lone P is read as PM.
const LineCase kDosCases[] = {
    {"folder, afternoon", "03-15-21  10:05PM       <DIR>          Sub", "Sub", true, false, false,
     false, 0, kMinute, 1615845900},
    {"file, 12 AM is just after midnight", "12-01-99  12:30AM                 1024 a.txt", "a.txt",
     false, true, false, true, 1024, kMinute, 944008200},
    {"12 PM is noon", "12-01-99  12:30PM 1024 a.txt", "a.txt", false, true, false, true, 1024,
     kMinute, 944051400},
    {"four-digit year, 64-bit size, spaces in the name",
     "01-02-2021  01:02AM  5000000000 big file.bin", "big file.bin", false, true, false, true,
     5000000000ULL, kMinute, 1609549320},
    {"two-digit year 49 is this century", "07-04-49  01:00PM  <DIR>  y2049", "y2049", true, false,
     false, false, 0, kMinute, 2509016400},
    {"two-digit year 50 is the last century", "07-04-50  01:00PM  <DIR>  y1950", "y1950", true,
     false, false, false, 0, kMinute, -615207600},
    {"no M after the P", "03-15-21  10:05P <DIR> Sub", "Sub", true, false, false, false, 0, kMinute,
     1615845900},
};

// After "+" come facts separated by commas: "/" for a folder, "r" for a file, "s" for the size,
// "m" for Unix seconds, read as an exact time, and "i" for an identifier. Unknown facts such as
// "up644" are skipped. The name is everything after the first TAB, commas and TABs included.
const LineCase kEplfCases[] = {
    {"file with size and time", "+r,s280,m1609459200,\ta.txt", "a.txt", false, true, false, true,
     280, kExact, 1609459200},
    {"folder", "+/,m1609459200,\tdir", "dir", true, false, false, false, 0, kExact, 1609459200},
    {"identifier", "+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", false, true, false,
     true, 280, kExact, 825718503, "8388621.48594"},
    {"unknown facts ignored, no time", "+up644,r,\tplain", "plain", false, true},
    {"name keeps commas and TABs", "+r,\tx,y\tz", "x,y\tz", false, true},
};

// A ".DIR" suffix marks a folder and is cut from the name, and the ";version" is dropped in every
// row. No row has a known size, and seconds after the minute are accepted.
const LineCase kVmsCases[] = {
    {"folder", "FOO.DIR;1   1  15-MAR-2021 10:05", "FOO", true, false, false, false, 0, kMinute,
     1615802700},
    {"file with seconds", "BAR.TXT;3 4 1-JAN-2020 00:00:00", "BAR.TXT", false, true, false, false,
     0, kMinute, 1577836800},
    {"owner and protection after the time",
     "CORE.DIR;1          1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", "CORE", true, false, false,
     false, 0, kMinute, 842198940},
    {"month in any case", "QUX.TXT;1 4 1-jan-2020 00:00", "QUX.TXT", false, true, false, false, 0,
     kMinute, 1577836800},
};

// ls shows the clock time for files of the last half year; such a date more than a day ahead
// of now can only be from last year.
const LineCase kClockYearCases[] = {
    {"23 hours ahead is this year (the server's time zone)", "-rw-r--r-- 1 u g 1 Dec 15 11:00 x",
     "x", false, true, false, true, 1, kMinute, 1797332400},
    {"exactly a day ahead is still this year", "-rw-r--r-- 1 u g 1 Dec 15 12:00 x", "x", false,
     true, false, true, 1, kMinute, 1797336000},
    {"25 hours ahead is last year", "-rw-r--r-- 1 u g 1 Dec 15 13:00 x", "x", false, true, false,
     true, 1, kMinute, 1765803600},
    {"just after new year, last evening is last year",
     "-rw-r--r-- 1 u g 1 Dec 31 23:59 x",
     "x",
     false,
     true,
     false,
     true,
     1,
     kMinute,
     1798761540,
     {},
     1798763400},
    {"on new year's day, the third of January is last year",
     "-rw-r--r-- 1 u g 1 Jan 3 10:00 x",
     "x",
     false,
     true,
     false,
     true,
     1,
     kMinute,
     1735898400,
     {},
     1767225600},
    {"a year in the line is taken as it stands, however far ahead",
     "-rw-r--r-- 1 u g 1 Dec 15 2027 x", "x", false, true, false, true, 1, kDay, 1828828800},
};

TEST(FtpListParser, ReadsUnixLines) {
    expectParsed(kUnixCases);
}
// Against kNow, 23 hours ahead (+82800) and exactly a day ahead (+86400) keep the current year. 25
// hours ahead (+90000) falls back a year: 1797339600 - 31536000 (365 days) = 1765803600. The
// new-year rows set their own now, so "current year" shifts under them.
TEST(FtpListParser, ClockTimesAreNeverMoreThanADayAhead) {
    expectParsed(kClockYearCases);
}
TEST(FtpListParser, ReadsMsDosLines) {
    expectParsed(kDosCases);
}
TEST(FtpListParser, ReadsEplfLines) {
    expectParsed(kEplfCases);
}
TEST(FtpListParser, ReadsVmsLines) {
    expectParsed(kVmsCases);
}

struct RejectCase {
    const char* what;
    std::string_view line;
    std::int64_t now = kNow;
};

TEST(FtpListParser, RejectsLinesWithoutAUsableEntry) {
    // "m999999999999" overflows the file time: times 10^7 it is about 10^19, beyond 2^63-1, about
    // 9.22*10^18. Unix and VMS years before 1601, the start of file time, are refused. A DOS time
    // must carry AM or PM, and hours run only to 12.
    const RejectCase cases[] = {
        {"empty", ""},
        {"summary line", "total 12"},
        {"unknown first character", "xyz 1 2 3"},
        {"digits only", "12345"},
        {"control bytes", "\x01\xff\t"sv},
        {"EPLF without TAB", "+r,s280,m1609459200,a.txt"},
        {"EPLF with an empty name", "+r,\t"},
        {"EPLF size past 64 bits", "+r,s18446744073709551616,\tx"},
        {"EPLF size not a number", "+r,s12k,\tx"},
        {"EPLF time past the 64-bit file time", "+r,m999999999999,\tx"},
        {"UNIX fields end before the name", "drwxr-xr-x 2 u g 4096 Mar 7 09:15"},
        {"UNIX empty name", "drwxr-xr-x 2 u g 4096 Mar 7 09:15 "},
        {"UNIX size past 64 bits", "-rw-r--r-- 1 u g 18446744073709551616 Mar 1 2020 x"},
        {"UNIX size not a number", "-rw-r--r-- 1 u g 12a Mar 1 2020 x"},
        {"UNIX without a month", "-rw-r--r-- 1 u g 1 Xyz 1 2020 x y z"},
        {"UNIX month of four letters", "-rw-r--r-- 1 u g 1 Marc 1 2020 x y z"},
        {"UNIX day 0", "-rw-r--r-- 1 u g 1 Mar 0 2020 x"},
        {"UNIX day 32", "-rw-r--r-- 1 u g 1 Mar 32 2020 x"},
        {"UNIX hour 24", "-rw-r--r-- 1 u g 1 Mar 1 24:00 x"},
        {"UNIX minute 60", "-rw-r--r-- 1 u g 1 Mar 1 23:60 x"},
        {"UNIX colon in the wrong place", "-rw-r--r-- 1 u g 1 Mar 1 123:4 x"},
        {"UNIX short year", "-rw-r--r-- 1 u g 1 Mar 1 20 x"},
        {"UNIX year not a number", "-rw-r--r-- 1 u g 1 Mar 1 20x0 x"},
        {"UNIX year before 1601", "-rw-r--r-- 1 u g 1 Mar 1 1600 x"},
        {"UNIX clock time with an impossible current year", "-rw-r--r-- 1 u g 1 Mar 1 09:15 x",
         -62135596800},
        {"DOS month 13", "13-15-21  10:05PM  <DIR>  x"},
        {"DOS day 32", "03-32-21  10:05PM  <DIR>  x"},
        {"DOS hour 13", "03-15-21  13:05PM  <DIR>  x"},
        {"DOS minute 60", "03-15-21  10:60PM  <DIR>  x"},
        {"DOS 24-hour clock", "03-15-21  22:05  <DIR>  x"},
        {"DOS without a name", "03-15-21  10:05PM  <DIR>"},
        {"DOS name of spaces only", "03-15-21  10:05PM  <DIR>    "},
        {"DOS size not a number", "03-15-21  10:05PM  12x4  x"},
        {"DOS size past 64 bits", "03-15-21  10:05PM  18446744073709551616  x"},
        {"VMS line cut after the version", "FOO.DIR;1"},
        {"VMS month of five letters", "FOO.DIR;1   1  15-MARCH-2021 10:05"},
        {"VMS without minute digits", "FOO;1 1 15-MAR-2021 10:"},
        {"VMS hour 25", "FOO;1 1 15-MAR-2021 25:00"},
        {"VMS day 32", "FOO;1 1 32-MAR-2021 10:00"},
        {"VMS year before 1601", "FOO;1 1 15-MAR-1500 10:00"},
        {"VMS empty name", ";1 1 15-MAR-2021 10:05"},
        {"VMS name that is only the folder suffix", ".DIR;1 1 15-MAR-2021 10:05"},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Rejection shows only as an empty name; the other fields are not checked.
        EXPECT_TRUE(parseListLine(c.line, c.now).name.empty());
    }
}

TEST(FtpListParser, KnowsSummaryLinesFromEntriesAndNoise) {
    const struct {
        std::string_view line;
        bool summary;
    } cases[] = {
        {"total 12", true},        {"total 0", true},
        {"Total 3", true},         {"total   1.5M", true},
        {"total 48K ", true},      {"total", false},
        {"total12", false},        {"totals 12", false},
        {"total x", false},        {"total 12 files", false},
        {"total 12\x01"sv, false}, {"-rw-r--r-- 1 u g 12 Mar 1 2020 total 12", false},
    };
    // A summary is "total" (either case of its first letter), spaces, then a number that may carry
    // a fraction and a unit letter, with trailing spaces allowed. A missing number or space, extra
    // words or a control byte make it noise. A Unix entry whose name is "total 12" is no summary,
    // because the match starts at the line's start.
    for (const auto& c : cases) {
        EXPECT_EQ(isListSummaryLine(c.line), c.summary) << c.line;
    }
}

// True when the view is empty or lies wholly within [begin, begin + size). An empty view passes
// whatever its data pointer is.
bool inside(std::string_view part, const char* begin, std::size_t size) {
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= begin + size);
}

// Each prefix sits in a heap block of its exact size, so AddressSanitizer flags any read past it.
TEST(FtpListParser, EveryPrefixOfAValidLineStaysInsideIt) {
    for (const std::span<const LineCase> table :
         {std::span<const LineCase>(kUnixCases), std::span<const LineCase>(kDosCases),
          std::span<const LineCase>(kEplfCases), std::span<const LineCase>(kVmsCases),
          std::span<const LineCase>(kClockYearCases)}) {
        for (const LineCase& c : table) {
            // Every length from 0 to the whole line, so each format is parsed when cut at each
            // possible point.
            for (std::size_t size = 0; size <= c.line.size(); ++size) {
                SCOPED_TRACE(testing::Message() << c.what << ", first " << size << " bytes");
                // make_unique<char[]>(0) still yields a usable pointer, and a read of even one
                // byte past size leaves the block.
                const auto buffer = std::make_unique<char[]>(size);
                std::memcpy(buffer.get(), c.line.data(), size);
                const SParsedLine parsed =
                    parseListLine(std::string_view(buffer.get(), size), c.now);
                // Name and identifier must be views into this buffer, not into other memory.
                EXPECT_TRUE(inside(parsed.name, buffer.get(), size));
                EXPECT_TRUE(inside(parsed.identifier, buffer.get(), size));
            }
        }
    }
}

} // namespace
} // namespace tdv
