// CMainFrame: the main window. It owns the settings store, the label list and the task tree,
// one tab page per task (its view), the schedule and real-time registries the views are
// registered with, the status bar, the tray icon and the global commands.
//
// Every method runs on the GUI thread. The views list lines up with the store's task list,
// position by position; a task that got no tab page (the tab limit) has a null view there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "engine/Triggers.h"
#include "model/TaskRecord.h"

class QDialog;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace tdv {

class CDlgNewTask;
class CTaskView;
class CVolumeArrivals;
class CredentialVault;
class SettingsStore;

// The tab container holds at most this many pages.
inline constexpr int kMaxTabPages = 80;

// Command numbers of the menus, the toolbar and the tray; a menu's text is looked up under its
// command number + 2000.
enum Command : int {
    kCmdNewSync = 1,
    kCmdNewBackup = 2,
    kCmdSchedule = 4,
    kCmdOptions = 5,
    kCmdOnlineHelp = 6,
    kCmdAbout = 7,
    kCmdOrganize = 9,
    kCmdTrayAbout = 32771,
    kCmdTrayExit = 32772,
    kCmdTrayRunAll = 32773,
    kCmdTrayStopAll = 32774,
    kCmdTrayShow = 32775,
    kCmdTrayHide = 32776,
    kCmdMenuNewSync = 32777,
    kCmdMenuNewBackup = 32778,
    kCmdMenuOptions = 32779,
    kCmdMenuChangeLanguage = 32780,
    kCmdMenuOnlineHelp = 32781,
    kCmdMenuExit = 32782,
    kCmdMenuAbout = 32783,
    kCmdNewLabel = 32829,
    kCmdResumeAll = 32832,
    kCmdPauseAll = 32833,
    kCmdChangeLabel = 32834,
    kCmdDeleteTask = 32835,
    kCmdEditLabel = 32836,
    kCmdDeleteLabel = 32837,
    kCmdResumeLabel = 32838,
    kCmdPauseLabel = 32839,
    kCmdHideOtherLabels = 32840,
    kCmdShowAllLabels = 32841,
};

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    // settingsPath: the settings file; empty for the user's own.
    explicit CMainFrame(std::string settingsPath = {}, QWidget* parent = nullptr);
    ~CMainFrame() override;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // The window's creation: loads the settings, builds the bars, the tree and one tab page per
    // task (the default labels and tasks at the first start). False when the settings cannot be
    // loaded: the reason was shown and the program must end.
    [[nodiscard]] bool create();

    [[nodiscard]] SettingsStore& store() { return *m_store; }
    [[nodiscard]] const std::vector<std::string>& labels() const { return m_labels; }
    // One entry per task of the store, in its order; null for a task without a tab page. The
    // views' AutoRun is how drive arrivals start tasks.
    [[nodiscard]] const std::vector<CTaskView*>& views() const { return m_views; }
    // A removable volume was mounted (name: its label, or its UUID): AutoRun for the tasks
    // started by their drives that name it.
    void onVolumeArrived(const QString& name);
    [[nodiscard]] QTreeWidget* tree() const { return m_tree; }
    [[nodiscard]] QTreeWidgetItem* rootItem() const { return m_root; }
    // The label's tree item, or null.
    [[nodiscard]] QTreeWidgetItem* labelItem(const std::string& label) const;
    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }
    [[nodiscard]] QString statusText(int pane) const;
    [[nodiscard]] int runningTasks() const { return m_running; }
    [[nodiscard]] bool busyIconShown() const { return m_busyIconShown; }
    // Null when the desktop has no tray.
    [[nodiscard]] QSystemTrayIcon* trayIcon() const { return m_tray; }
    [[nodiscard]] QMenu* trayMenu() const { return m_trayMenu; }
    // The tray menu's entries as they are about to show (Show and Hide never both).
    void updateTrayMenu();
    // After the options changed: the icon shows when "TrayIcon" is set, else it goes.
    void applyTrayOption();
    [[nodiscard]] CScheduleRegistry& scheduleRegistry() { return m_schedules; }
    [[nodiscard]] CRealTimeRegistry& realTimeRegistry() { return m_realTime; }

    // Gives the task a default name when it has none, makes its view and tab page and registers
    // it with the triggers; null when the tab container is full (the person was told).
    CTaskView* OpenTaskView(STaskRecord& task);
    // Stops and deletes the task at that position: its view's run, its trigger registrations,
    // its rows and its tree item. The caller removes the tab page. False when nothing was
    // deleted (no such position, or the rows could not be deleted: the person was told).
    bool DeleteTaskAt(std::size_t position);

    // The task tree's commands; item is the tree item the command acts on.
    void newLabel();
    void editLabel(QTreeWidgetItem* label);
    void deleteLabel(QTreeWidgetItem* label);
    void changeLabel(QTreeWidgetItem* task);
    void deleteTask(QTreeWidgetItem* task);
    // Root (or null): every task of every label; a label: its tasks.
    void runOrStopUnder(QTreeWidgetItem* item, bool run);
    void hideOtherLabels(QTreeWidgetItem* label);
    void showAllLabels();
    // The context menu of a tree item (null: empty space); the caller owns it.
    [[nodiscard]] QMenu* contextMenuFor(QTreeWidgetItem* item);
    // The close button of a tab page: asks, then deletes its task. False when nothing closed.
    bool closeTab(int index);

    // Global commands.
    void newSyncTask();
    void newBackupTask();
    void openOrganizeView();
    void runOrStopAll(bool run);
    void showMainWindow();
    void hideMainWindow();
    // Stops every view and ends the program.
    void exitProgram();

