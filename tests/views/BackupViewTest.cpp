// The backup view driven as a person and the triggers drive it, over the real engine on temporary
// folders: the stages and what the buttons show in each, the start checks, the automatic run, and
// backups into folders and ZIP archives read back with an independent reader.
#include "views/BackupView.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "tests/support/Gate.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/System.h"
#include "tests/support/TempDir.h"
#include "tests/views/TaskViewTestSupport.h"
#include "views/ItemTreeList.h"
#include "views/PathBox.h"
#include "views/TaskFrame.h"

using namespace tdv;

namespace {

using test::Gate;
using test::GateOpener;
using test::waitForWorker;

// Replaces the view's dialogs so tests run without a person. Messages and icons are recorded for
// checks. A question offering Yes is answered Yes, and anything else Ok. Folder choice cancels
// unless chosenFolder is set. The settings dialog applies editSettings and then reports
// acceptance.
class TestBackupView : public CBackupView {
public:
    using CBackupView::CBackupView;
    QStringList messages;
    QList<QMessageBox::Icon> icons;
    std::function<void(STaskRecord&)> editSettings;
    std::optional<QString> chosenFolder;

protected:
    QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text,
                                        QMessageBox::StandardButtons buttons) override {
        messages << text;
        icons << icon;
        return buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    }
    std::optional<QString> chooseFolders(const QString& /*caption*/,
                                         const QString& current) override {
        if (!chosenFolder) {
            return std::nullopt;
        }
        // Adds the choice to the list: current "a" with chosen "b" gives "a | b".
        return current.isEmpty() ? *chosenFolder : current + QStringLiteral(" | ") + *chosenFolder;
    }
    bool runSettingsDialog(STaskRecord& record) override {
        if (editSettings) {
            editSettings(record);
        }
        // Reports the dialog as confirmed even when editSettings is empty.
        return true;
    }
};

// Reads the whole file in binary so its bytes are compared exactly.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

// Runs the backup view over a real store. init builds a fresh temporary folder, store and task for
// every test function. cleanup takes them down again.
class BackupViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<CredentialVault> m_vault;
    std::unique_ptr<SettingsStore> m_store;
    // Points at the record that addViewTask moved into m_store. It is valid only until cleanup
    // resets the store.
    STaskRecord* m_task = nullptr;

    std::unique_ptr<TestBackupView> makeView() {
        // Each test builds its own view over the one task and store.
        auto view = std::make_unique<TestBackupView>(*m_task, *m_store);
        view->resize(1000, 500);
        return view;
    }
    std::string path(const std::string& relative) const { return *m_dir / relative; }

private slots:
    void init() {
        m_dir = std::make_unique<test::TempDir>();
        const std::string settings = *m_dir / "config/settings.dat";
        std::filesystem::create_directories(*m_dir / "config");
        // Opens the settings file and fills both the vault and the store.
        QVERIFY(test::openViewStore(settings, m_vault, m_store));
        auto task = std::make_unique<STaskRecord>();
        task->name = "Keep";
        task->kind = kTaskBackup;
        // Two sources, blanks around the bar; two destinations.
        task->leftPath = path("Docs") + " |  " + path("Pics");
        task->rightPath = path("first") + " | " + path("second");
        m_task = test::addViewTask(*m_store, std::move(task));
        QVERIFY(m_task != nullptr);
        // The sources hold 8 + 8 + 7 = 23 bytes, the "Size Required: 23 B" shown after an
        // analysis.
        m_dir->writeFile("Docs/a.txt", "letter a");
        m_dir->writeFile("Docs/sub/b.txt", "letter b");
        m_dir->writeFile("Pics/p.jpg", "picture");
        std::filesystem::create_directories(*m_dir / "first");
        std::filesystem::create_directories(*m_dir / "second");
    }
    // Resets the store before the vault, and both before removing the folder their settings file
    // lives in.
    void cleanup() {
        m_store.reset();
        m_vault.reset();
        m_dir.reset();
    }

    void phases_data();
    void phases();
    void startChecks_data();
    void startChecks();
    void backsUpEverySourceIntoEveryDestination_data();
    void backsUpEverySourceIntoEveryDestination();
    void automaticRunAnalysesThenBacksUp();
    void aSourceOnARemovableDriveShowsItsLabelForm();
    void browseAddsAFolderToTheList();
    void backUpAfterAStopGoesOnWithTheSameAnalysis();
};

// Says where a phases row stops the view before its buttons are checked.
enum class Scenario { Opened, Analysing, Analysed, ProcessStops, BackingUp, BackUpStops, Settings };

