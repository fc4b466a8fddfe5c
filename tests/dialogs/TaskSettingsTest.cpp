// The task settings dialog on the offscreen platform: each page's controls against a task stored
// in a real settings file, the exception and schedule lists, and a task written by another
// installation surviving open-and-OK unchanged.
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidget>

#include "dialogs/ControlTexts.h"
#include "dialogs/DlgTaskSettings.h"
#include "dialogs/MessageBoxes.h"
#include "engine/TaskLog.h"
#include "persistence/CredentialVault.h"
#include "persistence/SettingsStore.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

struct MessageRecorder {
    QStringList messages;
    // The hook stores each message's text in order and returns true; the test then checks how many
    // boxes were shown and what they said.
    MessageRecorder() {
        setMessageHookForTesting([this](MessageKind, const QString& text) {
            messages << text;
            return true;
        });
    }
    // Removes the hook, so a recorder only catches messages raised while it is alive in one test.
    ~MessageRecorder() { setMessageHookForTesting(nullptr); }
};

// The control with this number on the page.
template <typename Control> Control* find(QWidget* page, int id) {
    // Goes through every descendant of the given type and returns the first whose controlId
    // matches.
    for (Control* control : page->findChildren<Control*>()) {
        if (controlId(control) == id) {
            return control;
        }
    }
    // A missing id stops the whole run instead of yielding null, so callers dereference the result
    // without checking.
    qFatal("no control %d", id);
}

// Every field of a record, one per line, so that a comparison names the field that differs.
std::string dump(const STaskRecord& t) {
    std::ostringstream out;
    // Enum fields are cast to int so they print as numbers, which keeps a differing rule or
    // trigger readable as a value in the diff.
    out << "name=" << t.name << "\nleft=" << t.leftPath << "\nright=" << t.rightPath
        << "\nlabel=" << t.label << "\ncredentials=" << t.leftCredential1 << ","
        << t.leftCredential2 << "," << t.rightCredential1 << "," << t.rightCredential2
        << "\nkinds=" << int(t.leftKind) << "," << int(t.rightKind) << "\nkind=" << int(t.kind)
        << "\nTrigger=" << int(t.Trigger) << "\nCopyACL=" << t.CopyACL << "\nnumber=" << t.number
        << "\nEmptyFolders=" << t.EmptyFolders << "\nlastRun=" << t.lastRun
        << "\nUseLog=" << t.UseLog << "\nMaxLogSize=" << t.MaxLogSize
        << "\nRealTimeDelay=" << t.RealTimeDelay << "\nLogPath=" << t.LogPath
        << "\nCmdBefore=" << t.CmdBefore << "\nCmdAfter=" << t.CmdAfter
        << "\nDeleteType=" << int(t.DeleteType) << "\nrules=" << int(t.RuleNewerLeft) << ","
        << int(t.RuleNewerRight) << "," << int(t.RuleOnlyLeft) << "," << int(t.RuleOnlyRight)
        << "\nMoveToOld=" << t.MoveToOld << "\nCompareCRC=" << t.CompareCRC
        << "\nVerifyCRC=" << t.VerifyCRC << "\nTolerateTimeDiff=" << t.TolerateTimeDiff
        << "\nTimeTolerance=" << t.TimeTolerance << "\nCompress=" << t.Compress
        << "\nNewFolders=" << t.NewFolders << "\nexceptions=";
    // Regex exceptions get a "(re)" mark, so a pattern whose regex flag alone flips still shows up
    // as a different line.
    for (const SException& e : t.exceptions) {
        out << e.pattern << (e.isRegex ? "(re)" : "") << ";";
    }
    out << "\nschedule=";
    // Times are widened to int because they are stored as int8_t, which a stream would print as a
    // character. For example, the syncTask window prints as "-1:8.0-17.30/900;" if kEveryDay is
    // -1, as dayIndex assumes.
    for (const auto& [day, entries] : t.schedule.days) {
        for (const SDurInter& e : entries) {
            out << int(day) << ":" << int(e.fromHour) << "." << int(e.fromMinute) << "-"
                << int(e.toHour) << "." << int(e.toMinute) << "/" << e.interval << ";";
        }
    }
    return out.str() + "\n";
}

// A task unlike the defaults in every field a page shows.
STaskRecord syncTask() {
    // Every value below differs from a default, so a page that ignores or resets a field shows up
    // in the comparison.
    STaskRecord task;
    task.name = "Docs";
    task.leftPath = "/data/left";
    task.rightPath = "/data/right";
    task.label = "Work";
    task.kind = kTaskCustom;
    task.Trigger = kTriggerScheduled;
    task.DeleteType = kDeleteForGood;
    task.RuleNewerLeft = kActionNone;
    task.RuleNewerRight = kActionCopyLeftToRight;
    task.RuleOnlyLeft = kActionDeleteLeft;
    task.RuleOnlyRight = kActionCopyRightToLeft;
    task.MoveToOld = true;
    task.CompareCRC = true;
    task.TolerateTimeDiff = true;
    // 3725 seconds is 1:02:05, the time controlsFollowTheirSwitches expects the tolerance editor
    // to show.
    task.TimeTolerance = 3725;
    task.EmptyFolders = false;
    task.UseLog = true;
    task.MaxLogSize = 321;
    task.RealTimeDelay = 9;
    task.LogPath = "/var/tmp/logs";
    // The quoted path with a space checks that the command text survives unchanged, quotes
    // included.
    task.CmdBefore = "\"/opt/my tools/pre.sh\" -q";
    task.CmdAfter = "echo done";
    // One plain and one regex exception; addingExceptions lists them as "*.tmp/No;^cache\d+$/Yes"
    // before each add.
    task.exceptions = {{"*.tmp", false}, {R"(^cache\d+$)", true}};
    SDurInter window;
    window.fromHour = 8;
    window.fromMinute = 0;
    window.toHour = 17;
    window.toMinute = 30;
    // 900 seconds is shown as "15:00 Mins" in the schedule list.
    window.interval = 900;
    task.schedule.days[kEveryDay].push_back(window);
    // Only the hours change, so the Monday window keeps minutes 0 and 30 and the interval of 900,
    // showing as 20:00 to 22:30.
    window.fromHour = 20;
    window.toHour = 22;
    task.schedule.days[1].push_back(window);
    return task;
}

