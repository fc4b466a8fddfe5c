/*
 * Tests the task log, which writes timestamped entries to a file per task and, when a sink is
 * given, sends the same text to a pane in styled pieces. The fixture pins TZ to UTC and points the
 * record at a temporary logs folder. stripTimestamps turns a whole file into one comparable
 * string. The cases cover the ctime-style timestamp and the layout of operations, outcomes, errors
 * and closing lines. They also cover escaping of control characters, notices held back until an
 * awaited outcome, starting over past a size limit with one previous generation, cutting long
 * entries, and the default log folder.
 */
#include "engine/TaskLog.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Utf.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using test::logFileText;

// Keeps every piece the log sends to the pane, with its style, so a test can check both how an
// entry is split and how each piece is styled.
class RecordingSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle style) override {
        pane.emplace_back(text, style);
    }
    std::vector<std::pair<std::string, LogStyle>> pane;
};

class TaskLogTest : public ::testing::Test {
protected:
    // The member ScopedEnv is built before this body runs, so tzset here makes the C library read
    // TZ=UTC0 and the timestamps come out in UTC.
    TaskLogTest() {
        ::tzset();
        record.name = "Photos";
        record.UseLog = true;
        record.LogPath = dir / "logs";
    }
    ~TaskLogTest() override { ::tzset(); }

    // Each CR LF-terminated entry loses its first 24 characters, the timestamp, gets "TS" in their
    // place and is closed with "|". For example, "Thu Dec 12 16:30:00 2024 - done" becomes "TS -
    // done|".
    std::string stripTimestamps(const std::string& log) {
        // Every entry starts with a 24-character timestamp.
        std::string out;
        std::size_t pos = 0;
        while (pos < log.size()) {
            const auto end = log.find("\r\n", pos);
            const std::string entry =
                log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // 24 timestamp characters plus " - " make 27, the shortest entry that still carries
            // the separator.
            EXPECT_GE(entry.size(), 27u) << entry;
            out += "TS" + entry.substr(24) + "|";
            // A last piece without CR LF is still taken, so a missing line end shows up in the
            // result instead of being dropped.
            if (end == std::string::npos) {
                break;
            }
            pos = end + 2;
        }
        return out;
    }

    test::ScopedEnv timeZone{"TZ", "UTC0"};
    test::TempDir dir;
    STaskRecord record;
};

TEST_F(TaskLogTest, TimestampHasTheCtimeLayout) {
    // 1734021000 is 16:30:00 UTC on 12 December 2024. The second value falls on the 5th and shows
    // the ctime layout, which pads a one-digit day with a space, not a zero.
    EXPECT_EQ(logTimestamp(1734021000), "Thu Dec 12 16:30:00 2024");
    EXPECT_EQ(logTimestamp(1733389503), "Thu Dec  5 09:05:03 2024");
}

TEST_F(TaskLogTest, EntriesInTheFileAndThePane) {
    RecordingSink sink;
    CTaskLog log(record, &sink);
    // The fourth argument adds a parenthesised note after the verb, "Left only" here. The next
    // call has no fourth argument and gets no note.
    log.operationEntry(60, "/l/a.txt", "/r/a.txt", 69);
    log.outcomeEntry(51);
    log.operationEntry(61, "/r/old");
    log.errorEntry(ENOENT);
    log.plainLine("Analyzing...", true);
    // Prints the error count 2 and the elapsed 5 seconds as "Errors: 2" and a two-digit "05 Secs".
    log.closingLine(2, 5);

    const std::string file = logFileText(dir / "logs/Photos.log");
    // In the file every piece is its own timestamped CR LF entry, so "done" sits on the line after
    // its operation, whereas the pane joins them.
    EXPECT_EQ(stripTimestamps(file),
              "TS - \nCopying (Left only) \"/l/a.txt\" to \"/r/a.txt\"|"
              "TS - done|"
              "TS - \nDeleting \"/r/old\"|"
              "TS - No such file or directory|"
              "TS - Analyzing...|"
              "TS - ----- Completed, Total Time: 05 Secs, Errors: 2 -----\n|");
    ASSERT_GE(sink.pane.size(), 2u);
    // The pane gets an operation in two styled pieces: the head with the verb, and the tail with
    // the paths and a trail of dots, after which the outcome follows on the same line.
    EXPECT_EQ(sink.pane[0],
              std::make_pair(std::string("\nCopying (Left only)"), LogStyle::OperationHead));
    EXPECT_EQ(sink.pane[1], std::make_pair(std::string(" \"/l/a.txt\" to \"/r/a.txt\"......"),
                                           LogStyle::OperationTail));
    EXPECT_EQ(sink.pane[2], std::make_pair(std::string("done"), LogStyle::Outcome));
    EXPECT_EQ(sink.pane[5],
              std::make_pair(std::string("No such file or directory"), LogStyle::Error));
    // The true flag of plainLine shows as the emphasised style in the pane.
    EXPECT_EQ(sink.pane[6].second, LogStyle::Emphasised);
}

