/*
 * Tracks a transfer's progress and shows it in a two-row strip. CProgressCounters is guarded by a
 * mutex. Byte ticks add to per-file and total counts, a skipped file is taken back out of both,
 * and measure() derives the speed over windows of just over two seconds, the remaining time and
 * the elapsed time. CProgressStrip shows either an analysis status line with a busy bar, or the
 * transfer row. requestRefresh uses an atomic flag and a queued call, so requests collapse into
 * one pending redraw, and handleRefreshRequest spaces redraws at least 50 ms apart. refreshNow
 * draws the labels from one counters snapshot.
 */
#include "views/ProgressStrip.h"

#include <algorithm>
#include <chrono>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

namespace {

QString textOf(int number) {
    return QString::fromStdString(LookupText(number));
}

std::int64_t steadyMilliseconds() {
    // A steady clock, so speed and elapsed time do not jump when the wall clock is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// About 20 redraws a second at most.
constexpr int kRefreshIntervalMs = 50;

// These four texts switch the strip to per-file display; any other text number only sets the
// status line.
bool isTransferText(int number) {
    return number == kTextMovingFile || number == kTextCopying || number == kTextDeletingFile ||
           number == kTextCompressing;
}

} // namespace

// A one-line label that shows as much of its text as fits, cut in the middle, so that a long path
// keeps its start and its file name. Its size never follows its text.
class CElidedLabel : public QLabel {
public:
    explicit CElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        // An ignored horizontal policy keeps the layout's width independent of the text, so a long
        // path cannot widen the window.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    void setFullText(const QString& text, const QString& toolTip) {
        m_full = text;
        setToolTip(toolTip);
        showElided();
    }
    [[nodiscard]] const QString& fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        showElided();
    }

private:
    void showElided() {
        const QString shown =
            fontMetrics().elidedText(m_full, Qt::ElideMiddle, contentsRect().width());
        // Setting an unchanged text again is skipped, so resizes that elide to the same string
        // cause no update.
        if (shown != text()) {
            setText(shown);
        }
    }

    QString m_full;
};

// Steady milliseconds by default; tests swap the clock through setClockForTesting.
CProgressCounters::CProgressCounters() : m_clock(steadyMilliseconds) {}

void CProgressCounters::setClockForTesting(Clock clock) {
    const std::lock_guard guard(m_lock);
    m_clock = std::move(clock);
}

void CProgressCounters::reset() {
    const std::lock_guard guard(m_lock);
    m_fileSize = m_fileDone = m_toTransfer = m_totalDone = 0;
    // -1 marks that no speed window and no elapsed tick exist yet, so the next measure starts both
    // afresh; an ETA of -1 means no estimate.
    m_windowStart = -1;
    m_windowBytes = m_lastPosition = m_speed = m_elapsedMs = 0;
    m_eta = -1;
    m_lastElapsedTick = -1;
    m_elapsedShown = false;
    m_fileComplete = false;
}

void CProgressCounters::setBytesToTransfer(std::int64_t bytes) {
    const std::lock_guard guard(m_lock);
    m_toTransfer = bytes;
}

void CProgressCounters::bytesProgress(std::int64_t size, std::int64_t done) {
    const std::lock_guard guard(m_lock);
    // Small files are copied in batches whose ends are told later, together: a tick after a
    // complete file belongs to the next one.
    if (m_fileComplete) {
        // E.g. a 100-byte file ends at done 100; a following tick with done 40 resets m_fileDone
        // to 0 first, so the total gains 40 instead of nothing.
        m_fileDone = 0;
        m_fileComplete = false;
    }
    // Only forward moves count: a repeated or smaller value adds nothing, so the total never drops
    // here.
    if (done > m_fileDone) {
        m_totalDone += done - m_fileDone;
        m_fileDone = done;
    }
    m_fileSize = size;
    measure();
    // A file of size 0 counts as complete at its first tick.
    m_fileComplete = m_fileDone >= m_fileSize;
}

