// The console's output machinery, driven through a task log as the engine drives it: sizes in
// one unit system, the closing summary and what it counts, the progress line on a terminal (and
// nothing of it anywhere else), and JSON lines a parser reads, with names that stay distinct.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "cli/Console.h"
#include "cli/Json.h"
#include "cli/RunSummary.h"
#include "engine/TaskLog.h"
#include "tests/support/Files.h"
#include "tests/support/JsonLines.h"
#include "tests/support/TempDir.h"
#include "text/TextIds.h"

namespace tdv::cli {
namespace {

// A FILE that keeps what is written to it in memory (never a terminal).
class MemoryStream {
public:
    // open_memstream grows its buffer as the stream is written. m_data and m_size are only current
    // after a flush or a close, which is why text() flushes first.
    MemoryStream() : m_file(::open_memstream(&m_data, &m_size)) {}
    ~MemoryStream() {
        // The stream is closed before the buffer is freed, since closing can still write into that
        // buffer.
        std::fclose(m_file);
        std::free(m_data);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* file() { return m_file; }
    std::string text() {
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    // Declared last, so m_data and m_size already hold their defaults when open_memstream writes
    // through their addresses. If it were declared first, those default initialisers would run
    // afterwards and overwrite what it stored.
    std::FILE* m_file;
};

// What a terminal shows of the output: "\r\033[K" wipes the line being written, a line feed
// keeps it. The last element is the line still open (the progress line, if any).
std::vector<std::string> terminalLines(const std::string& raw) {
    // Starts with one empty open line, so output without any line feed still yields one element.
    // "ab", a line feed, "cd" gives {"ab", "cd"}; "x", a wipe, "y" gives {"y"}.
    std::vector<std::string> lines{""};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, 4, "\r\033[K") == 0) {
            lines.back().clear();
            // Skips the rest of the four-byte wipe; the loop's ++i then moves past its last byte.
            i += 3;
        } else if (raw[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += raw[i];
        }
    }
    return lines;
}

// The progress lines drawn, in order: what follows a wipe and is wiped again, not ended.
std::vector<std::string> drawnLines(const std::string& raw) {
    std::vector<std::string> drawn;
    // Each wipe starts a candidate drawing. Searching again from at + 1 finds the next wipe even
    // when two drawings sit side by side.
    for (std::size_t at = raw.find("\r\033[K"); at != std::string::npos;
         at = raw.find("\r\033[K", at + 1)) {
        // A drawing runs to the next carriage return (the next wipe) or to the end of the output.
        // If a line feed comes first, the text was an entry line written after a wipe, so it is
        // skipped.
        const std::size_t end = raw.find_first_of("\r\n", at + 4);
        if (end != std::string::npos && raw[end] == '\n') {
            continue;
        }
        // npos as a length takes the rest of the string; otherwise the length runs from the start
        // of the text, at + 4, up to end.
        const std::string text = raw.substr(at + 4, end == std::string::npos ? end : end - at - 4);
        // A wipe that only clears the line draws nothing and is not counted.
        if (!text.empty()) {
            drawn.push_back(text);
        }
    }
    return drawn;
}

// One console writes to two memory streams and a task log feeds it. Members are destroyed in
// reverse order: the log first, then the console, then the streams they write to.
struct LoggedRun {
    STaskRecord record;
    MemoryStream out;
    MemoryStream err;
    std::unique_ptr<Console> console;
    std::unique_ptr<CTaskLog> log;

