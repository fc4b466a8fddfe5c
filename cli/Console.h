// The CLI's output: log entries in the log pane's words, one entry per line. Ordinary entries go
// to the entry stream (standard output); error entries (with the operation they end) and
// warnings go to standard error. Control characters in the text are written as escapes, so that
// a name holding a line break cannot split an entry. With JSON output every entry is also one
// object per line on the entry stream, as it happens.
//
// On a terminal, and only there, a progress line is drawn on the entry stream, redrawn at most
// ten times a second and cleared before any entry is written, so entries never mix with it.
// The console also counts what the run did, for the closing summary.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/OutputOptions.h"
#include "cli/ProgressLine.h"
#include "cli/RunSummary.h"
#include "engine/RunDriver.h"
#include "engine/TaskLog.h"
#include "text/Formats.h"

namespace tdv::cli {

using tdv::escapeControls;

class Console : public LogSink, public ProgressSink {
public:
    using Clock = std::chrono::steady_clock;

    // out: the entry stream; err: errors and warnings.
    Console(std::FILE* out, std::FILE* err, OutputOptions options = {});

    // Called from the run's worker thread; entries are assembled into lines here, since the
    // log pane's pieces leave an operation open until its outcome or error arrives.
    void appendToPane(const std::string& text, LogStyle style) override;
    void onEntriesFound(std::uint64_t count) override;
    void onBytesCopied(std::uint64_t done, std::uint64_t total) override;

    // The bytes the coming apply will transfer, for the progress line's total.
    void setTransferTotal(std::uint64_t bytes);
    // Writes the entry still open, if any, and clears the progress line.
    void finish();
    // What the run did so far.
    [[nodiscard]] RunTally tally();
    // The closing summary on the entry stream (also when quiet), as text or as a JSON object.
    void printSummary(const RunSummary& summary);

    // Draws the progress line as on a terminal of that width (or not at all).
    void setTerminalForTesting(bool terminal, std::size_t width = 80);
    void setClockForTesting(std::function<Clock::time_point()> clock) {
        m_clock = std::move(clock);
    }

private:
    // The entry being assembled, raw (unescaped).
    struct Entry {
        enum class Kind { None, Operation, Line } kind = Kind::None;
        int operation = -1; // text number of the operation, -1 when not recognised
        std::string head;   // operation and reason, or the whole plain line
        std::string reason;
        std::string tail; // ' "path"......' or ' "path" to "target"......'
        std::string outcome;
        bool emphasised = false;
    };

    void startEntry(Entry::Kind kind, const std::string& head, bool emphasised);
    // Writes the open entry (an outcome or error, if any, ends it).
    void closeEntry(const std::string& error = {});
    void count(const Entry& entry);
    [[nodiscard]] std::string entryJson(const Entry& entry, const std::string& error) const;
    void clearProgress();
    void drawProgress();
    void writeOut(const std::string& line);
    void writeErr(const std::string& line);
    void writeJson(const std::string& object);

    std::FILE* m_out;
    std::FILE* m_err;
    OutputOptions m_options;
    bool m_outOnTerminal = false;
    bool m_errOnTerminal = false;
    bool m_drawProgress = false;
    std::size_t m_width = 80;
    bool m_progressShown = false;
    bool m_drawnOnce = false;
    Clock::time_point m_lastDrawn{};
    std::function<Clock::time_point()> m_clock = [] {
        return Clock::now();
    };
    ProgressLine m_progress;
    Entry m_entry;
    RunTally m_tally;
    std::mutex m_lock;
};

} // namespace tdv::cli
