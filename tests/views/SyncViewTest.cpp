// The synchronization view driven as a person and the triggers drive it, over the real engine on
// temporary folders: the run state machine phase by phase, the start checks, the path histories
// and the automatic run with its empty-side guard.
#include "views/SyncView.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDockWidget>
#include <QFont>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include "dialogs/DlgBrowse.h"
#include "persistence/CredentialVault.h"
#include "persistence/SettingsStore.h"
#include "tests/support/Gate.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/Servers.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"
#include "tests/views/TaskViewTestSupport.h"
#include "views/ComparisonModel.h"
#include "views/PathBox.h"
#include "views/ProgressStrip.h"
#include "views/RemovableFolders.h"
#include "views/TaskFrame.h"

using namespace tdv;

namespace {

using test::Gate;
using test::GateOpener;
using test::waitForWorker;

// Replaces every dialog and desktop call of CSyncView with scripted answers set by the test,
// recording each message with its icon.
class TestSyncView : public CSyncView {
public:
    using CSyncView::CSyncView;
    QStringList messages;
    QList<QMessageBox::Icon> icons;
    // What the settings dialog returns: false acts as Cancel, and then editSettings is not run.
    bool settingsAnswer = true;
    // Edits the record as a person would in the settings dialog; applied only when settingsAnswer
    // is true.
    std::function<void(STaskRecord&)> editSettings;
    // The answer to a Yes/No question.
    QMessageBox::StandardButton questionAnswer = QMessageBox::Yes;
    // Runs while a Yes/No question is open, before it is answered.
    std::function<void()> duringQuestion;
    // The login prompt and the browse dialog, as a person answers them.
    std::function<bool(const QString& caption, const QString& location, std::string& user,
                       std::string& password)>
        answerLogin;
    // Fills and closes the browse dialog; unset, the dialog counts as cancelled.
    std::function<bool(CDlgBrowse&)> answerBrowse;
    // Each path the view asked to open, in order, instead of opening it on the desktop.
    QStringList opened;
    // The folder the local folder picker returns; nothing: cancelled.
    std::optional<QString> pickedFolder;

protected:
    // A message offering Yes counts as a question: duringQuestion runs while it is open, so a test
    // can act while a worker waits for the answer, and the answer is questionAnswer; any other
    // message is answered Ok.
    QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text,
                                        QMessageBox::StandardButtons buttons) override {
        messages << text;
        icons << icon;
        if (buttons.testFlag(QMessageBox::Yes) && duringQuestion) {
            duringQuestion();
        }
        return buttons.testFlag(QMessageBox::Yes) ? questionAnswer : QMessageBox::Ok;
    }
    void openLocation(const QString& path) override { opened << path; }
    // The starting folder is ignored; an empty optional reads as a cancelled picker.
    std::optional<QString> pickFolder(const QString& /*start*/) override { return pickedFolder; }
    bool runSettingsDialog(STaskRecord& record) override {
        if (settingsAnswer && editSettings) {
            editSettings(record);
        }
        return settingsAnswer;
    }
    // With no answerLogin set the prompt counts as cancelled; the kind argument is ignored.
    bool promptLogin(const QString& caption, const QString& location, std::uint8_t /*kind*/,
                     std::string& user, std::string& password) override {
        return answerLogin && answerLogin(caption, location, user, password);
    }
    bool runBrowseDialog(CDlgBrowse& dialog) override {
        return answerBrowse && answerBrowse(dialog);
    }
};

// The whole file as raw bytes; a file that cannot be opened reads as an empty string, so a search
// in it finds nothing.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// The names of the rows under parent, loading them first.
QStringList rowNames(QAbstractItemModel& model, const QModelIndex& parent = {}) {
    // The model loads a folder's rows only when asked, so rowCount can be zero until fetchMore has
    // run.
    if (model.canFetchMore(parent)) {
        model.fetchMore(parent);
    }
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        names << model.index(row, CComparisonModel::ColName, parent).data().toString();
    }
    // Sorted, so that a comparison does not depend on the order the model lists its rows in.
    names.sort();
    return names;
}

// Every row with something to do (shown bold), loading each folder on the way.
QStringList busyRows(QAbstractItemModel& model, const QModelIndex& parent = {}) {
    if (model.canFetchMore(parent)) {
        model.fetchMore(parent);
    }
    QStringList busy;
    // Depth first and unsorted: each bold row is listed, then everything below it, whatever the
    // parent's own font.
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, CComparisonModel::ColName, parent);
        if (index.data(Qt::FontRole).value<QFont>().bold()) {
            busy << index.data().toString();
        }
        busy << busyRows(model, index);
    }
    return busy;
}

void setTime(const std::string& path, std::time_t seconds) {
    // The access time first, then the modification time, both set to the same whole second.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not its target; a failure fails the
    // calling test through QVERIFY.
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// The row at a path of shown names ("pair/x.txt"), its folders expanded on the screen. A row
// that a filter lifted out of its folders shows the rest of the path itself.
QModelIndex rowAt(QTreeView& list, const QString& path) {
    // Walks the path one name at a time, loading and expanding each folder on the way, so that the
    // row found has a place on the screen for scrollTo and visualRect.
    QAbstractItemModel& model = *list.model();
    QModelIndex parent;
    QStringList rest = path.split('/');
    while (!rest.isEmpty()) {
        if (model.canFetchMore(parent)) {
            model.fetchMore(parent);
        }
        if (parent.isValid()) {
            list.expand(parent);
        }
        QModelIndex found;
        QModelIndex lifted;
        // A row whose name is the whole rest of the path wins over one that matches only the next
        // name: with "pair/x.txt" lifted to the top by a filter, the first level already finds
        // "pair/x.txt".
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex at = model.index(row, CComparisonModel::ColName, parent);
            if (at.data().toString() == rest.front()) {
                found = at;
            } else if (at.data().toString() == rest.join('/')) {
                lifted = at;
            }
        }
        if (lifted.isValid()) {
            return lifted;
        }
        // No row of that name at this level: an invalid index, which actionCell and rightClick
        // report.
        if (!found.isValid()) {
            return {};
        }
        parent = found;
        rest.removeFirst();
    }
    // All names consumed: the last folder found is the row itself.
    return parent;
}

QString actionCell(QTreeView& list, const QString& path) {
    const QModelIndex at = rowAt(list, path);
    // The action column of the same row, or a marker when no row matches.
    return at.isValid() ? at.siblingAtColumn(CComparisonModel::ColAction).data().toString()
                        : QStringLiteral("<no row>");
}

// A right click at a point of the list, as the mouse sends it; the row menu when it opened.
QMenu* rightClickAt(CSyncView& view, QPoint at) {
    QWidget* viewport = view.resultsList()->viewport();
    // A mouse-kind event carries the point in viewport coordinates and on the screen, as the list
    // receives it from a real right click.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    // The menu counts only when the view showed it; a click where no row lies gives nullptr.
    return view.rowMenu()->isVisible() ? view.rowMenu() : nullptr;
}

QMenu* rightClick(CSyncView& view, const QString& path) {
    QTreeView& list = *view.resultsList();
    const QModelIndex index = rowAt(list, path);
    if (!index.isValid()) {
        return nullptr;
    }
    // Scrolled into sight first, so the row's rectangle is inside the viewport and its centre hits
    // it.
    list.scrollTo(index);
    return rightClickAt(view, list.visualRect(index).center());
}

// Picks an entry of the open row menu.
void choose(QMenu* menu, QAction* entry) {
    // The menu closes before the entry runs, as it does when a person picks the entry.
    menu->hide();
    entry->trigger();
}

// The row menu's commands: open, copy, delete, then the plan's own and the exclusions.
enum : int {
    kOpenLeft = 32789,
    kOpenRight = 32790,
    kDeleteLeft = 32791,
    kDeleteRight = 32792,
    kDeleteBoth = 32793,
    kCopyToLeft = 32794,
    kCopyToRight = 32795,
    kUseCurrentSettings = 32797,
    kExclude = 32798,
    kExcludeAll = 32799,
};
// Every row command, for loops that check the enabled state of each entry in turn.
constexpr int kRowCommands[] = {kOpenLeft,   kOpenRight,  kDeleteLeft,  kDeleteRight,
                                kDeleteBoth, kCopyToLeft, kCopyToRight, kUseCurrentSettings,
                                kExclude,    kExcludeAll};

} // namespace

// Each test gets a new temporary folder with its own settings file and vault, and one two-way task
// named Mirror from left to right.
class SyncViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<CredentialVault> m_vault;
    std::unique_ptr<SettingsStore> m_store;
    // The record as the store owns it; valid until cleanup resets the store.
    STaskRecord* m_task = nullptr;

    // A fixed size, so the list has the same width to share among its columns in every test.
    std::unique_ptr<TestSyncView> makeView() {
        auto view = std::make_unique<TestSyncView>(*m_task, *m_store);
        view->resize(900, 500);
        return view;
    }
    // On the screen and analysed, ready for clicks on its rows.
    std::unique_ptr<TestSyncView> analysedView() {
        // Shown and exposed before the analysis, so its rows have rectangles that right clicks can
        // hit.
        auto view = makeView();
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get())) {
            return nullptr;
        }
        view->processButton()->click();
        QSignalSpy ended(view.get(), &CSyncView::workerEnded);
        // Waits up to 30 seconds for the worker's end; a timeout or any phase but Analysed gives
        // nullptr, which callers check with QVERIFY.
        if (!ended.wait(30'000) || view->phase() != CSyncView::Phase::Analysed) {
            return nullptr;
        }
        return view;
    }
    // Beside a.txt and sub/b.txt on the left: a file on the right only, a file alike on both
    // sides, and a folder on both sides that holds a file on the left only.
    void addEveryKindOfRow() {
        m_dir->writeFile("right/r.txt", "right r");
        // Same contents and the same time on both sides, so both.txt compares alike and gets no
        // action.
        for (const char* side : {"left/both.txt", "right/both.txt"}) {
            m_dir->writeFile(side, "both");
            setTime(*m_dir / side, 1600000000);
        }
        m_dir->writeFile("left/pair/x.txt", "x");
        // An empty pair on the right beside the left's pair with x.txt: a folder on both sides
        // holding a file on one side only.
        std::filesystem::create_directories(*m_dir / "right/pair");
    }
    [[nodiscard]] std::uint8_t storedDeleteType() const {
        // A fresh store reads the file back with the same vault, showing what was saved rather
        // than what the view holds.
        SettingsStore reread(*m_dir / "config/settings.dat", m_vault.get());
        std::vector<std::string> labels;
        if (!reread.LoadAll(labels) || reread.tasks().size() != 1) {
            // Not a delete type any test sets, so a failed read fails the comparison with the
            // expected one.
            return 0xFF;
        }
        return reread.tasks()[0]->DeleteType;
    }