STaskRecord backupTask() {
    // Starts from the sync task, so the two differ only in the fields set here.
    STaskRecord task = syncTask();
    task.name = "Nightly";
    task.kind = kTaskBackup;
    // These are the backup-only General page fields, flipped so each PageCase click produces a
    // visible change.
    task.NewFolders = true;
    task.Compress = false;
    task.CopyACL = false;
    return task;
}

// A settings file in its own folder holding one task.
struct StoredTask {
    // Members are initialised in declaration order, so dir must come before vault and file, which
    // both build paths inside it.
    test::TempDir dir;
    std::unique_ptr<CredentialVault> vault = openFileVault(dir / "credentials");
    std::string file = dir / "settings.dat";

    explicit StoredTask(STaskRecord task) {
        // LoadAll runs before AddTask so the store reads the new file's state before the task is
        // added.
        SettingsStore store(file, vault.get());
        std::vector<std::string> labels;
        // QVERIFY can return from this void constructor; a failed setup ends the current test
        // function.
        QVERIFY(store.LoadAll(labels));
        QVERIFY(store.AddTask(task));
    }
    // Each call opens a fresh store on the same file, so the result reflects only what was written
    // to disk.
    std::unique_ptr<SettingsStore> load() const {
        auto store = std::make_unique<SettingsStore>(file, vault.get());
        std::vector<std::string> labels;
        // qFatal is used here because QVERIFY cannot return from a function that returns a value.
        if (!store->LoadAll(labels)) {
            qFatal("cannot load %s", file.c_str());
        }
        return store;
    }
};

// Every stored row of a task, without the row numbers (a rewrite renumbers them) and without the
// credential columns (saving moves plain credentials into the vault, whatever the dialog did).
std::string taskRows(const std::string& file, std::int64_t number) {
    const std::string n = std::to_string(number);
    // The query joins five selects into one sqlite3 call; each table is filtered by the task
    // number and ordered, so two dumps compare line by line.
    const std::string sql =
        "SELECT j,k,l,m,n,o,ptl,ptr,fidl,fidr,lbl FROM a WHERE j=" + n +
        "; SELECT p,k,q FROM b WHERE p=" + n + " ORDER BY k; SELECT p,k,q FROM af WHERE p=" + n +
        " ORDER BY k; SELECT r,hex(q),s FROM d WHERE r=" + n +
        " ORDER BY j; SELECT p,t,u,w,v,x,y FROM c WHERE p=" + n + " ORDER BY j;";
    // The file path is wrapped in single quotes and the SQL in double quotes, so the shell passes
    // each as one argument.
    const std::string command = "sqlite3 '" + file + "' \"" + sql + "\"";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string rows;
    char buffer[4096];
    // Reads the pipe until fread returns 0, appending only the bytes read in each pass.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        rows.append(buffer, got);
    }
    pclose(pipe);
    return rows;
}

// How one control is changed in a round trip, and what that must do to the record.
struct PageCase {
    // Used as the QTest row name for the case.
    const char* name;
    // Picks backupTask or syncTask as the stored task.
    bool backup;
    // A page text id that is passed to dialog.page to reach the page's controls.
    int page;
    std::function<void(QWidget* page)> change;
    // Edits a copy of the loaded record into what the reloaded task must equal.
    std::function<void(STaskRecord& expected)> expect;
};

template <typename Button> std::function<void(QWidget*)> click(int id) {
    // The id is captured by value, so the returned function stays valid after click returns.
    return [id](QWidget* page) {
        find<Button>(page, id)->click();
    };
}

std::function<void(QWidget*)> type(int id, const char* value) {
    // value is always a string literal here, so the captured pointer stays valid for the whole
    // run.
    return [id, value](QWidget* page) {
        find<QLineEdit>(page, id)->setText(value);
    };
}

