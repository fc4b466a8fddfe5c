// CStagedTaskView: what the task views that drive an engine run stage by stage share. A stage
// runs on a thread of the view's own; the GUI thread never waits on it, and the worker reaches
// the window only through queued calls, the last of them onWorkerEnded. The first stage reads
// (analyses); the second writes (applies, backs up). An automatic run, or a second stage asked
// for before anything was analysed, starts the second stage once the first stage's worker has
// ended. The view also keeps the path histories and stores its task.
//
// GUI thread only, but for the worker's queued calls and the ...ForTesting hooks.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <QMessageBox>
#include <QString>

#include "views/TaskView.h"

namespace tdv {

class CLogPane;
class CProgressStrip;
class CTitleStrip;

class CStagedTaskView : public CTaskView {
    Q_OBJECT

public:
    // secondStageParameter: the automatic run's parameter that asks for the second stage alone.
    CStagedTaskView(const STaskRecord& task, SettingsStore& store, int secondStageParameter,
                    QWidget* parent = nullptr);
    // A derived view calls StopAndWait in its own destructor: the worker uses its engine.
    ~CStagedTaskView() override;

    void RunOrStop(bool run) override;
    void StopAndWait() override;

    [[nodiscard]] bool isRunning() const { return m_running; }

    // Called on the worker thread right before each stage begins (after the previous stage's
    // results reached the GUI thread's queue): a test can hold a stage there.
    void setBeforeStageForTesting(std::function<void()> hook) {
        m_beforeStageForTesting = std::move(hook);
    }
    // Called on the worker thread each time a copy has been carried out: a test can hold an
    // apply half way.
    void setAfterCopyForTesting(std::function<void()> hook) {
        m_afterCopyForTesting = std::move(hook);
    }

signals:
    // A stage the worker ran has ended and the view has taken its result.
    void stageHandled();
    // The worker of the last stage has ended and been reaped.
    void workerEnded();

protected:
    void autoRun(int parameter) override;
    // The seams where a person answers; tests override them.
    virtual QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text,
                                                QMessageBox::StandardButtons buttons);
    // The task settings; true on OK.
    virtual bool runSettingsDialog(STaskRecord& record);

    // Asks the run going on, if any, to stop; from the GUI thread at any time.
    virtual void stopRun() = 0;
    // automatic: 0 manual, 1 automatic, 2 started by RunOrStop.
    virtual void startAnalysis(int automatic) = 0;
    // False when nothing started (the person declined a question first).
    virtual bool startSecondStage() = 0;
    // The analysis's result stands, so a second stage may follow it.
    [[nodiscard]] virtual bool analysed() const = 0;

    // Stops the stage that runs; statusText shows until the stage has ended.
    void stop(int statusText);
    // Runs work on a new worker thread; the last thing work posts is onWorkerEnded.
    void startWorker(std::function<void()> work);
    // On the worker, right before a stage begins.
    void beforeStage() const;
    // On the worker, when a copy has been carried out.
    void afterCopy() const {
        if (m_afterCopyForTesting) {
            m_afterCopyForTesting();
        }
    }
    void joinWorker();
    // On the GUI thread, once the worker posted its last word.
    void onWorkerEnded();
    // Puts path first into a history, once whatever its case.
    void rememberPath(int which, const std::string& path);
    // Writes the view's copy of the task into the store; a failure goes into the log pane.
    void storeTask();

    // The frame's pieces the derived view builds.
    CTitleStrip* m_title = nullptr;
    CProgressStrip* m_progress = nullptr;
    CLogPane* m_log = nullptr;

    bool m_running = false;
    int m_runOrigin = -1; // -1 idle, 0 manual analysis, 1 manual second stage, 2 automatic
    int m_stageCount = 0;
    bool m_secondStageWhenWorkerEnds = false; // an analysis is followed by the second stage
    bool m_workerActive = false;              // a worker runs or its end is still queued
    bool m_closing = false;                   // StopAndWait came: no stage starts any more
    int m_stopping = 0; // 0, or the status text of the stop asked for while the stage ends

    // The run's copy of the task, shared with the worker; the worker only touches it while a
    // stage runs, the GUI thread only between stages.
    STaskRecord m_runRecord;

private:
    const int m_secondStageParameter;
    std::thread m_worker;
    std::function<void()> m_beforeStageForTesting;
    std::function<void()> m_afterCopyForTesting;
};

} // namespace tdv