private slots:
    void init() {
        m_dir = std::make_unique<test::TempDir>();
        const std::string path = *m_dir / "config/settings.dat";
        std::filesystem::create_directories(*m_dir / "config");
        QVERIFY(test::openViewStore(path, m_vault, m_store));
        auto task = std::make_unique<STaskRecord>();
        task->name = "Mirror";
        task->kind = kTaskTwoWay;
        // The preset follows the kind just set, so the task's rules are those of a two-way task.
        task->applyRulePreset();
        task->leftPath = *m_dir / "left";
        task->rightPath = *m_dir / "right";
        // The store takes the record and hands back the pointer it keeps.
        m_task = test::addViewTask(*m_store, std::move(task));
        QVERIFY(m_task != nullptr);
        // Left holds a.txt and sub/b.txt, right is empty: the first analysis plans copies to the
        // right.
        m_dir->writeFile("left/a.txt", "left a");
        m_dir->writeFile("left/sub/b.txt", "left b");
        std::filesystem::create_directories(*m_dir / "right");
    }
    void cleanup() {
        // The store goes before the vault it was opened with, then the folder holding them both.
        m_store.reset();
        m_vault.reset();
        m_dir.reset();
    }

    void phases_data();
    void phases();
    void startChecks_data();
    void startChecks();
    void historiesAreSharedAndFolded();
    void automaticRunAppliesAndChecks();
    void automaticRunKeepsTheEmptySideGuard();
    void stopAndWaitEndsAHeldStage();
    void resultsListFollowsTheStages();
    void settingsAreStoredAndKept();
    void aChangedSideThrowsThePlanAway_data();
    void aChangedSideThrowsThePlanAway();
    void aSideChangedDuringTheCheckAnalysisLeavesNoPlan();
    void removableFolderForms_data();
    void removableFolderForms();
    void aFolderOnARemovableDriveRunsFromItsLabelForm_data();
    void aFolderOnARemovableDriveRunsFromItsLabelForm();
    void serverWithoutLoginAsksThenRuns();
    void unknownHostKeyIsAskedAboutOnce();
    void stopAndWaitEndsWhileTheHostKeyQuestionIsOpen();
    void stopAndWaitEndsWhileTheLoginPromptIsOpen();
    void browseMenuKeepsTheServerLoginInTheVault();
    void viewMenuFiltersTheListAndIsShared();
    void rowMenuEntries_data();
    void rowMenuEntries();
    void openUsesTheAnalysedPaths();
    void deletionAsksFirst_data();
    void deletionAsksFirst();
    void rowMenuChangesAreWhatSyncDoes();
    void syncAfterAStopGoesOnWithTheSamePlan();
    void aStoppedApplyLeavesRowsThatSayWhatIsLeft();
    void deletionLimitsAskBeforeSync_data();
    void deletionLimitsAskBeforeSync();
    void columnsFitTheirTexts_data();
    void columnsFitTheirTexts();
    void logPaneIsDockedBelowTheList();
};

// Where a scenario leaves the view, and what its buttons must show there.
enum class Scenario {
    Opened,
    Analysing,
    Analysed,
    // Process pressed a second time while the analysis runs.
    ProcessStopsAnalysis,
    Applying,
    // Held at the check analysis that follows an apply.
    CheckAnalysis,
    // Sync pressed a second time while the apply runs.
    SyncStopsApply,
    // The settings dialog confirmed after an analysis, which leaves no plan to apply.
    SettingsAfterAnalysis,
    Applied,
};

void SyncViewTest::phases_data() {
    QTest::addColumn<int>("scenario");
    QTest::addColumn<QString>("process");
    QTest::addColumn<bool>("processEnabled");
    QTest::addColumn<QString>("sync");
    QTest::addColumn<bool>("syncEnabled");
    QTest::addColumn<bool>("settingsEnabled");
    QTest::addColumn<bool>("browseEnabled");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("viewEnabled");

    // The status shown whenever there is no plan.
    const QString choose = "To start choose Left and Right folders then click Process";
    QTest::newRow("opened, nothing analysed")
        << int(Scenario::Opened) << "Process" << true << "Sync" << false << true << true << false
        << choose << false;
    // An empty status is not checked, since a running stage shows its own progress.
    QTest::newRow("analysing") << int(Scenario::Analysing) << "Stop" << true << "Sync" << false
                               << false << false << true << "" << false;
    // After an analysis the status must start with the difference count of the list's summary.
    QTest::newRow("analysed") << int(Scenario::Analysed) << "Process" << true << "Sync" << true
                              << true << true << false << "Differences: 2" << true;
    QTest::newRow("Process stops the analysis")
        << int(Scenario::ProcessStopsAnalysis) << "Process" << true << "Sync" << false << true
        << true << false << choose << false;
    QTest::newRow("applying") << int(Scenario::Applying) << "Process" << false << "Stop" << true
                              << false << false << true << "" << false;
    // During the check analysis the Browse buttons stay enabled while Settings does not.
    QTest::newRow("check analysis after an apply")
        << int(Scenario::CheckAnalysis) << "Stop" << true << "Sync" << false << false << true
        << true << "" << false;
    QTest::newRow("Sync stops the apply")
        << int(Scenario::SyncStopsApply) << "Process" << true << "Sync" << true << true << true
        << false << "Cancelled, to resume click Sync" << true;
    // Settings confirmed after an analysis turn Sync off, but the strip keeps the last summary.
    QTest::newRow("settings confirmed after an analysis")
        << int(Scenario::SettingsAfterAnalysis) << "Process" << true << "Sync" << false << true
        << true << false << "Differences: 2" << true;
    QTest::newRow("applied and checked")
        << int(Scenario::Applied) << "Process" << true << "Sync" << false << true << true << false
        << "Differences: 0" << true;
}

void SyncViewTest::phases() {
    QFETCH(int, scenario);
    QFETCH(QString, process);
    QFETCH(bool, processEnabled);
    QFETCH(QString, sync);
    QFETCH(bool, syncEnabled);
    QFETCH(bool, settingsEnabled);
    QFETCH(bool, browseEnabled);
    QFETCH(bool, busy);
    QFETCH(QString, status);
    QFETCH(bool, viewEnabled);

    // Stage starts: 1 the analysis, 2 the apply, 3 the end with its check analysis.
    const auto which = static_cast<Scenario>(scenario);
    // Zero names no stage start: the gate holds nowhere in the remaining scenarios.
    int holdAt = 0;
    switch (which) {
    case Scenario::Analysing:
    case Scenario::ProcessStopsAnalysis:
        holdAt = 1;
        break;
    case Scenario::Applying:
    case Scenario::SyncStopsApply:
        holdAt = 2;
        break;
    case Scenario::CheckAnalysis:
        holdAt = 3;
        break;
    default:
        break;
    }
    Gate gate(holdAt);
    // Declared after the gate: a failed check opens it before the view waits for its worker.
    auto view = makeView();
    // Opens the gate when the test leaves, even on a failed check, so no worker stays held.
    const GateOpener opener{gate};
    view->setBeforeStageForTesting([&gate]() { gate.arrive(); });
    QSignalSpy handled(view.get(), &CSyncView::stageHandled);

    if (which != Scenario::Opened) {
        // Every scenario but Opened begins with an analysis started by Process.
        view->processButton()->click();
    }
    if (which == Scenario::Analysing || which == Scenario::ProcessStopsAnalysis) {
        // The worker is held at the analysis start; the second Process click stops it, and only
        // then is it released so it can see the stop.
        gate.waitForHold();
        if (which == Scenario::ProcessStopsAnalysis) {
            view->processButton()->click();
            gate.open();
            waitForWorker(*view);
        }
    } else if (which != Scenario::Opened) {
        // The other scenarios wait for the whole analysis before going on.
        waitForWorker(*view);
        QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    }
    if (which == Scenario::SettingsAfterAnalysis) {
        // The default answers confirm the dialog with no change to the record.
        view->settingsButton()->click();
    }
    if (which == Scenario::Applying || which == Scenario::SyncStopsApply ||
        which == Scenario::CheckAnalysis || which == Scenario::Applied) {
        // Applied waits for the apply and its check; the others stop at the gate before the apply
        // (2) or the check (3).
        view->syncButton()->click();
        if (which == Scenario::Applied) {
            waitForWorker(*view);
        } else {
            gate.waitForHold();
        }
        if (which == Scenario::CheckAnalysis) {
            // The gate holds the worker before the check; the phase reaches the GUI thread
            // afterwards, so QTRY polls for it.
            QTRY_COMPARE(view->phase(), CSyncView::Phase::Checking);
        }
        if (which == Scenario::SyncStopsApply) {
            // The second Sync click stops the apply that the gate is holding.
            view->syncButton()->click();
            gate.open();
            waitForWorker(*view);
        }
    }

    QCOMPARE(view->processButton()->text(), process);
    QCOMPARE(view->processButton()->isEnabled(), processEnabled);
    QCOMPARE(view->syncButton()->text(), sync);
    QCOMPARE(view->syncButton()->isEnabled(), syncEnabled);
    QCOMPARE(view->settingsButton()->isEnabled(), settingsEnabled);
    QCOMPARE(view->leftBrowseButton()->isEnabled(), browseEnabled);
    QCOMPARE(view->rightBrowseButton()->isEnabled(), browseEnabled);
    QCOMPARE(view->QueryBusy(), busy);
    // The left path box is disabled exactly while the view is busy.
    QCOMPARE(view->leftBox()->isEnabled(), !busy);
    QCOMPARE(view->viewButton()->isEnabled(), viewEnabled);
    if (status.startsWith(QStringLiteral("Differences"))) {
        // After an analysis the strip shows the list's summary.
        QVERIFY2(view->titleStrip()->status().startsWith(status + QStringLiteral("  |")),
                 qPrintable(view->titleStrip()->status()));
        // The whole strip is the list's summary text, not only its start.
        QCOMPARE(view->titleStrip()->status(), view->comparisonModel()->summaryText());
    } else if (!status.isEmpty()) {
        QCOMPARE(view->titleStrip()->status(), status);
    }
    if (which == Scenario::ProcessStopsAnalysis || which == Scenario::SyncStopsApply) {
        QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("cancelled")),
                 qPrintable(view->logPane()->toPlainText()));
    }
    if (which == Scenario::Applied) {
        QVERIFY(std::filesystem::exists(*m_dir / "right/sub/b.txt"));
    }
    // Released and stopped, so no held worker outlives the view.
    gate.open();
    view->StopAndWait();
}