const std::vector<PageCase>& pageCases() {
    // The list is built once, so the _data function and the test function index the same cases.
    static const std::vector<PageCase> cases = {
        {"sync name", false, kTextPageGeneral, type(1058, "Renamed"),
         [](STaskRecord& t) {
             t.name = "Renamed";
         }},
        {"never delete", false, kTextPageGeneral, click<QRadioButton>(1046),
         [](STaskRecord& t) {
             t.DeleteType = kDeleteNever;
         }},
        {"delete to trash", false, kTextPageGeneral, click<QRadioButton>(1047),
         [](STaskRecord& t) {
             t.DeleteType = kDeleteToTrash;
         }},
        {"MoveToOld", false, kTextPageGeneral, click<QCheckBox>(1049),
         [](STaskRecord& t) {
             t.MoveToOld = false;
         }},
        {"sync CopyACL", false, kTextPageGeneral, click<QCheckBox>(1033),
         [](STaskRecord& t) {
             t.CopyACL = true;
         }},
        {"sync EmptyFolders", false, kTextPageGeneral, click<QCheckBox>(1032),
         [](STaskRecord& t) {
             t.EmptyFolders = true;
         }},
        {"backup name", true, kTextPageGeneral, type(1058, "Weekly"),
         [](STaskRecord& t) {
             t.name = "Weekly";
         }},
        {"same folder", true, kTextPageGeneral, click<QRadioButton>(1060),
         [](STaskRecord& t) {
             t.NewFolders = false;
         }},
        {"Compress", true, kTextPageGeneral, click<QCheckBox>(1061),
         [](STaskRecord& t) {
             t.Compress = true;
         }},
        {"backup CopyACL", true, kTextPageGeneral, click<QCheckBox>(1033),
         [](STaskRecord& t) {
             t.CopyACL = true;
         }},
        {"backup EmptyFolders", true, kTextPageGeneral, click<QCheckBox>(1032),
         [](STaskRecord& t) {
             t.EmptyFolders = true;
         }},
        {"one-way preset", false, kTextPageRules,
         [](QWidget* page) {
             auto* preset = find<QComboBox>(page, 1045);
             // setCurrentIndex alone does not emit activated, which only user selection raises, so
             // the signal is emitted by hand to run the dialog's preset handler.
             preset->setCurrentIndex(kTaskOneWay);
             emit preset->activated(kTaskOneWay);
         },
         [](STaskRecord& t) {
             t.kind = kTaskOneWay;
             // The expected rules come from applyRulePreset on the record, so the dialog has to
             // store the same four rules the preset defines.
             t.applyRulePreset();
         }},
        {"custom rule", false, kTextPageRules,
         [](QWidget* page) { find<QComboBox>(page, 1036)->setCurrentIndex(2); },
         [](STaskRecord& t) {
             t.RuleOnlyRight = kActionDeleteRight;
         }},
        {"CompareCRC", false, kTextPageAdvanced, click<QCheckBox>(1080),
         [](STaskRecord& t) {
             t.CompareCRC = false;
         }},
        {"VerifyCRC", false, kTextPageAdvanced, click<QCheckBox>(1074),
         [](STaskRecord& t) {
             t.VerifyCRC = true;
         }},
        {"tolerance off keeps the time", false, kTextPageAdvanced, click<QCheckBox>(1075),
         [](STaskRecord& t) {
             // Only the flag changes: the expected TimeTolerance stays 3725, so turning the switch
             // off must not zero the stored time.
             t.TolerateTimeDiff = false;
         }},
        {"tolerance time", false, kTextPageAdvanced,
         [](QWidget* page) { find<QTimeEdit>(page, 1077)->setTime(QTime(0, 0, 59)); },
         [](STaskRecord& t) {
             // QTime(0, 0, 59) is 59 seconds, so the editor's time is stored as seconds since
             // midnight.
             t.TimeTolerance = 59;
         }},
        {"CmdBefore", false, kTextPageCommands, type(1102, "make -C 'a b'"),
         [](STaskRecord& t) {
             t.CmdBefore = "make -C 'a b'";
         }},
        {"CmdAfter", true, kTextPageCommands, type(1103, ""),
         [](STaskRecord& t) {
             // An emptied field has to store an empty command, not keep the old one.
             t.CmdAfter.clear();
         }},
        {"UseLog", false, kTextPageLogging, click<QCheckBox>(2213),
         [](STaskRecord& t) {
             t.UseLog = false;
         }},
        {"LogPath", true, kTextPageLogging, type(1078, "/srv/logs"),
         [](STaskRecord& t) {
             t.LogPath = "/srv/logs";
         }},
        {"MaxLogSize", false, kTextPageLogging, type(1085, "2048"),
         [](STaskRecord& t) {
             t.MaxLogSize = 2048;
         }},
        {"manual", false, kTextPageTimes, click<QRadioButton>(1056),
         [](STaskRecord& t) {
             t.Trigger = kTriggerManual;
         }},
        {"real time", true, kTextPageTimes, click<QRadioButton>(1057),
         [](STaskRecord& t) {
             t.Trigger = kTriggerRealTime;
         }},
        {"removable drives", false, kTextPageTimes, click<QRadioButton>(2215),
         [](STaskRecord& t) {
             t.Trigger = kTriggerRemovableDrive;
         }},
        {"delay", false, kTextPageTimes, type(4218, "45"),
         [](STaskRecord& t) {
             t.RealTimeDelay = 45;
         }},
        {"delay not a number", false, kTextPageTimes, type(4218, ""),
         [](STaskRecord& t) {
             // Empty text in the delay field is stored as 0, not refused.
             t.RealTimeDelay = 0;
         }},
        {"remove a window", false, kTextPageTimes,
         [](QWidget* page) {
             auto* list = find<QTreeWidget>(page, 1032);
             // Row 0 is the every-day window, which the schedule list shows first.
             list->topLevelItem(0)->setSelected(true);
             find<QPushButton>(page, 1023)->click();
         },
         [](STaskRecord& t) {
             // The whole day key is erased, not left as an empty vector, so dump prints only the
             // Monday window.
             t.schedule.days.erase(kEveryDay);
         }},
    };
    return cases;
}