void CProgressCounters::fileSkipped() {
    const std::lock_guard guard(m_lock);
    // The skipped file's size and what was counted of it leave both totals, so the percentage
    // relates to what remains. measure runs while the file's figures still stand.
    m_toTransfer -= m_fileSize;
    m_totalDone -= m_fileDone;
    measure();
    m_fileSize = 0;
    m_fileDone = 0;
    m_lastPosition = 0;
    m_fileComplete = false;
}

void CProgressCounters::copyEnded() {
    const std::lock_guard guard(m_lock);
    // Only the per-file figures are cleared; totals, speed and timing carry on.
    m_fileSize = 0;
    m_fileDone = 0;
    m_lastPosition = 0;
    m_fileComplete = false;
}

void CProgressCounters::measure() {
    const std::int64_t now = m_clock();
    if (m_windowStart < 0) {
        // A new window begins at the first tick after a reset and after each speed figure.
        m_windowStart = now;
        m_windowBytes = 0;
    }
    // Only bytes since the previous tick count; a position that moved back counts nothing.
    m_windowBytes += std::max<std::int64_t>(0, m_fileDone - m_lastPosition);
    const std::int64_t age = now - m_windowStart;
    m_lastPosition = m_fileDone;
    if (age >= 2001) {
        // Integer seconds, e.g. 6,000,000 bytes over 2,500 ms divides by 2 and gives 3,000,000
        // bytes a second. Since age is at least 2001, the divisor is never zero.
        m_speed = m_windowBytes / (age / 1000);
        m_windowStart = -1;
        m_windowBytes = 0;
    }
    if (m_fileDone == m_fileSize) {
        // A finished file sets the reference back to 0, so the next file's bytes count from its
        // start.
        m_lastPosition = 0;
    }
    if (m_speed > 0 && age > 1000) {
        // Remaining bytes over bytes per second, e.g. 30,000,000 left at 3,000,000 gives 10
        // seconds. Totals that were overshot give 0, not a negative value.
        m_eta = std::max<std::int64_t>(0, m_toTransfer - m_totalDone) / m_speed;
    }
    if (m_lastElapsedTick < 0) {
        m_lastElapsedTick = now;
    } else if (now - m_lastElapsedTick > 1000) {
        m_elapsedMs += now - m_lastElapsedTick;
        m_lastElapsedTick = now;
        m_elapsedShown = true;
    }
}

SProgressSnapshot CProgressCounters::snapshot() const {
    const std::lock_guard guard(m_lock);
    return {m_fileSize,  m_fileDone, m_toTransfer,
            m_totalDone, m_eta,      m_elapsedShown ? m_elapsedMs / 1000 : -1};
}

QString progressText(std::int64_t done, std::int64_t size, bool cap) {
    // An empty size reads as 100 %. Capping holds the total at 100 % when more bytes were counted
    // than planned; the per-file figure is left uncapped.
    std::int64_t percent = size > 0 ? done * 100 / size : 100;
    if (cap) {
        percent = std::min<std::int64_t>(percent, 100);
    }
    return QStringLiteral("%1% (%2/%3)")
        .arg(percent)
        .arg(QString::fromStdString(sizeText(done)), QString::fromStdString(sizeText(size)));
}