void SyncViewTest::startChecks_data() {
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("error");
    // An empty side or two sides that overlap are refused with an Information box; a side that
    // cannot be used gets a Critical one.
    QTest::newRow("left empty") << ""
                                << "right"
                                << "Left folder is empty" << false;
    QTest::newRow("right empty") << "left"
                                 << ""
                                 << "Right folder is empty" << false;
    QTest::newRow("the same folder") << "left"
                                     << "left"
                                     << "Left and right folders cannot be the same" << false;
    QTest::newRow("nested") << "left"
                            << "left/sub"
                            << "Cannot synchronize nested folders" << false;
    // A folder that cannot be used says which side it is, where, and why ("@": the test's
    // folder).
    QTest::newRow("right folder missing")
        << "left"
        << "missing"
        << "The right folder @/missing cannot be used: No such file or directory" << true;
    QTest::newRow("left folder missing")
        << "missing"
        << "right"
        << "The left folder @/missing cannot be used: No such file or directory" << true;
    QTest::newRow("right folder is a file")
        << "left"
        << "left/a.txt"
        << "The right folder @/left/a.txt cannot be used: Path is not a folder" << true;
}

void SyncViewTest::startChecks() {
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(QString, refusal);
    QFETCH(bool, error);
    std::filesystem::create_directories(*m_dir / "LEFT");
    // A relative path is placed in the temporary folder; an empty one stays empty so the
    // empty-field refusal is the one tested.
    const auto full = [this](const QString& relative) {
        return relative.isEmpty() ? QString() : text(*m_dir / relative.toStdString());
    };
    m_task->leftPath = full(left).toStdString();
    m_task->rightPath = full(right).toStdString();
    auto view = makeView();
    QSignalSpy started(view.get(), &CTaskView::taskStarted);
    view->processButton()->click();
    QCOMPARE(view->messages.size(), 1);
    // "@" in the expected text stands for the temporary folder's path.
    refusal.replace(QLatin1Char('@'), text(m_dir->path()));
    QVERIFY2(view->messages[0].contains(refusal), qPrintable(view->messages[0]));
    QCOMPARE(view->icons[0], error ? QMessageBox::Critical : QMessageBox::Information);
    // Refused before any worker: still Opened, not busy, and no taskStarted sent.
    QCOMPARE(view->phase(), CSyncView::Phase::Opened);
    QVERIFY(!view->QueryBusy());
    QCOMPARE(started.count(), 0);
}

void SyncViewTest::historiesAreSharedAndFolded() {
    std::vector<std::string>& lefts = m_store->history(SettingsStore::kHistorySyncLeft);
    // Twenty-five old entries plus the task's left path make 26.
    for (int i = 0; i < 25; ++i) {
        lefts.push_back("/old/" + std::to_string(i));
    }
    lefts.push_back(m_task->leftPath);
    {
        // The view is released at the end of this block, before the second view opens.
        auto view = makeView();
        view->processButton()->click();
        waitForWorker(*view);
    }
    // After the run the shared left history holds 20 entries, with /old/0 still first.
    QCOMPARE(lefts.size(), std::size_t{20});
    QCOMPARE(text(lefts.front()), QStringLiteral("/old/0"));
    const std::vector<std::string>& rights = m_store->history(SettingsStore::kHistorySyncRight);
    // The right history gained the right path once.
    QCOMPARE(rights.size(), std::size_t{1});

    // Another view with the path typed in other letter cases adds it once.
    m_task->rightPath = QString::fromStdString(m_task->rightPath).toUpper().toStdString();
    std::filesystem::create_directories(m_task->rightPath);
    auto second = makeView();
    second->processButton()->click();
    waitForWorker(*second);
    // Paths are compared without regard to case: the capital spelling adds nothing and the first
    // spelling stays.
    QCOMPARE(rights.size(), std::size_t{1});
    QCOMPARE(text(rights.front()), text(*m_dir / "right"));
}

void SyncViewTest::automaticRunAppliesAndChecks() {
    auto view = makeView();
    QSignalSpy started(view.get(), &CTaskView::taskStarted);
    QSignalSpy finished(view.get(), &CTaskView::taskFinished);
    // An automatic run analyses and applies with no person: one taskStarted and two taskFinished,
    // the first carrying the task's name and the second an empty one.
    view->AutoRun(0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30'000);
    QTRY_COMPARE(view->QueryBusy(), false);
    QCOMPARE(finished[0][0].toString(), QStringLiteral("Mirror"));
    QCOMPARE(finished[1][0].toString(), QString());
    QCOMPARE(started.count(), 1);
    // The check analysis after the apply leaves the view Analysed, with the copies made on the
    // right.
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    QVERIFY(std::filesystem::exists(*m_dir / "right/a.txt"));
    QVERIFY(std::filesystem::exists(*m_dir / "right/sub/b.txt"));
    view->StopAndWait();
}

void SyncViewTest::automaticRunKeepsTheEmptySideGuard() {
    // A one-way task that deletes for good, with an empty left: applying its plan would delete
    // keep.txt on the right.
    m_task->kind = kTaskOneWay;
    m_task->applyRulePreset();
    m_task->DeleteType = kDeleteForGood;
    std::filesystem::remove_all(*m_dir / "left");
    std::filesystem::create_directories(*m_dir / "left");
    m_dir->writeFile("right/keep.txt", "keep");
    auto view = makeView();
    QSignalSpy finished(view.get(), &CTaskView::taskFinished);
    view->AutoRun(0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30'000);
    QTRY_COMPARE(view->QueryBusy(), false);
    // One finish with an empty name, keep.txt still there and "Not applied" in the log: the
    // automatic run did not apply the plan.
    QCOMPARE(finished[0][0].toString(), QString());
    QVERIFY(std::filesystem::exists(*m_dir / "right/keep.txt"));
    QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("Not applied")),
             qPrintable(view->logPane()->toPlainText()));
    view->StopAndWait();
}

void SyncViewTest::stopAndWaitEndsAHeldStage() {
    Gate gate(1);
    auto view = makeView();
    const GateOpener opener{gate};
    view->setBeforeStageForTesting([&gate]() { gate.arrive(); });
    QSignalSpy finished(view.get(), &CTaskView::taskFinished);
    // Starts the run as Process does; the gate holds it before its analysis.
    view->RunOrStop(true);
    gate.waitForHold();
    QVERIFY(view->QueryBusy());
    // The stop reaches the stage that has not begun yet; the worker ends while we wait.
    QTimer::singleShot(0, [&gate]() { gate.open(); });
    view->StopAndWait();
    // The stop came before the analysis began, so nothing was copied and the task finished once.
    QVERIFY(!std::filesystem::exists(*m_dir / "right/a.txt"));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!view->QueryBusy());
}

void SyncViewTest::resultsListFollowsTheStages() {
    auto view = makeView();
    QAbstractItemModel* model = view->resultsList()->model();
    QVERIFY(model != nullptr);
    // An empty list until the first analysis.
    QCOMPARE(model->rowCount(), 0);

    view->processButton()->click();
    waitForWorker(*view);
    // Top level a.txt and sub; b.txt inside sub also has something to do, so it is bold.
    QCOMPARE(rowNames(*model), (QStringList{"a.txt", "sub"}));
    QStringList busy = busyRows(*model);
    busy.sort();
    QCOMPARE(busy, (QStringList{"a.txt", "b.txt", "sub"}));

    view->syncButton()->click();
    // The apply must not find the list reading the trees it changes.
    QCOMPARE(model->rowCount(), 0);
    waitForWorker(*view);
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    // The check analysis: both sides alike, nothing left to do.
    QCOMPARE(rowNames(*model), (QStringList{"a.txt", "sub"}));
    // Both sides alike after the apply: the same rows, none of them bold.
    QCOMPARE(busyRows(*model), QStringList());
    QVERIFY(view->titleStrip()->status().startsWith(QStringLiteral("Differences: 0  |")));
    view->StopAndWait();
}

void SyncViewTest::settingsAreStoredAndKept() {
    auto view = makeView();
    // Renames the task and turns on checksum comparison; confirmed, since settingsAnswer defaults
    // to true.
    view->editSettings = [](STaskRecord& record) {
        record.name = "Renamed";
        record.CompareCRC = true;
    };
    view->settingsButton()->click();
    QCOMPARE(view->task().name, std::string("Renamed"));
    // The title strip follows the new name at once, and nothing was asked or refused.
    QCOMPARE(view->titleStrip()->title(), QStringLiteral("Renamed"));
    QVERIFY(view->messages.isEmpty());

    // The stored record, read back from the file.
    const std::string path = *m_dir / "config/settings.dat";
    SettingsStore reread(path, m_vault.get());
    std::vector<std::string> labels;
    QVERIFY(reread.LoadAll(labels));
    QCOMPARE(reread.tasks().size(), std::size_t{1});
    QCOMPARE(reread.tasks()[0]->name, std::string("Renamed"));
    QVERIFY(reread.tasks()[0]->CompareCRC);

    // The next analysis uses the kept record: the list gains its checksum column.
    view->processButton()->click();
    waitForWorker(*view);
    // Checksum comparison adds the checksum column, the last one.
    QCOMPARE(view->resultsList()->model()->columnCount(), CComparisonModel::ColChecksum + 1);
    view->StopAndWait();
}

void SyncViewTest::aChangedSideThrowsThePlanAway_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("discarded");
    // Five ways of choosing another right folder each discard the plan; only the same text typed
    // again keeps it.
    QTest::newRow("typed") << "typed" << true;
    QTest::newRow("picked from the history") << "history" << true;
    QTest::newRow("picked with the local folder picker") << "picker" << true;
    QTest::newRow("picked with the body of the right Browse button") << "button" << true;
    QTest::newRow("browsed on a server") << "server" << true;
    QTest::newRow("the same text typed again keeps the plan") << "same" << false;
}

