/*
 * Qt Test suite that drives the main window through its test subclass, one fresh temporary
 * settings file per test function and per data row. Helpers turn the label tree, the tab bar, the
 * label list and the menus into strings or integer lists, so whole states can be compared at once.
 * writeSettings prepares a file before a frame starts, and EditingFrame swaps in views whose
 * settings dialog is scripted. Many tests keep the frame inside a block and only read the stored
 * state back with storedState after the frame is destroyed. main swaps out the user's folders
 * before the QApplication exists.
 */
#include "shell/MainFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "dialogs/ControlTexts.h"
#include "dialogs/DlgPathes.h"
#include "dialogs/DlgTaskList.h"
#include "dialogs/DlgTaskSettings.h"
#include "dialogs/MessageBoxes.h"
#include "persistence/Storage.h"
#include "platform/Paths.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "text/TextIds.h"
#include "views/BackupView.h"
#include "views/ComparisonModel.h"
#include "views/PathBox.h"
#include "views/SyncView.h"

namespace tdv {

using test::RecordingView;
using test::storedState;
using test::TestFrame;
using test::viewEvents;

namespace {

// "All(Back up(Back up - Untitled),Synchronize(...))"
QString treeText(const QTreeWidgetItem* item) {
    // Builds the string recursively: the item's first-column text, then its children's strings
    // joined by commas inside parentheses.
    QString text = item->text(0);
    // Only items with children get parentheses, so an empty label prints as its bare name, as
    // "Back up" does in "All(Back up,Synchronize(...))". A label with an empty name prints as
    // nothing between two commas.
    if (item->childCount() > 0) {
        QStringList children;
        for (int i = 0; i < item->childCount(); ++i) {
            children << treeText(item->child(i));
        }
        // Two children "a" and "b" under "L" give "L(a,b)". Nesting repeats the same way at every
        // depth.
        text += QLatin1Char('(') + children.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    return text;
}

// Reads the tabs in index order. QTabWidget::count also counts tabs hidden with setTabVisible, so
// hidden pages still appear in this list.
QStringList tabTexts(const QTabWidget* tabs) {
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i) {
        texts << tabs->tabText(i);
    }
    return texts;
}

// Joins the labels in the order frame.labels() returns them. The "edit label" row shows that this
// order can differ from the order in the tree.
QString labelList(const CMainFrame& frame) {
    QStringList labels;
    for (const std::string& label : frame.labels()) {
        labels << QString::fromStdString(label);
    }
    return labels.join(QLatin1Char(','));
}

// findItems with MatchRecursive can also return the root or a label whose text matches exactly.
// Only an item with both a parent and a grandparent (root, then label, then task) is accepted.
// With no such item the result is nullptr.
QTreeWidgetItem* taskItem(const CMainFrame& frame, const QString& name) {
    const QList<QTreeWidgetItem*> found =
        frame.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    // If several task items carry the same name, the first one found is returned.
    for (QTreeWidgetItem* item : found) {
        if (item->parent() != nullptr && item->parent()->parent() != nullptr) {
            return item;
        }
    }
    return nullptr;
}

// Each separator becomes 0 and every other action becomes its data as an int. A menu layout can
// then be compared as a list such as {kCmdNewLabel, 0, kCmdResumeAll, kCmdPauseAll}.
QList<int> commandsOf(const QMenu* menu) {
    QList<int> commands;
    for (const QAction* action : menu->actions()) {
        commands << (action->isSeparator() ? 0 : action->data().toInt());
    }
    return commands;
}

// The state of a first start: two labels, one task under each.
const QString kFirstStartTree =
    QStringLiteral("All(Back up(Back up - Untitled),Synchronize(Synchronize - Untitled2))");
// Uses the storedState format: the labels in order, then each task as name@label.
const QString kFirstStartStored =
    QStringLiteral("labels: Back up,Synchronize; tasks: Back up - Untitled@Back up,"
                   "Synchronize - Untitled2@Synchronize");

// A settings file holding the labels and the tasks "name@label", written as another run of the
// program would have left it.
void writeSettings(const std::string& path, const std::vector<std::string>& labels,
                   const std::vector<std::pair<std::string, std::string>>& tasks,
                   std::uint8_t trigger = kTriggerManual) {
    // The vault is opened for the same path, so the store writes the file the frame will later
    // read. LoadAll runs first on a file that may not exist yet, with a list that is ignored.
    const std::unique_ptr<CredentialVault> vault = openCredentialVault(path);
    SettingsStore store(path, vault.get());
    std::vector<std::string> none;
    QVERIFY(store.LoadAll(none).ok());
    // Each label is added with its index as the second argument, so {"Home"} gives "Home" at 0.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        QVERIFY(store.AddLabel(labels[i], static_cast<std::int32_t>(i)).ok());
    }
    // A task whose label is not in the labels list is still written. The orphan test relies on
    // exactly that.
    for (const auto& [name, label] : tasks) {
        auto task = std::make_unique<STaskRecord>();
        task->name = name;
        task->label = label;
        task->Trigger = trigger;
        // Both paths point to the folder that holds the settings file, which exists. The task list
        // later shows this folder in both of its path columns.
        task->leftPath = folderOfFile(path);
        task->rightPath = folderOfFile(path);
        QVERIFY(store.AddTask(*task).ok());
        // The record is handed to the store's own list after AddTask has written it.
        store.tasks().push_back(std::move(task));
    }
}

// A synchronization view whose settings dialog applies the test's edit and answers OK.
class EditedSyncView : public CSyncView {
public:
    using CSyncView::CSyncView;
    // Called by runSettingsDialog in place of the dialog. Every test that clicks the settings
    // button sets it first, because calling an empty std::function throws.
    std::function<void(STaskRecord&)> edit;

protected:
    // Replaces the settings dialog: the test's edit is applied to the record and the dialog counts
    // as accepted. The frame's handling after OK then runs without any window.
    bool runSettingsDialog(STaskRecord& record) override {
        edit(record);
        return true;
    }
    // Answers Ok to every message box the view would show, so nothing modal stops the test.
    QMessageBox::StandardButton message(QMessageBox::Icon /*icon*/, const QString& /*text*/,
                                        QMessageBox::StandardButtons /*buttons*/) override {
        return QMessageBox::Ok;
    }
};

// A TestFrame in which every task, whatever its kind, gets an EditedSyncView.
class EditingFrame : public TestFrame {
public:
    using TestFrame::TestFrame;
    // The static_cast is valid only because createView below builds each view.
    EditedSyncView* view(std::size_t position) const {
        return static_cast<EditedSyncView*>(views().at(position));
    }

protected:
    // Called for each task that gets a page, with the frame's store passed on to the view.
    CTaskView* createView(const STaskRecord& task) override {
        return new EditedSyncView(task, store());
    }
};

// Types a path into the box and commits it, as a person does.
void typePath(CPathBox& box, const std::string& path) {
    // The text goes into the editor between beginEdit and endEdit. The true commits the typed path
    // the way a confirmed entry would.
    box.beginEdit();
    box.editorForTesting()->setText(QString::fromStdString(path));
    box.endEdit(true);
}

} // namespace

// Each private slot is a test. A slot ending in _data supplies the rows for the slot of the same
// name, and init and cleanup run around every row.
class MainFrameTest : public QObject {
    Q_OBJECT

private:
    // Recreated for every test row, so no settings file carries over between tests.
    std::unique_ptr<test::TempDir> m_folder;
    // Path of "settings.dat" in the temporary folder. The file need not exist until a frame or
    // writeSettings creates it.
    std::string m_settings;

private slots:
    void init() {
        m_folder = std::make_unique<test::TempDir>();
        m_settings = *m_folder / "settings.dat";
        // viewEvents is a shared log that views append to. Clearing it here means each test
        // compares only its own events.
        viewEvents().clear();
    }
    // Removes the temporary folder and the settings file with it.
    void cleanup() { m_folder.reset(); }

    // Uses the real CMainFrame rather than the test subclass, so the title is the one the program
    // itself sets.
    void titleIsTheProgramName() {
        CMainFrame frame(m_settings);
        QVERIFY(frame.create());
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        // A second start finds the running copy by this title.
        QCOMPARE(frame.windowTitle(), QStringLiteral("Tandrevel"));
    }

