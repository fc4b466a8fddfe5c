// Archives written by ZipWriter, read back by independent readers: Info-ZIP's unzip and zipinfo
// and Python's zipfile module. The ZipWriterLong tests write entries past 4 GiB and take a while.
#include "engine/ZipWriter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/support/Files.h"
#include "tests/support/System.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

// Lists every entry of an archive, one tab-separated line each. Names are turned back into the
// bytes stored (Python decodes names without the UTF-8 flag as cp437) and read as UTF-8.
// With "testzip" the first line is testzip()'s answer. With "content" contents of up to 4 MiB
// are printed in hex (reading them checks their CRC-32); larger ones are left to unzip -t.
constexpr const char* kListScript = R"py(
import mmap, struct, sys, zipfile

def fields(extra):
    found = {}
    while len(extra) >= 4:
        tag, size = struct.unpack('<HH', extra[:4])
        found[tag] = extra[4:4 + size]
        extra = extra[4 + size:]
    return found

def timestamps(extra):
    body = fields(extra).get(0x5455)
    if body is None:
        return '-'
    count = (len(body) - 1) // 4
    return ' '.join(str(v) for v in (body[0],) + struct.unpack('<%di' % count, body[1:1 + 4 * count]))

def zip64(extra):
    body = fields(extra).get(0x0001)
    return '-' if body is None else ' '.join(str(v) for v in struct.unpack('<%dQ' % (len(body) // 8), body))

def content(archive, info):
    if 'content' not in sys.argv[2:] or info.file_size > 4 << 20:
        return ''
    return archive.read(info).hex()

path = sys.argv[1]
lines = []
with zipfile.ZipFile(path) as archive, open(path, 'rb') as file:
    raw = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
    if 'testzip' in sys.argv[2:]:
        lines.append('testzip\t%s' % archive.testzip())
    for info in archive.infolist():
        name = info.filename
        if not info.flag_bits & 0x800:
            name = name.encode('cp437').decode('utf-8')
        at = info.header_offset
        name_length, extra_length = struct.unpack('<HH', raw[at + 26:at + 30])
        local_extra = raw[at + 30 + name_length:at + 30 + name_length + extra_length]
        fields_of_entry = (
            name, info.compress_type, '%d-%d-%d %d:%d:%d' % info.date_time,
            '%d.%d' % (info.create_system, info.create_version), info.extract_version,
            info.flag_bits, '%08x' % info.external_attr, '%08x' % info.CRC, info.file_size,
            info.compress_size,
            info.header_offset, timestamps(local_extra), timestamps(info.extra),
            zip64(local_extra), content(archive, info))
        lines.append('\t'.join(str(field) for field in fields_of_entry))
# Written at once: PYTHONUNBUFFERED may be set, and 70,000 small writes take seconds.
sys.stdout.write(''.join(line + '\n' for line in lines))
)py";

using test::contentOf;
using test::namesIn;
using test::runShell;
using test::shellQuoted;
using test::ShellResult;

// Splits text at each separator with std::getline, so empty text gives no parts and a trailing
// separator adds no empty last part, while two separators in a row give an empty part between
// them; "a\tb\t" yields "a" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// Two lowercase hex digits per byte, high nibble first, in the same form as Python's bytes.hex();
// for example "A\xff" becomes "41ff". Iterating as unsigned char keeps bytes above 0x7f from
// shifting in sign bits.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// One entry as kListScript prints it. The members follow the printed field order, which the brace
// initialization in listWithPython depends on. dosTime is unpadded "Y-M-D h:m:s", madeBy is
// "system.version", attributes and crc are eight hex digits, and the two time fields and
// localZip64 are "-" when the header has no such extra field. content is empty when it was not
// asked for or is over 4 MiB.
struct Listed {
    std::string name;
    int method = -1;
    std::string dosTime;
    std::string madeBy;
    int versionNeeded = 0;
    int flags = -1;
    std::string attributes;
    std::string crc;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t offset = 0;
    std::string localTimes;
    std::string centralTimes;
    std::string localZip64;
    std::string content;
};

// testzip holds what testzip() printed, "None" when every entry read back; it stays empty when the
// script was not asked for it.
struct Listing {
    std::string testzip;
    std::vector<Listed> entries;
};

// Which words listWithPython passes to the script: Everything asks for both testzip and content,
// and each of the other two asks for only one of them.
enum class Read { Everything, ContentOnly, TestzipOnly };

// Reads the archive with Python's zipfile; fails the test when Python cannot.
Listing listWithPython(const test::TempDir& dir, const std::string& archive,
                       Read read = Read::Everything) {
    // The script is written once per directory, and later calls in the same test reuse the file.
    const std::string script = dir / "list.py";
    if (!std::filesystem::exists(script)) {
        dir.writeFile("list.py", kListScript);
    }
    const char* what = read == Read::Everything    ? " testzip content"
                       : read == Read::ContentOnly ? " content"
                                                   : " testzip";
    // The script sees the archive as sys.argv[1], followed by the chosen words.
    const ShellResult output = runShell(std::string("/usr/bin/python3 ") + shellQuoted(script) +
                                        " " + shellQuoted(archive) + what);
    // EXPECT rather than ASSERT, so whatever Python did print is still parsed and reported.
    EXPECT_EQ(output.status, 0) << output.text;
    Listing listing;
    for (const std::string& line : split(output.text, '\n')) {
        const std::vector<std::string> field = split(line, '\t');
        // The testzip line is the only one with exactly two fields.
        if (field.size() == 2 && field[0] == "testzip") {
            listing.testzip = field[1];
            continue;
        }
        // An entry whose content is empty ends in a tab, and split drops the empty piece after it;
        // that is why 14 fields are accepted as well as 15.
        if (field.size() != 14 && field.size() != 15) { // no content: no last field
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        // The braces fill Listed's members in declaration order, so a change to the script's field
        // order or to Listed must be made in both.
        listing.entries.push_back({field[0], std::stoi(field[1]), field[2], field[3],
                                   std::stoi(field[4]), std::stoi(field[5]), field[6], field[7],
                                   std::stoull(field[8]), std::stoull(field[9]),
                                   std::stoull(field[10]), field[11], field[12], field[13],
                                   field.size() == 15 ? field[14] : ""});
    }
    return listing;
}

// Names in archive order, with folders keeping their trailing "/".
std::vector<std::string> namesOf(const Listing& listing) {
    std::vector<std::string> names;
    for (const Listed& entry : listing.entries) {
        names.push_back(entry.name);
    }
    return names;
}

// Failure messages are cut to 4000 characters, since unzip -t prints a line per entry and one
// archive here holds 70001 entries.
void expectUnzipTestPasses(const std::string& archive) {
    const ShellResult output = runShell("/usr/bin/unzip -t " + shellQuoted(archive));
    EXPECT_EQ(output.status, 0) << output.text.substr(0, 4000);
    EXPECT_NE(output.text.find("No errors detected in compressed data"), std::string::npos)
        << output.text.substr(0, 4000);
}

// The fixed seed 7 gives the same bytes on every call of the same size, and each char keeps only
// the low byte of a 32-bit draw. Deflate cannot shrink such bytes, so their compressed size stays
// near their size.
std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// utimensat takes the access time first and the modification time second; flags 0 follows a
// symbolic link at path.
void setTimes(const std::string& path, std::time_t modified, std::time_t accessed) {
    const timespec times[2] = {{accessed, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Reads width bytes starting at offset at as a little-endian number, folding from the last byte
// down; bytes 50 4b 05 06 give 0x06054b50. bytes.at throws std::out_of_range when the field runs
// past the end.
std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

// The end-of-central-directory record and, when present, the ZIP64 record it points to.
struct EndRecords {
    // Entry total from the classic end record (offset 10, 16 bits). The tests expect 0xFFFF here
    // when the ZIP64 record carries the real count.
    std::uint64_t entries16 = 0;
    // Central directory offset from the classic end record (offset 16, 32 bits), which the tests
    // expect to be 0xFFFFFFFF once the real offset no longer fits.
    std::uint64_t directoryOffset32 = 0;
    // Set only when the 20 bytes before the end record start with the ZIP64 locator's signature;
    // entries and directoryOffset are filled only then.
    bool zip64 = false;
    std::uint64_t entries = 0;
    std::uint64_t directoryOffset = 0;
};

// Takes the last 98 bytes, so it holds only for archives without a comment and with a ZIP64 record
// of just its 56 fixed bytes. The end record then sits at tail offset 76 (98 − 22), the locator at
// 56 (76 − 20) and the ZIP64 record at 0. For a 1,000-byte file, the tail starts at byte 902.
EndRecords readEndRecords(const std::string& archive) {
    std::ifstream file(archive, std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(file.tellg());
    std::string tail(98, '\0'); // ZIP64 record (56), locator (20), end record (22)
    file.seekg(static_cast<std::streamoff>(size - tail.size()));
    file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EndRecords records;
    EXPECT_EQ(little(tail, 76, 4), 0x06054b50u) << "no end record at the very end";
    records.entries16 = little(tail, 76 + 10, 2);
    records.directoryOffset32 = little(tail, 76 + 16, 4);
    if (little(tail, 56, 4) == 0x07064b50u) {
        records.zip64 = true;
        // The locator's 64-bit offset must name the ZIP64 record at the start of the tail, which
        // is size − 98.
        EXPECT_EQ(little(tail, 56 + 8, 8), size - 98) << "the locator points elsewhere";
        EXPECT_EQ(little(tail, 0, 4), 0x06064b50u);
        // The ZIP64 record holds the entry total at offset 32 and the directory offset at offset
        // 48, both 64 bits wide.
        records.entries = little(tail, 32, 8);
        records.directoryOffset = little(tail, 48, 8);
    }
    return records;
}

// Keeps files from growing past limit (writes fail with EFBIG) while it exists.
class FileSizeLimit {
public:
    // Saves the current limits before lowering the soft one. The hard limit stays as it was, so
    // the destructor can raise the soft limit back.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the test
        // process.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit drops to limit; the saved hard limit is passed back unchanged.
        const rlimit lower{limit, m_old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Restores the limits first, then the handler that the constructor replaced.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    // Deleted so that no copy restores the limit and the handler a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// The archive of a small backup, built once per test in a time zone three hours east of UTC
// (no daylight saving), so local DOS times differ from UTC ones.
class ZipWriterArchive : public ::testing::Test {
protected:
    // Matches the TZ value "TDV-3" set in SetUp. In POSIX TZ syntax, a negative offset lies east
    // of UTC, so local time is UTC plus three hours.
    static constexpr std::time_t kZoneOffset = 3 * 3600;

    // One call to the writer, together with what the readers should report for it.
    struct Step {
        std::string name; // entry name without the trailing "/" of folders
        bool folder;
        bool expectEntry; // false: a folder added before, not added again
        std::string content;
        mode_t mode;
        std::tm local;       // modification time, or for folders the time added
        std::string dosTime; // as Python shows the DOS fields
        int method;
        std::string attributes;
        std::string permissions; // as zipinfo shows them
        std::string zipinfoMethod;
    };

    // Fills only the calendar fields and leaves tm_isdst and the rest at zero, which is enough for
    // timegm.
    static std::tm at(int year, int month, int day, int hour, int minute, int second) {
        std::tm time{};
        time.tm_year = year - 1900;
        time.tm_mon = month - 1;
        time.tm_mday = day;
        time.tm_hour = hour;
        time.tm_min = minute;
        time.tm_sec = second;
        return time;
    }

    // timegm reads local as if it were UTC, and subtracting the three hours gives the epoch at
    // which a clock in this zone shows that time; 2024-05-06 07:08:10 local is 04:08:10 UTC. The
    // tm is taken by value because timegm may normalize its argument.
    static std::time_t epochOf(std::tm local) { return ::timegm(&local) - kZoneOffset; }

    // Two hundred near-identical lines, so deflate shrinks the report far more than the fivefold
    // checked below.
    std::string m_report = [] {
        std::string text;
        for (int line = 0; line < 200; ++line) {
            text += "Line " + std::to_string(line) + " of the quarterly report.\n";
        }
        return text;
    }();
    // Steps run in this order, and each one except the second "Backup/docs" makes one entry in the
    // same order. The expected values show that DOS times keep two-second steps (README's 12:0:9
    // becomes 12:0:8) and clamp anything before 1980 to 1980-1-1 0:0:0. Names ending in ".ZIP" or
    // ".tgz" are stored, while the rest, even empty files, are deflated. Permissions keep only the
    // owner's bits: 0644 shows as -rw------- and 0444 as -r--------.
    const std::vector<Step> m_steps = {
        {"Backup", true, true, "", 0, at(2024, 5, 6, 7, 8, 10), "2024-5-6 7:8:10", 0, "41c00010",
         "drwx------", "stor"},
        {"Backup/docs", true, true, "", 0, at(2024, 5, 6, 7, 8, 10), "2024-5-6 7:8:10", 0,
         "41c00010", "drwx------", "stor"},
        {"Backup/docs/report.txt", false, true, m_report, 0644, at(2021, 3, 4, 5, 6, 8),
         "2021-3-4 5:6:8", 8, "81800020", "-rw-------", "defN"},
        {"Backup/docs", true, false, "", 0, at(2024, 5, 6, 7, 8, 11), "", 0, "", "", ""},
        {"Backup/docs/README", false, true, "Read me first.\n", 0600, at(2022, 7, 1, 12, 0, 9),
         "2022-7-1 12:0:8", 8, "81800020", "-rw-------", "defN"},
        {"Backup/docs/deep/nested", true, true, "", 0, at(2024, 12, 31, 23, 59, 58),
         "2024-12-31 23:59:58", 0, "41c00010", "drwx------", "stor"},
        {"Backup/docs/deep/nested/old.txt", false, true, "from before 1980", 0644,
         at(1975, 6, 1, 12, 0, 0), "1980-1-1 0:0:0", 8, "81800020", "-rw-------", "defN"},
        {"Backup/archive.ZIP", false, true, "PK\x05\x06 not compressed again", 0644,
         at(2019, 12, 31, 23, 59, 58), "2019-12-31 23:59:58", 0, "81800020", "-rw-------", "stor"},
        {"Backup/empty.txt", false, true, "", 0644, at(2020, 2, 29, 0, 0, 0), "2020-2-29 0:0:0", 8,
         "81800020", "-rw-------", "defN"},
        {"Backup/locked.txt", false, true, "do not change", 0444, at(2023, 1, 2, 3, 4, 6),
         "2023-1-2 3:4:6", 8, "81000021", "-r--------", "defN"},
        {"Backup/.hidden.tgz", false, true, "\x1f\x8b not really", 0640, at(2023, 1, 2, 3, 4, 6),
         "2023-1-2 3:4:6", 0, "81800022", "-rw-------", "stor"},
        {"Backup/Fotos", true, true, "", 0, at(2024, 5, 6, 7, 8, 12), "2024-5-6 7:8:12", 0,
         "41c00010", "drwx------", "stor"},
        {"Backup/Fotos/Äpfel über.txt", false, true, "Äpfel und Birnen\n", 0644,
         at(2023, 8, 9, 10, 11, 12), "2023-8-9 10:11:12", 8, "81800020", "-rw-------", "defN"},
    };

    // The zone is set and tzset is called before anything is written, so the writer's local DOS
    // times come out in UTC+3.
    void SetUp() override {
        m_zone.emplace("TZ", "TDV-3");
        ::tzset();
        ZipWriter writer;
        ASSERT_EQ(writer.open(m_archive), 0);
        for (const Step& step : m_steps) {
            if (step.folder) {
                ASSERT_EQ(writer.addFolder(step.name, epochOf(step.local)), 0) << step.name;
                continue;
            }
            // Each file is written under src/, given its mode and then its times. The access time
            // is 1000 seconds after the modification time, so the header's time slots can be told
            // apart.
            const std::string source = m_dir / ("src/" + step.name);
            m_dir.writeFile("src/" + step.name, step.content);
            ASSERT_EQ(::chmod(source.c_str(), step.mode), 0);
            setTimes(source, epochOf(step.local), epochOf(step.local) + 1000);
            struct stat info {};
            // stat runs after setTimes, so the saved record has the final times, including the
            // change time that setting them caused.
            ASSERT_EQ(::stat(source.c_str(), &info), 0);
            // m_stats gets one record per file step, in step order, and forEachEntry counts files
            // the same way to find each record.
            m_stats.push_back(info);
            // The entry name is step.name, not the src/ path, so the archive holds "Backup/..."
            // names.
            ASSERT_EQ(writer.addFile(source, step.name, nullptr), 0) << step.name;
        }
        ASSERT_EQ(writer.close(), 0);
        // Read once here, so every test of this fixture checks the same listing.
        m_listing = listWithPython(m_dir, m_archive);
    }

    // The environment is restored before tzset, so later tests convert times in the zone they
    // started with.
    void TearDown() override {
        m_zone.reset();
        ::tzset();
    }

    // The steps that make entries, with the entries Python listed, in archive order.
    template <typename Check> void forEachEntry(Check check) const {
        // index walks the listed entries and file walks m_stats, so both assume the archive keeps
        // step order. ASSERT_LT stops the walk when Python listed fewer entries than the steps
        // expect.
        std::size_t index = 0;
        std::size_t file = 0;
        for (const Step& step : m_steps) {
            if (!step.expectEntry) {
                continue;
            }
            ASSERT_LT(index, m_listing.entries.size());
            const Listed& entry = m_listing.entries[index++];
            SCOPED_TRACE(step.name);
            // Folders get nullptr, since they have no source file to stat.
            check(step, entry, step.folder ? nullptr : &m_stats[file]);
            if (!step.folder) {
                ++file;
            }
        }
    }

    std::optional<test::ScopedEnv> m_zone;
    test::TempDir m_dir;
    // Initialized from m_dir, which works only because m_dir is declared above it.
    std::string m_archive = m_dir / "backup.zip";
    std::vector<struct stat> m_stats;
    Listing m_listing;
};

TEST_F(ZipWriterArchive, EveryReaderGetsEveryNameAndContentBack) {
    // unzip checks every entry's CRC-32 with its own decoder.
    expectUnzipTestPasses(m_archive);
    EXPECT_EQ(m_listing.testzip, "None");
    std::vector<std::string> expectedNames;
    for (const Step& step : m_steps) {
        if (step.expectEntry) {
            // Folders are listed with a trailing "/", and the repeated folder step adds no name.
            expectedNames.push_back(step.folder ? step.name + "/" : step.name);
        }
    }
    EXPECT_EQ(namesOf(m_listing), expectedNames);
    forEachEntry([](const Step& step, const Listed& entry, const struct stat*) {
        // Reading the content in the script already checked each CRC-32; here the bytes themselves
        // are compared.
        EXPECT_EQ(entry.content, hex(step.content));
        EXPECT_EQ(entry.size, step.content.size());
    });

    // unzip extracts the bytes of every name and content unchanged.
    const std::string extracted = m_dir / "extracted";
    const ShellResult output =
        runShell("/usr/bin/unzip -q " + shellQuoted(m_archive) + " -d " + shellQuoted(extracted));
    ASSERT_EQ(output.status, 0) << output.text;
    // unzip recreates the "Backup/..." tree under extracted, so every step, the repeated folder
    // included, maps to a path there.
    for (const Step& step : m_steps) {
        const std::string path = extracted + "/" + step.name;
        if (step.folder) {
            EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
        } else {
            EXPECT_EQ(contentOf(path), step.content) << path;
        }
    }
}

TEST_F(ZipWriterArchive, FilesAreDeflatedUnlessAlreadyCompressed) {
    forEachEntry([](const Step& step, const Listed& entry, const struct stat*) {
        EXPECT_EQ(entry.method, step.method);
        // A stored entry's compressed size must equal its size.
        if (step.method == 0) {
            EXPECT_EQ(entry.compressedSize, entry.size);
        }
    });
    // Entry 2 is report.txt only while the step order above holds; the name check catches a shift.
    const Listed& report = m_listing.entries.at(2);
    ASSERT_EQ(report.name, "Backup/docs/report.txt");
    EXPECT_LT(report.compressedSize * 5, report.size);
}

TEST_F(ZipWriterArchive, HeadersCarryLocalDosTimesAndExtendedTimestamps) {
    forEachEntry([](const Step& step, const Listed& entry, const struct stat* info) {
        EXPECT_EQ(entry.dosTime, step.dosTime);
        // For a folder, the local extended timestamp repeats the time added three times and the
        // central one holds it once, both after the flags byte 7.
        if (info == nullptr) {
            const auto added = std::to_string(epochOf(step.local));
            EXPECT_EQ(entry.localTimes, "7 " + added + " " + added + " " + added);
            EXPECT_EQ(entry.centralTimes, "7 " + added);
            return;
        }
        // For a file, the local header holds the modification, access and change times from stat,
        // and the central header only the modification time.
        const auto modified = std::to_string(info->st_mtim.tv_sec);
        // Confirms that setTimes gave the source the step's time before the headers are compared
        // with it.
        EXPECT_EQ(modified, std::to_string(epochOf(step.local)));
        EXPECT_EQ(entry.localTimes, "7 " + modified + " " + std::to_string(info->st_atim.tv_sec) +
                                        " " + std::to_string(info->st_ctim.tv_sec));
        EXPECT_EQ(entry.centralTimes, "7 " + modified);
    });
}

TEST_F(ZipWriterArchive, AttributesVersionsAndFlags) {
    forEachEntry([](const Step& step, const Listed& entry, const struct stat*) {
        EXPECT_EQ(entry.attributes, step.attributes);
        // Made-by "3.20" and version needed 20 for every small entry; the entries past 4 GiB below
        // use 45.
        EXPECT_EQ(entry.madeBy, "3.20");
        EXPECT_EQ(entry.versionNeeded, 20);
        // No data descriptor; the UTF-8 flag only where a name is not plain ASCII.
        const bool ascii =
            std::all_of(step.name.begin(), step.name.end(), [](char c) { return (c & 0x80) == 0; });
        // 0x800 is the UTF-8 name flag, and c & 0x80 marks a byte beyond ASCII.
        EXPECT_EQ(entry.flags, ascii ? 0 : 0x800);
        // None of these small entries carries a ZIP64 field in its local header.
        EXPECT_EQ(entry.localZip64, "-");
    });
}

TEST_F(ZipWriterArchive, ZipinfoShowsModesMethodsAndTimestampFields) {
    const ShellResult brief = runShell("/usr/bin/zipinfo " + shellQuoted(m_archive));
    ASSERT_EQ(brief.status, 0) << brief.text;
    // In zipinfo's short listing only entry lines begin with a mode character; the header and
    // totals lines do not.
    std::vector<std::string> lines; // one per entry, after the header line
    for (const std::string& line : split(brief.text, '\n')) {
        if (line.starts_with('-') || line.starts_with('d')) {
            lines.push_back(line);
        }
    }
    std::size_t index = 0;
    for (const Step& step : m_steps) {
        if (!step.expectEntry) {
            continue;
        }
        ASSERT_LT(index, lines.size()) << brief.text;
        const std::string& line = lines[index++];
        std::vector<std::string> words; // mode, version, system, size, type, method, date, ...
        std::istringstream stream(line);
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
        // Nine words at least, so every index used below exists.
        ASSERT_GE(words.size(), 9u) << line;
        EXPECT_EQ(words[0], step.permissions) << line;
        EXPECT_EQ(words[2], "unx") << line;
        EXPECT_EQ(words[5], step.zipinfoMethod) << line;
        // Each line ends with the entry's name, with "/" after a folder.
        EXPECT_TRUE(line.ends_with(" " + step.name + (step.folder ? "/" : ""))) << line;
    }
    // No entry lines beyond those the steps account for.
    EXPECT_EQ(index, lines.size());

    const ShellResult verbose = runShell("/usr/bin/zipinfo -v " + shellQuoted(m_archive));
    ASSERT_EQ(verbose.status, 0) << verbose.text;
    // Counts the occurrences of text in the verbose output, resuming the search one character
    // after each match.
    auto count = [&](const std::string& text) {
        std::size_t found = 0;
        for (auto at = verbose.text.find(text); at != std::string::npos;
             at = verbose.text.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    const std::size_t entries = m_listing.entries.size();
    // Each entry's central header carries an extra field whose 0x5455 subfield has 5 data bytes
    // (the flags byte and one 32-bit time), while each local one has all three times. The
    // modification-time line is expected twice per entry.
    EXPECT_EQ(count("The central-directory extra field contains:"), entries);
    EXPECT_EQ(count("A subfield with ID 0x5455 (universal time) and 5 data bytes."), entries);
    EXPECT_EQ(count("The local extra field has UTC/GMT modification/access/creation times."),
              entries);
    EXPECT_EQ(count("file last modified on (UT extra field modtime):"), 2 * entries);
}

// Names and general-purpose flags as the headers hold them: central directory first, then the
// local header each central entry points to.
struct HeaderFlags {
    std::string name;
    // Flags from offset 8 of the central header.
    std::uint64_t central = 0;
    // Flags from offset 6 of the local header that the central entry points to.
    std::uint64_t local = 0;
};

// Walks the central directory from the classic end record's offset and count, so it fits only
// archives that need no ZIP64 records. Each central header is 46 fixed bytes followed by the name,
// extra field and comment, whose lengths sit at 28, 30 and 32. A 14-byte name with a 9-byte extra
// field and no comment puts the next header 69 bytes on.
std::vector<HeaderFlags> readHeaderFlags(const std::string& archive) {
    const std::string bytes = contentOf(archive);
    const EndRecords end = readEndRecords(archive);
    std::vector<HeaderFlags> found;
    std::size_t at = end.directoryOffset32;
    for (std::uint64_t i = 0; i < end.entries16; ++i) {
        EXPECT_EQ(little(bytes, at, 4), 0x02014b50u);
        const std::size_t nameLength = little(bytes, at + 28, 2);
        const std::size_t next =
            at + 46 + nameLength + little(bytes, at + 30, 2) + little(bytes, at + 32, 2);
        // The 32-bit local header offset at 42 leads to the entry's local header, which must start
        // with its own signature.
        const std::size_t local = little(bytes, at + 42, 4);
        EXPECT_EQ(little(bytes, local, 4), 0x04034b50u);
        found.push_back({bytes.substr(at + 46, nameLength), little(bytes, at + 8, 2),
                         little(bytes, local + 6, 2)});
        at = next;
    }
    return found;
}

TEST(ZipWriterTest, NamesBeyondAsciiCarryTheUtf8FlagInBothHeaders) {
    test::TempDir dir;
    dir.writeFile("data.txt", "data");
    struct Case {
        std::string name;
        bool folder;
        std::uint64_t flags;
    };
    const std::vector<Case> cases = {
        {"Plain name.txt", false, 0},
        {"Fotos/Äpfel über.txt", false, 0x800},
        {"Ordner ß", true, 0x800},
        {"日本/写真.jpg", false, 0x800},
        {"Ordner ß/emoji \xF0\x9F\x98\x80.txt", false, 0x800},
        // A file system's own bytes that are not UTF-8: flagging them would make readers that
        // trust the flag refuse the name.
        {"latin1 \xE9t\xE9.txt", false, 0},
    };
    const std::string archive = dir / "names.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    for (const Case& entry : cases) {
        // Folders get a fixed epoch time, and every file copies data.txt under a different name.
        ASSERT_EQ(entry.folder ? writer.addFolder(entry.name, 1700000000)
                               : writer.addFile(dir / "data.txt", entry.name, nullptr),
                  0)
            << entry.name;
    }
    ASSERT_EQ(writer.close(), 0);

    const std::vector<HeaderFlags> headers = readHeaderFlags(archive);
    // The central directory lists entries in the order they were added.
    ASSERT_EQ(headers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string expectedName = cases[i].name + (cases[i].folder ? "/" : "");
        EXPECT_EQ(headers[i].name, expectedName);
        // Both headers must agree with each other and with the case's expected flag.
        EXPECT_EQ(headers[i].central, cases[i].flags) << expectedName;
        EXPECT_EQ(headers[i].local, cases[i].flags) << expectedName;
    }

    // A reader that follows the flag shows every valid name as written, without any fallback.
    if (runShell("/usr/bin/python3 -c 'import zipfile'").status != 0) {
        GTEST_SKIP() << "python3's zipfile is not available";
    }
    const ShellResult shown =
        runShell("/usr/bin/python3 -c 'import sys, zipfile\n"
                 "for info in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                 "    print(info.filename.encode(\"utf-8\", \"surrogateescape\").hex())' " +
                 shellQuoted(archive));
    ASSERT_EQ(shown.status, 0) << shown.text;
    const std::vector<std::string> lines = split(shown.text, '\n');
    ASSERT_EQ(lines.size(), cases.size()) << shown.text;
    // The last case is left out: its name lacks the flag, so Python decodes it as cp437, and its
    // bytes come back different.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        EXPECT_EQ(lines[i], hex(cases[i].name + (cases[i].folder ? "/" : ""))) << cases[i].name;
    }
}

TEST(ZipWriterTest, StoredNames) {
    // Only the last extension of the last path part counts, and case is ignored. "x.gz.txt" and
    // "a.zip/README" are not stored, ".gz" alone is, and "x.zipx", "x.7z" and "x.bz2" are
    // deflated.
    const std::pair<const char*, bool> cases[] = {
        {"a/archive.ZIP", true}, {"a/b.zip", true},       {"x.Z", true},      {"x.z", true},
        {"x.zoo", true},         {"x.ARC", true},         {"x.lzh", true},    {"x.Arj", true},
        {"x.gz", true},          {"x.tgz", true},         {"x.tar.gz", true}, {".gz", true},
        {"README", false},       {"a.zip/README", false}, {"x.zipx", false},  {"x.gz.txt", false},
        {"x.bz2", false},        {"x.", false},           {"x.7z", false},    {"notes.txt", false},
    };
    for (const auto& [name, stored] : cases) {
        EXPECT_EQ(ZipWriter::isStoredName(name), stored) << name;
    }
}

TEST(ZipWriterTest, TemporaryFileIsLockedAndRenamedOnClose) {
    test::TempDir dir;
    dir.writeFile("in/a.txt", "a");
    std::filesystem::create_directory(dir / "out");
    const std::string archive = dir / "out/backup.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    EXPECT_TRUE(writer.isOpen());
    EXPECT_EQ(writer.path(), archive);
    // A second open while one is in progress fails with EBUSY.
    EXPECT_EQ(writer.open(dir / "out/other.zip"), EBUSY);
    ASSERT_EQ(writer.addFile(dir / "in/a.txt", "a.txt", nullptr), 0);

    // While the archive is open, the output folder holds only the temporary file and no
    // backup.zip.
    const std::vector<std::string> names = namesIn(dir / "out");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isTemporaryName(names[0])) << names[0];
    // Old enough to count as stale, but the lock shows that it is still being written.
    const std::string temporary = dir / ("out/" + names[0]);
    setTimes(temporary, std::time(nullptr) - 60, std::time(nullptr) - 60);
    EXPECT_FALSE(removeStaleTemporaryFile(temporary));

    // close renames the temporary file to the archive's name, leaving just backup.zip.
    ASSERT_EQ(writer.close(), 0);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(namesIn(dir / "out"), (std::vector<std::string>{"backup.zip"}));
    EXPECT_EQ(namesOf(listWithPython(dir, archive)), (std::vector<std::string>{"a.txt"}));
}

TEST(ZipWriterTest, TheArchiveAppearsInTheFolderItWasOpenedInWhateverItsPathBecomes) {
    // Its folder swapped for a link to another folder while the archive is written, before the
    // archive is kept or dropped.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "closed" : "abandoned");
        test::TempDir dir;
        dir.writeFile("in/a.txt", "a");
        dir.writeFile("outside/kept.txt", "not the backup's");
        std::filesystem::create_directory(dir / "out");
        ZipWriter writer;
        ASSERT_EQ(writer.open(dir / "out/backup.zip"), 0);
        ASSERT_EQ(writer.addFile(dir / "in/a.txt", "a.txt", nullptr), 0);
        // From here on, dir/out names a link to outside, while the temporary file sits in moved.
        std::filesystem::rename(dir / "out", dir / "moved");
        std::filesystem::create_directory_symlink(dir / "outside", dir / "out");

        if (keep) {
            ASSERT_EQ(writer.close(), 0);
            // The kept archive lands in moved, the folder it was opened in.
            EXPECT_EQ(namesIn(dir / "moved"), (std::vector<std::string>{"backup.zip"}));
        } else {
            writer.abandon();
            // An abandoned archive leaves no temporary file in moved.
            EXPECT_TRUE(namesIn(dir / "moved").empty());
        }
        // With either end, nothing reaches the folder that the link points to.
        EXPECT_EQ(namesIn(dir / "outside"), (std::vector<std::string>{"kept.txt"}));
    }
}

// The process's umask for the scope's lifetime.
struct ScopedUmask {
    // umask returns the mask it replaces, and the destructor puts that mask back.
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    mode_t previous;
};

// A new archive gets the mode of a file the user makes (0666 less the umask); one that replaces
// an older archive keeps the older one's mode.
TEST(ZipWriterTest, CloseReplacesAnOlderArchiveKeepingItsMode) {
    struct Case {
        std::optional<mode_t> olderMode;
        mode_t mask; // the umask
        mode_t expectedMode;
    };
    // Without an older archive, the mode is 0666 less the umask: 022 gives 0644, 077 gives 0600
    // and 002 gives 0664. With one, the older mode stays even against a stricter umask, as with
    // 0644 under 077.
    const Case cases[] = {
        {std::nullopt, 022, 0644}, {std::nullopt, 077, 0600}, {std::nullopt, 002, 0664},
        {0644, 077, 0644},         {0640, 022, 0640},
    };
    for (const auto& [olderMode, mask, expectedMode] : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        // Set before the TempDir and any file are made, so the archive is created under this mask.
        const ScopedUmask umask(mask);
        test::TempDir dir;
        dir.writeFile("a.txt", "new");
        const std::string archive = dir / "backup.zip";
        if (olderMode) {
            dir.writeFile("backup.zip", "older archive");
            ASSERT_EQ(::chmod(archive.c_str(), *olderMode), 0);
        }
        ZipWriter writer;
        ASSERT_EQ(writer.open(archive), 0);
        ASSERT_EQ(writer.addFile(dir / "a.txt", "a.txt", nullptr), 0);
        ASSERT_EQ(writer.close(), 0);
        struct stat info {};
        ASSERT_EQ(::stat(archive.c_str(), &info), 0);
        // Compares only the permission, set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, expectedMode);
        const Listing listing = listWithPython(dir, archive);
        ASSERT_EQ(listing.entries.size(), 1u);
        // The older archive's bytes are gone, and the listing reads the new entry.
        EXPECT_EQ(listing.entries[0].content, hex("new"));
    }
}

TEST(ZipWriterTest, DroppedArchivesLeaveTheOlderOneUntouched) {
    enum class End { Abandon, Destroy, VanishedSourceThenAbandon, FailedClose };
    const std::pair<const char*, End> cases[] = {
        {"abandon", End::Abandon},
        {"destroy", End::Destroy},
        {"vanished source", End::VanishedSourceThenAbandon},
        {"failed close", End::FailedClose},
    };
    for (const auto& [label, end] : cases) {
        SCOPED_TRACE(label);
        test::TempDir dir;
        dir.writeFile("in/a.txt", "new data");
        // Not a valid archive; only its bytes matter, and they are compared at the end.
        const std::string older = "PK\x05\x06 the older archive, byte for byte";
        dir.writeFile("out/backup.zip", older);
        {
            ZipWriter writer;
            ASSERT_EQ(writer.open(dir / "out/backup.zip"), 0);
            ASSERT_EQ(writer.addFolder("in", 0), 0);
            ASSERT_EQ(writer.addFile(dir / "in/a.txt", "in/a.txt", nullptr), 0);
            // Every case ends inside this block, so with Destroy the destructor runs at the
            // closing brace while the archive is still open.
            switch (end) {
            case End::Abandon:
                writer.abandon();
                EXPECT_FALSE(writer.isOpen());
                writer.abandon(); // twice does no harm
                break;
            case End::Destroy:
                break;
            case End::VanishedSourceThenAbandon:
                std::filesystem::remove(dir / "in/a.txt");
                // A source removed after the archive was opened fails with ENOENT.
                EXPECT_EQ(writer.addFile(dir / "in/a.txt", "in/a2.txt", nullptr), ENOENT);
                writer.abandon();
                break;
            case End::FailedClose:
                // A folder in the archive's place cannot be replaced by a file.
                std::filesystem::rename(dir / "out/backup.zip", dir / "older");
                std::filesystem::create_directory(dir / "out/backup.zip");
                // The close fails with EISDIR and still leaves the writer closed.
                EXPECT_EQ(writer.close(), EISDIR);
                EXPECT_FALSE(writer.isOpen());
                // The folder goes and the older archive comes back, so the checks below can find
                // it unchanged.
                std::filesystem::remove(dir / "out/backup.zip");
                std::filesystem::rename(dir / "older", dir / "out/backup.zip");
                break;
            }
        }
        // Every case leaves only the older archive, with no temporary file beside it.
        EXPECT_EQ(namesIn(dir / "out"), (std::vector<std::string>{"backup.zip"}));
        EXPECT_EQ(contentOf(dir / "out/backup.zip"), older);
    }
}

TEST(ZipWriterTest, StoppedEntryIsDroppedAndTheArchiveGoesOn) {
    test::TempDir dir;
    // Three MiB plus 5 bytes of noise, so there is a progress call at each full MiB before the
    // end.
    const std::string data = noise((3u << 20) + 5);
    dir.writeFile("big.bin", data);
    dir.writeFile("next.txt", "next");
    const std::string archive = dir / "backup.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The callback gets the bytes done and the total. It returns true on the first call and false
    // on the second, which stops the entry with ECANCELED.
    EXPECT_EQ(writer.addFile(dir / "big.bin", "big.bin",
                             [&](std::uint64_t done, std::uint64_t total) {
                                 calls.emplace_back(done, total);
                                 return calls.size() < 2;
                             }),
              ECANCELED);
    // Calls come after each 1 MiB read, so stopping on the second call means the third MiB and the
    // last 5 bytes are never reported.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expectedCalls = {
        {1u << 20, data.size()}, {2u << 20, data.size()}};
    EXPECT_EQ(calls, expectedCalls);

    calls.clear();
    // The four bytes of next.txt give one call, with done equal to total.
    ASSERT_EQ(writer.addFile(dir / "next.txt", "next.txt",
                             [&](std::uint64_t done, std::uint64_t total) {
                                 calls.emplace_back(done, total);
                                 return true;
                             }),
              0);
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 4}}));
    ASSERT_EQ(writer.close(), 0);
    expectUnzipTestPasses(archive);
    const Listing listing = listWithPython(dir, archive);
    EXPECT_EQ(listing.testzip, "None");
    EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"next.txt"}));
    // Under 4096 bytes: at least 2 MiB of noise was read for big.bin, so its data cannot still be
    // in the file.
    EXPECT_LT(std::filesystem::file_size(archive), 4096u) << "the dropped data is still there";
}

TEST(ZipWriterTest, FailedEntriesLeaveTheArchiveUsable) {
    test::TempDir dir;
    dir.writeFile("ok.txt", "fine");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string archive = dir / "backup.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    // The failures are a missing source, a folder or FIFO as source, an empty name, a name ending
    // in "/", and a 70000-byte name, which is too long for the 16-bit name length of a ZIP header.
    const std::tuple<std::string, std::string, int> cases[] = {
        {dir / "missing", "missing", ENOENT},
        {dir / "folder", "folder", EINVAL},
        {dir / "fifo", "fifo", EINVAL},
        {dir / "ok.txt", "", EINVAL},
        {dir / "ok.txt", "ends/in/slash/", EINVAL},
        {dir / "ok.txt", std::string(70000, 'n'), ENAMETOOLONG},
    };
    for (const auto& [source, name, error] : cases) {
        EXPECT_EQ(writer.addFile(source, name, nullptr), error) << source << " as " << name;
    }
    // An empty folder name is refused as well.
    EXPECT_EQ(writer.addFolder("", 0), EINVAL);
    // After all these failures, the writer still adds an entry and closes normally.
    ASSERT_EQ(writer.addFile(dir / "ok.txt", "ok.txt", nullptr), 0);
    ASSERT_EQ(writer.close(), 0);
    expectUnzipTestPasses(archive);
    EXPECT_EQ(namesOf(listWithPython(dir, archive)), (std::vector<std::string>{"ok.txt"}));
}

TEST(ZipWriterTest, FailedWriteIsUndone) {
    test::TempDir dir;
    // The ".gz" name stores the noise unchanged, so its 1 MiB cannot fit under the 256 KiB limit
    // below.
    dir.writeFile("noise.gz", noise(1u << 20));
    dir.writeFile("small.txt", "small");
    const std::string archive = dir / "backup.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    {
        // The limit lasts through close as well, so the small entry and the directory are written
        // under it.
        const FileSizeLimit limit(256u << 10);
        EXPECT_EQ(writer.addFile(dir / "noise.gz", "noise.gz", nullptr), EFBIG);
        ASSERT_EQ(writer.addFile(dir / "small.txt", "small.txt", nullptr), 0);
        ASSERT_EQ(writer.close(), 0);
    }
    expectUnzipTestPasses(archive);
    const Listing listing = listWithPython(dir, archive);
    EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"small.txt"}));
    // The partly written noise is gone, and what is left holds just the small entry.
    EXPECT_LT(std::filesystem::file_size(archive), 4096u);
}