void BackupViewTest::phases_data() {
    QTest::addColumn<int>("scenario");
    QTest::addColumn<QString>("process");
    QTest::addColumn<bool>("processEnabled");
    QTest::addColumn<QString>("backUp");
    QTest::addColumn<bool>("backUpEnabled");
    QTest::addColumn<bool>("settingsEnabled");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("status");
    const QString choose = "To start choose Left and Right folders then click Process";
    QTest::newRow("opened") << int(Scenario::Opened) << "Process" << true << "Back up" << false
                            << true << false << choose;
    QTest::newRow("analysing") << int(Scenario::Analysing) << "Stop" << true << "Back up" << false
                               << false << true << "";
    QTest::newRow("analysed") << int(Scenario::Analysed) << "Process" << true << "Back up" << true
                              << true << false << "Size Required: 23 B";
    // Process reads "Stop" while analysing. Clicking it stops the analysis and goes back to the
    // opening state and prompt.
    QTest::newRow("Process stops the analysis") << int(Scenario::ProcessStops) << "Process" << true
                                                << "Back up" << false << true << false << choose;
    QTest::newRow("backing up") << int(Scenario::BackingUp) << "Process" << false << "Stop" << true
                                << false << true << "";
    // "Back up" goes on with the stopped backup, as the status says.
    QTest::newRow("Back up stops the backup")
        << int(Scenario::BackUpStops) << "Process" << true << "Back up" << true << true << false
        << "Cancelled, to resume click Back up";
    // Confirming the settings keeps the size shown but disables Back up again until the next
    // analysis.
    QTest::newRow("settings confirmed after an analysis")
        << int(Scenario::Settings) << "Process" << true << "Back up" << false << true << false
        << "Size Required: 23 B";
}

void BackupViewTest::phases() {
    QFETCH(int, scenario);
    QFETCH(QString, process);
    QFETCH(bool, processEnabled);
    QFETCH(QString, backUp);
    QFETCH(bool, backUpEnabled);
    QFETCH(bool, settingsEnabled);
    QFETCH(bool, busy);
    QFETCH(QString, status);
    const auto which = static_cast<Scenario>(scenario);
    // Picks the gate's hold: 1 stops the worker at the hook before its first stage (analysis), 2
    // before its second (backup), and 0 never holds.
    int holdAt = 0;
    if (which == Scenario::Analysing || which == Scenario::ProcessStops) {
        holdAt = 1;
    } else if (which == Scenario::BackingUp || which == Scenario::BackUpStops) {
        holdAt = 2;
    }
    Gate gate(holdAt);
    auto view = makeView();
    // Declared after the view, so it is destroyed first and opens the gate before the view is
    // destroyed. A worker still held can then finish.
    const GateOpener opener{gate};
    // The hook runs on the worker before each stage and counts arrivals at the gate.
    view->setBeforeStageForTesting([&gate]() { gate.arrive(); });

    if (which != Scenario::Opened) {
        view->processButton()->click();
    }
    // The analysis is held. ProcessStops clicks Stop while it is held, then opens the gate so the
    // worker can see the stop and end.
    if (holdAt == 1) {
        gate.waitForHold();
        if (which == Scenario::ProcessStops) {
            view->processButton()->click();
            gate.open();
            waitForWorker(*view);
        }
    } else if (which != Scenario::Opened) {
        waitForWorker(*view);
        QCOMPARE(view->phase(), CBackupView::Phase::Analysed);
    }
    if (which == Scenario::Settings) {
        // The settings button runs the overridden dialog, which confirms, so taskEdited fires
        // once.
        QSignalSpy edited(view.get(), &CTaskView::taskEdited);
        view->settingsButton()->click();
        QCOMPARE(edited.count(), 1);
    }
    if (holdAt == 2) {
        // Clicking Back up starts the backup stage, which the gate holds at its second arrival.
        view->backUpButton()->click();
        gate.waitForHold();
        if (which == Scenario::BackUpStops) {
            // The button now reads "Stop". Clicking it stops the backup, and the log must say it
            // was cancelled.
            view->backUpButton()->click();
            gate.open();
            waitForWorker(*view);
            QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("cancelled")),
                     qPrintable(view->logPane()->toPlainText()));
        }
    }

    QCOMPARE(view->processButton()->text(), process);
    QCOMPARE(view->processButton()->isEnabled(), processEnabled);
    QCOMPARE(view->backUpButton()->text(), backUp);
    QCOMPARE(view->backUpButton()->isEnabled(), backUpEnabled);
    QCOMPARE(view->settingsButton()->isEnabled(), settingsEnabled);
    QCOMPARE(view->sourceBrowseButton()->isEnabled(), !busy);
    QCOMPARE(view->sourceBox()->isEnabled(), !busy);
    QCOMPARE(view->QueryBusy(), busy);
    if (!status.isEmpty()) {
        QCOMPARE(view->titleStrip()->status(), status);
    }
    // Releases any hold still in place (Analysing, BackingUp), so StopAndWait can end the worker.
    gate.open();
    view->StopAndWait();
    // A stopped backup leaves nothing half copied behind as the backup.
    if (which == Scenario::BackUpStops) {
        QVERIFY(!std::filesystem::exists(path("first/Docs/a.txt")) ||
                contents(path("first/Docs/a.txt")) == "letter a");
    }
}