// The schedule page's day list index of a day.
int dayIndex(int day) {
    // Every day (-1) maps to row 0, Monday (1) to row 2, Tuesday (2) to row 3.
    return day + 1;
}

struct Window {
    // Day uses the dayIndex numbering; interval is in seconds.
    int day, fromHour, fromMinute, toHour, toMinute, interval;
};

void addWindow(CTaskPage* page, const Window& w) {
    // Sets day, start, end and interval, then clicks add. The editors must hold the new values
    // before the click reads them.
    find<QComboBox>(page, 1031)->setCurrentIndex(dayIndex(w.day));
    find<QTimeEdit>(page, 1034)->setTime(QTime(w.fromHour, w.fromMinute));
    find<QTimeEdit>(page, 1033)->setTime(QTime(w.toHour, w.toMinute));
    // The interval in seconds becomes a time of day: 900 gives 00:15:00, and 1 gives 00:00:01,
    // which the dialog refuses.
    find<QTimeEdit>(page, 1035)->setTime(QTime(0, 0).addSecs(w.interval));
    find<QPushButton>(page, 1021)->click();
}

// Each row becomes its cells joined by '|', for example "Monday|8:00|12:00|01:00 Mins".
QStringList rows(QTreeWidget* list) {
    QStringList shown;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < list->columnCount(); ++c) {
            cells << list->topLevelItem(i)->text(c);
        }
        shown << cells.join(QLatin1Char('|'));
    }
    return shown;
}

} // namespace
} // namespace tdv

// QTest::addColumn needs the vector of windows registered as a metatype to carry it in data rows.
Q_DECLARE_METATYPE(std::vector<tdv::Window>)

