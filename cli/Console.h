// The CLI's output: log entries as the log pane shows them, and a progress line on standard
// error when it is a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>

#include "engine/RunDriver.h"
#include "engine/TaskLog.h"

namespace tdv::cli {

class Console : public LogSink, public ProgressSink {
public:
    Console(std::FILE* out, std::FILE* err);

    void appendToPane(const std::string& text, LogStyle style) override;
    void onEntriesFound(std::uint64_t count) override;
    void onBytesCopied(std::uint64_t done, std::uint64_t total) override;

    // Ends the last line of the pane output.
    void finish();

private:
    void clearProgress();
    void showProgress(const std::string& text);

    std::FILE* m_out;
    std::FILE* m_err;
    bool m_progressOnTerminal = false;
    bool m_colour = false;
    bool m_progressShown = false;
    bool m_atLineStart = true;
    std::chrono::steady_clock::time_point m_lastProgress{};
    std::mutex m_lock;
};

} // namespace tdv::cli
