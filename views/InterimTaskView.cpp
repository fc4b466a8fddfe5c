/*
 * Shows one task as a tab page and runs all its stages on a thread of its own. startRun copies the
 * task record into a worker, which builds a run driver, takes the task's run lock and runs every
 * stage. Meanwhile PaneSink queues each log entry back to the view. When the worker ends it queues
 * onWorkerEnded, which reaps the thread, clears the busy state and emits the end signals. m_lock
 * guards the running task pointer and the stop flag, which RunOrStop and the worker share, so a
 * stop may arrive at any moment of a run.
 */
#include "views/InterimTaskView.h"

#include <cerrno>
#include <cstring>

#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include "engine/TaskRun.h"
#include "persistence/SettingsStore.h"
#include "platform/Paths.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The pane keeps this many lines; the log file keeps everything.
constexpr int kPaneLineLimit = 5000;

} // namespace

// The run's log entries, handed from the worker to the GUI thread.
class CInterimTaskView::PaneSink : public LogSink {
public:
    explicit PaneSink(CInterimTaskView* view) : m_view(view) {}
    // Each entry is queued to the view's thread, and the converted text is captured by value so
    // the lambda holds its own copy. Entries reach the pane in the order they were sent.
    void appendToPane(const std::string& text, LogStyle style) override {
        QMetaObject::invokeMethod(
            m_view, [view = m_view, text = qs(text), style]() { view->appendToPane(text, style); },
            Qt::QueuedConnection);
    }

private:
    CInterimTaskView* m_view;
};

CInterimTaskView::CInterimTaskView(const STaskRecord& task, SettingsStore& store, QWidget* parent)
    : CTaskView(task, store, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The title strip is a pale yellow band with black text: the task's name and the run button on
    // one line, its locations below.
    auto* strip = new QWidget(this);
    strip->setAutoFillBackground(true);
    QPalette palette = strip->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 225));
    palette.setColor(QPalette::WindowText, Qt::black);
    strip->setPalette(palette);
    auto* stripLayout = new QVBoxLayout(strip);
    m_title = new QLabel(strip);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_locations = new QLabel(strip);
    m_locations->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_run = new QPushButton(strip);
    // The button follows the busy state: it starts a run when idle and stops the current one
    // otherwise.
    connect(m_run, &QPushButton::clicked, this, [this]() { RunOrStop(!QueryBusy()); });
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(m_title, 1);
    titleRow->addWidget(m_run);
    stripLayout->addLayout(titleRow);
    stripLayout->addWidget(m_locations);
    layout->addWidget(strip);

    m_pane = new QPlainTextEdit(this);
    m_pane->setReadOnly(true);
    // Past kPaneLineLimit lines the pane drops its oldest blocks, so a long run keeps only its
    // latest entries on screen.
    m_pane->setMaximumBlockCount(kPaneLineLimit);
    layout->addWidget(m_pane, 1);
    // Fills the strip's texts from the record, as every later change of the task does.
    taskChanged();
}

CInterimTaskView::~CInterimTaskView() {
    // A view is never destroyed under a running worker: this stops the run and waits for its end.
    StopAndWait();
}

void CInterimTaskView::taskChanged() {
    const STaskRecord& record = task();
    m_title->setText(qs(record.name));
    m_title->setAccessibleName(qs(record.name));
    // With neither path set the locations line is hidden; otherwise it reads "left → right".
    const bool noLocations = record.leftPath.empty() && record.rightPath.empty();
    m_locations->setText(noLocations ? QString()
                                     : qs(record.leftPath) + QStringLiteral("  \u2192  ") +
                                           qs(record.rightPath));
    m_locations->setVisible(!noLocations);
    // Backup tasks get the back-up label, every other kind the sync label.
    m_run->setText(qs(LookupText(record.kind == kTaskBackup ? kTextBackUp : kTextSync)));
    m_run->setAccessibleName(m_run->text());
    m_locations->setAccessibleName(m_locations->text());
    setAccessibleName(qs(record.name));
}

void CInterimTaskView::RunOrStop(bool run) {
    if (run) {
        startRun();
        return;
    }
    const std::lock_guard guard(m_lock);
    // The flag is set under the lock so that a stop arriving before the worker has published its
    // task still counts. The worker reads the flag in the same locked step that sets m_running,
    // and then skips the run.
    m_stopRequested = true;
    if (m_running != nullptr) {
        m_running->stop();
    }
}

void CInterimTaskView::autoRun(int /*parameter*/) {
    startRun();
}

void CInterimTaskView::startRun() {
    // One run at a time: a click or an auto-run while busy is ignored.
    if (QueryBusy()) {
        return;
    }
    joinWorker(); // the last run's worker has ended already; this only reaps it
    {
        const std::lock_guard guard(m_lock);
        m_stopRequested = false;
    }
    // Busy is raised before the thread starts and cleared only in onWorkerEnded, so QueryBusy
    // stays true for the whole run.
    setBusy(true);
    emit taskStarted();
    // The init-capture copies the record, so the worker reads its own task even if the GUI thread
    // changes the record meanwhile.
    m_worker = std::thread([this, record = task()]() mutable { runOnWorker(std::move(record)); });
}

