// The progress strip of a task view's results pane and the counters behind it.
//
// CProgressCounters keeps the byte accounting of a transfer exactly, on the worker thread that
// reports it, and measures speed, estimate and elapsed time as each tick comes. CProgressStrip
// shows a snapshot of them: the worker asks for a refresh after every change, and the strip
// redraws at most about 20 times a second, so a fast copy cannot flood the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

namespace tdv {

class CElidedLabel;

struct SProgressSnapshot {
    std::int64_t fileSize = 0;
    std::int64_t fileDone = 0;
    std::int64_t totalToTransfer = 0;
    std::int64_t totalDone = 0;
    std::int64_t etaSeconds = -1;     // -1: no speed measured yet
    std::int64_t elapsedSeconds = -1; // -1: not shown yet
};

// Every method may be called from any thread.
class CProgressCounters {
public:
    // Milliseconds of a monotonic clock; tests give their own.
    using Clock = std::function<std::int64_t()>;
    CProgressCounters();

    // An analysis begins: everything back to 0.
    void reset();
    // Before an apply: what the plan will transfer.
    void setBytesToTransfer(std::int64_t bytes);
    // The current file has size bytes and done of them are written.
    void bytesProgress(std::int64_t size, std::int64_t done);
    // The current file was skipped: it no longer counts in either total.
    void fileSkipped();
    // The current file's copy has ended.
    void copyEnded();
    [[nodiscard]] SProgressSnapshot snapshot() const;
    void setClockForTesting(Clock clock);

private:
    void measure(); // the speed window, estimate and elapsed time, after a tick

    mutable std::mutex m_lock;
    Clock m_clock;
    std::int64_t m_fileSize = 0;
    std::int64_t m_fileDone = 0;
    std::int64_t m_toTransfer = 0;
    std::int64_t m_totalDone = 0;
    std::int64_t m_windowStart = -1; // -1: no speed window open
    std::int64_t m_windowBytes = 0;
    std::int64_t m_lastPosition = 0;
    std::int64_t m_speed = 0;
    std::int64_t m_eta = -1;
    std::int64_t m_elapsedMs = 0;
    std::int64_t m_lastElapsedTick = -1;
    bool m_elapsedShown = false;
    bool m_fileComplete = false; // the last tick finished the current file
};

// "42% (1.20 MB/2.86 MB)"; the percentage is capped at 100 when cap is set. A file of size 0 is
// complete.
[[nodiscard]] QString progressText(std::int64_t done, std::int64_t size, bool cap);

class CProgressStrip : public QWidget {
    Q_OBJECT

public:
    enum class Mode { Hidden, Analysis, Transfer };

    explicit CProgressStrip(QWidget* parent = nullptr);

    // Analysis mode resets the counters; transfer mode keeps them.
    void openAnalysis();
    void openTransfer();
    void closeStrip();
    [[nodiscard]] Mode mode() const { return m_mode; }

    // A progress text: an operation on a path begins (text 59, 60, 61 or 67 with a path), a tick
    // of the current operation (those texts without a path), -1 closes the strip, any other text
    // names what is being done to the path.
    void showProgressText(int textNumber, const QString& path);

    [[nodiscard]] CProgressCounters& counters() { return m_counters; }
    // From any thread, after the counters changed: the strip shows them soon, at most about 20
    // times a second.
    void requestRefresh();
    // Shows the counters now (tests, and the coalescing timer).
    void refreshNow();

    // The whole status line; the label shows it cut in the middle when it is too long.
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] QLabel* statusLabel() const;
    [[nodiscard]] QString currentFileText() const;
    [[nodiscard]] QString totalText() const;
    [[nodiscard]] int totalPercent() const;
    [[nodiscard]] QString etaText() const;
    [[nodiscard]] QString elapsedText() const;
    [[nodiscard]] bool skipEnabled() const;
    [[nodiscard]] QToolButton* skipButton() const { return m_skip; }
    [[nodiscard]] int refreshCountForTesting() const { return m_refreshCount; }

signals:
    // "Skip this file" was pressed.
    void skipCurrentFile();

private:
    void handleRefreshRequest();

    Mode m_mode = Mode::Hidden;
    CProgressCounters m_counters;
    CElidedLabel* m_status = nullptr;
    QProgressBar* m_marquee = nullptr;
    QLabel* m_currentFile = nullptr;
    QToolButton* m_skip = nullptr;
    QWidget* m_transferPart = nullptr;
    QProgressBar* m_total = nullptr;
    QLabel* m_totalLabel = nullptr;
    QLabel* m_eta = nullptr;
    QLabel* m_elapsed = nullptr;
    std::atomic<bool> m_refreshPending{false};
    QElapsedTimer m_sinceRefresh;
    QTimer m_refreshTimer;
    int m_refreshCount = 0;
};

} // namespace tdv