// "done" says the step succeeded: a step that an error entry followed gets none, while the next
// step gets its own again.
TEST_F(TaskLogTest, ReporterClosesOnlyStepsWithoutErrorsWithDone) {
    RecordingSink sink;
    CTaskLog log(record, &sink);
    CRunReporter reporter(log);
    // Each step is reported twice, with false when it starts and true when it ends. The error
    // between the first pair is printed in place of the outcome, so its closing call adds no
    // "done". The second pair has no error and gets its "done".
    reporter.operation(60, "/l/a.txt", "/r/a.txt", -1, false);
    reporter.error("/l/a.txt", EACCES);
    reporter.operation(60, "/l/a.txt", "/r/a.txt", -1, true);
    reporter.operation(60, "/l/b.txt", "/r/b.txt", -1, false);
    reporter.operation(60, "/l/b.txt", "/r/b.txt", -1, true);
    std::vector<std::string> texts;
    for (const auto& [text, style] : sink.pane) {
        texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"\nCopying", " \"/l/a.txt\" to \"/r/a.txt\"......",
                                               "Permission denied", "\nCopying",
                                               " \"/l/b.txt\" to \"/r/b.txt\"......", "done"}));
    // Only the one error counts; the completed steps add nothing.
    EXPECT_EQ(reporter.errors(), 1u);
}

