// CBackupView: the tab page of a backup task. The toolbar holds the sources' and destinations'
// path boxes (several folders joined with " | ") with their "Browse" buttons, "Settings",
// "Process" and "Back up"; below come the title strip, the results pane (progress strip and the
// list of what the sources hold) and the log pane.
//
// The view drives the engine's backup run stage by stage from a thread of its own: "Process"
// starts a run and reads the sources, "Back up" copies into every destination and ends the run.
// An automatic run goes through both. While a stage runs, "Process" or "Back up" stops it. The GUI
// thread never waits on the worker; the worker reaches the window only through queued calls.
//
// Questions, pickers and the settings dialog go through virtual seams so tests can answer them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QMessageBox>
#include <QString>

#include "views/TaskView.h"

class QToolButton;

namespace tdv {

class CItemTreeList;
class CLogPane;
class CPathBox;
class CProgressStrip;
class CTitleStrip;

class CBackupView : public CTaskView {
    Q_OBJECT

public:
    enum class Phase { Opened, Analysing, Analysed, BackingUp };

    CBackupView(const STaskRecord& task, SettingsStore& store, QWidget* parent = nullptr);
    ~CBackupView() override;

    void RunOrStop(bool run) override;
    void StopAndWait() override;
    void taskChanged() override;

    // "Process": reads the sources, or stops the stage that runs.
    void process();
    // "Back up": copies into the destinations, or stops the stage that runs.
    void backUp();

    [[nodiscard]] Phase phase() const { return m_phase; }
    [[nodiscard]] CPathBox* sourceBox() const { return m_sourceBox; }
    [[nodiscard]] CPathBox* destinationBox() const { return m_destinationBox; }
    [[nodiscard]] QToolButton* processButton() const { return m_process; }
    [[nodiscard]] QToolButton* backUpButton() const { return m_backUp; }
    [[nodiscard]] QToolButton* settingsButton() const { return m_settings; }
    [[nodiscard]] QToolButton* sourceBrowseButton() const { return m_sourceBrowse; }
    [[nodiscard]] QToolButton* destinationBrowseButton() const { return m_destinationBrowse; }
    [[nodiscard]] CTitleStrip* titleStrip() const { return m_title; }
    [[nodiscard]] CProgressStrip* progressStrip() const { return m_progress; }
    [[nodiscard]] CLogPane* logPane() const { return m_log; }
    [[nodiscard]] CItemTreeList* resultsList() const { return m_list; }

    // Called on the worker thread right before each stage begins: a test can hold it there.
    void setBeforeStageForTesting(std::function<void()> hook) {
        m_beforeStageForTesting = std::move(hook);
    }

signals:
    // A stage's result reached the view.
    void stageHandled();
    // The worker of the last stage has ended and been reaped.
    void workerEnded();

protected:
    void autoRun(int parameter) override;
    virtual QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text,
                                                QMessageBox::StandardButtons buttons);
    // The folders chosen for a list (sources or destinations); nothing when cancelled.
    virtual std::optional<QString> chooseFolders(const QString& caption, const QString& current);
    // The task settings; true on OK.
    virtual bool runSettingsDialog(STaskRecord& record);

private:
    class Engine;
    enum class Work { Analyse, BackUp };

    void buildToolbar();
    void setPhase(Phase phase);
    void applyButtonStates();
    // Folders on removable drives into label form in the boxes and the task; asks whether their
    // drives should start the task when ask is set. False when a start check refused the run.
    bool prepareFolders(bool ask, int automatic);
    void startAnalysis(int automatic);
    void startBackUp();
    void stop(int statusText);
    void startWorker(Work work, int automatic);
    void runOnWorker(Work work, int automatic);
    void onStageBegins(int commandType);
    void onAnalysed(bool ok, int automatic);
    void onBackedUp(bool ok);
    void onWorkerEnded();
    void failIdle();
    void showSizeRequired();
    void joinWorker();
    void pathChanged(bool sources);
    void rememberPath(int which, const std::string& path);
    void storeTask();
    void openSettings();
    void browse(bool sources);

    CTitleStrip* m_title = nullptr;
    CProgressStrip* m_progress = nullptr;
    CLogPane* m_log = nullptr;
    CItemTreeList* m_list = nullptr;
    CPathBox* m_sourceBox = nullptr;
    CPathBox* m_destinationBox = nullptr;
    QToolButton* m_sourceBrowse = nullptr;
    QToolButton* m_destinationBrowse = nullptr;
    QToolButton* m_settings = nullptr;
    QToolButton* m_process = nullptr;
    QToolButton* m_backUp = nullptr;

    Phase m_phase = Phase::Opened;
    bool m_running = false;
    int m_runOrigin = -1; // -1 idle, 0 manual analysis, 1 manual backup, 2 automatic
    int m_stageCount = 0;
    bool m_backUpAfterAnalysis = false; // "Back up" found nothing analysed
    bool m_backUpWhenWorkerEnds = false;
    bool m_workerActive = false;
    bool m_closing = false;
    int m_stopping = 0; // the status text of a stop asked for while the stage ends

    STaskRecord m_runRecord;
    std::unique_ptr<Engine> m_engine;
    std::thread m_worker;
    std::function<void()> m_beforeStageForTesting;
};

} // namespace tdv