// The plan copies a.txt and sub/b.txt into "right"; then the right side becomes "other".
void SyncViewTest::aChangedSideThrowsThePlanAway() {
    QFETCH(QString, how);
    QFETCH(bool, discarded);
    const QString other = text(*m_dir / "other");
    std::filesystem::create_directories(*m_dir / "other");
    auto view = analysedView();
    QVERIFY(view);
    QVERIFY(view->syncButton()->isEnabled());
    QVERIFY(view->comparisonModel()->rowCount() > 0);

    CPathBox* box = view->rightBox();
    // For the same text the box's current path is typed back.
    const QString typed = how == QStringLiteral("same") ? box->path() : other;
    if (how == QStringLiteral("typed") || how == QStringLiteral("same")) {
        // The editor opens, takes the text, and Return commits it.
        box->beginEdit();
        box->editorForTesting()->setText(typed);
        QTest::keyClick(box->editorForTesting(), Qt::Key_Return);
    } else if (how == QStringLiteral("history")) {
        std::vector<std::string>& history = m_store->history(SettingsStore::kHistorySyncRight);
        // The new folder first in the right history, so Down in the editor picks it.
        history.insert(history.begin(), other.toStdString());
        box->beginEdit();
        QTest::keyClick(box->editorForTesting(), Qt::Key_Down);
        QTest::keyClick(box->editorForTesting(), Qt::Key_Return);
    } else if (how == QStringLiteral("picker")) {
        view->pickedFolder = other;
        // The first entry of the right side's browse menu is the local folder picker, which
        // returns pickedFolder.
        view->browseMenu(false)->actions().at(0)->trigger();
    } else if (how == QStringLiteral("button")) {
        view->pickedFolder = other;
        // A click on the button's body also uses the local folder picker.
        view->rightBrowseButton()->click();
    } else {
        view->answerBrowse = [](CDlgBrowse& dialog) {
            // Nothing listens there: a run that tries it fails at once.
            dialog.locationBox()->setText(QStringLiteral("ftp://127.0.0.1:9/photos/"));
            dialog.userBox()->setText(QStringLiteral("anna"));
            dialog.passwordBox()->setText(QStringLiteral("secret"));
            dialog.accept();
            return true;
        };
        // The third entry of the menu opens the browse dialog, filled and accepted by
        // answerBrowse.
        view->browseMenu(false)->actions().at(2)->trigger();
    }
    // The server location is not compared with the box; for every way, the task's right path is
    // what the box shows.
    QVERIFY2(how == QStringLiteral("server") || box->path() == typed, qPrintable(box->path()));
    QCOMPARE(text(view->task().rightPath), box->path());

    // Discarded: no rows, Sync disabled, the view back to Opened with the starting status.
    QCOMPARE(view->syncButton()->isEnabled(), !discarded);
    QCOMPARE(view->comparisonModel()->rowCount() == 0, discarded);
    QCOMPARE(view->phase(), discarded ? CSyncView::Phase::Opened : CSyncView::Phase::Analysed);
    if (discarded) {
        QCOMPARE(view->titleStrip()->status(),
                 QStringLiteral("To start choose Left and Right folders then click Process"));
    }

    // Whatever starts the apply now (a shortcut, a trigger) works on the side the box shows:
    // the old plan never reaches the folder it was made for.
    view->sync();
    waitForWorker(*view);
    QCOMPARE(std::filesystem::exists(*m_dir / "right/a.txt"), !discarded);
    if (how != QStringLiteral("server")) {
        // The unreachable server's run copies nothing, so no folder is checked for it.
        QCOMPARE(std::filesystem::exists(*m_dir / "other/a.txt"), discarded);
    }
    view->StopAndWait();
}

// The right Browse button stays usable while the check analysis after an apply runs.
void SyncViewTest::aSideChangedDuringTheCheckAnalysisLeavesNoPlan() {
    std::filesystem::create_directories(*m_dir / "other");
    // Holds the worker before the check analysis, the third stage start.
    Gate gate(3);
    auto view = makeView();
    const GateOpener opener{gate};
    view->setBeforeStageForTesting([&gate]() { gate.arrive(); });
    view->processButton()->click();
    waitForWorker(*view);
    view->syncButton()->click();
    gate.waitForHold();
    QTRY_COMPARE(view->phase(), CSyncView::Phase::Checking);
    QVERIFY(view->rightBrowseButton()->isEnabled());
    view->pickedFolder = text(*m_dir / "other");
    // The right side changes while the check analysis is held.
    view->rightBrowseButton()->click();
    gate.open();
    waitForWorker(*view);

    // Released, the check analysis leaves no plan for the changed side.
    QCOMPARE(view->phase(), CSyncView::Phase::Opened);
    QCOMPARE(view->comparisonModel()->rowCount(), 0);
    QVERIFY(!view->syncButton()->isEnabled());
    QCOMPARE(view->titleStrip()->status(),
             QStringLiteral("To start choose Left and Right folders then click Process"));
    view->StopAndWait();
}

namespace {

// A fixed disk, a removable one named CAMERA, a nameless one and a labelled RAM disk.
std::vector<SVolume> sampleVolumes() {
    std::vector<SVolume> volumes(4);
    volumes[0].mountPoint = "/";
    volumes[1].mountPoint = "/media/me/CAMERA";
    volumes[1].label = "CAMERA";
    volumes[1].removable = true;
    volumes[2].mountPoint = "/media/me/stick";
    volumes[2].removable = true;
    volumes[3].mountPoint = "/mnt/scratch";
    volumes[3].label = "SCRATCH";
    volumes[3].ramDisk = true;
    return volumes;
}

} // namespace

void SyncViewTest::removableFolderForms_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("list");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("run");
    QTest::addColumn<bool>("found");
    // Columns: the typed text, whether it is a bar-separated list, the form shown, the form run,
    // and whether a folder was found on a removable or RAM drive.
    QTest::newRow("fixed disk") << "/home/me/Data" << false << "/home/me/Data"
                                << "/home/me/Data" << false;
    // A path on a labelled removable drive is shown from the label, its trailing slash dropped,
    // and run from the mount point.
    QTest::newRow("removable drive") << "/media/me/CAMERA/Photos/" << false << "[CAMERA]:/Photos"
                                     << "/media/me/CAMERA/Photos" << true;
    QTest::newRow("the drive's root") << "/media/me/CAMERA" << false << "[CAMERA]:/"
                                      << "/media/me/CAMERA" << true;
    QTest::newRow("RAM disk") << "/mnt/scratch/tmp" << false << "[SCRATCH]:/tmp"
                              << "/mnt/scratch/tmp" << true;
    // A drive with no label has no label form, so its path stays as typed.
    QTest::newRow("a nameless drive keeps its path")
        << "/media/me/stick/a" << false << "/media/me/stick/a"
        << "/media/me/stick/a" << false;
    // A typed label form is run from the drive's mount, matching the label in any case; it counts
    // as not found, as it was already in label form.
    QTest::newRow("a label path is resolved, case ignored")
        << "[camera]:/Photos" << false << "[camera]:/Photos"
        << "/media/me/CAMERA/Photos" << false;
    // A label no volume carries stays as it is in both forms.
    QTest::newRow("a label no volume has stays") << "[GONE]:/Photos" << false << "[GONE]:/Photos"
                                                 << "[GONE]:/Photos" << false;
    QTest::newRow("a server location")
        << "sftp://host/media/me/CAMERA" << false << "sftp://host/media/me/CAMERA"
        << "sftp://host/media/me/CAMERA" << false;
    // A list: blanks around each bar dropped, every location converted, and the parts joined again
    // with " | ".
    QTest::newRow("a list, blanks around the bars")
        << " /home/me/a |/media/me/CAMERA/b | [CAMERA]:/c " << true
        << "/home/me/a | [CAMERA]:/b | [CAMERA]:/c"
        << "/home/me/a | /media/me/CAMERA/b | /media/me/CAMERA/c" << true;
    // Not a list: the bar stays part of the one path.
    QTest::newRow("one location may hold a bar") << "/home/me/a|b" << false << "/home/me/a|b"
                                                 << "/home/me/a|b" << false;
}

void SyncViewTest::removableFolderForms() {
    QFETCH(QString, text);
    QFETCH(bool, list);
    QFETCH(QString, shown);
    QFETCH(QString, run);
    QFETCH(bool, found);
    const SFolderForms forms = tdv::removableFolderForms(text.toStdString(), list, sampleVolumes());
    QCOMPARE(QString::fromStdString(forms.shown), shown);
    QCOMPARE(QString::fromStdString(forms.run), run);
    QCOMPARE(forms.foundOnRemovable, found);
    // Default forms of the other side, with nothing on a removable drive.
    const SFolderForms none;
    for (const std::uint8_t trigger : {kTriggerManual, kTriggerRealTime, kTriggerScheduled}) {
        // The manual, real-time and scheduled triggers ask about starting on drives exactly when a
        // folder was found on one.
        QCOMPARE(asksToStartOnDrives(trigger, none, forms), found);
    }
    // A task started by its drives is never asked again.
    QVERIFY(!asksToStartOnDrives(kTriggerRemovableDrive, forms, forms));
}

void SyncViewTest::aFolderOnARemovableDriveRunsFromItsLabelForm_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes: started by its drives") << true;
    QTest::newRow("No: the trigger stays") << false;
}