void BackupViewTest::startChecks_data() {
    QTest::addColumn<QString>("sources");
    QTest::addColumn<QString>("destinations");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("error");
    // After trimming, " | " leaves no source at all. refusal is a substring of the one expected
    // message, and error selects the critical icon over the information one.
    QTest::newRow("no source") << " | "
                               << "first"
                               << "Left folder is empty" << false;
    QTest::newRow("no destination") << "Docs"
                                    << ""
                                    << "Right folder is empty" << false;
    QTest::newRow("a missing source") << "Docs | Gone"
                                      << "first"
                                      << "Gone" << true;
    QTest::newRow("a destination inside a source") << "Docs"
                                                   << "Docs/sub"
                                                   << "inside" << false;
}

void BackupViewTest::startChecks() {
    QFETCH(QString, sources);
    QFETCH(QString, destinations);
    QFETCH(QString, refusal);
    QFETCH(bool, error);
    // Turns a relative list into absolute paths joined by " | " and drops blank parts. Both " | "
    // and "" become an empty string.
    const auto full = [this](const QString& list) {
        QStringList parts;
        for (const QString& part : list.split(QLatin1Char('|'))) {
            if (!part.trimmed().isEmpty()) {
                parts << QString::fromStdString(path(part.trimmed().toStdString()));
            }
        }
        return parts.join(QStringLiteral(" | ")).toStdString();
    };
    m_task->leftPath = full(sources);
    m_task->rightPath = full(destinations);
    auto view = makeView();
    QSignalSpy started(view.get(), &CTaskView::taskStarted);
    view->processButton()->click();
    QCOMPARE(view->messages.size(), 1);
    QVERIFY2(view->messages[0].contains(refusal), qPrintable(view->messages[0]));
    QCOMPARE(view->icons[0], error ? QMessageBox::Critical : QMessageBox::Information);
    // A refused start leaves the view opened and emits no taskStarted.
    QCOMPARE(view->phase(), CBackupView::Phase::Opened);
    QCOMPARE(started.count(), 0);
    // "Back up" without destinations does nothing at all.
    if (destinations.isEmpty()) {
        // Calls backUp directly, skipping the disabled button, to show it adds no message and
        // starts nothing.
        view->backUp();
        QCOMPARE(view->messages.size(), 1);
        QCOMPARE(started.count(), 0);
    }
}

void BackupViewTest::backsUpEverySourceIntoEveryDestination_data() {
    QTest::addColumn<bool>("compress");
    QTest::newRow("into folders") << false;
    QTest::newRow("into ZIP archives") << true;
}