namespace tdv {

class TaskSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void eachControlRoundTripsThroughTheSettingsFile_data() {
        QTest::addColumn<int>("index");
        // Row names come from the cases themselves, so a failure names the control that broke.
        for (std::size_t i = 0; i < pageCases().size(); ++i) {
            QTest::newRow(pageCases()[i].name) << int(i);
        }
    }
    void eachControlRoundTripsThroughTheSettingsFile() {
        QFETCH(int, index);
        const PageCase& c = pageCases()[static_cast<std::size_t>(index)];
        const StoredTask stored(c.backup ? backupTask() : syncTask());
        auto store = stored.load();
        // The dialog edits this record in place, the one the store holds, so UpdateTask writes the
        // dialog's result.
        STaskRecord& task = *store->tasks().front();
        // The copy is taken from the loaded record before any change, so fields only the store
        // sets, such as number, already match.
        STaskRecord expected = task;
        c.expect(expected);
        {
            CDlgTaskSettings dialog(task, QStringLiteral("Settings"), false, false);
            c.change(dialog.page(c.page));
            dialog.accept();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
        QVERIFY(store->UpdateTask(task));
        const auto reloaded = stored.load();
        // Comparing dumps instead of records makes a failure print the exact field that differs.
        QCOMPARE(dump(*reloaded->tasks().front()), dump(expected));
    }

    void okWithoutChangesLeavesTheStoredTaskAsItWas_data() {
        QTest::addColumn<bool>("backup");
        QTest::newRow("synchronization") << false;
        QTest::newRow("backup") << true;
    }
    void okWithoutChangesLeavesTheStoredTaskAsItWas() {
        QFETCH(bool, backup);
        const StoredTask stored(backup ? backupTask() : syncTask());
        auto store = stored.load();
        STaskRecord& task = *store->tasks().front();
        // Reads the rows from disk before the dialog opens, to compare with the rows after the
        // save.
        const std::string before = taskRows(stored.file, task.number);
        // Makes sure the query found the task; otherwise two empty outputs would compare equal.
        QVERIFY(before.find(backup ? "Nightly" : "Docs") != std::string::npos);
        CDlgTaskSettings dialog(task, QStringLiteral("Settings"), false, false);
        dialog.accept();
        QVERIFY(store->UpdateTask(task));
        // Compares whole rows, so any column the dialog or the save rewrote, even to an
        // equal-looking value, fails the test.
        QCOMPARE(taskRows(stored.file, task.number), before);
    }

    // A task without a log folder shows the default one, and OK keeps what was shown.
    void loggingPageStoresTheFolderItShows() {
        STaskRecord original = syncTask();
        // An empty log folder makes the Logging page fill in defaultLogFolder.
        original.LogPath.clear();
        const StoredTask stored(original);
        auto store = stored.load();
        STaskRecord& task = *store->tasks().front();
        CDlgTaskSettings dialog(task, QStringLiteral("Settings"), false, false);
        const QString shown = find<QLineEdit>(dialog.page(kTextPageLogging), 1078)->text();
        QCOMPARE(shown, QString::fromStdString(defaultLogFolder()));
        dialog.accept();
        // OK writes the shown default into the record, so the task no longer has an empty folder.
        QCOMPARE(QString::fromStdString(task.LogPath), shown);
        QVERIFY(store->UpdateTask(task));
        QCOMPARE(QString::fromStdString(stored.load()->tasks().front()->LogPath), shown);
    }

    void anotherInstallationsTasksSurviveOpenAndOk() {
        test::TempDir dir;
        const std::string file = dir / "settings.dat";
        // The file is built by running the fixture SQL through sqlite3 instead of through
        // SettingsStore, so its rows are not shaped by this code's own writer.
        const std::string build =
            "sqlite3 '" + file + "' < '" TANDREVEL_FIXTURES "/settings-full.sql'";
        QCOMPARE(std::system(build.c_str()), 0);
        const auto vault = openFileVault(dir / "credentials");
        SettingsStore store(file, vault.get());
        std::vector<std::string> labels;
        QVERIFY(store.LoadAll(labels));
        // At least three tasks must load, so the loop covers more than one kind of stored task.
        QVERIFY(store.tasks().size() >= 3);
        for (auto& task : store.tasks()) {
            // The Logging page keeps the folder it shows: the default one for a task without.
            if (task->LogPath.empty()) {
                // The folder is stored before the snapshots are taken, because OK would otherwise
                // write the default and every snapshot would differ.
                task->LogPath = defaultLogFolder();
                QVERIFY(store.UpdateTask(*task));
            }
            const std::string rowsBefore = taskRows(file, task->number);
            const std::string recordBefore = dump(*task);
            CDlgTaskSettings dialog(*task, QStringLiteral("Settings"), false, false);
            dialog.accept();
            QVERIFY(store.UpdateTask(*task));
            // Both the in-memory record and the stored rows must match, so a change that the save
            // hides and one the record hides are both caught.
            QCOMPARE(dump(*task), recordBefore);
            QCOMPARE(taskRows(file, task->number), rowsBefore);
        }
    }

    void pagesFollowTheTaskKindInTheirOrder() {
        STaskRecord sync = syncTask();
        STaskRecord backup = backupTask();
        // Returns the first-column texts of the page tree's top rows joined by commas.
        const auto treeTexts = [](CDlgTaskSettings& dialog) {
            QStringList texts;
            for (int i = 0; i < dialog.pageTree()->topLevelItemCount(); ++i) {
                texts << dialog.pageTree()->topLevelItem(i)->text(0);
            }
            return texts.join(QLatin1Char(','));
        };
        CDlgTaskSettings syncDialog(sync, QString(), false, false);
        QCOMPARE(treeTexts(syncDialog),
                 QStringLiteral("General,Rules,Exceptions,Times,Advanced,Commands,Logging"));
        // The sync dialog opens on its first page.
        QCOMPARE(syncDialog.currentPageText(), kTextPageGeneral);
        // Unlike the sync dialog, this one is built with true as its last argument, and it opens
        // on the Times page.
        CDlgTaskSettings backupDialog(backup, QString(), false, true);
        QCOMPARE(treeTexts(backupDialog),
                 QStringLiteral("General,Exceptions,Times,Commands,Logging"));
        QCOMPARE(backupDialog.currentPageText(), kTextPageTimes);
        // find stops the run if the control is missing, so reaching this check already shows the
        // backup General page has the control.
        QVERIFY(find<QCheckBox>(backupDialog.page(kTextPageGeneral), 1061) != nullptr);
    }

    void cancelDropsThePagesButKeepsAddedExceptions() {
        STaskRecord task = syncTask();
        {
            CDlgTaskSettings dialog(task, QString(), false, false);
            CTaskPage* general = dialog.page(kTextPageGeneral);
            find<QLineEdit>(general, 1058)->setText(QStringLiteral("Changed"));
            CTaskPage* exceptions = dialog.page(kTextPageExceptions);
            find<QLineEdit>(exceptions, 1055)->setText(QStringLiteral("node_modules"));
            find<QPushButton>(exceptions, 1021)->click();
            // reject drops the General page's name edit, but the exception list has already
            // changed the record.
            dialog.reject();
        }
        QCOMPARE(task.name, std::string("Docs"));
        // Two exceptions from syncTask plus the one added before the cancel.
        QCOMPARE(task.exceptions.size(), std::size_t(3));
        QCOMPARE(task.exceptions.back().pattern, std::string("node_modules"));
    }

    void rulePresetsAndTheStoredRules() {
        STaskRecord task = syncTask();
        CDlgTaskSettings dialog(task, QString(), false, false);
        CTaskPage* rules = dialog.page(kTextPageRules);
        auto* preset = find<QComboBox>(rules, 1045);
        auto* onlyRight = find<QComboBox>(rules, 1036);
        // The custom task starts with the rule fields enabled.
        QVERIFY(onlyRight->isEnabled());
        QCOMPARE(find<QComboBox>(rules, 1035)->currentText(), QStringLiteral("Delete left file"));
        preset->setCurrentIndex(kTaskOneWay);
        emit preset->activated(kTaskOneWay);
        // Choosing the one-way preset disables the rule field and shows the preset's action in it.
        QVERIFY(!onlyRight->isEnabled());
        QCOMPARE(onlyRight->currentText(), QStringLiteral("Delete right file"));
        preset->setCurrentIndex(kTaskCustom);
        emit preset->activated(kTaskCustom);
        // Back to the task's own rules, not the one-way ones.
        QCOMPARE(onlyRight->currentText(), QStringLiteral("Copy file from right to left"));
        // kActionNone on RuleNewerLeft is shown as "Do nothing".
        QCOMPARE(find<QComboBox>(rules, 1033)->currentText(), QStringLiteral("Do nothing"));
        QVERIFY(onlyRight->isEnabled());
    }

    void controlsFollowTheirSwitches() {
        STaskRecord task = syncTask();
        // All three switches start off, so the controls they govern begin disabled.
        task.TolerateTimeDiff = false;
        task.UseLog = false;
        task.Trigger = kTriggerManual;
        CDlgTaskSettings dialog(task, QString(), false, false);
        auto* tolerance = find<QTimeEdit>(dialog.page(kTextPageAdvanced), 1077);
        // The stored 3725 seconds is shown as 1:02:05 even while the field is disabled.
        QCOMPARE(tolerance->time(), QTime(1, 2, 5));
        QVERIFY(!tolerance->isEnabled());
        find<QCheckBox>(dialog.page(kTextPageAdvanced), 1075)->click();
        QVERIFY(tolerance->isEnabled());
        auto* size = find<QLineEdit>(dialog.page(kTextPageLogging), 1085);
        QVERIFY(!size->isEnabled());
        find<QCheckBox>(dialog.page(kTextPageLogging), 2213)->click();
        QVERIFY(size->isEnabled());
        auto* add = find<QPushButton>(dialog.page(kTextPageTimes), 1021);
        QVERIFY(!add->isEnabled());
        // Choosing this trigger enables the schedule's add button, which addingScheduleWindows
        // relies on.
        find<QRadioButton>(dialog.page(kTextPageTimes), 1029)->click();
        QVERIFY(add->isEnabled());
    }

    void aLogSizeThatIsNoNumberRefusesOk() {
        STaskRecord task = syncTask();
        MessageRecorder recorder;
        CDlgTaskSettings dialog(task, QString(), false, false);
        // The log size is emptied, which cannot be read as a number, while a valid name is typed
        // on another page.
        find<QLineEdit>(dialog.page(kTextPageLogging), 1085)->setText(QString());
        find<QLineEdit>(dialog.page(kTextPageGeneral), 1058)->setText(QStringLiteral("X"));
        dialog.accept();
        // OK is refused: the dialog stays open and its result is not Accepted.
        QVERIFY(dialog.result() != int(QDialog::Accepted));
        QCOMPARE(recorder.messages.size(), 1);
        // The dialog switches to the Logging page so the bad field is in view.
        QCOMPARE(dialog.currentPageText(), kTextPageLogging);
        // The name edit on General was not written either, so a refused OK leaves the record as it
        // was.
        QCOMPARE(task.name, std::string("Docs"));
    }

    void addingExceptions_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("regex");
        // Each case lists the expected exceptions after the add, both as rows and as stored
        // entries.
        QTest::addColumn<QString>("list");    // after the add, "pattern/Yes|No" joined by ";"
        QTest::addColumn<QString>("message"); // the start of the box shown, empty for none
        QTest::newRow("plain") << "Thumbs.db" << false << "*.tmp/No;^cache\\d+$/Yes;Thumbs.db/No"
                               << "";
        QTest::newRow("other case is another entry")
            << "*.TMP" << false << "*.tmp/No;^cache\\d+$/Yes;*.TMP/No"
            << "";
        // "*.tmp" already exists as a plain entry, and adding it again with the regex flag is
        // still dropped, so a match on the text is enough to count as a duplicate.
        QTest::newRow("duplicate dropped silently") << "*.tmp" << true << "*.tmp/No;^cache\\d+$/Yes"
                                                    << "";
        // An empty field adds nothing and shows no message.
        QTest::newRow("empty adds nothing") << "" << false << "*.tmp/No;^cache\\d+$/Yes"
                                            << "";
        QTest::newRow("regex matching nothing is accepted")
            << "^zz[0-9]+$" << true << "*.tmp/No;^cache\\d+$/Yes;^zz[0-9]+$/Yes"
            << "";
        QTest::newRow("unclosed bracket refused with the reason")
            << "[abc" << true << "*.tmp/No;^cache\\d+$/Yes"
            << "Invalid Regex: ";
        // The same text is refused as a regex and accepted as a plain pattern, so only regex
        // entries are compiled.
        QTest::newRow("unclosed bracket is fine as a plain name")
            << "[abc" << false << "*.tmp/No;^cache\\d+$/Yes;[abc/No"
            << "";
        QTest::newRow("unmatched parenthesis refused")
            << "(a|b" << true << "*.tmp/No;^cache\\d+$/Yes"
            << "Invalid Regex: ";
    }
    void addingExceptions() {
        QFETCH(QString, pattern);
        QFETCH(bool, regex);
        QFETCH(QString, list);
        QFETCH(QString, message);
        STaskRecord task = syncTask();
        MessageRecorder recorder;
        CDlgTaskSettings dialog(task, QString(), false, false);
        CTaskPage* page = dialog.page(kTextPageExceptions);
        auto* field = find<QLineEdit>(page, 1055);
        field->setText(pattern);
        find<QCheckBox>(page, 1054)->setChecked(regex);
        // Enter in the field adds, as the button does.
        QTest::keyClick(field, Qt::Key_Return);
        // Enter must not close the dialog as accepted; the result stays at its starting value of
        // 0.
        QCOMPARE(dialog.result(), 0);
        QStringList shown = rows(find<QTreeWidget>(page, 1053));
        // The list's '|' cells are rewritten to '/' so the rows match the format of the data
        // column.
        shown.replaceInStrings(QStringLiteral("|"), QStringLiteral("/"));
        QCOMPARE(shown.join(QLatin1Char(';')), list);
        QStringList stored;
        for (const SException& e : task.exceptions) {
            stored << QString::fromStdString(e.pattern) + (e.isRegex ? "/Yes" : "/No");
        }
        // The record must hold the same entries in the same order as the list, so the list and the
        // record cannot drift apart.
        QCOMPARE(stored.join(QLatin1Char(';')), list);
        if (message.isEmpty()) {
            QCOMPARE(recorder.messages, QStringList());
        } else {
            QCOMPARE(recorder.messages.size(), 1);
            // The compiler's own reason follows the text.
            QVERIFY2(recorder.messages.front().startsWith(message) &&
                         recorder.messages.front().size() > message.size(),
                     qPrintable(recorder.messages.front()));
            QCOMPARE(field->text(), pattern); // left as typed, to be mended
        }
    }

