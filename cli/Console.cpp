/*
 * Turns the log pane's fragments into whole entries and writes them. appendToPane collects head,
 * tail and outcome pieces into one open Entry. closeEntry writes that entry as a text line on
 * standard output, or on standard error when it carries an error, and also as a JSON object when
 * asked. The public sink methods take m_lock, so the worker thread's calls and the closing summary
 * never interleave; the private helpers assume it is held. Progress events feed a ProgressLine
 * that is redrawn on a terminal and erased before any entry is written. Successful operations are
 * tallied for the summary.
 */
#include "cli/Console.h"

#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/Json.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {
namespace {

// Pairs a text number with the operation name written in JSON.
struct OperationName {
    int text;
    const char* name;
};

// The operations of the log pane by the name JSON gives them. Some share their words ("Moving",
// "Deleting" for files and folders alike); the first of those wins, so the names stay general.
constexpr OperationName kOperations[] = {
    {kTextCopying, "copy"},
    {kTextMoving, "move"},
    {kTextDeletingFile, "delete"},
    {kTextRenamingFile, "rename_file"},
    {kTextRenamingFolder, "rename_folder"},
    {kTextCreatingFolder, "create_folder"},
    {kTextCreatingArchive, "create_archive"},
    {kTextCompressing, "compress"},
    {kTextConnecting, "connect"},
    {kTextProcessingFolder, "read_folder"},
};

// Texts not in the table, including the -1 of an unrecognised operation, map to "other".
const char* operationName(int text) {
    for (const OperationName& operation : kOperations) {
        if (operation.text == text) {
            return operation.name;
        }
    }
    return "other";
}

// Splits ' "path"......' or ' "path" to "target"......' into its paths.
void splitPaths(std::string_view tail, std::string& path, std::string& target) {
    // kEnd is a quote and six dots: seven characters.
    constexpr std::string_view kEnd = "\"......";
    // A tail of any other shape, e.g. one without the closing dots, is kept whole as the path.
    if (!tail.starts_with(" \"") || !tail.ends_with(kEnd)) {
        path = std::string(tail);
        return;
    }
    // Two characters (space and quote) are dropped at the front and seven at the end, so '
    // "a/b"......' leaves 'a/b'.
    const std::string_view inner = tail.substr(2, tail.size() - 2 - kEnd.size());
    const std::string between = "\" " + LookupText(kTextTo) + " \"";
    // The first occurrence of the quoted separator, built from the kTextTo words, divides path
    // from target. Without it the whole inner text is the path and target stays untouched.
    const std::size_t split = inner.find(between);
    if (split == std::string_view::npos) {
        path = std::string(inner);
        return;
    }
    path = std::string(inner.substr(0, split));
    target = std::string(inner.substr(split + between.size()));
}

std::string nowIso() {
    return isoTime(static_cast<std::int64_t>(std::time(nullptr)));
}

} // namespace

Console::Console(std::FILE* out, std::FILE* err, OutputOptions options)
    : m_out(out), m_err(err), m_options(options) {
    m_errOnTerminal = ::isatty(::fileno(err)) != 0;
    m_outOnTerminal = ::isatty(::fileno(out)) != 0;
    // setTerminalForTesting resets the width to 80, so it must run before the window size is read.
    // Without a usable size (not a terminal, a failed ioctl or zero columns) 80 stays.
    setTerminalForTesting(m_outOnTerminal);
    winsize size{};
    if (m_outOnTerminal && ::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        m_width = size.ws_col;
    }
}

void Console::setTerminalForTesting(bool terminal, std::size_t width) {
    // Quiet and JSON output are for scripts and logs: no line to redraw there.
    m_drawProgress = terminal && !m_options.json && m_options.verbosity != Verbosity::Quiet;
    m_width = width;
}

void Console::clearProgress() {
    if (m_progressShown) {
        // A carriage return and the ANSI erase-to-end-of-line wipe the drawn line in place.
        // m_progressShown keeps this from being written when nothing is on screen.
        std::fputs("\r\033[K", m_out);
        m_progressShown = false;
    }
}

void Console::drawProgress() {
    if (!m_drawProgress) {
        return;
    }
    const Clock::time_point now = m_clock();
    // Redraws come at most once per 100 ms; the first one always passes.
    if (m_drawnOnce && now - m_lastDrawn < std::chrono::milliseconds(100)) {
        return;
    }
    // One column stays free: a line that fills the terminal would wrap on some of them.
    const std::string text = m_progress.text(m_width > 1 ? m_width - 1 : 1, now);
    // Empty text draws nothing and leaves the throttle time alone, so the next event may draw at
    // once.
    if (text.empty()) {
        return;
    }
    m_lastDrawn = now;
    m_drawnOnce = true;
    // The line has no line feed, so it is flushed by hand to appear.
    std::fputs(("\r\033[K" + text).c_str(), m_out);
    std::fflush(m_out);
    m_progressShown = true;
}