void BackupViewTest::backsUpEverySourceIntoEveryDestination() {
    QFETCH(bool, compress);
    m_task->Compress = compress;
    // An older copy already in a destination must be replaced by the backup.
    m_dir->writeFile("first/Docs/a.txt", "an older a");
    auto view = makeView();
    QSignalSpy finished(view.get(), &CTaskView::taskFinished);
    view->processButton()->click();
    waitForWorker(*view);
    // What the sources hold, before anything is copied.
    const QStringList rows = view->resultsList()->rowsForTesting();
    // One summary row, then Docs, sub, b.txt, a.txt, Pics and p.jpg. Fields are name, size and
    // file count: Docs is 8 + 8 = 16 B in 2 files. The sub folder comes before a.txt.
    QVERIFY2(rows.size() == 7, qPrintable(rows.join('\n')));
    // The summary row starts with the sources as given, then ", " and the first destination.
    QVERIFY2(rows[0].startsWith(QString::fromStdString(path("Docs") + " | " + path("Pics") + ", " +
                                                       path("first"))),
             qPrintable(rows[0]));
    QVERIFY2(rows[1].startsWith(QStringLiteral("  Docs|16 B|2|")), qPrintable(rows.join('\n')));
    QVERIFY2(rows[2].startsWith(QStringLiteral("    sub|8 B|1|")), qPrintable(rows.join('\n')));
    QVERIFY2(rows[3].startsWith(QStringLiteral("      b.txt|8 B||")), qPrintable(rows.join('\n')));
    QVERIFY2(rows[4].startsWith(QStringLiteral("    a.txt|8 B||")), qPrintable(rows.join('\n')));
    QVERIFY2(rows[5].startsWith(QStringLiteral("  Pics|7 B|1|")), qPrintable(rows.join('\n')));
    QVERIFY2(rows[6].startsWith(QStringLiteral("    p.jpg|7 B||")), qPrintable(rows.join('\n')));
    // An analysis reads only; nothing reaches a destination yet.
    QVERIFY(!std::filesystem::exists(path("second/Pics")));

    view->backUpButton()->click();
    waitForWorker(*view);
    QCOMPARE(view->phase(), CBackupView::Phase::Analysed);
    // Three taskFinished signals have arrived since the spy began, the last carrying the task's
    // name.
    QCOMPARE(finished.size(), 3);
    QCOMPARE(finished[2][0].toString(), QStringLiteral("Keep"));
    for (const char* destination : {"first", "second"}) {
        const std::string root = path(destination);
        if (compress) {
            const std::string archive = root + ".zip";
            QVERIFY2(std::filesystem::exists(archive), archive.c_str());
            // unzip -t checks the whole archive. Then unzip -p writes each entry to standard
            // output, where it is compared with the source bytes.
            const test::ShellResult listing =
                test::runShell("/usr/bin/unzip -t " + test::shellQuoted(archive));
            QVERIFY2(listing.text.find("No errors detected") != std::string::npos,
                     listing.text.c_str());
            for (const auto& [name, text] :
                 {std::pair{"Docs/a.txt", "letter a"}, std::pair{"Docs/sub/b.txt", "letter b"},
                  std::pair{"Pics/p.jpg", "picture"}}) {
                const test::ShellResult entry = test::runShell(
                    "/usr/bin/unzip -p " + test::shellQuoted(archive) + " " + name, false);
                QCOMPARE(QString::fromStdString(entry.text), QString::fromUtf8(text));
            }
        } else {
            QCOMPARE(contents(root + "/Docs/a.txt"), std::string("letter a"));
            QCOMPARE(contents(root + "/Docs/sub/b.txt"), std::string("letter b"));
            QCOMPARE(contents(root + "/Pics/p.jpg"), std::string("picture"));
        }
    }
    // The log: one reading per source, each closed with "done", and the copies.
    const QString log = view->logPane()->toPlainText();
    // One "Processing folder" per source: two sources, two readings.
    QCOMPARE(log.count(QStringLiteral("Processing folder")), 2);
    QVERIFY2(log.contains(QString::fromStdString(path("Pics/p.jpg"))), qPrintable(log));
    QVERIFY2(
        log.contains(compress ? QStringLiteral("Compressing file") : QStringLiteral("Copying")),
        qPrintable(log));
    // The list shows what the run read once more, and another backup may follow.
    QCOMPARE(view->resultsList()->rowsForTesting().size(), 7);
    QVERIFY(view->backUpButton()->isEnabled());
    view->StopAndWait();
}

void BackupViewTest::automaticRunAnalysesThenBacksUp() {
    auto view = makeView();
    QSignalSpy started(view.get(), &CTaskView::taskStarted);
    QSignalSpy finished(view.get(), &CTaskView::taskFinished);
    view->AutoRun(0);
    // An automatic run analyses and then backs up, so it finishes twice but starts once. The long
    // timeout covers both stages.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30'000);
    QTRY_COMPARE(view->QueryBusy(), false);
    QCOMPARE(started.count(), 1);
    QCOMPARE(finished[1][0].toString(), QStringLiteral("Keep"));
    QVERIFY(std::filesystem::exists(path("second/Pics/p.jpg")));
    // The automatic run asks the person nothing.
    QVERIFY(view->messages.isEmpty());
    QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("Scheduled")),
             qPrintable(view->logPane()->toPlainText()));
    // A second request while idle runs again; one while running is ignored.
    view->RunOrStop(true);
    view->AutoRun(0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 4, 30'000);
    QTRY_COMPARE(view->QueryBusy(), false);
    QCOMPARE(started.count(), 2);
    view->StopAndWait();
}