CProgressStrip::CProgressStrip(QWidget* parent) : QWidget(parent) {
    // Every label but the status line has a fixed width that holds its longest text, so a tick
    // never changes what the strip (and so the window) needs. The widths are the design's at
    // 96 dpi, wider when the font or a translation needs it.
    const QFontMetrics metrics = fontMetrics();
    const int air = metrics.horizontalAdvance(QLatin1Char(' '));
    const auto fitting = [&metrics, air](int least, const QStringList& samples) {
        int widest = 0;
        for (const QString& sample : samples) {
            widest = std::max(widest, metrics.horizontalAdvance(sample));
        }
        return std::max(least, widest + air);
    };
    const auto fixedLabel = [](QLabel* label, int width) {
        label->setTextFormat(Qt::PlainText);
        label->setFixedWidth(width);
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        return label;
    };
    // Samples whose widths set the counters' fixed label widths.
    const QString widestProgress = progressText(999'990'000, 999'990'000, false);
    const QStringList widestDurations{QString::fromStdString(durationText(59)),
                                      QString::fromStdString(durationText(59 * 61)),
                                      QString::fromStdString(durationText(99 * 3600 + 59 * 61))};

    // The status line has a row of its own: beside the transfer's counters a path would get a
    // tenth of a 1000-pixel window.
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(4, 1, 4, 1);
    rows->setSpacing(1);
    auto* statusRow = new QHBoxLayout;
    rows->addLayout(statusRow);
    m_status = new CElidedLabel(this);
    m_status->setMinimumWidth(50);
    m_status->setFixedHeight(metrics.height() + 4);
    statusRow->addWidget(m_status, 1);
    m_marquee = new QProgressBar(this);
    // A 0..0 range makes the bar an endless busy indicator.
    m_marquee->setRange(0, 0);
    m_marquee->setFixedWidth(150);
    m_marquee->setTextVisible(false);
    statusRow->addWidget(m_marquee);

    m_transferPart = new QWidget(this);
    auto* transfer = new QHBoxLayout(m_transferPart);
    transfer->setContentsMargins(0, 0, 0, 0);
    m_currentFile = fixedLabel(new QLabel(m_transferPart), fitting(0, {widestProgress}));
    transfer->addWidget(m_currentFile);
    m_skip = new QToolButton(m_transferPart);
    m_skip->setText(textOf(kTextSkipThisFile));
    m_skip->setAccessibleName(m_skip->text());
    // Clicks are passed on as skipCurrentFile.
    connect(m_skip, &QToolButton::clicked, this, &CProgressStrip::skipCurrentFile);
    transfer->addWidget(m_skip);
    auto* totalName = new QLabel(textOf(kTextTotal), m_transferPart);
    transfer->addWidget(fixedLabel(totalName, fitting(30, {totalName->text()})));
    m_total = new QProgressBar(m_transferPart);
    m_total->setRange(0, 100);
    m_total->setFixedWidth(150);
    m_total->setTextVisible(false);
    m_total->setAccessibleName(totalName->text());
    transfer->addWidget(m_total);
    m_totalLabel = fixedLabel(new QLabel(m_transferPart), fitting(130, {widestProgress}));
    transfer->addWidget(m_totalLabel);
    auto* etaName = new QLabel(textOf(kTextEta), m_transferPart);
    etaName->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    transfer->addWidget(fixedLabel(etaName, fitting(30, {etaName->text()})));
    m_eta = fixedLabel(new QLabel(m_transferPart), fitting(70, widestDurations));
    transfer->addWidget(m_eta);
    auto* bar = new QLabel(QStringLiteral("|"), m_transferPart);
    transfer->addWidget(fixedLabel(bar, fitting(10, {bar->text()})));
    m_elapsed = fixedLabel(new QLabel(m_transferPart), fitting(70, widestDurations));
    transfer->addWidget(m_elapsed);
    transfer->addStretch(1);
    rows->addWidget(m_transferPart);

    // Single-shot timer for a redraw that has been put off to keep the 50 ms spacing.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &CProgressStrip::refreshNow);
    m_sinceRefresh.start();
    // Hidden until openAnalysis or openTransfer.
    hide();
}

void CProgressStrip::openAnalysis() {
    // The counters are reset only here; openTransfer keeps whatever they hold.
    m_counters.reset();
    m_mode = Mode::Analysis;
    m_status->setFullText({}, {});
    m_marquee->show();
    m_transferPart->hide();
    show();
}

void CProgressStrip::openTransfer() {
    m_mode = Mode::Transfer;
    m_status->setFullText({}, {});
    m_marquee->hide();
    m_currentFile->clear();
    m_skip->setEnabled(false);
    m_total->setValue(0);
    // Placeholder until the first refresh fills in real figures.
    m_totalLabel->setText(QStringLiteral("00%"));
    m_eta->clear();
    m_elapsed->clear();
    m_transferPart->show();
    show();
}