TEST(ZipWriterTest, SourceGrowingWhileReadIsTakenAtItsSizeWhenTheEntryBegan) {
    test::TempDir dir;
    // Just over 1 MiB, so a progress call comes after the first MiB while the file is still being
    // read.
    const std::string first = noise((1u << 20) + 100);
    dir.writeFile("log.txt", first);
    const std::string archive = dir / "backup.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    ASSERT_EQ(
        writer.addFile(dir / "log.txt", "log.txt",
                       [&, appended = false](std::uint64_t done, std::uint64_t total) mutable {
                           EXPECT_EQ(total, first.size());
                           EXPECT_LE(done, total);
                           if (!appended) {
                               std::ofstream(dir / "log.txt", std::ios::app)
                                   << std::string(1u << 20, 'x');
                               appended = true;
                           }
                           return true;
                       }),
        0);
    ASSERT_EQ(writer.close(), 0);
    const Listing listing = listWithPython(dir, archive);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].size, first.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing two hex strings of about 2 MiB
    // each.
    EXPECT_TRUE(listing.entries[0].content == hex(first));
}

TEST(ZipWriterTest, CallsWithoutAnOpenArchiveFail) {
    test::TempDir dir;
    dir.writeFile("a.txt", "a");
    ZipWriter writer;
    EXPECT_FALSE(writer.isOpen());
    // Each call on a writer that was never opened fails with EBADF, and abandon is called without
    // an open archive.
    EXPECT_EQ(writer.addFolder("a", 0), EBADF);
    EXPECT_EQ(writer.addFile(dir / "a.txt", "a.txt", nullptr), EBADF);
    EXPECT_EQ(writer.close(), EBADF);
    writer.abandon();
    // Opening in a folder that does not exist fails with ENOENT and leaves the writer closed.
    EXPECT_EQ(writer.open(dir / "missing/backup.zip"), ENOENT);
    EXPECT_FALSE(writer.isOpen());
}