    // The page says in one line how its three kinds of entry match, in the loaded language.
    void exceptionsPageSaysHowTextsWildcardsAndExpressionsMatch() {
        STaskRecord task = syncTask();
        CDlgTaskSettings dialog(task, QString(), false, false);
        CTaskPage* page = dialog.page(kTextPageExceptions);
        // The label is found by object name because it has no control number.
        auto* line = page->findChild<QLabel*>(QStringLiteral("exceptionsMatchHow"));
        QVERIFY(line != nullptr);
        QVERIFY(line->isVisibleTo(page));
        // The text must come from the loaded text table, not a fixed string.
        QCOMPARE(line->text(), QString::fromStdString(LookupText(kTextExceptionsMatchHow)));
        // Checks that the line names all three kinds of match.
        for (const char* word : {"any part of the path", "* or ?", "regular expressions"}) {
            QVERIFY2(line->text().contains(QLatin1String(word)), word);
        }
    }

    void removingAndClearingExceptions() {
        STaskRecord task = syncTask();
        // A third entry makes sure removal keeps an entry that is not selected.
        task.exceptions.push_back({"c", false});
        CDlgTaskSettings dialog(task, QString(), false, false);
        CTaskPage* page = dialog.page(kTextPageExceptions);
        auto* list = find<QTreeWidget>(page, 1053);
        list->topLevelItem(1)->setSelected(true);
        // Selecting a row copies its pattern and regex flag into the input field and the checkbox.
        QCOMPARE(find<QLineEdit>(page, 1055)->text(), QStringLiteral("^cache\\d+$"));
        QVERIFY(find<QCheckBox>(page, 1054)->isChecked());
        // setSelected adds to the selection, so rows 0 and 1 are both selected when the remove
        // button is clicked.
        list->topLevelItem(0)->setSelected(true);
        find<QPushButton>(page, 1023)->click();
        QCOMPARE(rows(list), QStringList{QStringLiteral("c|No")});
        QCOMPARE(task.exceptions.size(), std::size_t(1));
        QCOMPARE(task.exceptions.front().pattern, std::string("c"));
        // The clear button empties both the list and the record.
        find<QPushButton>(page, 1019)->click();
        QVERIFY(task.exceptions.empty());
        QCOMPARE(list->topLevelItemCount(), 0);
    }

