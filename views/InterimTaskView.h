// CInterimTaskView: the tab page of a task until the views of its kind come: a title strip (the
// task's name and locations), a read-only log pane, and runs of every stage in a row through the
// engine's run driver, made from a thread of the view's own; its button starts a run or stops the
// one going on. Each run holds the task's run lock,
// so a task the daemon or `task run` is running is not started a second time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QString>

#include "engine/RunDriver.h"
#include "views/TaskView.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tdv {

class CInterimTaskView : public CTaskView {
    Q_OBJECT

public:
    CInterimTaskView(const STaskRecord& task, SettingsStore& store, QWidget* parent = nullptr);
    ~CInterimTaskView() override;

    void RunOrStop(bool run) override;
    void StopAndWait() override;
    void taskChanged() override;

    // The log pane's text, for tests.
    [[nodiscard]] QString logTextForTesting() const;
    // Called on the worker thread when a run's analysis is done, before its apply.
    void setBeforeApplyForTesting(std::function<void()> hook) {
        m_beforeApplyForTesting = std::move(hook);
    }

protected:
    void autoRun(int parameter) override;

signals:
    // The worker of the last run has ended (queued from the worker).
    void workerEnded();

private:
    class PaneSink;
    void startRun();
    void runOnWorker(STaskRecord record);
    void onWorkerEnded(RunOutcome outcome);
    void appendToPane(const QString& text, LogStyle style);
    void joinWorker();

    QLabel* m_title = nullptr;
    QLabel* m_locations = nullptr;
    QPlainTextEdit* m_pane = nullptr;
    QPushButton* m_run = nullptr;

    std::mutex m_lock; // guards m_running and m_stopRequested
    CTask* m_running = nullptr;
    bool m_stopRequested = false;
    std::thread m_worker;
    std::function<void()> m_beforeApplyForTesting;
};

} // namespace tdv