void SyncViewTest::aFolderOnARemovableDriveRunsFromItsLabelForm() {
    QFETCH(bool, yes);
    // The left folder lies on a stick named CAMERA, mounted under the test's folder.
    std::vector<SVolume> volumes(2);
    volumes[0].mountPoint = "/";
    volumes[1].mountPoint = *m_dir / "stick";
    volumes[1].label = "CAMERA";
    volumes[1].removable = true;
    m_dir->writeFile("stick/photos/p1.jpg", "jpeg");
    m_task->leftPath = *m_dir / "stick/photos";
    auto view = makeView();
    // The view sees these volumes instead of the system's.
    view->setVolumesForTesting(volumes);
    view->questionAnswer = yes ? QMessageBox::Yes : QMessageBox::No;
    QSignalSpy edited(view.get(), &CTaskView::taskEdited);
    const QString question =
        QStringLiteral("One of your folders is on a removable drive. Would you like to start this "
                       "task automatically when drive(s) become available?");

    view->processButton()->click();
    // The question comes at Process, before the analysis; once it is answered the left box shows
    // the label form.
    QCOMPARE(view->messages, QStringList{question});
    QCOMPARE(view->icons[0], QMessageBox::Question);
    QCOMPARE(view->leftBox()->path(), QStringLiteral("[CAMERA]:/photos"));
    QVERIFY(edited.count() >= 1);
    waitForWorker(*view);
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    view->syncButton()->click();
    waitForWorker(*view);
    // The run read the folder where the stick is mounted now.
    QVERIFY(std::filesystem::exists(*m_dir / "right/p1.jpg"));
    // Yes turns the trigger into the removable-drive one; No keeps the manual trigger.
    QCOMPARE(int{view->task().Trigger}, yes ? int{kTriggerRemovableDrive} : int{kTriggerManual});

    // Stored in label form, with the trigger.
    SettingsStore reread(*m_dir / "config/settings.dat", m_vault.get());
    std::vector<std::string> labels;
    QVERIFY(reread.LoadAll(labels));
    QCOMPARE(QString::fromStdString(reread.tasks()[0]->leftPath),
             QStringLiteral("[CAMERA]:/photos"));
    QCOMPARE(int{reread.tasks()[0]->Trigger},
             yes ? int{kTriggerRemovableDrive} : int{kTriggerManual});

    // The stick now mounted elsewhere: the label path follows it, and a folder given by its
    // label asks nothing.
    std::filesystem::rename(*m_dir / "stick", *m_dir / "moved");
    m_dir->writeFile("moved/photos/p2.jpg", "jpeg");
    volumes[1].mountPoint = *m_dir / "moved";
    // The label now points at the new mount point.
    view->setVolumesForTesting(volumes);
    view->processButton()->click();
    // Still one message: a folder already given by its label asks nothing.
    QCOMPARE(view->messages.size(), 1);
    waitForWorker(*view);
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    view->syncButton()->click();
    waitForWorker(*view);
    QVERIFY(std::filesystem::exists(*m_dir / "right/p2.jpg"));
    QCOMPARE(view->leftBox()->path(), QStringLiteral("[CAMERA]:/photos"));
    view->StopAndWait();
}

// A typed SFTP location whose task holds no login: the run asks, goes on with the answer, and
// the task keeps the login (the password in the vault, not in the settings file).
void SyncViewTest::serverWithoutLoginAsksThenRuns() {
    test::SftpServer server;
    if (!server.running() || server.password().empty()) {
        QSKIP("the SFTP server with a password login cannot run here");
    }
    const std::string remote = server.root() + "/asked";
    server.writeFile("asked/remote.txt", "from the server");
    // The left side is the server's URL followed by a folder under its root.
    m_task->leftPath = server.url() + remote;
    auto view = makeView();
    QStringList asked;
    view->answerLogin = [&](const QString& caption, const QString& location, std::string& user,
                            std::string& password) {
        asked << caption << location;
        user = server.user();
        password = server.password();
        return true;
    };
    view->processButton()->click();
    waitForWorker(*view);
    // The caption names the protocol and the side, the location is the full URL.
    QCOMPARE(asked, (QStringList{"SFTP (Left Folder)", text(server.url() + remote)}));
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    QCOMPARE(rowNames(*view->resultsList()->model()), QStringList{"remote.txt"});

    const std::string settings = bytesOf(*m_dir / "config/settings.dat");
    // The password never appears in the settings file's bytes, yet a store opened with the vault
    // gives it back.
    QVERIFY(settings.find(server.password()) == std::string::npos);
    SettingsStore reread(*m_dir / "config/settings.dat", m_vault.get());
    std::vector<std::string> labels;
    QVERIFY(reread.LoadAll(labels));
    QCOMPARE(reread.tasks()[0]->leftCredential1, server.user());
    QCOMPARE(reread.tasks()[0]->leftCredential2, server.password());

    // The kept login serves the next run without a question.
    asked.clear();
    view->processButton()->click();
    waitForWorker(*view);
    // The stored login serves the second run: the prompt is not called.
    QCOMPARE(asked, QStringList());
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    view->StopAndWait();
}

// A run started by hand asks before it records a server's unknown host key: No records nothing
// and fails the analysis, Yes records it, and the recorded key is asked about no more.
void SyncViewTest::unknownHostKeyIsAskedAboutOnce() {
    test::SftpServer server;
    if (!server.running() || server.password().empty()) {
        QSKIP("the SFTP server with a password login cannot run here");
    }
    const std::string remote = server.root() + "/keyed";
    server.writeFile("keyed/remote.txt", "from the server");
    m_task->leftPath = server.url() + remote;
    auto view = makeView();
    view->answerLogin = [&](const QString&, const QString&, std::string& user,
                            std::string& password) {
        user = server.user();
        password = server.password();
        return true;
    };
    const std::string knownHosts = *m_dir / "config/known_hosts";
    // The key is the last blank-separated field of the server's known_hosts line.
    const std::string hostKey =
        server.knownHostsLine().substr(server.knownHostsLine().find_last_of(' ') + 1);
    QVERIFY(!hostKey.empty());
    // Only messages with the Question icon; the login prompt is not a message and never counts
    // here.
    const auto questions = [&view]() {
        QStringList asked;
        for (qsizetype i = 0; i < view->messages.size(); ++i) {
            if (view->icons[i] == QMessageBox::Question) {
                asked << view->messages[i];
            }
        }
        return asked;
    };

    // Answered No: one question naming the server and the known_hosts file, the key not written,
    // no rows, "was not trusted" in the log, and nothing copied either way.
    view->questionAnswer = QMessageBox::No;
    view->processButton()->click();
    waitForWorker(*view);
    QStringList asked = questions();
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked[0].startsWith(QStringLiteral("The server 127.0.0.1")), qPrintable(asked[0]));
    QVERIFY2(asked[0].contains(text(knownHosts)), qPrintable(asked[0]));
    QVERIFY(bytesOf(knownHosts).find(hostKey) == std::string::npos);
    QVERIFY2(view->phase() != CSyncView::Phase::Analysed,
             qPrintable(view->logPane()->toPlainText()));
    QCOMPARE(rowNames(*view->resultsList()->model()), QStringList());
    QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("was not trusted")),
             qPrintable(view->logPane()->toPlainText()));
    QCOMPARE(bytesOf(server.root() + "/keyed/remote.txt"), std::string("from the server"));
    QVERIFY(std::filesystem::is_empty(*m_dir / "right"));

    view->messages.clear();
    view->icons.clear();
    // Answered Yes: the same question text, the key written, and the analysis lists the server's
    // file.
    view->questionAnswer = QMessageBox::Yes;
    view->processButton()->click();
    waitForWorker(*view);
    QCOMPARE(questions(), asked);
    QVERIFY(bytesOf(knownHosts).find(hostKey) != std::string::npos);
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    QCOMPARE(rowNames(*view->resultsList()->model()), QStringList{"remote.txt"});

    // With the key recorded a third run asks nothing.
    view->messages.clear();
    view->icons.clear();
    view->processButton()->click();
    waitForWorker(*view);
    QCOMPARE(questions(), QStringList());
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    view->StopAndWait();
}