void CProgressStrip::closeStrip() {
    m_mode = Mode::Hidden;
    // A queued request that arrives after this draws nothing, since refreshNow returns when the
    // mode is not Transfer.
    m_refreshTimer.stop();
    hide();
}

void CProgressStrip::showProgressText(int textNumber, const QString& path) {
    // Text number -1 closes the strip.
    if (textNumber == -1) {
        closeStrip();
        return;
    }
    const QString line = textOf(textNumber) + QStringLiteral(": \"") + path + QLatin1Char('"');
    if (!isTransferText(textNumber)) {
        m_status->setFullText(line, path);
        m_currentFile->clear();
        return;
    }
    // A transfer text without a path only redraws the figures; no new file begins.
    if (path.isEmpty()) {
        refreshNow();
        return;
    }
    // A new file enables the skip button, and its figure shows 0% until the next refresh.
    m_skip->setEnabled(true);
    m_currentFile->setText(QStringLiteral("0%"));
    m_status->setFullText(line, path);
}

void CProgressStrip::requestRefresh() {
    // exchange returns the previous value, so only one queued call is ever outstanding until
    // refreshNow clears the flag.
    if (m_refreshPending.exchange(true)) {
        return; // one is on its way; it reads the counters as they are then
    }
    // Queued, so the drawing happens on the strip's own thread, whatever thread asked.
    QMetaObject::invokeMethod(this, &CProgressStrip::handleRefreshRequest, Qt::QueuedConnection);
}

void CProgressStrip::handleRefreshRequest() {
    const qint64 since = m_sinceRefresh.elapsed();
    if (since >= kRefreshIntervalMs) {
        refreshNow();
    } else if (!m_refreshTimer.isActive()) {
        // E.g. 20 ms after the last redraw, the timer is set for 30 ms; a timer that is already
        // running is left alone.
        m_refreshTimer.start(static_cast<int>(kRefreshIntervalMs - since));
    }
}

void CProgressStrip::refreshNow() {
    // Cleared first, so a request that arrives during this redraw queues a fresh one.
    m_refreshPending.store(false);
    m_refreshTimer.stop();
    m_sinceRefresh.restart();
    // Counted even when nothing is drawn, so the number reflects every redraw slot taken.
    ++m_refreshCount;
    if (m_mode != Mode::Transfer) {
        return;
    }
    const SProgressSnapshot now = m_counters.snapshot();
    m_currentFile->setText(progressText(now.fileDone, now.fileSize, false));
    m_totalLabel->setText(progressText(now.totalDone, now.totalToTransfer, true));
    m_total->setValue(totalPercent());
    // The ETA and elapsed labels keep their last text until the counters have a value for them.
    if (now.etaSeconds >= 0) {
        m_eta->setText(QString::fromStdString(durationText(now.etaSeconds)));
    }
    if (now.elapsedSeconds >= 0) {
        m_elapsed->setText(QString::fromStdString(durationText(now.elapsedSeconds)));
    }
}

QString CProgressStrip::statusText() const {
    return m_status->fullText();
}
QLabel* CProgressStrip::statusLabel() const {
    return m_status;
}
QString CProgressStrip::currentFileText() const {
    return m_currentFile->text();
}
QString CProgressStrip::totalText() const {
    return m_totalLabel->text();
}
int CProgressStrip::totalPercent() const {
    const SProgressSnapshot now = m_counters.snapshot();
    if (now.totalToTransfer <= 0) {
        // Nothing planned gives 100 if any bytes were done, else 0. Otherwise the figure is
        // capped, e.g. 150 done of 100 shows 100.
        return now.totalDone > 0 ? 100 : 0;
    }
    return static_cast<int>(std::min<std::int64_t>(100, now.totalDone * 100 / now.totalToTransfer));
}
QString CProgressStrip::etaText() const {
    return m_eta->text();
}
QString CProgressStrip::elapsedText() const {
    return m_elapsed->text();
}
bool CProgressStrip::skipEnabled() const {
    return m_skip->isEnabled();
}

} // namespace tdv