    void firstStartMakesTheDefaultLabelsAndTasks() {
        {
            // The frame lives only inside this block, so the file is read back below only after
            // the frame is gone.
            TestFrame frame(m_settings, false);
            QVERIFY(frame.create());
            // With no settings file, create makes two labels and one task under each.
            QCOMPARE(labelList(frame), QStringLiteral("Back up,Synchronize"));
            QCOMPARE(treeText(frame.rootItem()), kFirstStartTree);
            QCOMPARE(tabTexts(frame.tabs()),
                     (QStringList{"Back up - Untitled", "Synchronize - Untitled2"}));
            QVERIFY(frame.tabs()->tabsClosable());
            // Task order matches tab order: index 0 is the backup, index 1 the two-way
            // synchronization.
            QCOMPARE(frame.store().tasks().size(), std::size_t{2});
            QCOMPARE(frame.store().tasks()[0]->kind, std::uint8_t{kTaskBackup});
            QCOMPARE(frame.store().tasks()[1]->kind, std::uint8_t{kTaskTwoWay});
            QCOMPARE(frame.views().size(), std::size_t{2});
            QCOMPARE(frame.views()[1]->treeItem()->text(0),
                     QStringLiteral("Synchronize - Untitled2"));
            // Status pane 0 holds the state and pane 1 the running-task count, which is 0 before
            // anything runs.
            QCOMPARE(frame.statusText(0), QStringLiteral("Ready"));
            QCOMPARE(frame.statusText(1), QStringLiteral("Tasks: 0"));
            // The root is current after start and is drawn in bold as the selection.
            QCOMPARE(frame.tree()->currentItem(), frame.rootItem());
            QVERIFY(frame.rootItem()->font(0).bold());
            QVERIFY(frame.messages.isEmpty());
        }
        // The defaults were written to the file, not only built in memory.
        QCOMPARE(storedState(m_settings), kFirstStartStored);

        // The next start reads the same tree and makes no second set of defaults.
        TestFrame again(m_settings, false);
        // A second frame on the same file reads it back. The tree and the tab count are unchanged,
        // so no second set of defaults was added.
        QVERIFY(again.create());
        QCOMPARE(treeText(again.rootItem()), kFirstStartTree);
        QCOMPARE(again.tabs()->count(), 2);
    }

