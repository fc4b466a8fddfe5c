// A task's log: the entries that a front end shows (the GUI's log pane, the CLI's output) and,
// when "UseLog" is on, appends to the task's log file. The file is UTF-16LE with a byte-order
// mark, one "timestamp - text\r\n" entry per call, opened and closed for every entry, and starts
// over once it has grown past "MaxLogSize" kilobytes: the full file is kept as "NAME.old.log"
// (replacing the generation before it) and a new "NAME.log" begins.
//
// One task's entries come from one thread at a time (its worker, or its view while the worker
// is idle); the file is locked while an entry is written, so two programs writing the same log
// (the desktop program and the daemon) do not interleave within an entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "model/TaskRecord.h"

namespace tdv {

// How a piece of text is shown in the log pane.
enum class LogStyle {
    OperationHead, // bold, dark grey: line feed, operation and reason
    OperationTail, // black: the paths and "......"
    Outcome,       // bold, dark grey: "done", "skipped", "cancelled", "Completed"
    Plain,         // black, on a new line
    Emphasised,    // bold black, on a new line
    Error,         // bold red, right after the failed operation
    Warning,       // on a new line: something done only in part, or worth a look
};

// Where the pane part of each entry goes; the front end implements it.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void appendToPane(const std::string& text, LogStyle style) = 0;
};

// Longest entry in the file, in UTF-16 units, line end included.
inline constexpr std::size_t kLogEntryLimit = 4095;

// "Thu Dec 12 16:30:00 2024": the C library's ctime layout without its line feed, English names.
[[nodiscard]] std::string logTimestamp(std::time_t time);

// The folder a task's log goes to: "LogPath", or the default log folder when it is empty.
[[nodiscard]] std::string logFolder(const STaskRecord& record);
// The default: "Tandrevel-Logs" in the documents folder, or beside the program without one.
[[nodiscard]] std::string defaultLogFolder();
// The log file of a task: its name with ".log" in the log folder. Characters that would lead
// out of the folder ("/", a name of "." or "..") are replaced.
[[nodiscard]] std::string logFilePath(const STaskRecord& record);

// Where a log file's previous generation is kept: "NAME.log" -> "NAME.old.log".
[[nodiscard]] std::string previousLogPath(const std::string& filePath);

// Appends one entry to the task's log file (the timestamp is taken now). Returns false when the
// file could not be written; nobody is told, as the pane still shows the entry.
bool appendToLogFile(const STaskRecord& record, const std::string& text);
// The same with a given time and file, for tests.
bool appendToLogFileAt(const std::string& folder, const std::string& filePath,
                       std::int32_t maxLogKilobytes, const std::string& text, std::time_t now);

class CTaskLog {
public:
    // Neither is owned; both must outlive the log. sink may be null (file only).
    CTaskLog(const STaskRecord& record, LogSink* sink);

    // "\nCopying (Left only)" + ' "source" to "target"......'
    void operationEntry(int operationText, const std::string& path,
                        const std::string& secondPath = {}, int reasonText = -1);
    void outcomeEntry(int outcomeText);
    void outcomeEntry(const std::string& text);
    void plainLine(const std::string& text, bool emphasised);
    // A notice on a line of its own. Like a warning, it waits while an entry awaits its outcome,
    // so that "done" stays on its entry's line, and follows the outcome.
    void noticeLine(const std::string& text);
    void errorEntry(const std::string& text);
    // The system's message for the errno code, without trailing line breaks.
    void errorEntry(int systemErrorCode);
    // "Warning: " and the text, on a line of its own (after the outcome of an entry awaiting
    // one).
    void warningEntry(const std::string& text);
    // The closing line of a run, emphasised.
    void closingLine(std::uint32_t errorCount, std::int64_t elapsedSeconds,
                     std::uint32_t warningCount = 0);
    // Why an automatic run did not start. A failed folder check ("message\npath") is the path
    // and "..." as plain lines, then the message as an error entry that counts as no error;
    // any other refusal is one emphasised plain line.
    void automaticRefusal(const std::string& text);
    // The last entry is an operation or a plain line that no outcome or error has ended yet: a
    // "cancelled" belongs on its line, not after a "done".
    [[nodiscard]] bool awaitingOutcome() const { return m_awaitingOutcome; }

private:
    void toPane(const std::string& text, LogStyle style);
    void toFile(const std::string& text);
    // A line of its own now, or once the entry awaiting its outcome has it.
    void lineOfItsOwn(const std::string& text, LogStyle style);
    // Writes the lines held back while an entry awaited its outcome.
    void writeHeldLines();

    const STaskRecord& m_record;
    LogSink* m_sink;
    bool m_awaitingOutcome = false;
    std::vector<std::pair<std::string, LogStyle>> m_heldLines;
};

// The hooks' view of a task log: operation entries closed by "done", and error entries that
// count, naming their path unless it is the operation they follow.
class CRunReporter {
public:
    explicit CRunReporter(CTaskLog& log) : m_log(log) {}

    // done false: the operation entry; true: its "done", left out when an error entry followed
    // the operation (the step did not succeed, whatever the hook says).
    void operation(int operationText, const std::string& path, const std::string& secondPath,
                   int reasonText, bool done);
    void error(const std::string& text, int code);
    // A warning entry; warnings count for the whole run (they are not errors).
    void warning(const std::string& text);
    // An error whose entry the caller writes itself.
    void countError() {
        ++m_errors;
        ++m_totalErrors;
    }
    void resetErrors() { m_errors = 0; }
    void resetAll() { m_errors = m_totalErrors = m_warnings = 0; }
    [[nodiscard]] std::uint32_t warnings() const { return m_warnings.load(); }
    [[nodiscard]] std::uint32_t errors() const { return m_errors.load(); }
    [[nodiscard]] std::uint32_t totalErrors() const { return m_totalErrors.load(); }

private:
    CTaskLog& m_log;
    std::string m_lastOperationPath;
    bool m_operationFailed = false;
    std::atomic<std::uint32_t> m_errors{0};      // since the apply began (the closing line)
    std::atomic<std::uint32_t> m_totalErrors{0}; // the whole run
    std::atomic<std::uint32_t> m_warnings{0};    // the whole run
};

} // namespace tdv