TEST(ZipWriterTest, MoreThan65534EntriesUseTheZip64EndRecords) {
    // 70000 files plus the folder make 70001 entries, more than the classic end record's 16-bit
    // count can hold.
    constexpr std::uint64_t kFiles = 70000;
    test::TempDir dir;
    dir.writeFile("empty", "");
    const std::string archive = dir / "many.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.open(archive), 0);
    ASSERT_EQ(writer.addFolder("many", 0), 0);
    for (std::uint64_t i = 0; i < kFiles; ++i) {
        ASSERT_EQ(writer.addFile(dir / "empty", "many/" + std::to_string(i), nullptr), 0);
    }
    ASSERT_EQ(writer.close(), 0);

    const EndRecords records = readEndRecords(archive);
    EXPECT_TRUE(records.zip64);
    // The classic record's count is 0xFFFF, which sends readers to the ZIP64 record for the real
    // count.
    EXPECT_EQ(records.entries16, 0xFFFFu);
    EXPECT_EQ(records.entries, kFiles + 1);
    // The directory lies far below 4 GiB, so both offsets agree.
    EXPECT_EQ(records.directoryOffset, records.directoryOffset32);
    expectUnzipTestPasses(archive);
    // TestzipOnly skips the hex contents; every entry is empty anyway.
    const Listing listing = listWithPython(dir, archive, Read::TestzipOnly);
    EXPECT_EQ(listing.testzip, "None");
    ASSERT_EQ(listing.entries.size(), kFiles + 1);
    EXPECT_EQ(listing.entries.back().name, "many/69999");
}

