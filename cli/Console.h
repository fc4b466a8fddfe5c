// The CLI's output: log entries in the log pane's words, one entry per line. Ordinary entries go
// to standard output; error entries (with the operation they end) and warnings go to standard
// error. Control characters in the text are written as escapes, so that a name holding a line
// break cannot split an entry. A progress line goes to standard error when it is a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/RunDriver.h"
#include "engine/TaskLog.h"

namespace tdv::cli {

// How much a command prints besides its errors.
enum class Verbosity {
    Quiet,   // errors, warnings and the closing summary only
    Normal,  // every entry
    Verbose, // also what a dry run leaves unchanged, and the reasons
};

// The text with every control character (below 0x20, and 0x7F) written as an escape: "\n",
// "\t", "\r", or "\xHH". Other bytes stay as they are.
[[nodiscard]] std::string escapeControls(std::string_view text);

class Console : public LogSink, public ProgressSink {
public:
    Console(std::FILE* out, std::FILE* err, Verbosity verbosity = Verbosity::Normal);

    // Called from the run's worker thread; entries are assembled into lines here, since the
    // log pane's pieces leave an operation open until its outcome or error arrives.
    void appendToPane(const std::string& text, LogStyle style) override;
    void onEntriesFound(std::uint64_t count) override;
    void onBytesCopied(std::uint64_t done, std::uint64_t total) override;

    // Writes the entry still open, if any.
    void finish();

private:
    void clearProgress();
    void showProgress(const std::string& text);
    // Ends the open line on standard output.
    void closeLine();
    void writeOut(const std::string& line);
    void writeErr(const std::string& line);

    std::FILE* m_out;
    std::FILE* m_err;
    Verbosity m_verbosity;
    bool m_progressOnTerminal = false;
    bool m_outOnTerminal = false;
    bool m_errOnTerminal = false;
    bool m_progressShown = false;
    bool m_lineOpen = false;
    std::string m_line;
    std::chrono::steady_clock::time_point m_lastProgress{};
    std::mutex m_lock;
};

} // namespace tdv::cli