    // The toolbar is found by its object name. Each non-separator action is recorded as
    // "text=data", and its button must carry the same accessible name as the action's text.
    void barsShowTheirTextsAndCommands() {
        CMainFrame frame(m_settings);
        QVERIFY(frame.create());
        QStringList buttons;
        const auto* toolbar = frame.findChild<QToolBar*>(QStringLiteral("toolbar"));
        QVERIFY(toolbar != nullptr);
        QCOMPARE(toolbar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        for (QAction* action : toolbar->actions()) {
            if (!action->isSeparator()) {
                buttons << action->text() + QLatin1Char('=') + action->data().toString();
                QCOMPARE(toolbar->widgetForAction(action)->accessibleName(), action->text());
            }
        }
        // The order and data of the toolbar entries are fixed. Separators are skipped, so they do
        // not appear here.
        QCOMPARE(buttons, (QStringList{"Synchronize=1", "Back up=2", "Schedule=4", "Options=5",
                                       "Online Help=6", "About=7"}));
        QStringList menuCommands;
        // Each top-level menu becomes "title:commands", with the command numbers separated by
        // spaces and each separator shown as 0.
        for (QAction* menu : frame.menuBar()->actions()) {
            // This lambda is invoked at once and lists the numbers of one menu's actions.
            menuCommands << menu->text() + QLatin1Char(':') + [&]() {
                QStringList entries;
                for (int command : commandsOf(menu->menu())) {
                    entries << QString::number(command);
                }
                return entries.join(QLatin1Char(' '));
            }();
        }
        QCOMPARE(menuCommands, (QStringList{"&File:32777 32778 9 0 32782", "&Edit:32779 32780",
                                            "&Help:32781 32783"}));
        // Actions are found by an object name of "command" plus their number: the File menu holds
        // 9, and "command9" is the Organize entry.
        QVERIFY(frame.findChild<QAction*>(QStringLiteral("command4"))->isEnabled());
        const auto* organize = frame.findChild<QAction*>(QStringLiteral("command9"));
        QCOMPARE(organize->text(), QStringLiteral("&Organize a folder\u2026"));
    }

    // Writes 4096 'x' bytes where the settings file goes. The store cannot read such a file, so
    // create must fail.
    void aSettingsFileThatCannotBeReadEndsTheStart() {
        m_folder->writeFile("settings.dat", std::string(4096, 'x'));
        TestFrame frame(m_settings, false);
        QVERIFY(!frame.create());
        // Exactly one message is shown. It starts with the open error and carries a "Details:"
        // part, but no Administrator hint.
        QCOMPARE(frame.messages.size(), 1);
        QVERIFY2(frame.messages[0].startsWith(
                     "Error opening settings file, make sure it is not write protected"),
                 qPrintable(frame.messages[0]));
        QVERIFY(frame.messages[0].contains(QStringLiteral("\nDetails:")));
        QVERIFY(!frame.messages[0].contains(QStringLiteral("Administrator")));
    }

    // "Orphan" names a label that does not exist. The task is loaded and gets a tab, but no tree
    // item, so its view's treeItem() is nullptr.
    void aTaskWithoutItsLabelGetsATabButNoTreeItem() {
        writeSettings(m_settings, {"Home"}, {{"Kept", "Home"}, {"Orphan", "Gone"}});
        TestFrame frame(m_settings, false);
        QVERIFY(frame.create());
        QCOMPARE(treeText(frame.rootItem()), QStringLiteral("All(Home(Kept))"));
        QCOMPARE(tabTexts(frame.tabs()), (QStringList{"Kept", "Orphan"}));
        QCOMPARE(frame.views()[1]->treeItem(), nullptr);
    }

    // Each trigger kind says which of the two registries should hold the task.
    void triggeredTasksAreRegisteredUntilDeleted_data() {
        QTest::addColumn<int>("trigger");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<bool>("realTime");
        QTest::newRow("manual") << int{kTriggerManual} << false << false;
        QTest::newRow("real time") << int{kTriggerRealTime} << false << true;
        QTest::newRow("scheduled") << int{kTriggerScheduled} << true << false;
    }

    // The task is registered at start according to its trigger. Closing its tab deletes the task
    // and takes it out of both registries.
    void triggeredTasksAreRegisteredUntilDeleted() {
        QFETCH(int, trigger);
        QFETCH(bool, scheduled);
        QFETCH(bool, realTime);
        writeSettings(m_settings, {"Home"}, {{"First", "Home"}, {"Second", "Home"}},
                      static_cast<std::uint8_t>(trigger));
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // The number is read before closing, because index 0 names a different task afterwards.
        const std::int64_t first = frame.store().tasks()[0]->number;
        QCOMPARE(frame.scheduleRegistry().IsRegistered(first), scheduled);
        QCOMPARE(frame.realTimeRegistry().IsRegistered(first), realTime);
        QVERIFY(frame.closeTab(0));
        QVERIFY(!frame.scheduleRegistry().IsRegistered(first));
        QVERIFY(!frame.realTimeRegistry().IsRegistered(first));

        // A task whose rows cannot be deleted stays, and so do its triggers.
        const std::int64_t second = frame.store().tasks()[0]->number;
        // The organize page keeps "Second" from being the last page, which closeTab refuses
        // without a question. Without it the next close would fail for that reason instead of the
        // storage failure.
        frame.openOrganizeView();
        // Arms a storage failure, so deleting the task's rows fails.
        frame.store().storageForTesting().failStepForTesting(1, StorageFailed);
        QVERIFY(!frame.closeTab(0));
        // A failed delete leaves the registrations exactly as they were for this trigger.
        QCOMPARE(frame.scheduleRegistry().IsRegistered(second), scheduled);
        QCOMPARE(frame.realTimeRegistry().IsRegistered(second), realTime);
    }

    // Rows that start from a real-time task and change its trigger. "real time kept" checks that
    // the registration survives an edit that keeps the trigger.
    void editedSettingsRegisterTheTaskAgain_data() {
        QTest::addColumn<int>("trigger");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<bool>("realTime");
        QTest::newRow("to scheduled") << int{kTriggerScheduled} << true << false;
        QTest::newRow("to removable drives") << int{kTriggerRemovableDrive} << false << false;
        QTest::newRow("to manual") << int{kTriggerManual} << false << false;
        QTest::newRow("real time kept") << int{kTriggerRealTime} << false << true;
    }

    void editedSettingsRegisterTheTaskAgain() {
        QFETCH(int, trigger);
        QFETCH(bool, scheduled);
        QFETCH(bool, realTime);
        // The task starts as real time. EditingFrame gives it a view whose settings button runs
        // the edit below.
        writeSettings(m_settings, {"Home"}, {{"Edited", "Home"}}, kTriggerRealTime);
        EditingFrame frame(m_settings, false);
        QVERIFY(frame.create());
        const std::int64_t number = frame.store().tasks()[0]->number;
        QVERIFY(frame.realTimeRegistry().IsRegistered(number));
        EditedSyncView* view = frame.view(0);
        // trigger is captured by value, so the lambda stays valid whenever the view calls it.
        view->edit = [trigger](STaskRecord& record) {
            record.Trigger = static_cast<std::uint8_t>(trigger);
            record.name = "Renamed";
        };
        // The click runs the overridden dialog. The frame then registers the task again for its
        // new trigger, renames its tab and tree item, and stores the record.
        view->settingsButton()->click();
        QCOMPARE(frame.scheduleRegistry().IsRegistered(number), scheduled);
        QCOMPARE(frame.realTimeRegistry().IsRegistered(number), realTime);
        QCOMPARE(tabTexts(frame.tabs()), QStringList{"Renamed"});
        QVERIFY(taskItem(frame, QStringLiteral("Renamed")) != nullptr);
        // The new name and trigger reached the file, and the label is unchanged.
        QCOMPARE(storedState(m_settings), QStringLiteral("labels: Home; tasks: Renamed@Home"));
        QVERIFY(!view->syncButton()->isEnabled());
    }

    // The task list shows every task and changes its run times through the settings dialog:
    // stored, registered again with the schedule, its tab renamed.
    void theTaskListChangesRunTimes() {
        // Two manual tasks under one label. The schedule is changed for the second one only.
        writeSettings(m_settings, {"Home"}, {{"First", "Home"}, {"Second", "Home"}});
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        const std::int64_t second = frame.store().tasks()[1]->number;
        QStringList messages;
        // The hook receives each message instead of a box being shown. It returns true and records
        // the text, and is cleared after the command so later tests see real boxes.
        setMessageHookForTesting([&messages](MessageKind, const QString& shown) {
            messages << shown;
            return true;
        });
        QStringList before;
        QStringList after;
        int openedAt = 0;
        QString caption;
        // Called for each dialog the frame opens. Any dialog that is not the task list gets 0
        // straight back.
        frame.onDialog = [&](QDialog& dialog) {
            auto* list = qobject_cast<CDlgTaskList*>(&dialog);
            if (list == nullptr) {
                return 0;
            }
            caption = dialog.windowTitle();
            // Captures the list's rows, one string per top-level row with its cells joined by '|'.
            const auto rows = [list]() {
                QStringList shown;
                for (int i = 0; i < list->list()->topLevelItemCount(); ++i) {
                    QStringList cells;
                    for (int c = 0; c < list->list()->columnCount(); ++c) {
                        cells << list->list()->topLevelItem(i)->text(c);
                    }
                    shown << cells.join(QLatin1Char('|'));
                }
                return shown;
            };
            before = rows();
            // With no row selected, changing run times shows "Nothing selected" and opens no
            // settings dialog.
            list->changeRunTimes(); // nothing selected
            list->list()->setCurrentItem(list->list()->topLevelItem(1));
            // Runs in place of showing the settings dialog. It records the page the dialog opened
            // on, sets the times page and the general page through controls found by their control
            // ids, renames the task "Nightly" and accepts.
            list->settingsHookForTesting = [&](CDlgTaskSettings& settings) {
                openedAt = settings.currentPageText();
                CTaskPage* times = settings.page(kTextPageTimes);
                for (QRadioButton* button : times->findChildren<QRadioButton*>()) {
                    if (controlId(button) == 1029) {
                        button->setChecked(true);
                    }
                }
                for (QTimeEdit* picker : times->findChildren<QTimeEdit*>()) {
                    if (controlId(picker) == 1034) {
                        picker->setTime(QTime(0, 0));
                    } else if (controlId(picker) == 1033) {
                        picker->setTime(QTime(23, 59));
                    }
                }
                for (QPushButton* button : times->findChildren<QPushButton*>()) {
                    if (controlId(button) == 1021) {
                        button->click();
                    }
                }
                for (QLineEdit* field :
                     settings.page(kTextPageGeneral)->findChildren<QLineEdit*>()) {
                    if (controlId(field) == 1058) {
                        field->setText(QStringLiteral("Nightly"));
                    }
                }
                settings.accept();
                // Reports acceptance only if accept() really left the Accepted result.
                return settings.result() == QDialog::Accepted;
            };
            // With the second row selected, this call goes through the settings hook above, and
            // the rows are captured again afterwards.
            list->changeRunTimes();
            after = rows();
            return 0;
        };
        // Triggering the Schedule action opens the task list. The dialog code above runs inside
        // this call, so its captured values are ready below.
        frame.findChild<QAction*>(QStringLiteral("command4"))->trigger();
        setMessageHookForTesting(nullptr);

        QCOMPARE(caption, QStringLiteral("Schedule"));
        QCOMPARE(messages, QStringList{QStringLiteral("Nothing selected")});
        QCOMPARE(openedAt, int{kTextPageTimes});
        const QString folder = QString::fromStdString(folderOfFile(m_settings));
        // Each row reads name|left|right|N/A|kind|trigger|next run. A manual task has an empty
        // last cell.
        QCOMPARE(before, (QStringList{"First|" + folder + "|" + folder +
                                          "|N/A|2-Way "
                                          "Synchronization|Manual|",
                                      "Second|" + folder + "|" + folder +
                                          "|N/A|2-Way "
                                          "Synchronization|Manual|"}));
        QCOMPARE(after.size(), 2);
        QVERIFY2(after[1].startsWith("Nightly|" + folder + "|" + folder +
                                     "|N/A|2-Way Synchronization|Times|"),
                 qPrintable(after[1]));
        // After the change the last cell holds a next run time, so the row no longer ends with
        // '|'.
        QVERIFY2(!after[1].endsWith(QLatin1Char('|')), "a next run is shown");
        QVERIFY(frame.scheduleRegistry().IsRegistered(second));
        // The schedule registry holds the task and has worked out a next run time for it.
        QVERIFY(frame.scheduleRegistry().NextRun(second) != 0);
        QCOMPARE(tabTexts(frame.tabs()), (QStringList{"First", "Nightly"}));
        QCOMPARE(storedState(m_settings),
                 QStringLiteral("labels: Home; tasks: First@Home,Nightly@Home"));
        // A fresh store reads the file, which shows what was written rather than what is held in
        // memory.
        const std::unique_ptr<CredentialVault> vault = openCredentialVault(m_settings);
        SettingsStore reloaded(m_settings, vault.get());
        std::vector<std::string> labels;
        QVERIFY(reloaded.LoadAll(labels).ok());
        QCOMPARE(int{reloaded.tasks()[1]->Trigger}, int{kTriggerScheduled});
        // The times set in the settings hook were stored as a scheduled trigger with one entry in
        // the schedule's days.
        QCOMPARE(reloaded.tasks()[1]->schedule.days.size(), std::size_t{1});
    }

    // The first default task is a backup and gets a backup view. The second is a synchronization
    // and gets a sync view.
    void eachKindOpensItsView() {
        TestFrame frame(m_settings, false);
        QVERIFY(frame.create());
        QVERIFY(dynamic_cast<CBackupView*>(frame.views()[0]) != nullptr);
        QVERIFY(dynamic_cast<CSyncView*>(frame.views()[1]) != nullptr);
    }

    // Writing the files creates the folders: "left" alone, and "right" with "one" and "one/two"
    // under it.
    void changedPathsAreWatchedAgain() {
        m_folder->writeFile("left/a.txt", "a");
        m_folder->writeFile("right/one/two/b.txt", "b");
        writeSettings(m_settings, {"Home"}, {{"Watched", "Home"}}, kTriggerRealTime);
        EditingFrame frame(m_settings, false);
        QVERIFY(frame.create());
        // Taken before the new paths are typed, to show the count below comes from them.
        const std::size_t before = frame.realTimeRegistry().watcher().watchCount();
        EditedSyncView* view = frame.view(0);
        // Committing each path makes the frame watch the new trees of the real-time task.
        typePath(*view->leftBox(), *m_folder / "left");
        typePath(*view->rightBox(), *m_folder / "right");
        // One watch per folder of each tree: left, then right with its two folders.
        QCOMPARE(frame.realTimeRegistry().watcher().watchCount(), std::size_t{4});
        QVERIFY(before != 4);
        // The typed right path was also written into the stored task record.
        QCOMPARE(frame.store().tasks()[0]->rightPath, std::string(*m_folder / "right"));

        // A task that leaves real time is no longer watched.
        view->edit = [](STaskRecord& record) {
            record.Trigger = kTriggerManual;
        };
        // An edit to the manual trigger takes the task out of real-time registration.
        view->settingsButton()->click();
        QVERIFY(!frame.realTimeRegistry().IsRegistered(frame.store().tasks()[0]->number));
        // QTRY_COMPARE keeps processing events until the count reaches zero or the timeout passes,
        // so the watches need not be dropped at once.
        QTRY_COMPARE(frame.realTimeRegistry().watcher().watchCount(), std::size_t{0});
    }

    // One task more than there are tab pages. The store's count of 81 below fixes kMaxTabPages + 1
    // at 81.
    void the81stTaskGetsNoTabPage() {
        std::vector<std::pair<std::string, std::string>> tasks;
        for (int i = 1; i <= kMaxTabPages + 1; ++i) {
            tasks.emplace_back("Task " + std::to_string(i), "Many");
        }
        writeSettings(m_settings, {"Many"}, tasks);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // Only kMaxTabPages pages open, and the person is told once when the limit is hit.
        QCOMPARE(frame.tabs()->count(), kMaxTabPages);
        QCOMPARE(frame.messages, QStringList{"Max number of tabs reached"});
        QCOMPARE(frame.store().tasks().size(), std::size_t{81});
        // Views keep one slot per task, with nullptr for the task without a page, so views()[i]
        // still matches tasks()[i].
        QCOMPARE(frame.views().size(), std::size_t{81});
        QCOMPARE(frame.views()[80], nullptr);
        // The tree lists only the tasks that got a page.
        QCOMPARE(frame.labelItem("Many")->childCount(), kMaxTabPages);

        // A new task is still stored, and the person is told again that it has no page.
        frame.newSyncTask();
        // The new task brings a second "no page" message, while the tab count stays at the limit.
        QCOMPARE(frame.messages.size(), 2);
        QCOMPARE(frame.tabs()->count(), kMaxTabPages);
        QCOMPARE(frame.store().tasks().size(), std::size_t{82});
        QCOMPARE(frame.views().size(), std::size_t{82});

        // Deleting the task of a page lines the lists up again.
        QVERIFY(frame.closeTab(0));
        QCOMPARE(frame.store().tasks().size(), std::size_t{81});
        QCOMPARE(frame.views().size(), std::size_t{81});
        // What was index 1 is now index 0.
        QCOMPARE(QString::fromStdString(frame.views()[0]->task().name), QStringLiteral("Task 2"));
    }

    // The answer column does three jobs: the typed label name, the label chosen in a change, and
    // the yes/no of a confirmation.
    void labelCommands_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("answer"); // "<cancel>": the dialog is cancelled
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("labels");
        QTest::addColumn<QString>("stored");

        const QString tasks = QStringLiteral(
            "; tasks: Back up - Untitled@Back up,Synchronize - Untitled2@Synchronize");
        // A new label is added after the existing ones in the tree, in labels(), and in the file.
        QTest::newRow("new label") << "new"
                                   << ""
                                   << "Photos"
                                   << "All(Back up(Back up - Untitled),Synchronize(Synchronize - "
                                      "Untitled2),Photos)"
                                   << "Back up,Synchronize,Photos"
                                   << "labels: Back up,Synchronize,Photos" + tasks;
        // An empty name is accepted. It shows as an empty last entry: ",)" in the tree and a
        // trailing comma in the lists.
        QTest::newRow("new label with an empty name")
            << "new"
            << ""
            << ""
            << "All(Back up(Back up - Untitled),Synchronize(Synchronize - Untitled2),)"
            << "Back up,Synchronize,"
            << "labels: Back up,Synchronize," + tasks;
        QTest::newRow("new label cancelled")
            << "new"
            << ""
            << "<cancel>" << kFirstStartTree << "Back up,Synchronize" << kFirstStartStored;
        // Renaming keeps the label's place in the tree but moves it last in labels() and in the
        // file. Its task follows the new name.
        QTest::newRow("edit label")
            << "edit"
            << "Back up"
            << "Archive"
            << "All(Archive(Back up - Untitled),Synchronize(Synchronize - Untitled2))"
            << "Synchronize,Archive"
            << "labels: Synchronize,Archive; tasks: Back up - Untitled@Archive,Synchronize - "
               "Untitled2@Synchronize";
        QTest::newRow("edit label cancelled")
            << "edit"
            << "Back up"
            << "<cancel>" << kFirstStartTree << "Back up,Synchronize" << kFirstStartStored;
        // Moving a task to an existing label leaves its old label in place with no tasks.
        QTest::newRow("change label to another label")
            << "change"
            << "Synchronize - Untitled2"
            << "Back up"
            << "All(Back up(Back up - Untitled,Synchronize - Untitled2),Synchronize)"
            << "Back up,Synchronize"
            << "labels: Back up,Synchronize; tasks: Back up - Untitled@Back up,Synchronize - "
               "Untitled2@Back up";
        // A name that is not a label yet creates the label and moves the task under it.
        QTest::newRow("change label to a new name")
            << "change"
            << "Synchronize - Untitled2"
            << "Photos"
            << "All(Back up(Back up - Untitled),Synchronize,Photos(Synchronize - Untitled2))"
            << "Back up,Synchronize,Photos"
            << "labels: Back up,Synchronize,Photos; tasks: Back up - Untitled@Back up,"
               "Synchronize - Untitled2@Photos";
        // Label names compare case-sensitively, so "synchronize" becomes a new label beside
        // "Synchronize".
        QTest::newRow("change label to a name differing only in case")
            << "change"
            << "Synchronize - Untitled2"
            << "synchronize"
            << "All(Back up(Back up - Untitled),Synchronize,synchronize(Synchronize - Untitled2))"
            << "Back up,Synchronize,synchronize"
            << "labels: Back up,Synchronize,synchronize; tasks: Back up - Untitled@Back up,"
               "Synchronize - Untitled2@synchronize";
        // Choosing the task's own label changes nothing.
        QTest::newRow("change label to the same name")
            << "change"
            << "Synchronize - Untitled2"
            << "Synchronize" << kFirstStartTree << "Back up,Synchronize" << kFirstStartStored;
        QTest::newRow("delete label answered no")
            << "delete"
            << "Synchronize"
            << "no" << kFirstStartTree << "Back up,Synchronize" << kFirstStartStored;
        // Deleting a label after "yes" deletes its task as well.
        QTest::newRow("delete label") << "delete"
                                      << "Synchronize"
                                      << "yes"
                                      << "All(Back up(Back up - Untitled))"
                                      << "Back up"
                                      << "labels: Back up; tasks: Back up - Untitled@Back up";
        // Deleting a task keeps its label, now empty.
        QTest::newRow("delete task")
            << "deleteTask"
            << "Back up - Untitled"
            << "yes"
            << "All(Back up,Synchronize(Synchronize - Untitled2))"
            << "Back up,Synchronize"
            << "labels: Back up,Synchronize; tasks: Synchronize - Untitled2@Synchronize";
    }

