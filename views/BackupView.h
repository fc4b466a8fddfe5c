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

#include <memory>
#include <optional>

#include <QMessageBox>
#include <QString>

#include "views/StagedTaskView.h"

class QToolButton;

namespace tdv {

class CItemTreeList;
class CLogPane;
class CPathBox;
class CProgressStrip;
class CTitleStrip;

class CBackupView : public CStagedTaskView {
    Q_OBJECT

public:
    enum class Phase { Opened, Analysing, Analysed, BackingUp };

    CBackupView(const STaskRecord& task, SettingsStore& store, QWidget* parent = nullptr);
    ~CBackupView() override;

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

protected:
    // The folders chosen for a list (sources or destinations); nothing when cancelled.
    virtual std::optional<QString> chooseFolders(const QString& caption, const QString& current);
    void stopRun() override;
    void startAnalysis(int automatic) override;
    bool startSecondStage() override {
        startBackUp();
        return true;
    }
    [[nodiscard]] bool analysed() const override { return m_phase == Phase::Analysed; }

private:
    class Engine;
    enum class Work { Analyse, BackUp };

    void buildToolbar();
    void setPhase(Phase phase);
    void applyButtonStates();
    // Folders on removable drives into label form in the boxes and the task; asks whether their
    // drives should start the task when ask is set. False when a start check refused the run.
    bool prepareFolders(bool ask, int automatic);
    void startBackUp();
    void startWorker(Work work, int automatic);
    void runOnWorker(Work work, int automatic);
    void onStageBegins(int commandType);
    void onAnalysed(bool ok, int automatic);
    // paused: the stopped backup left the run's analysis to go on with.
    void onBackedUp(bool ok, bool paused);
    // resumable: "Back up" stays enabled for the rest of a stopped backup.
    void failIdle(bool resumable = false);
    void showSizeRequired();
    void pathChanged(bool sources);
    void openSettings();
    void browse(bool sources);

    CItemTreeList* m_list = nullptr;
    CPathBox* m_sourceBox = nullptr;
    CPathBox* m_destinationBox = nullptr;
    QToolButton* m_sourceBrowse = nullptr;
    QToolButton* m_destinationBrowse = nullptr;
    QToolButton* m_settings = nullptr;
    QToolButton* m_process = nullptr;
    QToolButton* m_backUp = nullptr;

    Phase m_phase = Phase::Opened;
    bool m_backUpAfterAnalysis = false; // "Back up" found nothing analysed
    std::unique_ptr<Engine> m_engine;
};

} // namespace tdv