public slots:
    void onOptions();
    void onAbout();
    void onChangeLanguage();
    void onOnlineHelp();
    void onSchedule();

signals:
    // The program is to end (Exit, or a close that does not hide to the tray).
    void programEnds();
    // The language changed: the program is to start again once this copy has stopped its views
    // (main() starts the new copy; programEnds follows).
    void restartRequested();

protected:
    // The seams where a person answers; tests override them.
    virtual QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text,
                                                QMessageBox::StandardButtons buttons);
    // The new label's or the edited label's name; nothing when cancelled.
    virtual std::optional<QString> askLabelName(const QString& caption, const QString& name);
    // The task's new label from the label list or typed; nothing when cancelled.
    virtual std::optional<QString> askChangeLabel(const QStringList& labels,
                                                  const QString& current);
    // Runs the new-task dialog; true on OK.
    virtual bool runNewTaskDialog(CDlgNewTask& dialog);
    // Runs Options, About or Change Language; the dialog's result.
    virtual int runDialog(QDialog& dialog);
    virtual void showBalloon(const QString& title, const QString& text);
    // A question answered by an action that the button names ("Delete") or by "Cancel"; true
    // for the action.
    virtual bool confirm(const QString& text, const QString& action);
    // Whether the main window is the one the person works in.
    [[nodiscard]] virtual bool isForeground() const;
    // Whether the desktop has a system tray that a hidden window can come back from.
    [[nodiscard]] virtual bool trayAvailable() const;
    // The view of a task.
    [[nodiscard]] virtual CTaskView* createView(const STaskRecord& task);

    void closeEvent(QCloseEvent* event) override;
    // The tree's context menus, from the mouse or the menu key.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildBars();
    void buildTree();
    void buildTray();
    void createDefaultTasks();
    void addDefaultTask(std::uint8_t kind, const std::string& label);
    void newTask(bool backup);
    // Adds a tab page for the view; false when the container is full (told, view deleted).
    bool addPage(QWidget* page, const QString& title);
    void updateCloseButtons();
    // A view stored its task's changed settings or locations: registered again, name shown.
    void taskEdited(CTaskView* view);
    void insertTaskItem(CTaskView* view);
    // The label list and table: adds the name, its item and map entry; false (told) on failure.
    bool addLabel(const std::string& name);
    bool removeLabel(const std::string& name, bool deleteItem);
    [[nodiscard]] CTaskView* viewOf(QTreeWidgetItem* item) const;
    // Turns the tabs to the page of a task's tree item; other items change nothing.
    void showPageOf(QTreeWidgetItem* item);
    [[nodiscard]] std::optional<std::size_t> positionOf(const CTaskView* view) const;
    bool deleteTaskAndPage(CTaskView* view);
    void stopAllViews();
    void showTrayIcon();
    void onTaskStarted();
    void onTaskFinished(const QString& name);
    void updateStatus();
    void unknownError();

    std::unique_ptr<CredentialVault> m_vault;
    std::unique_ptr<SettingsStore> m_store;
    std::vector<std::string> m_labels;
    std::map<std::string, QTreeWidgetItem*> m_labelItems;
    std::vector<CTaskView*> m_views;
    CScheduleRegistry m_schedules;
    CRealTimeRegistry m_realTime;
    CVolumeArrivals* m_volumeArrivals = nullptr;

    QTreeWidget* m_tree = nullptr;
    QTreeWidgetItem* m_root = nullptr;
    QTabWidget* m_tabs = nullptr;
    QLabel* m_statusPanes[2] = {nullptr, nullptr};
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_trayShow = nullptr;
    QAction* m_trayHide = nullptr;
    int m_running = 0;
    bool m_busyIconShown = false;
    bool m_created = false;
};

} // namespace tdv