void CInterimTaskView::runOnWorker(STaskRecord record) {
    RunOutcome outcome = RunOutcome::Refused;
    {
        PaneSink sink(this);
        SettingsStore& settings = store();
        const std::unique_ptr<CRunDriver> run =
            makeTaskRun(record, &sink, nullptr, {folderOfFile(settings.path()), nullptr});
        // A nonzero errno means there is no run. EWOULDBLOCK says another holder has the task's
        // lock; any other error is shown with its system message.
        if (const int error = run->takeRunLock(settings.runLockPath(record.number)); error != 0) {
            const std::string text =
                error == EWOULDBLOCK
                    ? LookupText(kTextRunningElsewhere)
                    : fillText(LookupText(kTextRunLockFailed), {std::string(std::strerror(error))});
            sink.appendToPane("\n" + text, LogStyle::Emphasised);
        } else {
            run->setStoreTask([&settings, &sink](STaskRecord& stored) {
                // Only the time: the rest of the row belongs to the GUI thread.
                if (const SettingsResult result =
                        settings.UpdateLastRun(stored.number, stored.lastRun);
                    !result) {
                    sink.appendToPane("\n" + result.text(), LogStyle::Error);
                }
            });
            if (m_beforeApplyForTesting) {
                run->setBeforeApplyForTesting(m_beforeApplyForTesting);
            }
            bool stopped = false;
            {
                // Reading the stop flag and publishing the task form one locked step. Either
                // RunOrStop sees m_running and stops it, or its flag is seen here and runAll is
                // skipped with the outcome Stopped.
                const std::lock_guard guard(m_lock);
                stopped = m_stopRequested;
                m_running = &run->task();
            }
            outcome = stopped ? RunOutcome::Stopped : run->runAll(SRunOptions{false, true});
            // m_running is cleared before the driver is destroyed at the block's end, so a later
            // stop never reaches a destroyed task.
            const std::lock_guard guard(m_lock);
            m_running = nullptr;
        }
    }
    // Queued after every entry the sink posted, so the pane holds the whole log before the end is
    // handled.
    QMetaObject::invokeMethod(
        this, [this, outcome]() { onWorkerEnded(outcome); }, Qt::QueuedConnection);
}

void CInterimTaskView::onWorkerEnded(RunOutcome outcome) {
    joinWorker();
    setBusy(false);
    // A completed run, with or without errors, first announces the task's name. Every run then
    // emits taskFinished with an empty name, followed by workerEnded, which StopAndWait waits for.
    if (outcome == RunOutcome::Completed || outcome == RunOutcome::CompletedWithErrors) {
        emit taskFinished(qs(task().name));
    }
    emit taskFinished(QString());
    emit workerEnded();
}

void CInterimTaskView::StopAndWait() {
    // No thread was started, or it has been reaped already: nothing to stop.
    if (!m_worker.joinable()) {
        return;
    }
    RunOrStop(false);
    // Busy until the worker's end has been handled here, so the main window always hears
    // taskFinished, also from a view about to be destroyed.
    if (QueryBusy()) {
        QEventLoop loop;
        connect(this, &CInterimTaskView::workerEnded, &loop, &QEventLoop::quit);
        // User input is held back while waiting, so no click can start another run in the
        // meantime.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    joinWorker();
}

void CInterimTaskView::joinWorker() {
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void CInterimTaskView::appendToPane(const QString& text, LogStyle style) {
    QTextCharFormat format;
    // OperationHead and Outcome are bold dark grey, Emphasised is bold, Error is bold red; every
    // other style keeps the default format.
    switch (style) {
    case LogStyle::OperationHead:
    case LogStyle::Outcome:
        format.setFontWeight(QFont::Bold);
        format.setForeground(QColor(64, 64, 64));
        break;
    case LogStyle::Emphasised:
        format.setFontWeight(QFont::Bold);
        break;
    case LogStyle::Error:
        format.setFontWeight(QFont::Bold);
        format.setForeground(Qt::red);
        break;
    default:
        break;
    }
    // Entries always go at the end, whatever the user's cursor or selection.
    QTextCursor cursor(m_pane->document());
    cursor.movePosition(QTextCursor::End);
    QString shown = text;
    // The first entry's line feed would leave an empty first line.
    if (m_pane->document()->isEmpty() && shown.startsWith(QLatin1Char('\n'))) {
        shown.remove(0, 1);
    }
    cursor.insertText(shown, format);
}

QString CInterimTaskView::logTextForTesting() const {
    return m_pane->toPlainText();
}

} // namespace tdv