// The window closes while the run's worker waits for the host-key answer: the stop ends the
// wait, and the late Yes records nothing.
void SyncViewTest::stopAndWaitEndsWhileTheHostKeyQuestionIsOpen() {
    test::SftpServer server;
    if (!server.running() || server.password().empty()) {
        QSKIP("the SFTP server with a password login cannot run here");
    }
    m_task->leftPath = server.url() + server.root();
    auto view = makeView();
    view->answerLogin = [&](const QString&, const QString&, std::string& user,
                            std::string& password) {
        user = server.user();
        password = server.password();
        return true;
    };
    int asked = 0;
    // The stop is made from inside the open question, as closing the window would; the default Yes
    // is returned only afterwards.
    view->duringQuestion = [&]() {
        ++asked;
        view->StopAndWait();
    };
    QSignalSpy ended(view.get(), &CSyncView::workerEnded);
    view->processButton()->click();
    // The worker's end may come during the click, so the spy is checked before waiting.
    QVERIFY(!ended.isEmpty() || ended.wait(30'000));
    QCOMPARE(asked, 1);
    QVERIFY(!view->QueryBusy());
    const std::string hostKey =
        server.knownHostsLine().substr(server.knownHostsLine().find_last_of(' ') + 1);
    // The late Yes wrote no key, and the run did not log the key as refused either.
    QVERIFY(bytesOf(*m_dir / "config/known_hosts").find(hostKey) == std::string::npos);
    QVERIFY(!view->logPane()->toPlainText().contains(QStringLiteral("was not trusted")));
}

// The window closes while the run's worker waits for a login: the stop ends the wait, so the
// close does not wait for the prompt, and the prompt's late answer reaches nobody.
void SyncViewTest::stopAndWaitEndsWhileTheLoginPromptIsOpen() {
    // Nothing listens at port 1; the task holds no login, so the run asks for one.
    m_task->leftPath = "sftp://127.0.0.1:1/nowhere";
    auto view = makeView();
    int asked = 0;
    view->answerLogin = [&](const QString&, const QString&, std::string& user,
                            std::string& password) {
        ++asked;
        // The stop comes from inside the prompt, before it returns its late answer.
        view->StopAndWait();
        user = "late";
        password = "late";
        return true;
    };
    // The worker ends inside the prompt, while the close waits.
    QSignalSpy ended(view.get(), &CSyncView::workerEnded);
    view->processButton()->click();
    QVERIFY(!ended.isEmpty() || ended.wait(30'000));
    QCOMPARE(asked, 1);
    QVERIFY(!view->QueryBusy());
    // The late answer was not kept as the left login.
    QCOMPARE(view->task().leftCredential1, std::string());
}

// The provider menu's SFTP entry opens the browse dialog: its location and login become the
// side's, the password kept in the vault; "Log out" in a later dialog forgets it.
void SyncViewTest::browseMenuKeepsTheServerLoginInTheVault() {
    auto view = makeView();
    QString title;
    view->answerBrowse = [&title](CDlgBrowse& dialog) {
        title = dialog.windowTitle();
        dialog.locationBox()->setText(QStringLiteral("sftp://files.example/home/anna/"));
        dialog.userBox()->setText(QStringLiteral("anna"));
        dialog.passwordBox()->setText(QStringLiteral("pass-in-vault"));
        dialog.accept();
        return true;
    };
    const QList<QAction*> entries = view->browseMenu(false)->actions();
    // The menu's second entry is SFTP; on the right side's menu its dialog names the right folder.
    QCOMPARE(entries.at(1)->text(), QStringLiteral("SFTP (Secure FTP over SSH)"));
    entries.at(1)->trigger();
    QCOMPARE(title, QStringLiteral("SFTP (Right Folder)"));
    QCOMPARE(view->rightBox()->path(), QStringLiteral("sftp://files.example/home/anna/"));
    // The location's kind becomes SFTP, and the password stays out of the settings file.
    QCOMPARE(view->task().rightKind, std::uint8_t{kLocationSftp});
    QVERIFY(bytesOf(*m_dir / "config/settings.dat").find("pass-in-vault") == std::string::npos);
    // The stored login as user:password, read back through the vault; "unreadable" when the file
    // cannot be loaded.
    const auto storedLogin = [this]() {
        SettingsStore reread(*m_dir / "config/settings.dat", m_vault.get());
        std::vector<std::string> labels;
        if (!reread.LoadAll(labels) || reread.tasks().empty()) {
            return std::string("unreadable");
        }
        return reread.tasks()[0]->rightCredential1 + ":" + reread.tasks()[0]->rightCredential2;
    };
    QCOMPARE(storedLogin(), std::string("anna:pass-in-vault"));

    // The next dialog starts from the side's location and login; "Log out" forgets the login
    // even when the dialog is then cancelled.
    view->answerBrowse = [](CDlgBrowse& dialog) {
        if (dialog.locationBox()->text() != QStringLiteral("sftp://files.example/home/anna/") ||
            dialog.passwordBox()->text() != QStringLiteral("pass-in-vault")) {
            return false;
        }
        dialog.logOutButton()->click();
        dialog.reject();
        return false;
    };
    entries.at(1)->trigger();
    // Both parts of the login are empty after Log out, though the dialog was cancelled; the
    // location stays.
    QCOMPARE(storedLogin(), std::string(":"));
    QCOMPARE(view->rightBox()->path(), QStringLiteral("sftp://files.example/home/anna/"));
}

void SyncViewTest::viewMenuFiltersTheListAndIsShared() {
    addEveryKindOfRow();
    auto view = analysedView();
    QVERIFY(view);
    QVERIFY(view->viewButton()->isEnabled());
    struct Entry {
        int filter;
        QString text;
        bool enabled;
    };
    // Each filter entry shows its count in parentheses; an entry with nothing to show is disabled,
    // and All starts checked.
    const Entry entries[] = {
        {kFilterAll, "&All", true},
        {kFilterDifferences, "&Differences (4)", true},
        {kFilterCopyToRight, "Copy &Left to Right (3)", true},
        {kFilterCopyToLeft, "Copy &Right to Left (1)", true},
        {kFilterDeleteLeft, "&Delete Left (0)", false},
        {kFilterDeleteRight, "D&elete Right (0)", false},
        {kFilterDeleteBoth, "Delete &Both (0)", false},
        {kFilterExceptions, "&Exceptions (0)", false},
    };
    QCOMPARE(view->filterMenu()->actions().size(), 8);
    for (const Entry& entry : entries) {
        QAction* action = view->filterEntry(entry.filter);
        QVERIFY(action != nullptr);
        QCOMPARE(action->text(), entry.text);
        QCOMPARE(action->isEnabled(), entry.enabled);
        QCOMPARE(action->isChecked(), entry.filter == kFilterAll);
    }

    view->filterEntry(kFilterCopyToRight)->trigger();
    // The folder on both sides has nothing to copy itself: its file takes its place, and says
    // where it lies.
    QCOMPARE(rowNames(*view->comparisonModel()), (QStringList{"a.txt", "pair/x.txt", "sub"}));
    for (const Entry& entry : entries) {
        // The entries act as a group: only the triggered one is checked.
        QCOMPARE(view->filterEntry(entry.filter)->isChecked(), entry.filter == kFilterCopyToRight);
    }
    QVERIFY2(view->titleStrip()->status().endsWith(QStringLiteral("-- View: copy to right")),
             qPrintable(view->titleStrip()->status()));
    // The choice goes into the shared options at once.
    QCOMPARE(m_store->options().Disp, int(kFilterCopyToRight));

    // A change to the plan shows in the entries' counts at once.
    QMenu* menu = rightClick(*view, "a.txt");
    QVERIFY(menu);
    // Excluding a.txt drops one copy to the right and adds one exception, both shown in the menu's
    // texts.
    choose(menu, view->rowCommand(kExclude));
    QCOMPARE(view->filterEntry(kFilterCopyToRight)->text(),
             QStringLiteral("Copy &Left to Right (2)"));
    QCOMPARE(view->filterEntry(kFilterExceptions)->text(), QStringLiteral("&Exceptions (1)"));
    QVERIFY(view->filterEntry(kFilterExceptions)->isEnabled());

    // The choice is stored in the file, and the next view opens with it.
    {
        SettingsStore reread(*m_dir / "config/settings.dat", m_vault.get());
        std::vector<std::string> labels;
        QVERIFY(reread.LoadAll(labels));
        QCOMPARE(reread.options().Disp, int(kFilterCopyToRight));
    }
    view->StopAndWait();
    view.reset();
    auto second = analysedView();
    QVERIFY(second);
    QVERIFY(second->filterEntry(kFilterCopyToRight)->isChecked());
    // The second view opens with the stored filter both in its menu and in the model.
    QCOMPARE(second->comparisonModel()->filter(), int(kFilterCopyToRight));
    // After an analysis only the top level is offered: the folder that shows no row hides
    // x.txt.
    QCOMPARE(rowNames(*second->comparisonModel()), (QStringList{"a.txt", "sub"}));
    QVERIFY(second->titleStrip()->status().endsWith(QStringLiteral("-- View: copy to right")));
    second->StopAndWait();
}

void SyncViewTest::rowMenuEntries_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QList<int>>("disabled");
    // A left-only row cannot open, copy from or delete on the right side, nor delete on both.
    const QList<int> leftOnly{kOpenRight, kCopyToLeft, kDeleteRight, kDeleteBoth};
    const QList<int> rightOnly{kOpenLeft, kCopyToRight, kDeleteLeft, kDeleteBoth};
    QTest::newRow("file on the left only") << "a.txt" << leftOnly;
    QTest::newRow("folder on the left only") << "sub" << leftOnly;
    QTest::newRow("file inside a folder on the left only") << "sub/b.txt" << leftOnly;
    QTest::newRow("file on the right only") << "r.txt" << rightOnly;
    // A row present on both sides has every entry enabled.
    QTest::newRow("file on both sides") << "both.txt" << QList<int>();
    QTest::newRow("folder on both sides") << "pair" << QList<int>();
    QTest::newRow("left-only file in a folder on both sides") << "pair/x.txt" << leftOnly;
}

void SyncViewTest::rowMenuEntries() {
    QFETCH(QString, row);
    QFETCH(QList<int>, disabled);
    addEveryKindOfRow();
    auto view = analysedView();
    QVERIFY(view);
    QMenu* menu = rightClick(*view, row);
    QVERIFY(menu);
    QStringList texts;
    for (QAction* action : menu->actions()) {
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    // The menu's entries in order, with "-" for each separator.
    QCOMPARE(texts, (QStringList{"Open Left", "Open Right", "-", "Copy to Left", "Copy to Right",
                                 "-", "Delete Left", "Delete Right", "Delete Both", "-",
                                 "Use Current Settings", "-", "Exclude", "Exclude All"}));
    for (const int command : kRowCommands) {
        // Each command is enabled exactly when the row's kind does not disable it.
        QVERIFY2(view->rowCommand(command)->isEnabled() != disabled.contains(command),
                 qPrintable(view->rowCommand(command)->text()));
    }
    menu->hide();
    view->StopAndWait();
}

void SyncViewTest::openUsesTheAnalysedPaths() {
    addEveryKindOfRow();
    auto view = analysedView();
    QVERIFY(view);
    // Under this filter x.txt stands at the top, out of its folder.
    view->filterEntry(kFilterCopyToRight)->trigger();
    QMenu* menu = rightClick(*view, "pair/x.txt");
    QVERIFY(menu);
    // Open on the lifted row uses the full left path of the analysed file, folder included.
    choose(menu, view->rowCommand(kOpenLeft));
    view->filterEntry(kFilterAll)->trigger();
    menu = rightClick(*view, "both.txt");
    QVERIFY(menu);
    choose(menu, view->rowCommand(kOpenRight));
    QCOMPARE(view->opened,
             (QStringList{text(*m_dir / "left/pair/x.txt"), text(*m_dir / "right/both.txt")}));

    // The Menu key opens the menu of the current row, wherever the mouse is.
    const QModelIndex current = rowAt(*view->resultsList(), "r.txt");
    view->resultsList()->setCurrentIndex(current);
    // A keyboard-kind event: its positions are ignored, the current row picks the menu.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(1, 1), QPoint(1, 1));
    QApplication::sendEvent(view->resultsList(), &key);
    QVERIFY(view->rowMenu()->isVisible());
    // r.txt is on the right only, so Open Left is disabled.
    QVERIFY(!view->rowCommand(kOpenLeft)->isEnabled());
    choose(view->rowMenu(), view->rowCommand(kOpenRight));
    QCOMPARE(view->opened.last(), text(*m_dir / "right/r.txt"));

    // Below the last row there is no row and no menu.
    QTreeView& list = *view->resultsList();
    // Two pixels above the viewport's bottom, below the few rows: no row, so no menu.
    QVERIFY(!rightClickAt(*view, QPoint(10, list.viewport()->height() - 2)));
    view->StopAndWait();
}

void SyncViewTest::deletionAsksFirst_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("No changes nothing") << false;
    QTest::newRow("Yes deletes to the trash from now on") << true;
}

void SyncViewTest::deletionAsksFirst() {
    QFETCH(bool, yes);
    // The preset leaves deletion off.
    QCOMPARE(m_task->DeleteType, std::uint8_t{kDeleteNever});
    m_dir->writeFile("right/r.txt", "right r");
    auto view = analysedView();
    QVERIFY(view);
    view->questionAnswer = yes ? QMessageBox::Yes : QMessageBox::No;
    // A right-only file is planned as a copy to the left.
    QCOMPARE(actionCell(*view->resultsList(), "r.txt"), QString("- | \u00AB"));
    QMenu* menu = rightClick(*view, "r.txt");
    QVERIFY(menu);
    choose(menu, view->rowCommand(kDeleteRight));
    // A deletion while deletion is off asks first; Yes turns on deletion to the trash, stores it,
    // and the row shows the deletion; No leaves the row and the setting as they were.
    QCOMPARE(view->messages,
             QStringList{"File deletion is currently disabled, would you like to temporarily "
                         "enable it?"});
    QCOMPARE(view->icons[0], QMessageBox::Question);
    QCOMPARE(actionCell(*view->resultsList(), "r.txt"),
             yes ? QString("- | x") : QString("- | \u00AB"));
    QCOMPARE(view->comparisonModel()->counters().deleteRight, std::uint64_t{yes ? 1U : 0U});
    const std::uint8_t expected = yes ? kDeleteToTrash : kDeleteNever;
    QCOMPARE(view->task().DeleteType, expected);
    QCOMPARE(storedDeleteType(), expected);
    if (yes) {
        // Asked once: deletion is on now.
        menu = rightClick(*view, "a.txt");
        QVERIFY(menu);
        choose(menu, view->rowCommand(kDeleteLeft));
        // Deletion is now on, so the second deletion asks nothing.
        QCOMPARE(view->messages.size(), 1);
        QCOMPARE(actionCell(*view->resultsList(), "a.txt"), QString("x | -"));
    }

    view->syncButton()->click();
    waitForWorker(*view);
    // Yes: r.txt and a.txt are deleted and not copied; No: the planned copies are made.
    QCOMPARE(std::filesystem::exists(*m_dir / "right/r.txt"), !yes);
    QCOMPARE(std::filesystem::exists(*m_dir / "left/r.txt"), !yes);
    QCOMPARE(std::filesystem::exists(*m_dir / "left/a.txt"), !yes);
    view->StopAndWait();
}

void SyncViewTest::rowMenuChangesAreWhatSyncDoes() {
    // Deleting to the trash is allowed already, so the row menu asks nothing.
    m_task->DeleteType = kDeleteToTrash;
    m_dir->writeFile("right/gone.txt", "gone");
    m_dir->writeFile("left/pair/changed.txt", "left, newer");
    // The left copy is 500 seconds newer, so the plan copies it to the right.
    setTime(*m_dir / "left/pair/changed.txt", 1600000500);
    m_dir->writeFile("right/pair/changed.txt", "right, older");
    setTime(*m_dir / "right/pair/changed.txt", 1600000000);
    m_dir->writeFile("left/pair/lonly.txt", "left only");
    m_dir->writeFile("right/pair/ronly.txt", "right only");
    auto view = analysedView();
    QVERIFY(view);
    QTreeView& list = *view->resultsList();
    // As planned: the newer left copy goes right, each one-sided file to the other side.
    QCOMPARE(actionCell(list, "gone.txt"), QString("- | \u00AB"));
    QCOMPARE(actionCell(list, "pair/changed.txt"), QString("\u00BB | -"));

    QMenu* menu = rightClick(*view, "gone.txt");
    QVERIFY(menu);
    choose(menu, view->rowCommand(kDeleteRight));
    menu = rightClick(*view, "pair");
    QVERIFY(menu);
    // Copy to Left on a folder changes every row below it; the left-only file has nothing to copy
    // leftwards and shows no action.
    choose(menu, view->rowCommand(kCopyToLeft));
    QVERIFY(view->messages.isEmpty());
    QCOMPARE(actionCell(list, "gone.txt"), QString("- | x"));
    QCOMPARE(actionCell(list, "pair"), QString("- | \u00AB"));
    QCOMPARE(actionCell(list, "pair/changed.txt"), QString("- | \u00AB"));
    QCOMPARE(actionCell(list, "pair/lonly.txt"), QString("-"));
    QCOMPARE(actionCell(list, "pair/ronly.txt"), QString("- | \u00AB"));

    view->syncButton()->click();
    waitForWorker(*view);
    // The sync did what the rows said: gone.txt deleted, the right side's copies of pair brought
    // left, lonly.txt left alone.
    const std::map<std::string, std::string> left{
        {"a.txt", "left a"},
        {"sub", "/"},
        {"sub/b.txt", "left b"},
        {"pair", "/"},
        {"pair/changed.txt", "right, older"},
        {"pair/lonly.txt", "left only"},
        {"pair/ronly.txt", "right only"},
    };
    const std::map<std::string, std::string> right{
        {"a.txt", "left a"},
        {"sub", "/"},
        {"sub/b.txt", "left b"},
        {"pair", "/"},
        {"pair/changed.txt", "right, older"},
        {"pair/ronly.txt", "right only"},
    };
    QCOMPARE(test::snapshot(*m_dir / "left"), left);
    QCOMPARE(test::snapshot(*m_dir / "right"), right);
    view->StopAndWait();
}

// "Stop" in the middle of an apply, then "Sync": the rest of the same plan is carried out, the
// person's change to it kept, without a new analysis before it.
void SyncViewTest::syncAfterAStopGoesOnWithTheSamePlan() {
    m_task->DeleteType = kDeleteForGood;
    // Above the size of the copies made in batches: each is carried out on its own.
    const auto big = [](char c) {
        // One byte more than a mebibyte.
        return std::string((1u << 20) + 1, c);
    };
    for (const char c : {'1', '2', '3'}) {
        m_dir->writeFile(std::string("left/big") + c + ".bin", big(c));
    }
    auto view = analysedView();
    QVERIFY(view);
    // The plan copies a.txt to the right; the person deletes it instead.
    QMenu* menu = rightClick(*view, "a.txt");
    QVERIFY(menu);
    choose(menu, view->rowCommand(kDeleteLeft));
    QCOMPARE(actionCell(*view->resultsList(), "a.txt"), QString("x | -"));

    Gate gate(1);
    const GateOpener opener{gate};
    // Runs on the worker after each copy, so the gate holds it after the first one.
    view->setAfterCopyForTesting([&gate]() { gate.arrive(); });
    view->syncButton()->click();
    gate.waitForHold();
    QCOMPARE(view->syncButton()->text(), QString("Stop"));
    view->syncButton()->click();
    gate.open();
    waitForWorker(*view);
    view->setAfterCopyForTesting({});
    QCOMPARE(view->titleStrip()->status(), QString("Cancelled, to resume click Sync"));
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    QCOMPARE(view->syncButton()->text(), QString("Sync"));
    QVERIFY(view->syncButton()->isEnabled());
    QVERIFY(view->processButton()->isEnabled());
    const std::map<std::string, std::string> partly = test::snapshot(*m_dir / "right");
    // The whole apply leaves five entries on the right: three big files, sub and sub/b.txt.
    QVERIFY2(partly.size() < 5, "the stop came half way");
    const QString log = view->logPane()->toPlainText();
    QVERIFY2(log.contains(QStringLiteral("cancelled")), qPrintable(log));
    // Each analysis writes "Analyzing" into the log; counting them shows whether the resume ran a
    // new one.
    const auto analyses = [&view]() {
        return view->logPane()->toPlainText().count(QStringLiteral("Analyzing"));
    };
    const int analysesBefore = analyses();

    view->syncButton()->click();
    waitForWorker(*view);
    // The resumed apply finished the plan with the change: a.txt deleted on the left, both sides
    // alike.
    const std::map<std::string, std::string> left{
        {"big1.bin", big('1')}, {"big2.bin", big('2')},  {"big3.bin", big('3')},
        {"sub", "/"},           {"sub/b.txt", "left b"},
    };
    QCOMPARE(test::snapshot(*m_dir / "left"), left);
    QCOMPARE(test::snapshot(*m_dir / "right"), left);
    // Only the check analysis that follows the apply.
    QCOMPARE(analyses(), analysesBefore + 1);
    QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
    view->StopAndWait();
}

// After "Stop" in the middle of an apply the list says what is left: the file already copied
// shows no action, counts no more and its plan can no longer be changed, not even through its
// folder; "Sync" then does what the rows say.
void SyncViewTest::aStoppedApplyLeavesRowsThatSayWhatIsLeft() {
    // Only pair with three big files stays on the left, each newer than the right's same-sized,
    // different copy.
    std::filesystem::remove(*m_dir / "left/a.txt");
    std::filesystem::remove_all(*m_dir / "left/sub");
    // Above the size of the copies made in batches: each is carried out on its own.
    const auto big = [](char c) {
        return std::string((1u << 20) + 1, c);
    };
    const std::string digits = "123";
    for (const char c : digits) {
        const std::string name = std::string("pair/big") + c + ".bin";
        m_dir->writeFile("left/" + name, big(c));
        m_dir->writeFile("right/" + name, big('o'));
        setTime(*m_dir / ("left/" + name), 1600000500);
        setTime(*m_dir / ("right/" + name), 1600000000);
    }
    auto view = analysedView();
    QVERIFY(view);
    QTreeView& list = *view->resultsList();
    const CComparisonModel& model = *view->comparisonModel();
    // Three files to copy to the right, each one difference.
    QCOMPARE(model.counters().copyToRight, std::uint64_t{3});
    QCOMPARE(model.counters().differences, std::uint64_t{3});

    // The progress counts the bytes each copy writes, a file replaced by one of its size too.
    const auto fileSize = static_cast<std::int64_t>(big('1').size());
    const CProgressCounters& progress = view->progressStrip()->counters();
    Gate gate(1);
    const GateOpener opener{gate};
    view->setAfterCopyForTesting([&gate]() { gate.arrive(); });
    view->syncButton()->click();
    gate.waitForHold();
    QCOMPARE(progress.snapshot().totalToTransfer, 3 * fileSize);
    // Held after the first copy: the total is the three files' bytes, the done part one file.
    QCOMPARE(progress.snapshot().totalDone, fileSize);
    view->syncButton()->click();
    gate.open();
    waitForWorker(*view);
    view->setAfterCopyForTesting({});
    QCOMPARE(view->titleStrip()->status(), QString("Cancelled, to resume click Sync"));

    // Exactly one copy was carried out before the stop took hold.
    const std::map<std::string, std::string> partly = test::snapshot(*m_dir / "right");
    QString copied;
    QStringList waiting;
    for (const char c : digits) {
        const std::string name = std::string("pair/big") + c + ".bin";
        // Which file was copied first is not fixed; its contents on the right tell.
        if (partly.at(name) == big(c)) {
            copied = text(name);
        } else {
            waiting << text(name);
        }
    }
    QVERIFY(!copied.isEmpty());
    QCOMPARE(waiting.size(), 2);
    const auto bold = [&list](const QString& path) {
        return rowAt(list, path).data(Qt::FontRole).value<QFont>().bold();
    };
    // The copied row shows no action and is no longer bold; the waiting ones keep their copy, and
    // the counters drop to two.
    QCOMPARE(actionCell(list, copied), QString("-"));
    QVERIFY(!bold(copied));
    for (const QString& row : waiting) {
        QCOMPARE(actionCell(list, row), QString("\u00BB | -"));
        QVERIFY(bold(row));
    }
    QCOMPARE(model.counters().copyToRight, std::uint64_t{2});
    QCOMPARE(model.counters().differences, std::uint64_t{2});
    QVERIFY2(model.summaryText().startsWith("Differences: 2  |"), qPrintable(model.summaryText()));

    // Only "open" is left on the copied row's menu; a waiting row keeps its plan's entries.
    QMenu* menu = rightClick(*view, copied);
    QVERIFY(menu);
    // On the copied row only the two Open entries stay enabled.
    for (const int command : kRowCommands) {
        const bool opens = command == kOpenLeft || command == kOpenRight;
        QVERIFY2(view->rowCommand(command)->isEnabled() == opens,
                 qPrintable(QString::number(command)));
    }
    menu->hide();
    menu = rightClick(*view, waiting.front());
    QVERIFY(menu);
    QVERIFY(view->rowCommand(kCopyToLeft)->isEnabled());
    QVERIFY(view->rowCommand(kExclude)->isEnabled());

    // The whole folder the other way: the waiting files turn, the copied one stays as it is.
    menu->hide();
    menu = rightClick(*view, "pair");
    QVERIFY(menu);
    // Copy to Left on the folder turns the waiting files; the copied one keeps no action.
    choose(menu, view->rowCommand(kCopyToLeft));
    QCOMPARE(actionCell(list, copied), QString("-"));
    for (const QString& row : waiting) {
        QCOMPARE(actionCell(list, row), QString("- | \u00AB"));
    }
    QCOMPARE(model.counters().copyToRight, std::uint64_t{0});
    QCOMPARE(model.counters().copyToLeft, std::uint64_t{2});

    // The rest of the apply counts only what is left: its first copy is half of it.
    Gate rest(1);
    const GateOpener restOpener{rest};
    view->setAfterCopyForTesting([&rest]() { rest.arrive(); });
    view->syncButton()->click();
    rest.waitForHold();
    // The rest counts only the two files left, so its first copy is half of it.
    QCOMPARE(progress.snapshot().totalToTransfer, 2 * fileSize);
    QCOMPARE(progress.snapshot().totalDone, fileSize);
    QCOMPARE(view->progressStrip()->totalPercent(), 50);
    rest.open();
    waitForWorker(*view);
    view->setAfterCopyForTesting({});
    std::map<std::string, std::string> expected{{"pair", "/"}};
    for (const char c : digits) {
        const std::string name = std::string("pair/big") + c + ".bin";
        // The copied file has the left contents on both sides; the others carry the right's old
        // contents on both.
        expected[name] = copied.endsWith(QChar(c) + QStringLiteral(".bin")) ? big(c) : big('o');
    }
    QCOMPARE(test::snapshot(*m_dir / "left"), expected);
    QCOMPARE(test::snapshot(*m_dir / "right"), expected);
    view->StopAndWait();
}

void SyncViewTest::deletionLimitsAskBeforeSync_data() {
    QTest::addColumn<bool>("emptyLeft");
    QTest::addColumn<int>("maxDelete");
    QTest::addColumn<bool>("percent");
    QTest::addColumn<QString>("question"); // "%L" and "%R": the folders; empty: none asked
    QTest::addColumn<bool>("yes");
    // An empty left side asks about the emptiness itself, naming the number of entries to delete.
    QTest::newRow("empty left side, yes")
        << true << -1 << false << "The plan deletes 3 entries while %L is empty." << true;
    QTest::newRow("empty left side, no")
        << true << -1 << false << "The plan deletes 3 entries while %L is empty." << false;
    QTest::newRow("more than the count")
        << false << 2 << false << "The plan deletes 3 entries, more than this task's limit of 2."
        << false;
    // Three of six entries is 50 percent, above 40.
    QTest::newRow("more than the percentage")
        << false << 40 << true
        << "The plan deletes 3 of the 6 entries in %R, more than this task's limit of 40 percent."
        << true;
    // A limit equal to the deletions passes without a question.
    QTest::newRow("at the count") << false << 3 << false << QString() << true;
    QTest::newRow("at the percentage") << false << 50 << true << QString() << true;
}

// A person pressing "Sync" on a plan that passes one of the task's deletion limits is asked,
// naming the count and the limit: "Yes" applies it, "No" changes nothing and keeps the plan.
void SyncViewTest::deletionLimitsAskBeforeSync() {
    QFETCH(bool, emptyLeft);
    QFETCH(int, maxDelete);
    QFETCH(bool, percent);
    QFETCH(QString, question);
    QFETCH(bool, yes);
    // One-way with deletion for good: the apply deletes right-only files.
    m_task->kind = kTaskOneWay;
    m_task->applyRulePreset();
    m_task->DeleteType = kDeleteForGood;
    m_task->MaxDelete = maxDelete;
    m_task->MaxDeletePercent = percent;
    if (emptyLeft) {
        std::filesystem::remove_all(*m_dir / "left");
        std::filesystem::create_directories(*m_dir / "left");
    } else {
        // Mirrored already, so that the right side holds 6 entries, 3 of them to go.
        m_dir->writeFile("right/a.txt", "left a");
        m_dir->writeFile("right/sub/b.txt", "left b");
        for (const char* path :
             {"left/a.txt", "right/a.txt", "left/sub/b.txt", "right/sub/b.txt"}) {
            setTime(*m_dir / path, 1600000000);
        }
    }
    for (const char* name : {"right/r1.txt", "right/r2.txt", "right/r3.txt"}) {
        m_dir->writeFile(name, "right only");
    }
    const std::map<std::string, std::string> rightBefore = test::snapshot(*m_dir / "right");
    auto view = analysedView();
    QVERIFY(view);
    view->questionAnswer = yes ? QMessageBox::Yes : QMessageBox::No;

    view->syncButton()->click();
    // The question comes on the GUI thread; after No no worker starts, so there is nothing to wait
    // for.
    if (view->isRunning()) {
        waitForWorker(*view);
    }
    if (question.isEmpty()) {
        QVERIFY2(view->messages.isEmpty(), qPrintable(view->messages.join('\n')));
    } else {
        question.replace(QStringLiteral("%L"), text(*m_dir / "left"))
            .replace(QStringLiteral("%R"), text(*m_dir / "right"));
        QCOMPARE(view->messages.size(), 1);
        QVERIFY2(view->messages[0].startsWith(question), qPrintable(view->messages[0]));
        QCOMPARE(view->icons[0], QMessageBox::Question);
    }
    const std::map<std::string, std::string> rightAfter = test::snapshot(*m_dir / "right");
    if (yes) {
        QCOMPARE(rightAfter, test::snapshot(*m_dir / "left"));
        // Applied: the right mirrors the left, and the check analysis leaves nothing for Sync.
        QVERIFY(!view->syncButton()->isEnabled());
    } else {
        QCOMPARE(rightAfter, rightBefore);
        QCOMPARE(view->phase(), CSyncView::Phase::Analysed);
        QVERIFY(view->syncButton()->isEnabled());
        QVERIFY(!view->isRunning());
        // No keeps the plan: r1.txt still has its deletion to do.
        QCOMPARE(busyRows(*view->comparisonModel()).count(QStringLiteral("r1.txt")), 1);
    }
    view->StopAndWait();
}

void SyncViewTest::columnsFitTheirTexts_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("leastNameWidth");
    // Two whole dates need about a third of a 1000-pixel list.
    QTest::newRow("1000 px") << 1000 << 120;
    QTest::newRow("1400 px: the name has a third") << 1400 << 1400 * 35 / 100;
}

void SyncViewTest::columnsFitTheirTexts() {
    QFETCH(int, width);
    QFETCH(int, leastNameWidth);
    // 123,456 bytes on the left against five on the right, so the sizes differ and show a long
    // size text.
    m_dir->writeFile("left/big.bin", std::string(123'456'789 / 1000, 'x'));
    m_dir->writeFile("right/big.bin", "small");
    addEveryKindOfRow();
    auto view = makeView();
    view->resize(width, 600);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    view->processButton()->click();
    waitForWorker(*view);
    QTreeView& list = *view->resultsList();
    list.expandAll();
    QFont bold = list.font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    // The focus frame's margin plus one pixel, on each side of a cell.
    const int margins = 2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    // Sizes, times, counts and actions are read whole; the name takes the rest of the width.
    for (const int column :
         {int(CComparisonModel::ColDiffs), int(CComparisonModel::ColSizes),
          int(CComparisonModel::ColFileCount), int(CComparisonModel::ColModified),
          int(CComparisonModel::ColAction)}) {
        // After expandAll, indexBelow visits every row of the column in the list's order.
        for (QModelIndex at = list.model()->index(0, column); at.isValid();
             at = list.indexBelow(at)) {
            const QString cell = at.data().toString();
            QVERIFY2(
                metrics.horizontalAdvance(cell) + margins <= list.columnWidth(column),
                qPrintable(QStringLiteral("%1: %2 px").arg(cell).arg(list.columnWidth(column))));
        }
    }
    QVERIFY2(list.columnWidth(CComparisonModel::ColName) >= leastNameWidth,
             qPrintable(QString::number(list.columnWidth(CComparisonModel::ColName))));
    // The columns fit in the viewport and leave it at most one pixel short.
    QVERIFY(list.header()->length() <= list.viewport()->width());
    // The name takes all the rest.
    QVERIFY(list.header()->length() >= list.viewport()->width() - 1);
    view->StopAndWait();
}

void SyncViewTest::logPaneIsDockedBelowTheList() {
    auto view = analysedView();
    QVERIFY(view);
    auto* dock = view->findChild<QDockWidget*>(QStringLiteral("logDock"));
    QVERIFY(dock != nullptr);
    QCOMPARE(dock->windowTitle(), QStringLiteral("Log View"));
    QVERIFY(dock->isAncestorOf(view->logPane()));
    QVERIFY(dock->isVisible());
    // Below the list, across the view.
    const QRect list(view->resultsList()->mapTo(view.get(), QPoint()), view->resultsList()->size());
    const QRect docked(dock->mapTo(view.get(), QPoint()), dock->size());
    QVERIFY(docked.top() >= list.bottom());
    QCOMPARE(docked.width(), view->width());
    // The apply's entries reach it.
    view->syncButton()->click();
    waitForWorker(*view);
    QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("a.txt")),
             qPrintable(view->logPane()->toPlainText()));
    view->StopAndWait();
}

TDV_QTEST_MAIN(SyncViewTest)
#include "SyncViewTest.moc"