    explicit LoggedRun(OutputOptions options = {}) {
        record.UseLog = false;
        console = std::make_unique<Console>(out.file(), err.file(), options);
        log = std::make_unique<CTaskLog>(record, console.get());
    }
};

// The pieces of a run as the engine writes them; copies are batched, so the bytes of the first
// three files arrive before their entries (two files of one size, each in a single call).
void writeRun(LoggedRun& run) {
    CTaskLog& log = *run.log;
    Console& console = *run.console;
    log.operationEntry(kTextProcessingFolder, "/l");
    log.outcomeEntry(kTextDone);
    // Each call reports how far the current file has got and the file's size. Two 5-byte files
    // each finish in one call, and the third goes from 3 to 10 of 10, so the tally's bytes come to
    // 5 + 5 + 10 = 20.
    console.onBytesCopied(5, 5);
    console.onBytesCopied(5, 5);
    console.onBytesCopied(3, 10);
    console.onBytesCopied(10, 10);
    for (const char* name : {"a", "b", "c"}) {
        log.operationEntry(kTextCopying, std::string("/l/") + name, std::string("/r/") + name,
                           kTextStateLeftBase);
        log.outcomeEntry(kTextDone);
    }
    // This copy is closed by an error entry, so its line goes to standard error and it counts as
    // no copy.
    log.operationEntry(kTextCopying, "/l/bad", "/r/bad");
    log.errorEntry("Permission denied");
    log.operationEntry(kTextDeletingFile, "/r/x", {}, kTextStateRightBase);
    log.outcomeEntry(kTextDone);
    log.operationEntry(kTextDeletingFolder, "/r/d");
    // A deletion closed by a sentence of its own, rather than kTextDone, still counts as deleted.
    log.outcomeEntry(std::string("deleted for good: the server has no trash"));
    log.operationEntry(kTextCopying, "/l/s", "/r/s");
    log.outcomeEntry(kTextSkipped);
    log.operationEntry(kTextCreatingFolder, "/r/new");
    log.outcomeEntry(kTextDone);
    log.operationEntry(kTextMoving, "/r/m", "/r/old/m");
    log.outcomeEntry(kTextDone);
    log.operationEntry(kTextCopying, "/l/c", "/r/c");
    // A cancelled copy counts neither as copied nor as skipped.
    log.outcomeEntry(kTextCancelled);
    log.warningEntry("odd");
    // These values appear as "Errors: 1" and "05 Secs" in the closing line that the tally test
    // looks for.
    log.closingLine(1, 5);
    console.finish();
}

TEST(ConsoleOutput, SizesNumbersAndTimesInOneSystem) {
    // Units go up in steps of 1000. Below 100 of a unit one decimal is shown, from 100 up none:
    // 99949 bytes is 99.9 kB, but 99950 rounds to 100 kB.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {99949, "99.9 kB"},
        {99950, "100 kB"},
        {999499, "999 kB"},
        {999500, "1.0 MB"}, // rounding carries into the next unit
        {3200000000ULL, "3.2 GB"},
        {UINT64_MAX, "18.4 EB"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(cliSizeText(bytes), text) << bytes;
    }
    const std::pair<std::uint64_t, const char*> numbers[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1204, "1,204"}, {1234567, "1,234,567"}};
    for (const auto& [number, text] : numbers) {
        EXPECT_EQ(groupedNumber(number), text);
    }
    // Negative seconds read as 0 s. From one hour up the seconds drop out, and minutes take two
    // digits.
    const std::pair<std::int64_t, const char*> times[] = {
        {-1, "0 s"},           {41, "41 s"},         {60, "1 min 00 s"},
        {3599, "59 min 59 s"}, {3600, "1 h 00 min"}, {7380, "2 h 03 min"}};
    for (const auto& [seconds, text] : times) {
        EXPECT_EQ(elapsedText(seconds), text);
    }
}

TEST(ConsoleOutput, SummaryLines) {
    struct Case {
        RunSummary summary;
        const char* text;
    };
    // Builds a summary whose outcome is Completed unless another is given.
    const auto summaryOf = [](RunTally tally, std::uint32_t errors, std::int64_t seconds,
                              RunOutcome outcome = RunOutcome::Completed) {
        RunSummary summary;
        summary.tally = tally;
        summary.errors = errors;
        summary.seconds = seconds;
        summary.outcome = outcome;
        return summary;
    };
    RunTally many;
    many.copiedFiles = 1204;
    many.bytes = 3200000000ULL;
    many.deleted = 12;
    RunTally one;
    one.copiedFiles = 1;
    one.bytes = 5;
    RunTally mixed;
    mixed.moved = 2;
    mixed.deleted = 1;
    mixed.createdFolders = 3;
    mixed.renamed = 4;
    mixed.skipped = 1;
    mixed.warnings = 1;
    RunTally zipped;
    zipped.compressedFiles = 3;
    zipped.bytes = 1500;
    // In all four cases the copied files, deleted count and errors appear even at 0, while other
    // counts appear only when non-zero. Stopped adds the "stopped:" prefix, and with compressed
    // files the bytes follow the compressed count instead.
    const Case cases[] = {
        {summaryOf(many, 0, 41), "copied 1,204 files (3.2 GB), deleted 12, errors 0, 41 s"},
        {summaryOf(one, 2, 0), "copied 1 file (5 B), deleted 0, errors 2, 0 s"},
        {summaryOf(mixed, 0, 65, RunOutcome::Stopped),
         "stopped: copied 0 files (0 B), moved 2, deleted 1, folders created 3, renamed 4, "
         "skipped 1, errors 0, warnings 1, 1 min 05 s"},
        {summaryOf(zipped, 0, 2),
         "copied 0 files, compressed 3 files (1.5 kB), deleted 0, errors 0, 2 s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summaryText(c.summary), c.text);
    }
}

TEST(ConsoleOutput, CountsWhatTheRunDidWhateverItPrints) {
    // Quiet empties standard output but changes neither the tally nor what goes to standard error.
    for (const Verbosity verbosity : {Verbosity::Normal, Verbosity::Quiet}) {
        SCOPED_TRACE(static_cast<int>(verbosity));
        LoggedRun run(OutputOptions{verbosity, false, false});
        writeRun(run);
        const RunTally tally = run.console->tally();
        EXPECT_EQ(tally.copiedFiles, 3u) << "an error, a skip and a stop copy nothing";
        EXPECT_EQ(tally.bytes, 20u);
        EXPECT_EQ(tally.deleted, 2u) << "also a deletion closed by its own words";
        EXPECT_EQ(tally.skipped, 1u);
        EXPECT_EQ(tally.createdFolders, 1u);
        EXPECT_EQ(tally.moved, 1u);
        EXPECT_EQ(tally.warnings, 1u);
        const std::string out = run.out.text();
        const std::string err = run.err.text();
        // The error and the warning reach standard error at both verbosities.
        EXPECT_EQ(err, "Copying \"/l/bad\" to \"/r/bad\"......Permission denied\nWarning: odd\n");
        if (verbosity == Verbosity::Quiet) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_NE(out.find("Copying (Left only) \"/l/a\" to \"/r/a\"......done\n"),
                  std::string::npos)
            << out;
        // The closing line's own line feed ends its line; it is not printed as "\n".
        EXPECT_NE(out.find("----- Completed, Total Time: 05 Secs, Errors: 1 -----\n"),
                  std::string::npos)
            << out;
        // This searches for a backslash followed by the letter n, two characters, not a line feed.
        EXPECT_EQ(out.find("\\n"), std::string::npos) << out;
    }
}

TEST(ConsoleOutput, ProgressLineOnATerminalNeverMixesWithEntries) {
    LoggedRun run;
    using namespace std::chrono_literals;
    Console::Clock::time_point now = Console::Clock::now();
    // With the clock replaced, each now += below sets the time the console sees.
    run.console->setClockForTesting([&now] { return now; });
    // The terminal is 61 columns wide, and the loop at the end checks that every drawing keeps to
    // 60.
    run.console->setTerminalForTesting(true, 61);
    // The total of 1000 bytes is the 100% that every percentage below refers to.
    run.console->setTransferTotal(1000);
    run.log->operationEntry(kTextCopying, "/l/dir/a-rather-long-file-name.bin",
                            "/r/dir/a-rather-long-file-name.bin");
    now += 50ms;
    // 50 ms after the first drawing, so nothing is drawn: five chances give four drawings.
    run.console->onBytesCopied(100, 500); // too soon after the last drawing
    now += 60ms;
    run.console->onBytesCopied(200, 500);
    now += 1s;
    run.console->onBytesCopied(500, 500);
    run.log->outcomeEntry(kTextDone);
    now += 1s;
    // The next file reports 250 of its 500 bytes, counted on from the 500 already done: 750 of
    // 1000 is 75%.
    run.console->onBytesCopied(250, 500);
    run.log->operationEntry(kTextDeletingFile, "/r/gone");
    run.log->outcomeEntry(kTextDone);
    run.console->finish();
    const std::string raw = run.out.text();

    EXPECT_EQ(terminalLines(raw),
              (std::vector<std::string>{"Copying \"/l/dir/a-rather-long-file-name.bin\" to "
                                        "\"/r/dir/a-rather-long-file-name.bin\"......done",
                                        "Deleting \"/r/gone\"......done", ""}))
        << "every entry on a line of its own, and the progress line cleared at the end";
    const std::vector<std::string> drawn = drawnLines(raw);
    ASSERT_EQ(drawn.size(), 4u) << raw;
    // The first drawing comes with the copy's entry, before any bytes arrive, and the full path
    // still fits.
    EXPECT_EQ(drawn[0], "0%  0 B / 1.0 kB  Copying /l/dir/a-rather-long-file-name.bin");
    // The byte counts come before the file, which they never overwrite; the path gives way
    // from the left. Rate and time left once a second of bytes has passed.
    EXPECT_EQ(drawn[1], "20%  200 B / 1.0 kB  Copying .../a-rather-long-file-name.bin");
    // The expected figures match 500 bytes over the 1.06 s since the first bytes arrived at 50 ms
    // (471 B/s), and later 750 over 2.06 s (364 B/s). The time left is what remains over that
    // rate, rounded down: 500/471 gives 1 s, 250/364 gives 0 s.
    EXPECT_EQ(drawn[2], "50%  500 B / 1.0 kB  471 B/s  ETA 1 s  Copying ...e-name.bin");
    // The file after a complete one counts on from the total.
    EXPECT_EQ(drawn[3], "75%  750 B / 1.0 kB  364 B/s  ETA 0 s  Copying ...e-name.bin");
    for (const std::string& line : drawn) {
        EXPECT_LE(line.size(), 60u) << "one column stays free: " << line;
    }
}

TEST(ConsoleOutput, NoProgressLineInAPipeQuietOrJson) {
    // Each pair holds the options and whether the console is told it is on a terminal. Quiet and
    // JSON are both tried on a terminal, so only the options can be what keeps the progress line
    // away.
    const std::pair<OutputOptions, bool> cases[] = {
        {OutputOptions{}, false},
        {OutputOptions{Verbosity::Quiet, false, false}, true},
        {OutputOptions{Verbosity::Normal, false, true}, true},
    };
    for (const auto& [options, terminal] : cases) {
        LoggedRun run(options);
        if (terminal) {
            run.console->setTerminalForTesting(true);
        }
        writeRun(run);
        const std::string out = run.out.text();
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
        EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    }
}

TEST(ConsoleOutput, JsonEntriesParseAndKeepNamesApart) {
    LoggedRun run(OutputOptions{Verbosity::Normal, false, true});
    // The first two names are not valid UTF-8 and differ in a single byte; the third holds a quote
    // and a line feed.
    for (const char* name : {"/l/a\xff.txt", "/l/a\xfe.txt", "/l/quote\" and\nline"}) {
        run.log->operationEntry(kTextCopying, name, "/r/x", kTextStateLeftBase);
        run.log->outcomeEntry(kTextDone);
    }
    run.log->operationEntry(kTextCopying, "/l/bad", "/r/bad");
    run.log->errorEntry("Permission denied");
    run.log->warningEntry("odd");
    run.log->closingLine(1, 2);
    RunSummary summary;
    summary.errors = 1;
    summary.tally = run.console->tally();
    run.console->printSummary(summary);
    const std::string out = run.out.text();

    // Under "path" both invalid names read the same, with a replacement character, so only
    // path_bytes below keeps them apart. Warning, closing-line and summary records show "-" here.
    EXPECT_EQ(test::jsonMembers(out, "path"),
              (std::vector<std::string>{"entry '/l/a\\ufffd.txt'", "entry '/l/a\\ufffd.txt'",
                                        "entry '/l/quote\" and\\nline'", "entry '/l/bad'",
                                        "warning '-'", "line '-'", "summary '-'"}))
        << out;
    const std::vector<std::string> bytes = test::jsonMembers(out, "path_bytes");
    ASSERT_GE(bytes.size(), 2u) << out;
    // The backslash that escapedBytes puts in front of xff is doubled once more by the JSON
    // escaping.
    EXPECT_EQ(bytes[0], "entry '/l/a\\\\xff.txt'");
    EXPECT_EQ(bytes[1], "entry '/l/a\\\\xfe.txt'");
    const std::vector<std::string> outcomes = test::jsonMembers(out, "outcome");
    // The fourth entry is the failed copy of /l/bad, after three done copies.
    EXPECT_EQ(outcomes[0], "entry 'done'");
    EXPECT_EQ(outcomes[3], "entry 'error'");
    EXPECT_EQ(test::jsonMembers(out, "reason")[0], "entry 'Left only'");
    EXPECT_EQ(test::jsonMembers(out, "target")[0], "entry '/r/x'");
    EXPECT_EQ(test::jsonMembers(out, "operation")[0], "entry 'copy'");
    // The summary counts the three done copies, and the failed one is not among them.
    EXPECT_EQ(test::jsonMembers(out, "copied_files").back(), "summary 3");
    // The error still reaches standard error as text.
    EXPECT_EQ(run.err.text(),
              "Copying \"/l/bad\" to \"/r/bad\"......Permission denied\nWarning: odd\n");
}

TEST(ConsoleOutput, EscapedBytesTellEveryNameApart) {
    // Valid UTF-8 passes through unchanged, each byte outside a valid sequence becomes a
    // backslash, x and two hex digits, and a typed backslash is doubled. The set checks that no
    // two inputs share an escape.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\xff", "a\\xff"},
        {"a\\xff", "a\\\\xff"}, // the same letters typed: told apart by the doubled backslash
        {"\xc3", "\\xc3"},      // a sequence cut short
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // an encoded surrogate
        {"\xc0\xaf", "\\xc0\\xaf"},          // an overlong slash
    };
    std::set<std::string> seen;
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escapedBytes(text), escaped);
        EXPECT_TRUE(seen.insert(escapedBytes(text)).second) << escaped;
    }
    // Seconds since the Unix epoch, written in UTC with a trailing Z.
    EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(isoTime(1900000000), "2030-03-17T17:46:40Z");
}

} // namespace
} // namespace tdv::cli