void Console::writeOut(const std::string& line) {
    // Quiet or JSON output drops the text lines on standard output. writeErr has no such check, so
    // errors and warnings are always written as text.
    if (m_options.verbosity == Verbosity::Quiet || m_options.json || line.empty()) {
        return;
    }
    clearProgress();
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    // A person watching sees each entry at once; a file or pipe gets whole buffers.
    if (m_outOnTerminal) {
        std::fflush(m_out);
    }
}

void Console::writeErr(const std::string& line) {
    clearProgress();
    // Standard output first, so that where both go to one place the lines keep their order.
    std::fflush(m_out);
    // On a terminal the line is wrapped in ANSI bold red and a reset, placed before the line feed
    // so the colour never carries over.
    std::fputs(m_errOnTerminal ? ("\033[1;31m" + line + "\033[0m\n").c_str()
                               : (line + "\n").c_str(),
               m_err);
    std::fflush(m_err);
}

void Console::writeJson(const std::string& object) {
    // Written whatever the verbosity; closeEntry decides which entries get here.
    std::fputs(object.c_str(), m_out);
    std::fputc('\n', m_out);
    if (m_outOnTerminal) {
        std::fflush(m_out);
    }
}

void Console::startEntry(Entry::Kind kind, const std::string& head, bool emphasised) {
    // The entry still open is written first, so at most one entry is ever pending.
    closeEntry();
    m_entry = Entry{};
    m_entry.kind = kind;
    m_entry.head = head;
    m_entry.emphasised = emphasised;
    if (kind != Entry::Kind::Operation) {
        return;
    }
    // A head is recognised when it equals the operation's words or reads "words (reason)". Were
    // the words "Copying", then "Copying (newer)" (15 characters) gives a reason of substr(9, 15 -
    // 7 - 3 = 5), which is "newer". The first matching operation wins.
    for (const OperationName& operation : kOperations) {
        const std::string words = LookupText(operation.text);
        if (head == words) {
            m_entry.operation = operation.text;
            break;
        }
        if (head.starts_with(words + " (") && head.ends_with(")")) {
            m_entry.operation = operation.text;
            m_entry.reason = head.substr(words.size() + 2, head.size() - words.size() - 3);
            break;
        }
    }
}

void Console::count(const Entry& entry) {
    // Only entries closed without an error reach here. Plain lines, entries without an outcome and
    // cancelled ones are not counted.
    if (entry.kind != Entry::Kind::Operation || entry.outcome.empty() ||
        entry.outcome == LookupText(kTextCancelled)) {
        return;
    }
    if (entry.outcome == LookupText(kTextSkipped)) {
        ++m_tally.skipped;
        return;
    }
    // Any other outcome ("done", or a deletion's "deleted for good ...") is a success.
    switch (entry.operation) {
    case kTextCopying:
        ++m_tally.copiedFiles;
        break;
    case kTextCompressing:
        ++m_tally.compressedFiles;
        break;
    case kTextMoving:
        ++m_tally.moved;
        break;
    case kTextDeletingFile:
        ++m_tally.deleted;
        break;
    case kTextCreatingFolder:
        ++m_tally.createdFolders;
        break;
    case kTextRenamingFile:
    case kTextRenamingFolder:
        ++m_tally.renamed;
        break;
    // Archives, connections, folder reads and unrecognised operations are not tallied.
    default:
        break;
    }
}

// Builds one of three shapes: an error line (its text plus the error), a plain line with its
// emphasis flag, or an operation entry with its name, reason, paths and outcome.
std::string Console::entryJson(const Entry& entry, const std::string& error) const {
    const std::string text = entry.head + entry.tail + entry.outcome;
    if (entry.kind == Entry::Kind::Line && !error.empty()) {
        return "{\"type\":\"error\",\"time\":\"" + nowIso() + "\"" +
               jsonNameMembers("text", text + error) + "}";
    }
    if (entry.kind == Entry::Kind::Line) {
        return "{\"type\":\"line\",\"time\":\"" + nowIso() + "\"" + jsonNameMembers("text", text) +
               ",\"emphasised\":" + (entry.emphasised ? "true" : "false") + "}";
    }
    std::string path;
    std::string target;
    splitPaths(entry.tail, path, target);
    std::string object = "{\"type\":\"entry\",\"time\":\"" + nowIso() + "\",\"operation\":\"" +
                         operationName(entry.operation) + "\"";
    if (!entry.reason.empty()) {
        object += ",\"reason\":" + jsonString(entry.reason);
    }
    object += jsonNameMembers("path", path);
    if (!target.empty()) {
        object += jsonNameMembers("target", target);
    }
    // Any other non-empty outcome counts as done and keeps its words as outcome_text. An entry
    // without any outcome gets null.
    if (!error.empty()) {
        object += ",\"outcome\":\"error\"" + jsonNameMembers("error", error);
    } else if (entry.outcome == LookupText(kTextDone)) {
        object += ",\"outcome\":\"done\"";
    } else if (entry.outcome == LookupText(kTextSkipped)) {
        object += ",\"outcome\":\"skipped\"";
    } else if (entry.outcome == LookupText(kTextCancelled)) {
        object += ",\"outcome\":\"cancelled\"";
    } else if (!entry.outcome.empty()) {
        object += ",\"outcome\":\"done\"" + jsonNameMembers("outcome_text", entry.outcome);
    } else {
        object += ",\"outcome\":null";
    }
    return object + jsonNameMembers("text", text + error) + "}";
}

