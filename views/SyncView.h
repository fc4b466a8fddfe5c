// CSyncView: the tab page of a two-way or one-way synchronization task. The toolbar holds the
// two path boxes with their "Browse" menus, "Settings", "Process" and "Sync"; below come the
// title strip, the results pane (progress strip and list) and the log pane.
//
// The view drives the engine's run driver stage by stage from a thread of its own: "Process"
// starts a run and analyses, "Sync" applies the plan the trees hold then and finishes the run
// (closing line, "CmdAfter", check analysis). An automatic run goes through all of it. While a
// stage runs, "Process" or "Sync" stops it; "Sync" after a stopped apply carries out the rest of
// the same plan. A plan that passes one of the task's deletion limits is applied only when the
// person says so. The GUI thread never waits on the worker; the worker reaches the window only
// through queued calls.
//
// Questions and pickers go through virtual seams so tests can answer them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <QList>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QString>

#include "views/StagedTaskView.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QToolButton;
class QTreeView;

namespace tdv {

class CComparisonModel;
class CDlgBrowse;
class CLogPane;
class CPathBox;
class CProgressStrip;
class CTitleStrip;
class CRunDriver;
struct SFolderForms;

class CSyncView : public CStagedTaskView {
    Q_OBJECT

public:
    // The phases of the run state machine; each decides what the buttons show.
    enum class Phase { Opened, Analysing, Analysed, Applying, Checking };

    CSyncView(const STaskRecord& task, SettingsStore& store, QWidget* parent = nullptr);
    ~CSyncView() override;

    void taskChanged() override;

    // "Process": analyses, or stops the stage that runs.
    void process();
    // "Sync": applies the plan, or stops the stage that runs.
    void sync();

    [[nodiscard]] Phase phase() const { return m_phase; }
    [[nodiscard]] CPathBox* leftBox() const { return m_leftBox; }
    [[nodiscard]] CPathBox* rightBox() const { return m_rightBox; }
    [[nodiscard]] QToolButton* processButton() const { return m_process; }
    [[nodiscard]] QToolButton* syncButton() const { return m_sync; }
    [[nodiscard]] QToolButton* settingsButton() const { return m_settings; }
    [[nodiscard]] QToolButton* leftBrowseButton() const { return m_leftBrowse; }
    [[nodiscard]] QToolButton* rightBrowseButton() const { return m_rightBrowse; }
    [[nodiscard]] CTitleStrip* titleStrip() const { return m_title; }
    [[nodiscard]] CProgressStrip* progressStrip() const { return m_progress; }
    [[nodiscard]] CLogPane* logPane() const { return m_log; }
    [[nodiscard]] QTreeView* resultsList() const { return m_list; }
    [[nodiscard]] CComparisonModel* comparisonModel() const { return m_model; }
    [[nodiscard]] QMenu* browseMenu(bool left) const { return left ? m_leftMenu : m_rightMenu; }
    // "View" and its filter menu; the row menu of the comparison list.
    [[nodiscard]] QToolButton* viewButton() const { return m_view; }
    [[nodiscard]] QMenu* filterMenu() const { return m_filterMenu; }
    [[nodiscard]] QMenu* rowMenu() const { return m_rowMenu; }
    // The entry of a filter (32821-32828) or of a row command (32789-32799); null for others.
    [[nodiscard]] QAction* filterEntry(int filter) const;
    [[nodiscard]] QAction* rowCommand(int command) const;

protected:
    void stopRun() override;
    void startAnalysis(int automatic) override;
    bool startSecondStage() override { return startApply(); }
    [[nodiscard]] bool analysed() const override { return m_phase == Phase::Analysed; }
    // The seams where a person answers; tests override them.
    // The folder picked for a side; nothing when cancelled.
    virtual std::optional<QString> pickFolder(const QString& start);
    // Runs the browse dialog of a provider menu entry; true on OK.
    virtual bool runBrowseDialog(CDlgBrowse& dialog);
    // The login prompt of a run whose server side has no login, on the GUI thread: the browse
    // dialog in login mode. True with user and password when the person gave them.
    virtual bool promptLogin(const QString& caption, const QString& location, std::uint8_t kind,
                             std::string& user, std::string& password);
    // Opens a file or folder of an analysed side with the desktop's opener.
    virtual void openLocation(const QString& path);

private:
    class Engine;
    struct WorkerOutput;
    enum class Work { Analyse, Apply };