    void addingScheduleWindows_data() {
        QTest::addColumn<std::vector<Window>>("added");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("messages");
        // These values follow dayIndex: 1 is Monday at row 2, -1 is every day at row 0.
        const int mon = 1;
        const int every = -1;
        QTest::newRow("overlapping Monday windows merge, the second's interval stays")
            << std::vector<Window>{{mon, 8, 0, 10, 0, 600}, {mon, 9, 0, 12, 0, 60}}
            << QStringList{"Monday|8:00|12:00|01:00 Mins"} << QStringList{};
        QTest::newRow("touching windows merge")
            << std::vector<Window>{{mon, 8, 0, 10, 0, 600}, {mon, 10, 0, 11, 0, 600}}
            << QStringList{"Monday|8:00|11:00|10:00 Mins"} << QStringList{};
        QTest::newRow("other days stay apart")
            << std::vector<Window>{{mon, 8, 0, 10, 0, 600}, {2, 9, 0, 12, 0, 600}}
            << QStringList{"Monday|8:00|10:00|10:00 Mins", "Tuesday|9:00|12:00|10:00 Mins"}
            << QStringList{};
        QTest::newRow("every day takes in a weekday inside it")
            << std::vector<Window>{{mon, 8, 0, 10, 0, 600}, {every, 7, 0, 11, 0, 30}}
            << QStringList{"Everyday|7:00|11:00|30 Secs"} << QStringList{};
        QTest::newRow("every day keeps a weekday reaching out of it")
            << std::vector<Window>{{mon, 6, 0, 10, 0, 600}, {every, 7, 0, 11, 0, 600}}
            << QStringList{"Monday|6:00|10:00|10:00 Mins", "Everyday|7:00|11:00|10:00 Mins"}
            << QStringList{};
        QTest::newRow("to not after from")
            << std::vector<Window>{{mon, 10, 0, 10, 0, 600}} << QStringList{}
            << QStringList{"'To' time must be later than 'From' time"};
        QTest::newRow("interval below two seconds")
            << std::vector<Window>{{mon, 8, 0, 10, 0, 1}} << QStringList{}
            << QStringList{"Interval cannot be less than two seconds"};
    }
    void addingScheduleWindows() {
        QFETCH(std::vector<Window>, added);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, messages);
        STaskRecord task = syncTask();
        // The schedule starts empty, so the list shows only what this case adds.
        task.schedule.days.clear();
        MessageRecorder recorder;
        CDlgTaskSettings dialog(task, QString(), true, true);
        CTaskPage* page = dialog.page(kTextPageTimes);
        // Switches to the trigger that enables the add button, as controlsFollowTheirSwitches
        // shows.
        find<QRadioButton>(page, 1029)->click();
        for (const Window& w : added) {
            addWindow(page, w);
        }
        QCOMPARE(rows(find<QTreeWidget>(page, 1032)), shown);
        QCOMPARE(recorder.messages, messages);
        dialog.accept();
        // The record gets what the list shows, grouped by day.
        CTimeLimitsInter expected;
        for (const Window& w : added) {
            SDurInter entry;
            entry.fromHour = static_cast<std::int8_t>(w.fromHour);
            entry.fromMinute = static_cast<std::int8_t>(w.fromMinute);
            entry.toHour = static_cast<std::int8_t>(w.toHour);
            entry.toMinute = static_cast<std::int8_t>(w.toMinute);
            entry.interval = w.interval;
            (void)addScheduleEntry(expected, static_cast<std::int8_t>(w.day), entry);
        }
        // sameEntries compares the entries, not how they were merged or in what order they were
        // added.
        QVERIFY(task.schedule.sameEntries(expected));
    }

    void twentyFourHourClockIsShownAndHandedBack() {
        STaskRecord task = syncTask();
        CDlgTaskSettings dialog(task, QString(), false, true);
        CTaskPage* page = dialog.page(kTextPageTimes);
        auto* list = find<QTreeWidget>(page, 1032);
        // Built with false as the third argument, the list shows 12-hour times: syncTask's 17:30
        // appears as 5:30 PM.
        QCOMPARE(rows(list), (QStringList{"Everyday|8:00 AM|5:30 PM|15:00 Mins",
                                          "Monday|8:00 PM|10:30 PM|15:00 Mins"}));
        QVERIFY(!dialog.twentyFourHour());
        // Ticking the box rewrites the listed times and the editors' display format to 24-hour.
        find<QCheckBox>(page, 1030)->click();
        QCOMPARE(rows(list),
                 (QStringList{"Everyday|8:00|17:30|15:00 Mins", "Monday|20:00|22:30|15:00 Mins"}));
        QCOMPARE(find<QTimeEdit>(page, 1034)->displayFormat(), QStringLiteral("HH:mm"));
        dialog.accept();
        // twentyFourHour is read after accept, so OK must hand the choice back out of the dialog.
        QVERIFY(dialog.twentyFourHour());
    }

    void controlsAreNamedByTheirTextsInTheLoadedLanguage() {
        LanguageFile german;
        german.header.name = "Deutsch";
        german.header.number = 1031;
        // These two entries give the texts that the checks on controls 1049 and 1021 expect below.
        german.entries = {{1049 + 2000, "Vorhandene Datei vorher in \"old\" verschieben"},
                          {1021 + 2000, "&Hinzufügen"}};
        // The language is set before the dialog is built, because controls take their texts on
        // construction.
        setLoadedLanguageForTesting(std::move(german));
        STaskRecord task = syncTask();
        {
            CDlgTaskSettings dialog(task, QString(), false, false);
            auto* moveToOld = find<QCheckBox>(dialog.page(kTextPageGeneral), 1049);
            QCOMPARE(moveToOld->text(),
                     QStringLiteral("Vorhandene Datei vorher in \"old\" verschieben"));
            // The accessible name follows the translated text, not the English one.
            QCOMPARE(moveToOld->accessibleName(), moveToOld->text());
            auto* add = find<QPushButton>(dialog.page(kTextPageExceptions), 1021);
            // The '&' that marks the shortcut is left out of the accessible name.
            QCOMPARE(add->accessibleName(), QStringLiteral("Hinzufügen"));
            // Every button and label is named by what it shows.
            for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
                // Buttons without text and the "..." buttons are skipped.
                if (!button->text().isEmpty() && button->text() != QStringLiteral("...")) {
                    QCOMPARE(button->accessibleName(),
                             QString(button->text()).remove(QLatin1Char('&')));
                }
            }
            // A line edit has no text of its own and is named by its label; with no German entry
            // for it, the label stays English.
            QCOMPARE(find<QLineEdit>(dialog.page(kTextPageLogging), 1085)->accessibleName(),
                     QStringLiteral("Max size (KB):"));
        }
        // Resets the language after the dialog's block has closed, so later tests see the default
        // texts.
        setLoadedLanguageForTesting({});
    }
};

} // namespace tdv

int main(int argc, char** argv) {
    // Created before QApplication and kept alive until main returns, so it is in place for every
    // test.
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    tdv::TaskSettingsTest test;
    // The command-line arguments are passed on, so QTest options such as running one test function
    // still work.
    return QTest::qExec(&test, argc, argv);
}
#include "TaskSettingsTest.moc"
