/*
 * Turns one line of an FTP directory listing into an SParsedLine, and returns a default
 * SParsedLine when the line is not understood. parseListLine picks the parser from the line's
 * first character: "+" for EPLF and a Unix type letter for ls style. Failing those, a line holding
 * ";" is read as VMS and one starting with a digit as DOS. Each parser walks the line with a
 * Cursor, whose scans fail at the line's end, and builds an SDate. setTime then turns the date
 * into a file time through its own calendar arithmetic, rejecting years outside 1601..9999.
 * isListSummaryLine spots ls's "total N" line, which is not an entry.
 */
#include "providers/FtpListParser.h"

#include <cstddef>
#include <limits>

#include "platform/FileTime.h"

namespace tdv {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Beyond these the 100-ns count either goes negative or stops meaning anything to a user.
constexpr std::uint64_t kMinYear = 1601;
constexpr std::uint64_t kMaxYear = 9999;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Empty text, any non-digit and anything past uint64 are all malformed.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t result = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The bounds passed here are small (31 at most), so a parsed value that passes them always fits
// the int.
bool parseInRange(std::string_view text, std::uint64_t low, std::uint64_t high, int& value) {
    std::uint64_t parsed = 0;
    if (!parseDecimal(text, parsed) || parsed < low || parsed > high) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// 1..12, or 0 when the text is not a three-letter month name.
int monthNumber(std::string_view text) {
    static constexpr std::string_view kMonths = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (text.size() != 3) {
        return 0;
    }
    for (std::size_t i = 0; i < kMonths.size(); i += 3) {
        if (lower(text[0]) == kMonths[i] && lower(text[1]) == kMonths[i + 1] &&
            lower(text[2]) == kMonths[i + 2]) {
            return static_cast<int>(i / 3) + 1;
        }
    }
    return 0;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, by eras of 400 years so that no
// library call limits the year range or consults a time zone.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
    const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The UTC year of a time in seconds since 1970 (the inverse of daysFromCivil, by eras as well).
std::int64_t yearOf(std::int64_t unixSeconds) {
    // The division is floored by hand, so a second before 1970 lands on 1969-12-31 and not on day
    // 0.
    std::int64_t days = unixSeconds / 86400;
    if (unixSeconds % 86400 < 0) {
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    // Shifted months 10 and 11 are January and February, which belong to the next calendar year.
    return yearOfEra + era * 400 + (shiftedMonth >= 10 ? 1 : 0);
}

struct SDate {
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
};

std::int64_t unixSecondsOf(const SDate& date) {
    return daysFromCivil(date.year, date.month, date.day) * 86400 + std::int64_t{date.hour} * 3600 +
           std::int64_t{date.minute} * 60;
}

// Leaves result untouched and returns false when the year is outside 1601..9999, and the caller
// then drops the whole line.
bool setTime(SParsedLine& result, const SDate& date, ListTimeKind kind) {
    if (date.year < static_cast<std::int64_t>(kMinYear) ||
        date.year > static_cast<std::int64_t>(kMaxYear)) {
        return false;
    }
    result.time = fileTimeFromUnixSeconds(unixSecondsOf(date));
    result.timeKind = kind;
    return true;
}

// Walks a line; every scan that runs off the end fails, which rejects the line.
class Cursor {
public:
    explicit Cursor(std::string_view line, std::size_t pos = 0) : line_(line), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    bool atEnd() const { return pos_ >= line_.size(); }
    std::string_view rest() const { return atEnd() ? std::string_view() : line_.substr(pos_); }

    void skipSpaces() {
        while (pos_ < line_.size() && line_[pos_] == ' ') {
            ++pos_;
        }
    }

    // Text up to the first of the separators, leaving the cursor on the separator.
    bool until(std::string_view separators, std::string_view& field) {
        const std::size_t end = line_.find_first_of(separators, pos_);
        if (end == npos) {
            return false;
        }
        field = line_.substr(pos_, end - pos_);
        pos_ = end;
        return true;
    }

    // Same, stepping over the separator.
    bool through(char separator, std::string_view& field) {
        if (!until(std::string_view(&separator, 1), field)) {
            return false;
        }
        ++pos_;
        return true;
    }

    // A space-delimited field; it must end in a space since a name still follows.
    bool field(std::string_view& text) {
        skipSpaces();
        return !atEnd() && until(" ", text);
    }

private:
    std::string_view line_;
    std::size_t pos_;
};

// EPLF: "+" then comma-ended facts, each a kind letter and its value, then a TAB and the name. A
// line without the TAB yields the default result, whether the search fails or the loop runs out.
SParsedLine parseEplf(std::string_view line) {
    SParsedLine result;
    std::size_t pos = 1;
    while (pos < line.size()) {
        if (line[pos] == '\t') {
            result.name = line.substr(pos + 1);
            return result;
        }
        const std::size_t end = line.find_first_of(",\t", pos);
        if (end == npos) {
            return {};
        }
        if (line[end] == '\t') {
            // An unterminated fact is not a fact; the name still follows the TAB.
            pos = end;
            continue;
        }
        const std::string_view fact = line.substr(pos, end - pos);
        pos = end + 1;
        // Two commas in a row give an empty fact, which carries no kind letter and is skipped.
        if (fact.empty()) {
            continue;
        }
        const std::string_view value = fact.substr(1);
        switch (fact[0]) {
        case '/':
            result.folder = true;
            break;
        case 'r':
            result.file = true;
            break;
        case 's':
            if (!parseDecimal(value, result.size)) {
                return {};
            }
            result.sizeKnown = true;
            break;
        case 'm': {
            std::uint64_t seconds = 0;
            // Caps the seconds so that seconds*kFileTimeUnitsPerSecond+kFileTimeEpochOffset still
            // fits in int64.
            constexpr std::uint64_t kMaxSeconds =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                           kFileTimeEpochOffset) /
                static_cast<std::uint64_t>(kFileTimeUnitsPerSecond);
            if (!parseDecimal(value, seconds) || seconds > kMaxSeconds) {
                return {};
            }
            result.time = fileTimeFromUnixSeconds(static_cast<std::int64_t>(seconds));
            result.timeKind = ListTimeKind::Exact;
            break;
        }
        case 'i':
            result.identifier = value;
            break;
        // Unknown fact letters are ignored, so the line is still accepted.
        default:
            break;
        }
    }
    return {};
}

// ls shows a clock time only for recent files, a year for older ones.
bool isClock(std::string_view field) {
    return (field.size() == 4 && field[1] == ':') || (field.size() == 5 && field[2] == ':');
}

bool parseClock(std::string_view field, int& hour, int& minute) {
    const std::size_t colon = field.find(':');
    return parseInRange(field.substr(0, colon), 0, 23, hour) &&
           parseInRange(field.substr(colon + 1), 0, 59, minute);
}

// Unix ls: the type letter d gives a folder and - a file. A link (l) is marked folder, file and
// link at once. The other letters accepted by parseListLine (b, c, p, s) set none of these.
SParsedLine parseUnix(std::string_view line, std::int64_t now) {
    SParsedLine result;
    switch (line[0]) {
    case 'd':
        result.folder = true;
        break;
    case '-':
        result.file = true;
        break;
    case 'l':
        result.folder = true;
        result.file = true;
        result.link = true;
        break;
    default:
        break;
    }

    Cursor cursor(line);
    std::string_view field;
    std::string_view size;
    // The first field is the permissions and the second is normally the link count.
    if (!cursor.field(field) || !cursor.field(field)) {
        return {};
    }
    // Some servers print a six-letter word starting with "f" in place of link count and owner.
    if (!(field.size() == 6 && field[0] == 'f') && !cursor.field(field)) {
        return {};
    }
    if (!cursor.field(size)) {
        return {};
    }
    // Columns vary between servers, so each field that is not a month name becomes the size
    // candidate. The size is therefore the field just before the month. In "-rw-r--r-- 1 me grp 42
    // Jan 5 2020 a", the group "grp" is taken as size, then replaced by "42" when "Jan" follows
    // it.
    int month = 0;
    while (month == 0) {
        if (!cursor.field(field)) {
            return {};
        }
        month = monthNumber(field);
        if (month == 0) {
            size = field;
        }
    }
    if (!parseDecimal(size, result.size)) {
        return {};
    }
    result.sizeKnown = true;

    SDate date;
    date.month = month;
    if (!cursor.field(field) || !parseInRange(field, 1, 31, date.day) || !cursor.field(field)) {
        return {};
    }
    ListTimeKind kind = ListTimeKind::Day;
    if (isClock(field)) {
        if (!parseClock(field, date.hour, date.minute)) {
            return {};
        }
        // A clock time carries no year, so the current year is assumed at first.
        date.year = yearOf(now);
        // Out of range either way; checked here so that the sums below cannot overflow.
        if (date.year < static_cast<std::int64_t>(kMinYear) ||
            date.year > static_cast<std::int64_t>(kMaxYear) + 1) {
            return {};
        }
        constexpr std::int64_t kSlackSeconds = 86400;
        // A date more than a day ahead of now belongs to last year. With now early in January
        // 2024, "Dec 30 12:00" would fall in December 2024, so it becomes 2023. The day of slack
        // allows for clock and time-zone differences.
        if (unixSecondsOf(date) > now + kSlackSeconds) {
            --date.year;
        }
        kind = ListTimeKind::Minute;
    } else {
        std::uint64_t year = 0;
        // Fewer than four characters is no year. Years before 1601 pass here and are rejected by
        // setTime.
        if (field.size() < 4 || !parseDecimal(field, year) || year > kMaxYear) {
            return {};
        }
        date.year = static_cast<std::int64_t>(year);
    }
    if (!setTime(result, date, kind)) {
        return {};
    }

    // The cursor rests on the single space after the time, so any further leading spaces stay part
    // of the name.
    std::string_view name = line.substr(cursor.pos() + 1);
    // NetWare pads names with three extra spaces.
    if ((line.size() > 1 && (line[1] == ' ' || line[1] == '[')) && name.starts_with("   ")) {
        name.remove_prefix(3);
    }
    if (result.link) {
        // Only the link's own name is kept, and " -> target" is cut off. A name without the arrow
        // stays whole.
        name = name.substr(0, name.find(" -> "));
    }
    if (name.empty()) {
        return {};
    }
    result.name = name;
    return result;
}

// VMS: "NAME.EXT;VERSION  size  DD-MMM-YYYY HH:MM[:SS] ...". The name ends at the semicolon, and
// ".DIR" marks a folder. No size is taken.
SParsedLine parseVms(std::string_view line, std::size_t semicolon) {
    SParsedLine result;
    std::string_view name = line.substr(0, semicolon);
    if (name.ends_with(".DIR")) {
        name.remove_suffix(4);
        result.folder = true;
    } else {
        result.file = true;
    }
    if (name.empty()) {
        return {};
    }

    Cursor cursor(line, semicolon);
    std::string_view field;
    // Steps over the version up to its space, then skips the size column, which must be followed
    // by a space.
    if (!cursor.until(" ", field) || !cursor.field(field)) {
        return {};
    }
    cursor.skipSpaces();
    SDate date;
    std::uint64_t year = 0;
    if (!cursor.through('-', field) || !parseInRange(field, 1, 31, date.day) ||
        !cursor.through('-', field)) {
        return {};
    }
    date.month = monthNumber(field);
    if (date.month == 0 || !cursor.through(' ', field) || !parseDecimal(field, year) ||
        year > kMaxYear) {
        return {};
    }
    cursor.skipSpaces();
    if (!cursor.through(':', field) || !parseInRange(field, 0, 23, date.hour)) {
        return {};
    }
    // The minute may end the line; seconds after a second ":" are dropped.
    std::string_view minute;
    // Without a following space or ":" the minute runs to the end of the line.
    if (!cursor.until(" :", minute)) {
        minute = cursor.rest();
    }
    if (!parseInRange(minute, 0, 59, date.minute)) {
        return {};
    }
    date.year = static_cast<std::int64_t>(year);
    if (!setTime(result, date, ListTimeKind::Minute)) {
        return {};
    }
    result.name = name;
    return result;
}

// DOS/IIS: "MM-DD-YY  HH:MMAM  <DIR>|size  name"; four-digit years are also taken as they stand.
SParsedLine parseDos(std::string_view line) {
    SParsedLine result;
    Cursor cursor(line);
    std::string_view field;
    SDate date;
    std::uint64_t year = 0;
    if (!cursor.through('-', field) || !parseInRange(field, 1, 12, date.month) ||
        !cursor.through('-', field) || !parseInRange(field, 1, 31, date.day) ||
        !cursor.through(' ', field) || !parseDecimal(field, year) || year > kMaxYear) {
        return {};
    }
    // Two-digit years: 00-49 are this century, 50-99 the last.
    if (year <= 49) {
        year += 2000;
    }
    // Years from 50 to 999 get 1900 added, so 98 becomes 1998; years of four digits are left
    // alone.
    if (year < 1000) {
        year += 1900;
    }
    cursor.skipSpaces();
    if (!cursor.through(':', field) || !parseInRange(field, 0, 12, date.hour) ||
        !cursor.until("AP", field) || !parseInRange(field, 0, 59, date.minute)) {
        return {};
    }
    // Maps the 12-hour clock: 12AM becomes 0, 12PM stays 12, and 3PM becomes 15. The cursor stops
    // on the "A" or "P" found by until.
    date.hour %= 12;
    if (line[cursor.pos()] == 'P') {
        date.hour += 12;
    }
    Cursor afterClock(line, cursor.pos() + 1);
    if (!afterClock.atEnd() && line[afterClock.pos()] == 'M') {
        afterClock = Cursor(line, afterClock.pos() + 1);
    }
    if (!afterClock.field(field)) {
        return {};
    }
    // A size column starting with "<", as "<DIR>", marks a folder; otherwise the column must be
    // all digits.
    if (field[0] == '<') {
        result.folder = true;
    } else {
        if (!parseDecimal(field, result.size)) {
            return {};
        }
        result.sizeKnown = true;
        result.file = true;
    }
    afterClock.skipSpaces();
    date.year = static_cast<std::int64_t>(year);
    // An empty name after the size column rejects the line.
    if (afterClock.atEnd() || !setTime(result, date, ListTimeKind::Minute)) {
        return {};
    }
    result.name = afterClock.rest();
    return result;
}

} // namespace

// Accepts "total" in any case, a space, then a block count with trailing spaces allowed. The count
// may carry one decimal part after "." or "," and one unit letter from K, M, G, T, P and E. "total
// 1.5M" is accepted, while "total" alone and "total x" are not.
bool isListSummaryLine(std::string_view line) {
    constexpr std::string_view kWord = "total";
    if (line.size() <= kWord.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kWord.size(); ++i) {
        if (lower(line[i]) != kWord[i]) {
            return false;
        }
    }
    if (line[kWord.size()] != ' ') {
        return false;
    }
    Cursor cursor(line, kWord.size());
    cursor.skipSpaces();
    // A block count, as "ls -h" may write it too: digits, a decimal part, a unit letter.
    std::string_view count = cursor.rest();
    while (!count.empty() && count.back() == ' ') {
        count.remove_suffix(1);
    }
    if (!count.empty() && std::string_view("KMGTPE").find(count.back()) != npos) {
        count.remove_suffix(1);
    }
    const std::size_t point = count.find_first_of(".,");
    std::uint64_t ignored = 0;
    return parseDecimal(count.substr(0, point), ignored) &&
           (point == npos || parseDecimal(count.substr(point + 1), ignored));
}

// A line starting with a Unix type letter is always read as Unix, even when it holds ";". VMS is
// tried before DOS, so a digit-led line with a semicolon goes to parseVms.
SParsedLine parseListLine(std::string_view line, std::int64_t now) {
    if (line.empty()) {
        return {};
    }
    switch (line[0]) {
    case '+':
        return parseEplf(line);
    case '-':
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's':
        return parseUnix(line, now);
    default:
        break;
    }
    if (const std::size_t semicolon = line.find(';'); semicolon != npos) {
        return parseVms(line, semicolon);
    }
    if (isDigit(line[0])) {
        return parseDos(line);
    }
    return {};
}

} // namespace tdv