    // Runs one label or task command, then checks the tree, the label list and the views in
    // memory, and the file after the frame is gone.
    void labelCommands() {
        QFETCH(QString, command);
        QFETCH(QString, target);
        QFETCH(QString, answer);
        QFETCH(QString, tree);
        QFETCH(QString, labels);
        QFETCH(QString, stored);
        {
            TestFrame frame(m_settings, false);
            QVERIFY(frame.create());
            const std::optional<QString> typed =
                answer == QStringLiteral("<cancel>") ? std::nullopt : std::optional(answer);
            frame.labelName = typed;
            frame.changedLabel = typed;
            // One confirmation is queued: No only for the "no" row, Yes otherwise.
            frame.answers = {answer == QStringLiteral("no") ? QMessageBox::No : QMessageBox::Yes};
            // Looked up for every row, but used only by edit and delete. Task commands use
            // taskItem instead.
            QTreeWidgetItem* label = frame.labelItem(target.toStdString());
            if (command == QStringLiteral("new")) {
                frame.newLabel();
            } else if (command == QStringLiteral("edit")) {
                frame.editLabel(label);
                // The edit dialog's caption names the label being edited.
                QCOMPARE(frame.labelCaptions, QStringList{"Edit Label: " + target});
            } else if (command == QStringLiteral("change")) {
                frame.changeLabel(taskItem(frame, target));
            } else if (command == QStringLiteral("delete")) {
                frame.deleteLabel(label);
            } else {
                frame.deleteTask(taskItem(frame, target));
            }
            QCOMPARE(treeText(frame.rootItem()), tree);
            QCOMPARE(labelList(frame), labels);
            // Each view's copy of its task follows the stored one.
            for (std::size_t i = 0; i < frame.views().size(); ++i) {
                QCOMPARE(frame.views()[i]->task().label, frame.store().tasks()[i]->label);
            }
        }
        // Read only after the frame has been destroyed.
        QCOMPARE(storedState(m_settings), stored);
    }