    void buildToolbar();
    void buildBrowseMenu(bool left);
    void setPhase(Phase phase);
    void applyButtonStates();
    // False when the person declined to apply a plan that passes a deletion limit.
    bool startApply();
    // Asks before a run started by hand applies a plan that passes one of the task's deletion
    // limits; true to go on.
    [[nodiscard]] bool confirmDeletionLimit();
    void startWorker(Work work, int automatic);
    void runOnWorker(Work work, int automatic);
    // Results of the worker, on the GUI thread.
    void onStageBegins(int commandType, bool checking);
    void onAnalysed(bool ok, int automatic);
    // paused: the stopped apply left the run's plan to go on with (the engine's resumable apply).
    void onApplied(bool ok, bool paused);
    void onRunEnded(bool applied);
    // What the worker queued for the window since the last call.
    void takeOutput(WorkerOutput& output);
    void failIdle();
    // The analysed trees reach the list (and the title strip its summary).
    void showAnalysis();
    // Before a stage may change the trees again.
    void hideAnalysis();
    // A side's box took another text (typed, picked from the history, browsed). moved: the
    // side changes even when its text does not (another login on the same server).
    void pathChanged(bool left, bool moved = false);
    // A plan belongs to the two locations it was made for: once a side changes, the list is
    // emptied and "Sync" waits for the next analysis. A check analysis that runs meanwhile is
    // not shown when it ends.
    void discardPlan();
    void updateDiskUsage();
    // Folders on removable drives go into their label form in the boxes and the task (stored);
    // returns both sides' forms.
    std::pair<SFolderForms, SFolderForms> showRemovableFolders();
    [[nodiscard]] bool checkManualStart();
    void openSettings();
    void browseLocal(bool left);
    void browseServer(bool left, std::uint8_t kind);
    // A side's login as the person gave it (empty: signed out), kept with the task: the
    // password goes to the vault, never into the settings file.
    void keepLogin(bool left, const std::string& user, const std::string& password);
    // The caption of the browse dialog for a kind and side: "SFTP (Left Folder)".
    [[nodiscard]] static QString browseCaption(std::uint8_t kind, bool left);
    // Where the servers' host keys and TLS servers are kept: beside the settings file.
    [[nodiscard]] std::string configFolder();

    // The list's menus and columns (SyncViewMenus.cpp).
    void buildViewStrip();
    void buildRowMenu();
    void chooseFilter(int filter);
    void updateFilterEntries();
    // The row menu for the row at index: false when there is none to show.
    bool prepareRowMenu(const QModelIndex& index);
    void runRowCommand(int command);
    [[nodiscard]] bool mayDelete();
    void sizeColumns();
    // Narrows the times and then the sizes, down to a floor each, so that the name keeps some
    // room and the state and action stay in sight; widens them again up to what they need.
    void fitColumns();
    void followListWidth();

    QTreeView* m_list = nullptr;
    CComparisonModel* m_model = nullptr;
    CPathBox* m_leftBox = nullptr;
    CPathBox* m_rightBox = nullptr;
    QToolButton* m_leftBrowse = nullptr;
    QToolButton* m_rightBrowse = nullptr;
    QMenu* m_leftMenu = nullptr;
    QMenu* m_rightMenu = nullptr;
    QToolButton* m_settings = nullptr;
    QToolButton* m_process = nullptr;
    QToolButton* m_sync = nullptr;
    QToolButton* m_view = nullptr;
    QMenu* m_filterMenu = nullptr;
    QActionGroup* m_filters = nullptr;
    QMenu* m_rowMenu = nullptr;
    QList<QAction*> m_rowCommands;
    // The row last right-clicked; invalid once the rows are made again.
    QPersistentModelIndex m_contextRow;
    int m_sizedColumns = 0;
    QList<int> m_neededWidths;     // by column: what the widest text needs
    bool m_fittingColumns = false; // the header's resizes are the fit's own
    bool m_columnsSizedByHand = false;

    Phase m_phase = Phase::Opened;
    bool m_syncEnabled = false;        // kept across a failed stage
    bool m_applyAfterAnalysis = false; // "Sync" found no analysed run to apply
    bool m_planDiscarded = false;      // a side changed since the engine's plan was made

    // The run, shared with the worker like the run's record; stop() may reach it at any time.
    std::unique_ptr<Engine> m_engine;
};

} // namespace tdv
