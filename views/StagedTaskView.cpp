/*
 * Carries the run lifecycle every staged view shares: RunOrStop and autoRun start a stage only
 * when no run, no worker and no close is under way, startWorker puts the stage on m_worker, and
 * onWorkerEnded, which the worker posts last, reaps the thread and may chain the second stage.
 * StopAndWait marks the view closing and runs a local event loop until workerEnded, so the
 * worker's queued calls still reach the window while it ends. Path histories are kept capped and
 * case-blind, and the view's task is copied back into the store.
 */
#include "views/StagedTaskView.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <QDialog>
#include <QEventLoop>

#include "dialogs/DlgTaskSettings.h"
#include "persistence/SettingsStore.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/ProgressStrip.h"
#include "views/TaskFrame.h"
#include "views/ViewText.h"

namespace tdv {

namespace {

// The most entries a path history keeps; the oldest go after an insertion passes it.
constexpr int kHistoryLimit = 20;

} // namespace

CStagedTaskView::CStagedTaskView(const STaskRecord& task, SettingsStore& store,
                                 int secondStageParameter, QWidget* parent)
    : CTaskView(task, store, parent), m_secondStageParameter(secondStageParameter) {}

CStagedTaskView::~CStagedTaskView() {
    joinWorker();
}

void CStagedTaskView::RunOrStop(bool run) {
    if (run) {
        if (!m_running && !m_workerActive && !m_closing) {
            // A run started through RunOrStop counts as automatic (origin 2) and analyses with
            // automatic 2, which the derived view treats as automatic since it is above 0.
            m_runOrigin = 2;
            startAnalysis(2);
        }
        return;
    }
    // Stopping while nothing runs does nothing, even if a stopped worker is still ending.
    if (m_running) {
        m_runOrigin = -1;
        stop(kTextChooseFoldersThenProcess);
    }
}

void CStagedTaskView::autoRun(int parameter) {
    if (m_running || m_workerActive || m_closing) {
        return;
    }
    m_runOrigin = 2;
    // The parameter that names the second stage runs it alone; its false result (the person
    // declined) needs nothing more here.
    if (parameter == m_secondStageParameter) {
        (void)startSecondStage();
    } else {
        startAnalysis(1);
    }
}

void CStagedTaskView::stop(int statusText) {
    stopRun();
    m_running = false;
    setBusy(false);
    // The stop's status text is kept so the stage-end handlers show it in place of their own once
    // the stage has ended.
    m_stopping = statusText;
    m_title->setStatus(textOf(statusText));
}

// Both flags are set on the GUI thread before the thread exists; m_workerActive stays true until
// onWorkerEnded clears it, and a new stage starts with no stop pending.
void CStagedTaskView::startWorker(std::function<void()> work) {
    m_workerActive = true;
    m_stopping = 0;
    // Assigning over a thread that is still joinable ends the program, so every caller must have
    // joined the previous worker first.
    m_worker = std::thread(std::move(work));
}

void CStagedTaskView::beforeStage() const {
    if (m_beforeStageForTesting) {
        m_beforeStageForTesting();
    }
}

void CStagedTaskView::joinWorker() {
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void CStagedTaskView::onWorkerEnded() {
    // The worker's last act is posting this call, so the join only waits for its function to
    // return.
    joinWorker();
    m_workerActive = false;
    if (m_secondStageWhenWorkerEnds) {
        m_secondStageWhenWorkerEnds = false;
        // A chained second stage starts only while the view is not closing and the analysis still
        // stands; when it starts, workerEnded waits for that stage's worker instead, otherwise the
        // strip the analysis left open closes.
        if (!m_closing && analysed() && startSecondStage()) {
            return;
        }
        m_progress->closeStrip();
    }
    emit workerEnded();
}

void CStagedTaskView::StopAndWait() {
    m_closing = true;
    // With no thread there is nothing to wait for; m_closing alone keeps later stages from
    // starting.
    if (!m_worker.joinable()) {
        return;
    }
    stopRun();
    // The worker posts its last word when it ends; the loop keeps the window alive meanwhile.
    QEventLoop loop;
    connect(this, &CStagedTaskView::workerEnded, &loop, &QEventLoop::quit);
    if (m_worker.joinable()) {
        // Queued worker calls and paints still run in the loop, but no clicks or keys reach the
        // window while it waits.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Whichever way the loop ended, the thread is reaped before the view goes on to destroy what
    // it uses.
    joinWorker();
}

void CStagedTaskView::rememberPath(int which, const std::string& path) {
    if (path.empty()) {
        return;
    }
    // The store's lock covers the history while it is searched and changed.
    const std::lock_guard guard(store().lock());
    std::vector<std::string>& history = store().history(which);
    // Compared as QStrings without case, so "/Data" and "/data" are one entry.
    const bool known = std::any_of(history.begin(), history.end(), [&path](const std::string& e) {
        return qs(e).compare(qs(path), Qt::CaseInsensitive) == 0;
    });
    // A path already in the history stays where it is; only a new one goes in first.
    if (!known) {
        history.insert(history.begin(), path);
    }
    // With 20 entries and a new one, the 21st, the oldest, is dropped.
    if (history.size() > kHistoryLimit) {
        history.resize(kHistoryLimit);
    }
}

void CStagedTaskView::storeTask() {
    for (const std::unique_ptr<STaskRecord>& stored : store().tasks()) {
        // A task numbered 0 never matches, so such a task is not written to the store.
        if (stored && stored->number == task().number && task().number != 0) {
            *stored = task();
            // The stored record already holds the new values when UpdateTask fails; the failure
            // only shows in the log pane.
            if (const SettingsResult result = store().UpdateTask(*stored); !result) {
                m_log->appendEntry(QLatin1Char('\n') + qs(result.text()), LogStyle::Error);
            }
            return;
        }
    }
}

QMessageBox::StandardButton CStagedTaskView::message(QMessageBox::Icon icon, const QString& text,
                                                     QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, textOf(kTextProductName), text, buttons, this);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool CStagedTaskView::runSettingsDialog(STaskRecord& record) {
    SOptions& options = store().options();
    CDlgTaskSettings dialog(
        record, textOf(kTextSettings) + QStringLiteral(" (") + qs(record.name) + QLatin1Char(')'),
        options.TwentyFourHour, false, this);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    // Only the 24-hour option is saved here; the record's edits go back to the caller to store.
    if (dialog.twentyFourHour() != options.TwentyFourHour) {
        options.TwentyFourHour = dialog.twentyFourHour();
        if (const SettingsResult result = store().SaveOptions(); !result) {
            message(QMessageBox::Critical, qs(result.text()), QMessageBox::Ok);
        }
    }
    return true;
}

} // namespace tdv