    // Every command that writes, with answers that would change something if the write went
    // through.
    void aWriteThatFailsChangesNothing_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("answer");
        QTest::newRow("new label") << "new"
                                   << ""
                                   << "Photos";
        QTest::newRow("edit label") << "edit"
                                    << "Back up"
                                    << "Archive";
        QTest::newRow("change label to a new name") << "change"
                                                    << "Synchronize - Untitled2"
                                                    << "Photos";
        QTest::newRow("change label to another label") << "change"
                                                       << "Synchronize - Untitled2"
                                                       << "Back up";
        QTest::newRow("delete label") << "delete"
                                      << "Synchronize"
                                      << "";
        QTest::newRow("delete task") << "deleteTask"
                                     << "Back up - Untitled"
                                     << "";
        QTest::newRow("close tab") << "close"
                                   << ""
                                   << "";
    }

    // A storage failure is armed after start, so the first write of each command fails. The frame
    // must report it and leave the tree, labels, tabs, views and file just as a first start left
    // them.
    void aWriteThatFailsChangesNothing() {
        QFETCH(QString, command);
        QFETCH(QString, target);
        QFETCH(QString, answer);
        {
            TestFrame frame(m_settings, true);
            QVERIFY(frame.create());
            // Both the typed name and the chosen label take the row's answer. A command that uses
            // neither ignores it.
            frame.labelName = answer;
            frame.changedLabel = answer;
            frame.store().storageForTesting().failStepForTesting(1, StorageFailed);
            if (command == QStringLiteral("new")) {
                frame.newLabel();
            } else if (command == QStringLiteral("edit")) {
                frame.editLabel(frame.labelItem(target.toStdString()));
            } else if (command == QStringLiteral("change")) {
                frame.changeLabel(taskItem(frame, target));
            } else if (command == QStringLiteral("delete")) {
                frame.deleteLabel(frame.labelItem(target.toStdString()));
            } else if (command == QStringLiteral("deleteTask")) {
                frame.deleteTask(taskItem(frame, target));
            } else {
                // Closing the first tab fails, because its task cannot be deleted.
                QVERIFY(!frame.closeTab(0));
            }
            // Confirms that the armed failure was actually reached, so the test cannot pass merely
            // because nothing was written.
            QVERIFY(frame.store().storageForTesting().stepFailedForTesting());
            QCOMPARE(frame.messages.last(), QStringLiteral("Unknown Error"));
            QCOMPARE(treeText(frame.rootItem()), kFirstStartTree);
            QCOMPARE(labelList(frame), QStringLiteral("Back up,Synchronize"));
            QCOMPARE(frame.tabs()->count(), 2);
            QCOMPARE(frame.views().size(), std::size_t{2});
            QCOMPARE(frame.views()[1]->task().label, std::string("Synchronize"));
        }
        QCOMPARE(storedState(m_settings), kFirstStartStored);
    }

    // Three new sync tasks under a new label "Trip" get the names "Synchronize - Untitled3" to
    // "Untitled5" after the two defaults.
    void deletingALabelDeletesItsThreeTasks() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.fillNewTask = [](CDlgNewTask& dialog) {
            dialog.labelBox()->setCurrentText(QStringLiteral("Trip"));
            return true;
        };
        for (int i = 0; i < 3; ++i) {
            frame.newSyncTask();
        }
        QCOMPARE(frame.labelItem("Trip")->childCount(), 3);
        QCOMPARE(frame.tabs()->count(), 5);
        // Clears the events of the creation, so only those of the deletion are compared.
        viewEvents().clear();

        // One question covers the label and all its tasks. Each view is waited for and then
        // destroyed, in task order.
        frame.deleteLabel(frame.labelItem("Trip"));
        QCOMPARE(frame.messages,
                 QStringList{"Are you sure you want to delete this label and all its tasks?"});
        QCOMPARE(
            viewEvents(),
            (QStringList{"wait Synchronize - Untitled3", "destroyed Synchronize - Untitled3",
                         "wait Synchronize - Untitled4", "destroyed Synchronize - Untitled4",
                         "wait Synchronize - Untitled5", "destroyed Synchronize - Untitled5"}));
        QCOMPARE(treeText(frame.rootItem()), kFirstStartTree);
        QCOMPARE(tabTexts(frame.tabs()),
                 (QStringList{"Back up - Untitled", "Synchronize - Untitled2"}));
        QCOMPARE(frame.views().size(), std::size_t{2});
        QCOMPARE(frame.labelItem("Trip"), nullptr);
        // Tree, tabs, views and file are all back to the first-start state.
        QCOMPARE(storedState(m_settings), kFirstStartStored);
    }

    // Closing a tab asks first. Cancel keeps the task, and a later close deletes it.
    void closingTabsDeletesTheirTasksButNeverTheLast() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // The question says what closing does, and what it leaves alone.
        frame.answers = {QMessageBox::Cancel};
        // The queued Cancel refuses the close, and the question is recorded together with its
        // action button text.
        QVERIFY(!frame.closeTab(0));
        QCOMPARE(frame.messages, QStringList{"Delete the task \"Back up - Untitled\" and its "
                                             "settings? No file or folder is touched."});
        QCOMPARE(frame.confirmActions, QStringList{"Delete"});
        QCOMPARE(frame.tabs()->count(), 2);

        // This close goes through: the view is waited for, then destroyed, and its label stays in
        // the tree with no tasks.
        QVERIFY(frame.closeTab(0));
        QCOMPARE(viewEvents(),
                 (QStringList{"wait Back up - Untitled", "destroyed Back up - Untitled"}));
        QCOMPARE(tabTexts(frame.tabs()), QStringList{"Synchronize - Untitled2"});
        QCOMPARE(treeText(frame.rootItem()),
                 QStringLiteral("All(Back up,Synchronize(Synchronize - Untitled2))"));
        // With one page left the tabs stop offering a close button.
        QVERIFY(!frame.tabs()->tabsClosable());
        QCOMPARE(storedState(m_settings),
                 QStringLiteral("labels: Back up,Synchronize; tasks: Synchronize - "
                                "Untitled2@Synchronize"));

        // The last page stays, without a question.
        frame.messages.clear();
        // Closing the last page is refused at once, with no question asked.
        QVERIFY(!frame.closeTab(0));
        QVERIFY(frame.messages.isEmpty());
        QCOMPARE(frame.tabs()->count(), 1);

        // An organize page has no task: closing it deletes nothing.
        frame.openOrganizeView();
        QCOMPARE(tabTexts(frame.tabs()), (QStringList{"Synchronize - Untitled2", "Organize"}));
        QVERIFY(frame.tabs()->tabsClosable());
        QVERIFY(frame.closeTab(1));
        QCOMPARE(frame.store().tasks().size(), std::size_t{1});
        QCOMPARE(frame.views().size(), std::size_t{1});
    }

    // The target is a label name, "root" for the root's context menu, or "tray" for the tray menu.
    // Events are listed in task order.
    void runOrStopReachesEveryTask_data() {
        QTest::addColumn<QString>("target"); // a label, "root" or "tray"
        QTest::addColumn<bool>("run");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("pause all from the root")
            << "root" << false
            << QStringList{"stop Back up - Untitled", "stop Synchronize - Untitled2",
                           "stop Synchronize - Untitled3"};
        QTest::newRow("resume all from the root")
            << "root" << true
            << QStringList{"run Back up - Untitled", "run Synchronize - Untitled2",
                           "run Synchronize - Untitled3"};
        QTest::newRow("pause a label")
            << "Synchronize" << false << QStringList{"stop Synchronize - Untitled2"};
        QTest::newRow("resume a label")
            << "Zebra" << true << QStringList{"run Synchronize - Untitled3"};
        QTest::newRow("an empty label reaches nothing") << "Aardvark" << true << QStringList{};
        QTest::newRow("run all from the tray")
            << "tray" << true
            << QStringList{"run Back up - Untitled", "run Synchronize - Untitled2",
                           "run Synchronize - Untitled3"};
        QTest::newRow("stop all from the tray")
            << "tray" << false
            << QStringList{"stop Back up - Untitled", "stop Synchronize - Untitled2",
                           "stop Synchronize - Untitled3"};
    }

    // Adds an empty label "Aardvark" and a third task under a new label "Zebra", so label order
    // and empty labels are covered too.
    void runOrStopReachesEveryTask() {
        QFETCH(QString, target);
        QFETCH(bool, run);
        QFETCH(QStringList, events);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // An empty label that comes first in name order, and one that comes last.
        frame.labelName = QStringLiteral("Aardvark");
        frame.newLabel();
        frame.fillNewTask = [](CDlgNewTask& dialog) {
            dialog.labelBox()->setCurrentText(QStringLiteral("Zebra"));
            return true;
        };
        frame.newSyncTask();
        viewEvents().clear();
        if (target == QStringLiteral("tray")) {
            // The tray offers run-all and stop-all commands. Every action with that data is
            // triggered.
            const int command = run ? kCmdTrayRunAll : kCmdTrayStopAll;
            for (QAction* action : frame.trayMenu()->actions()) {
                if (action->data().toInt() == command) {
                    action->trigger();
                }
            }
        } else if (target == QStringLiteral("root")) {
            // contextMenuFor builds a new menu, which this test deletes itself after triggering.
            QMenu* menu = frame.contextMenuFor(frame.rootItem());
            for (QAction* action : menu->actions()) {
                if (action->data().toInt() == (run ? kCmdResumeAll : kCmdPauseAll)) {
                    action->trigger();
                }
            }
            delete menu;
        } else {
            // A label reaches only its own tasks. "Aardvark" has none, so it produces no events.
            frame.runOrStopUnder(frame.labelItem(target.toStdString()), run);
        }
        QCOMPARE(viewEvents(), events);
    }

    // "none" means a click on empty space, which gets the same menu as the root.
    void contextMenus_data() {
        QTest::addColumn<QString>("item"); // "none", "root", a label or a task
        QTest::addColumn<QList<int>>("commands");
        const QList<int> rootMenu{kCmdNewLabel, 0, kCmdResumeAll, kCmdPauseAll};
        QTest::newRow("empty space") << "none" << rootMenu;
        QTest::newRow("root") << "root" << rootMenu;
        QTest::newRow("label") << "Back up" << QList<int>{kCmdEditLabel,       kCmdDeleteLabel,  0,
                                                          kCmdResumeLabel,     kCmdPauseLabel,   0,
                                                          kCmdHideOtherLabels, kCmdShowAllLabels};
        QTest::newRow("task") << "Back up - Untitled"
                              << QList<int>{kCmdChangeLabel, kCmdDeleteTask};
    }

    // The name is tried as a label first and then as a task, since the two kinds of names differ
    // here.
    void contextMenus() {
        QFETCH(QString, item);
        QFETCH(QList<int>, commands);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        QTreeWidgetItem* clicked = nullptr;
        if (item == QStringLiteral("root")) {
            clicked = frame.rootItem();
        } else if (item != QStringLiteral("none")) {
            clicked = frame.labelItem(item.toStdString());
            if (clicked == nullptr) {
                clicked = taskItem(frame, item);
            }
        }
        // unique_ptr deletes the menu that contextMenuFor returned.
        const std::unique_ptr<QMenu> menu(frame.contextMenuFor(clicked));
        QCOMPARE(commandsOf(menu.get()), commands);
    }

    void contextMenusOpenFromTheMouseAndTheMenuKey_data() {
        QTest::addColumn<bool>("keyboard");
        QTest::addColumn<QString>("at"); // the row under the mouse or selected, or "none"
        QTest::addColumn<QList<int>>("commands");
        QTest::newRow("mouse on a task")
            << false << "Back up - Untitled" << QList<int>{kCmdChangeLabel, kCmdDeleteTask};
        QTest::newRow("mouse on empty space")
            << false << "none" << QList<int>{kCmdNewLabel, 0, kCmdResumeAll, kCmdPauseAll};
        QTest::newRow("menu key on a task")
            << true << "Synchronize - Untitled2" << QList<int>{kCmdChangeLabel, kCmdDeleteTask};
    }

    // Sends real context-menu events to the tree, once from the mouse and once from the menu key,
    // and reads the menu that comes up.
    void contextMenusOpenFromTheMouseAndTheMenuKey() {
        QFETCH(bool, keyboard);
        QFETCH(QString, at);
        QFETCH(QList<int>, commands);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QTreeWidgetItem* item = at == QStringLiteral("none") ? nullptr : taskItem(frame, at);
        QWidget* viewport = frame.tree()->viewport();
        QList<int> shown;
        // The zero timer fires from the event loop that runs while the menu is open. It records
        // the active popup's commands and closes the popup so sendEvent returns. With no popup,
        // shown stays empty and the comparison fails.
        QTimer::singleShot(0, &frame, [&shown]() {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu != nullptr) {
                shown = commandsOf(menu);
                menu->close();
            }
        });
        if (keyboard) {
            frame.tree()->setCurrentItem(item);
            // A keyboard event carries no useful position, so the menu follows the current item
            // set just before.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
            QApplication::sendEvent(frame.tree(), &event);
        } else {
            // On a task, the click goes to the centre of its row. Otherwise it goes 5 pixels from
            // the left and 5 above the bottom of the viewport, which lies below the few rows.
            const QPoint position = item != nullptr ? frame.tree()->visualItemRect(item).center()
                                                    : QPoint(5, viewport->height() - 5);
            QContextMenuEvent event(QContextMenuEvent::Mouse, position,
                                    viewport->mapToGlobal(position));
            // A mouse event goes to the viewport, where item views take their mouse input.
            QApplication::sendEvent(viewport, &event);
        }
        QCOMPARE(shown, commands);
        // Right-clicking a task also makes it the current item.
        if (item != nullptr) {
            QCOMPARE(frame.tree()->currentItem(), item);
        }
    }

    // Bold follows the current item: the label gains it and the root loses it.
    void selectionIsBold() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        QTreeWidgetItem* label = frame.labelItem("Back up");
        frame.tree()->setCurrentItem(label);
        QVERIFY(label->font(0).bold());
        QVERIFY(!frame.rootItem()->font(0).bold());
    }

    void theTreeAndTheTabsFollowEachOther_data() {
        QTest::addColumn<QString>("how"); // "click", "enter" or "label click"
        QTest::addColumn<int>("page");    // the page shown afterwards
        QTest::newRow("click on a task") << "click" << 1;
        QTest::newRow("Enter on a task") << "enter" << 1;
        QTest::newRow("click on a label") << "label click" << 0;
    }

    // Activating a task in the tree shows its page. Clicking a label leaves page 0 shown.
    void theTreeAndTheTabsFollowEachOther() {
        QFETCH(QString, how);
        QFETCH(int, page);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        frame.tabs()->setCurrentIndex(0);
        QTreeWidget* tree = frame.tree();
        QTreeWidgetItem* item = how == QStringLiteral("label click")
                                    ? frame.labelItem("Synchronize")
                                    : taskItem(frame, QStringLiteral("Synchronize - Untitled2"));
        if (how == QStringLiteral("enter")) {
            tree->setFocus();
            tree->setCurrentItem(item);
            QTest::keyClick(tree, Qt::Key_Return);
        } else {
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                              tree->visualItemRect(item).center());
        }
        QCOMPARE(frame.tabs()->currentIndex(), page);

        // Turning the page moves the tree's selection to the page's task.
        frame.tabs()->setCurrentIndex(1 - page);
        QCOMPARE(tree->currentItem(),
                 frame.views()[static_cast<std::size_t>(1 - page)]->treeItem());
        // The item selected by turning the page is drawn bold too.
        QVERIFY(tree->currentItem()->font(0).bold());
    }

    // At a window width of 1000 pixels the sync view's results list fits every column, with at
    // least 120 pixels for the name.
    void theListShowsEveryColumnAt1000Pixels() {
        TestFrame frame(m_settings, false);
        QVERIFY(frame.create());
        frame.resize(1000, 700);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        frame.tabs()->setCurrentIndex(1);
        auto* view = qobject_cast<CSyncView*>(frame.tabs()->currentWidget());
        QVERIFY(view != nullptr);
        QTreeView* list = view->resultsList();
        QHeaderView* header = list->header();
        // Waits until the list has been laid out and its viewport has a width.
        QTRY_VERIFY(list->viewport()->width() > 0);
        const int last = header->count() - 1;
        // The last section's right edge, its position plus its size, must lie within the viewport.
        const auto inSight = [&]() {
            return header->sectionPosition(last) + header->sectionSize(last) <=
                   list->viewport()->width();
        };
        QVERIFY(inSight());
        QVERIFY(header->sectionSize(CComparisonModel::ColName) >= 120);
        const int narrowTimes = header->sectionSize(CComparisonModel::ColModified);

        // With room to spare the times get their width back and the name the rest.
        frame.resize(1600, 700);
        // A wider window gives the times column more room, and the name column stays wider than
        // it.
        QTRY_VERIFY(header->sectionSize(CComparisonModel::ColModified) > narrowTimes);
        QVERIFY(inSight());
        QVERIFY(header->sectionSize(CComparisonModel::ColName) >
                header->sectionSize(CComparisonModel::ColModified));
    }

    // Each hide adds the label to the title in brackets, while the visible tabs switch to that
    // label's alone. showAllLabels restores the bare title and every tab, and keeps the current
    // page.
    void hidingOtherLabelsTwiceAndShowingAll() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.hideOtherLabels(frame.labelItem("Back up"));
        QCOMPARE(frame.windowTitle(), QStringLiteral("Tandrevel [Back up]"));
        QVERIFY(frame.tabs()->isTabVisible(0));
        QVERIFY(!frame.tabs()->isTabVisible(1));
        // The current page moves onto a visible tab.
        QCOMPARE(frame.tabs()->currentIndex(), 0);

        frame.hideOtherLabels(frame.labelItem("Synchronize"));
        QCOMPARE(frame.windowTitle(), QStringLiteral("Tandrevel [Back up] [Synchronize]"));
        QVERIFY(!frame.tabs()->isTabVisible(0));
        QVERIFY(frame.tabs()->isTabVisible(1));
        QCOMPARE(frame.tabs()->currentIndex(), 1);

        frame.showAllLabels();
        QCOMPARE(frame.windowTitle(), QStringLiteral("Tandrevel"));
        QVERIFY(frame.tabs()->isTabVisible(0));
        QVERIFY(frame.tabs()->isTabVisible(1));
        QCOMPARE(frame.tabs()->currentIndex(), 1);
    }

    // The rules string puts the four rule values side by side in the order newer left, newer
    // right, only left, only right.
    void newTasks_data() {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<bool>("secondVariant");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("rules"); // newer left, newer right, only left, only right
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QString>("tree");
        QTest::newRow("two-way") << false << false << "Synchronize" << 0 << "1212" << false
                                 << "All(Back up(Back up - Untitled),Synchronize(Synchronize - "
                                    "Untitled2,Synchronize - Untitled3))";
        QTest::newRow("one-way under a new label")
            << false << true << "Mirror" << 1 << "1114" << false
            << "All(Back up(Back up - Untitled),Synchronize(Synchronize - Untitled2),"
               "Mirror(Synchronize - Untitled3))";
        QTest::newRow("normal backup") << true << false << "Back up" << 3 << "1212" << false
                                       << "All(Back up(Back up - Untitled,Back up - Untitled3),"
                                          "Synchronize(Synchronize - Untitled2))";
        // An empty label choice puts the task under a label shown as "N/A".
        QTest::newRow("compressed backup without a label")
            << true << true << "" << 3 << "1212" << true
            << "All(Back up(Back up - Untitled),Synchronize(Synchronize - Untitled2),"
               "N/A(Back up - Untitled3))";
    }

    void newTasks() {
        QFETCH(bool, backup);
        QFETCH(bool, secondVariant);
        QFETCH(QString, label);
        QFETCH(int, kind);
        QFETCH(QString, rules);
        QFETCH(bool, compress);
        QFETCH(QString, tree);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // Fills the new-task dialog: the label typed into its box and, for some rows, the second
        // variant chosen.
        frame.fillNewTask = [&](CDlgNewTask& dialog) {
            dialog.labelBox()->setCurrentText(label);
            if (secondVariant) {
                dialog.secondVariantButton()->setChecked(true);
            }
            return true;
        };
        if (backup) {
            frame.newBackupTask();
        } else {
            frame.newSyncTask();
        }
        // The new task is always the third, so its name ends in "Untitled3".
        QCOMPARE(treeText(frame.rootItem()), tree);
        const STaskRecord& task = *frame.store().tasks().back();
        QCOMPARE(int{task.kind}, kind);
        QCOMPARE(QStringLiteral("%1%2%3%4")
                     .arg(task.RuleNewerLeft)
                     .arg(task.RuleNewerRight)
                     .arg(task.RuleOnlyLeft)
                     .arg(task.RuleOnlyRight),
                 rules);
        QCOMPARE(task.Compress, compress);
        QCOMPARE(frame.tabs()->tabText(frame.tabs()->currentIndex()),
                 QString::fromStdString(task.name));
        // After creation the tree selects the new task's label, and the new tab is current.
        QCOMPARE(frame.tree()->currentItem(), frame.labelItem(task.label));
        QVERIFY(task.number != 0);
        // The new task is written last in the file, with the label chosen.
        QVERIFY(
            storedState(m_settings).endsWith(QString::fromStdString(task.name + "@" + task.label)));
    }

    void newTasksAreStoredAsChosen_data() {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<bool>("secondVariant");
        // For backups the path dialog hook returns this text split at '|', so "/src/a|/src/b"
        // stands for two source folders.
        QTest::addColumn<QString>("left"); // a backup's: the folder list the list dialog returns
        QTest::addColumn<QString>("right");
        QTest::addColumn<QString>("stored"); // kind rules compress | left (kind) | right (kind)
        // "  /data/a " is stored as "/data/a", so the typed path is trimmed.
        QTest::newRow("two-way") << false << false << "  /data/a "
                                 << ""
                                 << "0 1212 0 | /data/a (0) |  (0)";
        // A server address on the right is stored with kind 1, a local folder with 0.
        QTest::newRow("one-way to a server") << false << true << "/data/a"
                                             << "sftp://host/backup"
                                             << "1 1114 0 | /data/a (0) | sftp://host/backup (1)";
        // Two source folders end up in one left path, "/src/a | /src/b", which fills the "%7" slot
        // of the format below.
        QTest::newRow("normal backup") << true << false << "/src/a|/src/b"
                                       << "/dst"
                                       << "3 1212 0 | /src/a | /src/b (0) | /dst (0)";
        QTest::newRow("compressed backup") << true << true << "/src"
                                           << ""
                                           << "3 1212 1 | /src (0) |  (0)";
    }

    // What the new-task dialogs chose, as a fresh store reads it back from the file.
    void newTasksAreStoredAsChosen() {
        QFETCH(bool, backup);
        QFETCH(bool, secondVariant);
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(QString, stored);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        QStringList captions;
        // The first call returns the left text and every later call the right, each split at '|'.
        // The captions are recorded, and the hook is cleared after the command.
        CDlgPathes::setEditHookForTesting(
            [&](const QString& caption, const QStringList&) -> std::optional<QStringList> {
                captions << caption;
                return (captions.size() == 1 ? left : right).split(QLatin1Char('|'));
            });
        frame.fillNewTask = [&](CDlgNewTask& dialog) {
            if (secondVariant) {
                dialog.secondVariantButton()->setChecked(true);
            }
            if (backup) {
                dialog.leftButton()->click();
                // The right button is clicked only when a right path is given, so the compressed
                // backup keeps an empty right path.
                if (!right.isEmpty()) {
                    dialog.rightButton()->click();
                }
            } else {
                dialog.leftEdit()->setText(left);
                dialog.rightEdit()->setText(right);
            }
            return true;
        };
        if (backup) {
            frame.newBackupTask();
        } else {
            frame.newSyncTask();
        }
        CDlgPathes::setEditHookForTesting(nullptr);
        if (backup) {
            QCOMPARE(captions.front(), QStringLiteral("Choose Source Folders:"));
        }

        const std::unique_ptr<CredentialVault> vault = openCredentialVault(m_settings);
        SettingsStore reloaded(m_settings, vault.get());
        std::vector<std::string> labels;
        QVERIFY(reloaded.LoadAll(labels).ok());
        // The two default tasks plus the new one.
        QCOMPARE(reloaded.tasks().size(), std::size_t{3});
        const STaskRecord& task = *reloaded.tasks().back();
        // Puts the reloaded record into the format of the stored column: kind, the four rules, the
        // compress flag, then each path with its kind.
        QCOMPARE(QStringLiteral("%1 %2%3%4%5 %6 | %7 (%8) | %9 (%10)")
                     .arg(task.kind)
                     .arg(task.RuleNewerLeft)
                     .arg(task.RuleNewerRight)
                     .arg(task.RuleOnlyLeft)
                     .arg(task.RuleOnlyRight)
                     .arg(int{task.Compress})
                     .arg(QString::fromStdString(task.leftPath))
                     .arg(task.leftKind)
                     .arg(QString::fromStdString(task.rightPath))
                     .arg(task.rightKind),
                 stored);
        // The rest as a new task has it.
        QCOMPARE(int{task.Trigger}, int{kTriggerManual});
        // The remaining fields keep the values a new task starts with: manual trigger, delete type
        // 0, empty folders on, the other options off and no time tolerance.
        QCOMPARE(int{task.DeleteType}, 0);
        QVERIFY(task.EmptyFolders);
        QVERIFY(!task.MoveToOld && !task.CompareCRC && !task.VerifyCRC && !task.TolerateTimeDiff);
        QVERIFY(!task.CopyACL && !task.NewFolders);
        QCOMPARE(task.TimeTolerance, 0);
        // Named after the count of tasks: two exist, so the new one is number 3.
        QCOMPARE(task.name,
                 std::string(backup ? "Back up - Untitled3" : "Synchronize - Untitled3"));
    }

    void aCancelledNewTaskAddsNothing() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // Returning false cancels the dialog. The cancel therefore happens only if the proposed
        // name is "Back up - Untitled3", and otherwise a third tab appears and the check below
        // fails.
        frame.fillNewTask = [](CDlgNewTask& dialog) {
            // The name the dialog proposes counts the tasks there are.
            return dialog.nameEdit()->text() != QStringLiteral("Back up - Untitled3");
        };
        frame.newBackupTask();
        QCOMPARE(frame.tabs()->count(), 2);
        QCOMPARE(storedState(m_settings), kFirstStartStored);
    }

    void statusAndBusyStateFollowTheRuns() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // Without the tray icon no balloon is shown, which keeps the runs free of balloon side
        // effects.
        frame.store().options().TrayIcon = false; // no balloons here
        RecordingView* first = frame.recordingView(0);
        RecordingView* second = frame.recordingView(1);
        // Each started run raises the count in pane 1, and pane 0 shows work as soon as one runs.
        first->start();
        QCOMPARE(frame.statusText(0), QStringLiteral("Working..."));
        QCOMPARE(frame.statusText(1), QStringLiteral("Tasks: 1"));
        second->start();
        QCOMPARE(frame.statusText(1), QStringLiteral("Tasks: 2"));
        QVERIFY(frame.busyIconShown());
        // A finished apply (with the name) only may show a balloon; the count stays.
        first->finish(QStringLiteral("Back up - Untitled"));
        QCOMPARE(frame.runningTasks(), 2);
        first->finish(QString());
        QCOMPARE(frame.statusText(0), QStringLiteral("Working..."));
        QCOMPARE(frame.statusText(1), QStringLiteral("Tasks: 1"));
        QVERIFY(frame.busyIconShown());
        second->finish(QString());
        QCOMPARE(frame.statusText(0), QStringLiteral("Ready"));
        QCOMPARE(frame.statusText(1), QStringLiteral("Tasks: 0"));
        // With no run left the status is back to ready and the busy icon is gone.
        QVERIFY(!frame.busyIconShown());
    }

    void balloons_data() {
        QTest::addColumn<bool>("showBalloon");
        QTest::addColumn<bool>("trayIcon");
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<bool>("shown");
        QTest::newRow("both set, window in the background") << true << true << false << true;
        QTest::newRow("window in the foreground") << true << true << true << false;
        QTest::newRow("no balloons") << false << true << false << false;
        QTest::newRow("no tray icon") << true << false << false << false;
    }

    // A balloon needs both options set and the window not in the foreground. Its text is
    // "Completed: " plus the first 255 characters of a 300-character name.
    void balloons() {
        QFETCH(bool, showBalloon);
        QFETCH(bool, trayIcon);
        QFETCH(bool, foreground);
        QFETCH(bool, shown);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.store().options().ShowBalloon = showBalloon;
        frame.store().options().TrayIcon = trayIcon;
        if (foreground) {
            frame.show();
            frame.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&frame));
        }
        const QString longName(300, QLatin1Char('n'));
        frame.recordingView(0)->finish(longName);
        QCOMPARE(frame.balloons,
                 shown ? QStringList{"Completed: " + longName.left(255)} : QStringList{});
    }

    void trayMenuShowsShowOrHide() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        // Refreshes the tray menu first, then lists the data of the visible non-separator actions.
        const auto visibleCommands = [&frame]() {
            frame.updateTrayMenu();
            QList<int> commands;
            for (const QAction* action : frame.trayMenu()->actions()) {
                if (action->isVisible() && !action->isSeparator()) {
                    commands << action->data().toInt();
                }
            }
            return commands;
        };
        const QList<int> always{kCmdTrayRunAll, kCmdTrayStopAll, kCmdTrayAbout, kCmdTrayExit};
        // Only the first entry changes: Show while the window is hidden, Hide while it is shown.
        QCOMPARE(visibleCommands(), QList<int>{kCmdTrayShow} + always);
        frame.showMainWindow();
        QCOMPARE(visibleCommands(), QList<int>{kCmdTrayHide} + always);
        frame.hideMainWindow();
        QCOMPARE(visibleCommands(), QList<int>{kCmdTrayShow} + always);
    }

    void closingHidesToTheTrayOrEnds_data() {
        QTest::addColumn<bool>("minToTray");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("minimize to tray") << true << true << true << false << QStringList{};
        // Hidden, the window could not be brought back.
        QTest::newRow("minimize to tray on a desktop without a tray")
            << true << false << false << true << QStringList{};
        QTest::newRow("close") << false << true << true << false
                               << QStringList{"wait Back up - Untitled",
                                              "wait Synchronize - Untitled2"};
    }

    // With minimize-to-tray and a tray, closing hides the window. Without a tray it minimizes
    // instead. Without minimize-to-tray, closing waits for each view and emits programEnds once.
    void closingHidesToTheTrayOrEnds() {
        QFETCH(bool, minToTray);
        QFETCH(bool, tray);
        QFETCH(bool, hidden);
        QFETCH(bool, minimized);
        QFETCH(QStringList, events);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.hasTray = tray;
        frame.store().options().MinToTray = minToTray;
        // Turning the tray icon off keeps balloons out of these runs.
        frame.store().options().TrayIcon = false;
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QSignalSpy ends(&frame, &CMainFrame::programEnds);
        frame.close();
        // Hidden means not visible, and the no-tray row must stay visible and minimized.
        QCOMPARE(!frame.isVisible(), hidden);
        QCOMPARE(frame.isMinimized(), minimized);
        QCOMPARE(ends.count(), minToTray ? 0 : 1);
        QCOMPARE(viewEvents(), events);
    }

    // The Options dialog says when closing cannot hide the window into a tray.
    void optionsSayWhenTheDesktopHasNoTray_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("with a tray") << true;
        QTest::newRow("without a tray") << false;
    }

    void optionsSayWhenTheDesktopHasNoTray() {
        QFETCH(bool, tray);
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.hasTray = tray;
        QStringList labels;
        // Collects the text of every label in the dialog, then rejects it so no option changes.
        frame.onDialog = [&labels](QDialog& dialog) {
            for (const QLabel* label : dialog.findChildren<QLabel*>()) {
                labels << label->text();
            }
            return int(QDialog::Rejected);
        };
        // The hint appears only when the frame reports no tray.
        frame.onOptions();
        QCOMPARE(labels.contains(QStringLiteral(
                     "This desktop has no system tray: closing the window minimizes it.")),
                 !tray);
    }

    // The tray's exit command waits for every view, in task order, before the window hides and
    // programEnds is emitted once.
    void exitStopsEveryViewFirst() {
        TestFrame frame(m_settings, true);
        QVERIFY(frame.create());
        frame.show();
        QSignalSpy ends(&frame, &CMainFrame::programEnds);
        for (QAction* action : frame.trayMenu()->actions()) {
            if (action->data().toInt() == kCmdTrayExit) {
                action->trigger();
            }
        }
        QVERIFY(!frame.isVisible());
        QCOMPARE(viewEvents(),
                 (QStringList{"wait Back up - Untitled", "wait Synchronize - Untitled2"}));
        QCOMPARE(ends.count(), 1);
    }
};

} // namespace tdv

// QTEST_MAIN, with the user's folders replaced before Qt reads any of them.
int main(int argc, char** argv) {
    // Made before the QApplication, so Qt never reads the real user folders. It lives until main
    // returns.
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    // Qt::AA_Use96Dpi assumes 96 DPI instead of the display's value, so pixel checks such as the
    // 1000-pixel list do not depend on the screen.
    application.setAttribute(Qt::AA_Use96Dpi, true);
    tdv::MainFrameTest test;
    // Runs every private slot of the test object, passing the command-line arguments on to Qt
    // Test.
    return QTest::qExec(&test, argc, argv);
}
#include "MainFrameTest.moc"