void BackupViewTest::aSourceOnARemovableDriveShowsItsLabelForm() {
    // A root volume, and a removable one labelled CAMERA mounted at the temporary "stick" folder,
    // which holds the second source.
    std::vector<SVolume> volumes(2);
    volumes[0].mountPoint = "/";
    volumes[1].mountPoint = path("stick");
    volumes[1].label = "CAMERA";
    volumes[1].removable = true;
    m_dir->writeFile("stick/DCIM/img.jpg", "image");
    m_task->leftPath = path("Docs") + " | " + path("stick/DCIM");
    auto view = makeView();
    view->setVolumesForTesting(volumes);
    view->processButton()->click();
    // Starting informs the person once. The path under the removable mount is rewritten as
    // "[CAMERA]:" plus its path below the mount point, and the trigger becomes the removable-drive
    // trigger.
    QCOMPARE(view->messages.size(), 1);
    QVERIFY(view->messages[0].startsWith(QStringLiteral("One of your folders is on a removable")));
    QCOMPARE(view->sourceBox()->path(),
             QString::fromStdString(path("Docs")) + QStringLiteral(" | [CAMERA]:/DCIM"));
    QCOMPARE(int{view->task().Trigger}, int{kTriggerRemovableDrive});
    // The analysis goes on after the message, and the backup then copies DCIM from the labelled
    // form.
    waitForWorker(*view);
    view->backUpButton()->click();
    waitForWorker(*view);
    QCOMPARE(contents(path("first/DCIM/img.jpg")), std::string("image"));
    // The rewritten source also reaches the stored task, not only the box.
    QCOMPARE(m_store->tasks()[0]->leftPath, path("Docs") + " | [CAMERA]:/DCIM");
    view->StopAndWait();
}

void BackupViewTest::browseAddsAFolderToTheList() {
    auto view = makeView();
    QSignalSpy edited(view.get(), &CTaskView::taskEdited);
    // The chosen folder is added after the two destinations and stored, and taskEdited fires once.
    view->chosenFolder = QString::fromStdString(path("third"));
    view->destinationBrowseButton()->click();
    QCOMPARE(m_store->tasks()[0]->rightPath,
             path("first") + " | " + path("second") + " | " + path("third"));
    QCOMPARE(edited.count(), 1);
    // Without a choice the browse counts as cancelled: the list and the edit count stay the same.
    view->chosenFolder.reset();
    view->destinationBrowseButton()->click();
    QCOMPARE(edited.count(), 1);
}

// "Stop" in the middle of a backup, then "Back up": the backup goes on from the analysis it had,
// without reading the sources again, and both destinations end complete.
void BackupViewTest::backUpAfterAStopGoesOnWithTheSameAnalysis() {
    auto view = makeView();
    view->processButton()->click();
    waitForWorker(*view);
    QCOMPARE(view->phase(), CBackupView::Phase::Analysed);

    // The hook is placed after each copied file, so the first copy is held with the backup under
    // way.
    Gate gate(1);
    const GateOpener opener{gate};
    view->setAfterCopyForTesting([&gate]() { gate.arrive(); });
    view->backUpButton()->click();
    gate.waitForHold();
    // Clicks Stop while the copy is held, then lets the worker see it.
    view->backUpButton()->click();
    gate.open();
    waitForWorker(*view);
    view->setAfterCopyForTesting({});
    QCOMPARE(view->titleStrip()->status(), QStringLiteral("Cancelled, to resume click Back up"));
    QVERIFY(view->backUpButton()->isEnabled());
    // The second destination was not reached before the stop.
    QVERIFY(!std::filesystem::exists(path("second/Pics/p.jpg")));
    const auto readings = [&view]() {
        return view->logPane()->toPlainText().count(QStringLiteral("Processing folder"));
    };
    // An unchanged count after resuming shows the sources were not read again.
    const int readingsBefore = readings();

    view->backUpButton()->click();
    waitForWorker(*view);
    QCOMPARE(readings(), readingsBefore);
    for (const char* destination : {"first", "second"}) {
        const std::string root = path(destination);
        QCOMPARE(contents(root + "/Docs/a.txt"), std::string("letter a"));
        QCOMPARE(contents(root + "/Docs/sub/b.txt"), std::string("letter b"));
        QCOMPARE(contents(root + "/Pics/p.jpg"), std::string("picture"));
    }
    // Only a backup that ran to its end logs its total time.
    QVERIFY2(view->logPane()->toPlainText().contains(QStringLiteral("Total Time")),
             qPrintable(view->logPane()->toPlainText()));
    view->StopAndWait();
}

TDV_QTEST_MAIN(BackupViewTest)
#include "BackupViewTest.moc"