// The CRC-32 of mebibytes MiB of zeros, as Python's zlib computes it.
std::string crcOfZeros(std::uint64_t mebibytes) {
    // Chains zlib.crc32 over the given number of 1 MiB blocks of zeros, so the result equals the
    // CRC-32 of all of them taken in one run.
    const ShellResult output =
        runShell("/usr/bin/python3 -c '\n"
                 "import sys, zlib\n"
                 "zeros, crc = bytes(1 << 20), 0\n"
                 "for _ in range(int(sys.argv[1])): crc = zlib.crc32(zeros, crc)\n"
                 "print(\"%08x\" % crc)' " +
                 std::to_string(mebibytes));
    EXPECT_EQ(output.status, 0) << output.text;
    // The first 8 characters are the hex CRC-32, without the newline.
    return output.text.substr(0, 8);
}

// Adds a sparse source of just over 4 GiB of zeros under name, then a small file after it.
// unzip -t checks the big entry's data against its CRC-32, and the CRC-32 against the zeros.
Listing writeArchivePastFourGiB(const test::TempDir& dir, const std::string& name,
                                const std::string& archive) {
    // 4 GiB plus 1 MiB, past what a 32-bit size can hold; kBig >> 20 is 4097 blocks for
    // crcOfZeros.
    constexpr std::uint64_t kBig = (4ull << 30) + (1u << 20);
    const std::string source = dir / "big";
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a Listing.
    EXPECT_GE(fd, 0);
    // ftruncate grows the new file to kBig without writing to it, so it reads back as zeros.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kBig)), 0);
    ::close(fd);
    dir.writeFile("after.txt", "after the big one");

    ZipWriter writer;
    EXPECT_EQ(writer.open(archive), 0);
    std::uint64_t lastDone = 0;
    EXPECT_EQ(writer.addFile(source, name,
                             [&](std::uint64_t done, std::uint64_t total) {
                                 EXPECT_EQ(total, kBig);
                                 lastDone = done;
                                 return true;
                             }),
              0);
    // The last progress call reports the whole source as done.
    EXPECT_EQ(lastDone, kBig);
    EXPECT_EQ(writer.addFolder("later", 0), 0);
    EXPECT_EQ(writer.addFile(dir / "after.txt", "later/after.txt", nullptr), 0);
    EXPECT_EQ(writer.close(), 0);

    expectUnzipTestPasses(archive);
    const Listing listing = listWithPython(dir, archive, Read::ContentOnly);
    EXPECT_EQ(namesOf(listing), (std::vector<std::string>{name, "later/", "later/after.txt"}));
    // Indexes only when there are three entries; a wrong listing is already reported by the names
    // check above.
    if (listing.entries.size() == 3) {
        const Listed& big = listing.entries[0];
        EXPECT_EQ(big.size, kBig);
        EXPECT_EQ(big.crc, crcOfZeros(kBig >> 20));
        // The big entry is made by and needs version 45, and its local header's ZIP64 field holds
        // its size and then its compressed size.
        EXPECT_EQ(big.madeBy, "3.45");
        EXPECT_EQ(big.versionNeeded, 45);
        EXPECT_EQ(big.flags, 0);
        EXPECT_EQ(big.localZip64,
                  std::to_string(big.size) + " " + std::to_string(big.compressedSize));
        EXPECT_EQ(listing.entries[2].content, hex("after the big one"));
    }
    return listing;
}