// A name (or a server's reply) holding CR LF cannot add an entry of its own to the file, where
// CR LF ends an entry: control characters arrive escaped, as on standard output.
TEST_F(TaskLogTest, ControlCharactersInNamesCannotForgeEntries) {
    // Holds CR LF, a fake timestamp and an ESC byte, which written raw would end the entry and
    // start a forged one in the file.
    const std::string forged = "a.txt\r\nThu Dec 12 16:30:00 2024 - \nDeleting \"/r/all\"\x1b";
    // The same text with each control character replaced by its backslash escape; every other
    // character stays as it is.
    const std::string escaped = "a.txt\\r\\nThu Dec 12 16:30:00 2024 - \\nDeleting \"/r/all\"\\x1b";
    struct Case {
        const char* what;
        std::function<void(CTaskLog&)> write;
        std::string entry; // the one entry in the file, timestamp stripped
    };
    const Case cases[] = {
        {"an operation's path", [&](CTaskLog& log) { log.operationEntry(60, "/l/" + forged); },
         "TS - \nCopying \"/l/" + escaped + "\"|"},
        {"an operation's second path",
         [&](CTaskLog& log) { log.operationEntry(60, "/l/a.txt", "/r/" + forged); },
         "TS - \nCopying \"/l/a.txt\" to \"/r/" + escaped + "\"|"},
        {"an error", [&](CTaskLog& log) { log.errorEntry("/l/" + forged + ": gone"); },
         "TS - /l/" + escaped + ": gone|"},
        {"a warning", [&](CTaskLog& log) { log.warningEntry(forged); },
         "TS - Warning: " + escaped + "|"},
        {"a notice", [&](CTaskLog& log) { log.noticeLine(forged); }, "TS - " + escaped + "|"},
        {"a plain line", [&](CTaskLog& log) { log.plainLine(forged, false); },
         "TS - " + escaped + "|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no file, so the expected string is the whole file, and a forged
        // second entry would show as an extra "TS ...|".
        std::filesystem::remove_all(dir / "logs");
        // Without a sink only the file is written.
        CTaskLog log(record, nullptr);
        c.write(log);
        EXPECT_EQ(stripTimestamps(logFileText(dir / "logs/Photos.log")), c.entry);
    }
}

// A notice or a warning that comes while an entry awaits its outcome follows that outcome on a
// line of its own: "done" is never glued to it, and "Analyzing...done" stays one line.
TEST_F(TaskLogTest, NoticesAndWarningsWaitForTheOutcomeOfTheEntryTheyInterrupt) {
    struct Case {
        const char* what;
        std::function<void(CTaskLog&)> write;
        std::string pane;
        std::string file;
    };
    const Case cases[] = {
        {"a notice during an upload",
         [](CTaskLog& log) {
             log.operationEntry(60, "/l/a.txt", "/r/a.txt");
             log.noticeLine("the server keeps the time of the upload");
             // The notice was held while the copy awaited its outcome, so "done" goes out first
             // and the notice follows, both in the file and in the pane.
             log.outcomeEntry(51);
         },
         "\nCopying \"/l/a.txt\" to \"/r/a.txt\"......done\nthe server keeps the time of the "
         "upload",
         "TS - \nCopying \"/l/a.txt\" to \"/r/a.txt\"|TS - done|"
         "TS - the server keeps the time of the upload|"},
        {"a warning during the analysis",
         [](CTaskLog& log) {
             log.plainLine("Analyzing...", true);
             log.warningEntry("b.txt is dated ahead");
             log.outcomeEntry(51);
         },
         "\nAnalyzing...done\nWarning: b.txt is dated ahead",
         "TS - Analyzing...|TS - done|TS - Warning: b.txt is dated ahead|"},
        {"a notice, then an error ends the entry",
         [](CTaskLog& log) {
             log.operationEntry(60, "/l/a.txt");
             log.noticeLine("noted");
             // An error also ends the awaited entry, so the held notice comes after "refused".
             log.errorEntry("refused");
         },
         "\nCopying \"/l/a.txt\"......refused\nnoted",
         "TS - \nCopying \"/l/a.txt\"|TS - refused|TS - noted|"},
        {"a notice with no entry awaiting is written at once",
         [](CTaskLog& log) {
             log.noticeLine("first");
             log.noticeLine("second");
             // With no entry awaiting, each line is written as it comes, and every line begins
             // with a line break in the pane.
             log.plainLine("Analyzing...", true);
         },
         "\nfirst\nsecond\nAnalyzing...", "TS - first|TS - second|TS - Analyzing...|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "logs");
        RecordingSink sink;
        CTaskLog log(record, &sink);
        c.write(log);
        std::string pane;
        for (const auto& [text, style] : sink.pane) {
            pane += text;
        }
        EXPECT_EQ(pane, c.pane);
        EXPECT_EQ(stripTimestamps(logFileText(dir / "logs/Photos.log")), c.file);
    }
}

TEST_F(TaskLogTest, NothingOnDiskWithoutUseLog) {
    record.UseLog = false;
    RecordingSink sink;
    CTaskLog log(record, &sink);
    log.plainLine("hello", false);
    EXPECT_EQ(sink.pane.size(), 1u);
    std::string bytes;
    // A nonzero result from readWholeFile means the read failed, since no log file was created.
    EXPECT_NE(readWholeFile(dir / "logs/Photos.log", bytes), 0);
}

TEST_F(TaskLogTest, StartsOverPastTheSizeLimit) {
    const std::string file = dir / "logs/Photos.log";
    const std::string text(200, 'x'); // 2 + 2 * (27 + 200 + 2) bytes per entry after the first
    int entries = 0;
    for (; entries < 10; ++entries) {
        // With a limit argument of 1 the file starts over once it is past 1 024 bytes; the fixed
        // time keeps every timestamp the same length.
        ASSERT_TRUE(appendToLogFileAt(dir / "logs", file, 1, text, 1734021000));
        std::string bytes;
        ASSERT_EQ(readWholeFile(file, bytes), 0);
        // The file has 460 bytes (2 + 458) after the first append, 918 after the second and 1 376
        // after the third. The fourth append, at entries == 3, finds the file past the limit and
        // starts over at 460 bytes, which ends the loop.
        if (entries > 0 && bytes.size() == 2 + 2 * (24 + 3 + 200 + 2)) {
            break; // started over: the mark and one entry
        }
    }
    // Entries of 458 bytes: the file passes 1 024 bytes with the third, the fourth starts over.
    EXPECT_EQ(entries, 3);
    // logFileText yields text, so after the start-over the first 27 characters are the new entry's
    // timestamp and separator.
    EXPECT_EQ(logFileText(file).substr(0, 27), "Thu Dec 12 16:30:00 2024 - ");
}

// A long run's log passes the limit in its middle: its beginning must survive in the previous
// generation, and only one generation is kept.
TEST_F(TaskLogTest, StartingOverKeepsOnePreviousGeneration) {
    const std::string file = dir / "logs/Photos.log";
    const std::string old = dir / "logs/Photos.old.log";
    // The previous generation's name puts ".old" before the extension.
    EXPECT_EQ(previousLogPath(file), old);
    const std::string padding(200, 'x');
    const auto write = [&](int entry) {
        ASSERT_TRUE(appendToLogFileAt(
            dir / "logs", file, 1, "entry " + std::to_string(entry) + " " + padding, 1734021000));
    };
    // 458 bytes an entry: the file passes 1 024 bytes with the third, the fourth starts over.
    for (int entry = 1; entry <= 4; ++entry) {
        write(entry);
    }
    // Lists the number after each "entry " in a file, in order, such as "1,2,3,". The offset at +
    // 6 skips "entry ", and the number runs up to the next space.
    const auto entries = [&](const std::string& path) {
        std::string numbers;
        const std::string log = logFileText(path);
        for (std::size_t at = log.find("entry "); at != std::string::npos;
             at = log.find("entry ", at + 1)) {
            numbers += log.substr(at + 6, log.find(' ', at + 6) - at - 6) + ",";
        }
        return numbers;
    };
    // The fourth write found the file past the limit, so 1, 2 and 3 moved to the old file and 4
    // began a new one.
    EXPECT_EQ(entries(old), "1,2,3,");
    EXPECT_EQ(entries(file), "4,");
    for (int entry = 5; entry <= 7; ++entry) {
        write(entry);
    }
    // Entries 4, 5 and 6 pass the limit with the sixth, so the seventh starts over again.
    EXPECT_EQ(entries(old), "4,5,6,") << "the generation before is replaced";
    EXPECT_EQ(entries(file), "7,");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
        ++files;
    }
    // Only the current file and one old file remain in the logs folder.
    EXPECT_EQ(files, 2u);
}

TEST_F(TaskLogTest, LongEntriesAreCutAt4095Characters) {
    const std::string file = dir / "logs/Photos.log";
    // 5000 characters exceed the cap of 4095. The 24 timestamp and 3 separator characters leave
    // room for 4068 of the "y"s, and the CR LF is cut with the rest.
    ASSERT_TRUE(appendToLogFileAt(dir / "logs", file, 100, std::string(5000, 'y'), 1734021000));
    const std::string log = logFileText(file);
    EXPECT_EQ(log.size(), 4095u);
    EXPECT_EQ(log.find("\r\n"), std::string::npos) << "the cut takes the line end too";
}

TEST_F(TaskLogTest, EmptyLogPathUsesTheDefaultFolder) {
    // HOME points into the temporary folder, so the default path is built there.
    test::ScopedEnv home{"HOME", dir.path()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
    record.LogPath.clear();
    // The slashes in the task name become underscores, so the file stays inside the default
    // folder; the dots stay, as the expected name shows.
    record.name = "../escape/attempt";
    CTaskLog log(record, nullptr);
    log.plainLine("hello", false);
    // With LogPath empty, the file goes to a folder under Documents in HOME.
    EXPECT_EQ(logFilePath(record), dir / "Documents/Tandrevel-Logs/.._escape_attempt.log");
    EXPECT_NE(logFileText(logFilePath(record)).find(" - hello\r\n"), std::string::npos);
}

} // namespace
} // namespace tdv