void Console::closeEntry(const std::string& error) {
    if (m_entry.kind == Entry::Kind::None) {
        return;
    }
    // Resetting after the move puts the kind back to None, so a second closeEntry writes nothing.
    const Entry entry = std::move(m_entry);
    m_entry = Entry{};
    if (error.empty()) {
        count(entry);
    }
    // In JSON, errors are always written; other entries only when not quiet.
    if (m_options.json && (!error.empty() || m_options.verbosity != Verbosity::Quiet)) {
        writeJson(entryJson(entry, error));
    }
    // The text line is built in every case: writeOut drops it under JSON or quiet, but an error
    // still reaches standard error as text.
    const std::string line = escapeControls(entry.head + entry.tail + entry.outcome);
    if (!error.empty()) {
        writeErr(line + escapeControls(error));
        return;
    }
    writeOut(line);
}

void Console::appendToPane(const std::string& text, LogStyle style) {
    std::lock_guard guard(m_lock);
    // The pane starts a new line with a line feed; anything else continues the line.
    const bool newLine = !text.empty() && text.front() == '\n';
    std::string body = newLine ? text.substr(1) : text;
    // The closing line ends with the pane's own line feed; the console ends its lines itself.
    if ((style == LogStyle::Plain || style == LogStyle::Emphasised) && body.ends_with('\n')) {
        body.pop_back();
    }
    // Appends the fragment to the open entry's head or tail through the member pointer. It starts
    // a new plain line instead when the fragment opens a line or nothing is open.
    const auto continueLine = [&](std::string Entry::*part) {
        if (newLine || m_entry.kind == Entry::Kind::None) {
            startEntry(Entry::Kind::Line, body, style == LogStyle::Emphasised);
            return;
        }
        m_entry.*part += body;
    };
    switch (style) {
    case LogStyle::OperationHead:
        // Only a head on a new line opens an operation; a continued one is appended to the open
        // entry.
        if (newLine) {
            startEntry(Entry::Kind::Operation, body, false);
        } else {
            continueLine(&Entry::head);
        }
        return;
    case LogStyle::OperationTail:
        continueLine(&Entry::tail);
        // Connecting and reading a folder are not shown as the current operation. This runs on
        // every tail fragment, with the path that splitPaths finds so far.
        if (m_entry.kind == Entry::Kind::Operation && m_entry.operation != kTextConnecting &&
            m_entry.operation != kTextProcessingFolder) {
            std::string path;
            std::string target;
            splitPaths(m_entry.tail, path, target);
            m_progress.operationBegins(m_entry.head, path);
            drawProgress();
        }
        return;
    case LogStyle::Plain:
    case LogStyle::Emphasised:
        continueLine(&Entry::head);
        return;
    case LogStyle::Outcome:
        // "done", "skipped", "cancelled" end the entry they follow.
        if (m_entry.kind == Entry::Kind::None) {
            startEntry(Entry::Kind::Line, {}, false);
        }
        m_entry.outcome += body;
        closeEntry();
        drawProgress();
        return;
    case LogStyle::Error:
        // An error ends the operation it follows: both go to standard error as one line.
        if (newLine || m_entry.kind == Entry::Kind::None) {
            closeEntry();
            m_entry.kind = Entry::Kind::Line;
        }
        closeEntry(body);
        return;
    case LogStyle::Warning:
        // A warning ends the open entry but is never part of one.
        closeEntry();
        ++m_tally.warnings;
        if (m_options.json) {
            writeJson("{\"type\":\"warning\",\"time\":\"" + nowIso() + "\"" +
                      jsonNameMembers("text", body) + "}");
        }
        writeErr(escapeControls(body));
        return;
    }
}

void Console::onEntriesFound(std::uint64_t count) {
    std::lock_guard guard(m_lock);
    m_progress.entriesFound(count);
    drawProgress();
}

void Console::onBytesCopied(std::uint64_t done, std::uint64_t total) {
    std::lock_guard guard(m_lock);
    m_progress.bytesCopied(done, total, m_clock());
    drawProgress();
}

void Console::setTransferTotal(std::uint64_t bytes) {
    std::lock_guard guard(m_lock);
    m_progress.setTransferTotal(bytes);
}

RunTally Console::tally() {
    std::lock_guard guard(m_lock);
    RunTally tally = m_tally;
    // Bytes are counted only by the progress line, so they are taken from it.
    tally.bytes = m_progress.bytesDone();
    return tally;
}

void Console::finish() {
    std::lock_guard guard(m_lock);
    closeEntry();
    clearProgress();
    std::fflush(m_out);
}

void Console::printSummary(const RunSummary& summary) {
    std::lock_guard guard(m_lock);
    closeEntry();
    clearProgress();
    if (m_options.json) {
        writeJson(summaryJson(summary));
    } else {
        // Written directly rather than through writeOut, so the summary appears even when quiet.
        std::fputs((summaryText(summary) + "\n").c_str(), m_out);
    }
    std::fflush(m_out);
}

} // namespace tdv::cli
