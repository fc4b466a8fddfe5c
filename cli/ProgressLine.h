// The progress line the CLI draws on a terminal: what the desktop program's progress strip
// shows. While folders are read, the entries found so far; while a plan is carried out, the
// total percentage, bytes done of the total, rate and time left, then the current operation and
// its file, which the counts never overwrite (the name is shortened from the left to fit).
//
// Not thread-safe: the console calls it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tdv::cli {

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // Folders are being read: count entries found so far.
    void entriesFound(std::uint64_t count);
    // The bytes the apply will transfer in total (0: unknown; no percentage, no time left).
    void setTransferTotal(std::uint64_t bytes) { m_total = bytes; }
    // An operation on a path begins ("Copying", "a/b.txt").
    void operationBegins(const std::string& operation, const std::string& path);
    // Bytes done of the current file, and its size. A file's calls grow to its size; the call
    // after one that reached the size, or one whose count falls, begins the next file (copies
    // may be reported in batches after their bytes, so the entries cannot say it).
    void bytesCopied(std::uint64_t done, std::uint64_t size, Clock::time_point now);

    // Bytes transferred so far, over all files.
    [[nodiscard]] std::uint64_t bytesDone() const { return m_done; }

    // The line, at most width columns; empty while there is nothing to show.
    [[nodiscard]] std::string text(std::size_t width, Clock::time_point now) const;

private:
    enum class Mode { None, Reading, Transfer };
    Mode m_mode = Mode::None;
    std::uint64_t m_entries = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_fileDone = 0;
    std::uint64_t m_fileSize = 0;
    std::string m_operation;
    std::string m_path;
    bool m_started = false;
    Clock::time_point m_firstByte{};
};

} // namespace tdv::cli