TEST(ZipWriterLong, EntryPastFourGiB) {
    test::TempDir dir;
    const std::string archive = dir / "big.zip";
    const Listing listing = writeArchivePastFourGiB(dir, "zeros.bin", archive);
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.entries[0].method, 8);
    // Deflated zeros shrink below 64 MiB, so the entries after them start below 4 GiB.
    EXPECT_LT(listing.entries[0].compressedSize, 64u << 20);
    const EndRecords records = readEndRecords(archive);
    // With every offset and count fitting in 32 bits, no ZIP64 end records are written.
    EXPECT_FALSE(records.zip64);
}

TEST(ZipWriterLong, StoredEntryMovesOffsetsPastFourGiB) {
    test::TempDir dir;
    const std::string archive = dir / "big.zip";
    // The ".gz" name stores the 4 GiB of zeros as they are, so everything after them lies past 4
    // GiB.
    const Listing listing = writeArchivePastFourGiB(dir, "zeros.gz", archive);
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.entries[0].method, 0);
    // Entry 2, later/after.txt, starts past 4 GiB and so is made by version 45 even though it is
    // small.
    EXPECT_GT(listing.entries[2].offset, 0xFFFFFFFFu);
    EXPECT_EQ(listing.entries[2].madeBy, "3.45");
    const EndRecords records = readEndRecords(archive);
    EXPECT_TRUE(records.zip64);
    EXPECT_EQ(records.entries, 3u);
    // The classic end record holds 0xFFFFFFFF, and the ZIP64 record holds the real offset past 4
    // GiB.
    EXPECT_EQ(records.directoryOffset32, 0xFFFFFFFFu);
    EXPECT_GT(records.directoryOffset, 0xFFFFFFFFu);
}

} // namespace
} // namespace tdv
