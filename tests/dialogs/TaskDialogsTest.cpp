// The task dialogs on the offscreen platform: the folder list of a backup task against real
// folders, and the new-task dialogs.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include "dialogs/ControlTexts.h"
#include "dialogs/DlgNewLabel.h"
#include "dialogs/DlgNewTask.h"
#include "dialogs/DlgPathes.h"
#include "dialogs/DlgTaskList.h"
#include "dialogs/DlgTaskSettings.h"
#include "dialogs/MessageBoxes.h"
#include "platform/Files.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "text/Formats.h"
#include "text/LanguageFile.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Keeps only the text of each box shown and answers every question yes.
struct MessageRecorder {
    QStringList messages;
    MessageRecorder() {
        setMessageHookForTesting([this](MessageKind, const QString& text) {
            messages << text;
            return true;
        });
    }
    ~MessageRecorder() { setMessageHookForTesting(nullptr); }
};

// Returns the first descendant of type Control whose control id is id. qFatal ends the run when
// none matches, so callers never get null.
template <typename Control> Control* find(QWidget* dialog, int id) {
    for (Control* control : dialog->findChildren<Control*>()) {
        if (controlId(control) == id) {
            return control;
        }
    }
    qFatal("no control %d", id);
}

// The text is looked up when called, so a data row stores the text of the language loaded while
// the rows are built.
QString text(int number) {
    return QString::fromStdString(LookupText(number));
}

// Folders the folder-list cases name: "@" in a case stands for the fixture's root.
struct Folders {
    test::TempDir root;
    Folders() {
        for (const char* folder : {"Data/sub", "DATA", "Database", "Photos"}) {
            std::filesystem::create_directories(root / folder);
        }
        root.writeFile("notes.txt", "x");
    }
    // Replaces every @ with the root path; a path without @ passes through unchanged.
    [[nodiscard]] QString resolve(QString path) const {
        return path.replace(QLatin1Char('@'), QString::fromStdString(root.path()));
    }
    [[nodiscard]] QStringList resolve(const QStringList& paths) const {
        QStringList resolved;
        for (const QString& path : paths) {
            resolved << resolve(path);
        }
        return resolved;
    }
};

} // namespace

class TaskDialogsTest : public QObject {
    Q_OBJECT

private slots:
    void addingToTheFolderList_data() {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("message"); // the start of the one message shown, or none
        QTest::addColumn<int>("selected");    // the entry selected afterwards, -1 for none
        QTest::addColumn<QString>("fieldAfter");

        // This is the message the dialog shows for a path it cannot find.
        const QString missing = QString::fromUtf8(std::strerror(ENOENT));
        QTest::newRow("a new folder is appended, blanks trimmed")
            << QStringList{"@/Photos"} << "  @/Data \t" << QStringList{"@/Photos", "@/Data"} << ""
            << -1 << "";
        QTest::newRow("a missing folder is refused with the system's message")
            << QStringList{} << "@/Nowhere" << QStringList{} << missing << -1 << "@/Nowhere";
        QTest::newRow("a relative path is refused")
            << QStringList{} << "Data" << QStringList{} << missing << -1 << "Data";
        // Blanks alone are handled like a missing path: the same message is shown and the field
        // keeps its blanks.
        QTest::newRow("an empty field adds nothing")
            << QStringList{"@/Data"} << "   " << QStringList{"@/Data"} << missing << -1 << "   ";
        QTest::newRow("a file is no folder") << QStringList{} << "@/notes.txt" << QStringList{}
                                             << text(kTextPathIsNotAFolder) << -1 << "@/notes.txt";
        // A duplicate is dropped without a message, and the field is emptied as it is after an
        // addition.
        QTest::newRow("the same folder again clears the field")
            << QStringList{"@/Data"} << "@/Data" << QStringList{"@/Data"} << "" << -1 << "";
        // Listed folders compare without regard to letter case, so @/DATA matches @/Data even
        // though both folders exist on disk.
        QTest::newRow("letter case makes no other folder")
            << QStringList{"@/Data"} << "@/DATA" << QStringList{"@/Data"} << "" << -1 << "";
        QTest::newRow("a trailing slash makes no other folder")
            << QStringList{"@/Data"} << "@/Data/" << QStringList{"@/Data"} << "" << -1 << "";
        QTest::newRow("a trailing slash is dropped")
            << QStringList{} << "@/Data//" << QStringList{"@/Data"} << "" << -1 << "";
        // A refused path stays in the field, and the listed entry that holds it becomes current,
        // here row 1.
        QTest::newRow("a folder inside a listed one")
            << QStringList{"@/Photos", "@/Data"} << "@/Data/sub"
            << QStringList{"@/Photos", "@/Data"} << text(kTextParentInList) << 1 << "@/Data/sub";
        QTest::newRow("a folder inside one listed in other letter case")
            << QStringList{"@/data"} << "@/Data/sub" << QStringList{"@/data"}
            << text(kTextParentInList) << 0 << "@/Data/sub";
        QTest::newRow("the root holds every folder")
            << QStringList{"/"} << "@/Data" << QStringList{"/"} << text(kTextParentInList) << 0
            << "@/Data";
        // The reverse case: the typed folder holds a listed one, and it gets its own message.
        QTest::newRow("a folder holding a listed one")
            << QStringList{"@/Photos", "@/Data/sub"} << "@/Data"
            << QStringList{"@/Photos", "@/Data/sub"} << text(kTextSubfolderInList) << 1 << "@/Data";
        QTest::newRow("a listed entry with its slash still holds the folder")
            << QStringList{"@/Data/"} << "@/Data/sub" << QStringList{"@/Data/"}
            << text(kTextParentInList) << 0 << "@/Data/sub";
        // Database starts with the letters of Data but is a sibling folder, so it is added.
        QTest::newRow("a shared beginning of names is no nesting")
            << QStringList{"@/Data"} << "@/Database" << QStringList{"@/Data", "@/Database"} << ""
            << -1 << "";
    }

    void addingToTheFolderList() {
        QFETCH(QStringList, listed);
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        QFETCH(QString, message);
        QFETCH(int, selected);
        QFETCH(QString, fieldAfter);
        const Folders folders;
        const MessageRecorder recorder;
        // Resolving both the given and the expected lists lets the rows be written with @ for the
        // temporary root.
        CDlgPathes dialog(QStringLiteral("Sources"), folders.resolve(listed));
        dialog.pathField()->setText(folders.resolve(typed));
        // Button 1021 is the one this test presses to add the field's path.
        find<QPushButton>(&dialog, 1021)->click();

        QCOMPARE(dialog.paths(), folders.resolve(expected));
        if (message.isEmpty()) {
            QCOMPARE(recorder.messages, QStringList{});
        } else {
            QCOMPARE(recorder.messages.size(), 1);
            QVERIFY2(recorder.messages.front().startsWith(message),
                     qPrintable(recorder.messages.front()));
        }
        QTreeWidgetItem* current = dialog.list()->currentItem();
        // Gives -1 when no item is current, matching the rule of the selected column.
        QCOMPARE(current != nullptr ? dialog.list()->indexOfTopLevelItem(current) : -1, selected);
        QCOMPARE(dialog.pathField()->text(), folders.resolve(fieldAfter));
    }

    void enterInThePathFieldAddsAndKeepsTheDialogOpen() {
        const Folders folders;
        const MessageRecorder recorder;
        CDlgPathes dialog(QStringLiteral("Sources"), {});
        // Shown and exposed, so the key press reaches the field through a real window.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.pathField()->setText(folders.resolve("@/Data"));
        QTest::keyClick(dialog.pathField(), Qt::Key_Return);
        QCOMPARE(dialog.paths(), folders.resolve(QStringList{"@/Data"}));
        QVERIFY(dialog.isVisible());
        // The dialog neither closes nor changes its result: it is still visible and its result is
        // still 0.
        QCOMPARE(dialog.result(), 0);
    }

    void removingAndClearingTheFolderList() {
        const MessageRecorder recorder;
        CDlgPathes dialog(QStringLiteral("Sources"), {"/a", "/b", "/c"});
        // Id 1023 removes the current entry. With nothing selected it only shows the
        // nothing-selected message.
        auto* remove = find<QPushButton>(&dialog, 1023);
        remove->click();
        QCOMPARE(recorder.messages, QStringList{text(kTextNothingSelected)});
        QCOMPARE(dialog.paths(), (QStringList{"/a", "/b", "/c"}));

        // Making the middle row current removes exactly that row.
        dialog.list()->setCurrentItem(dialog.list()->topLevelItem(1));
        remove->click();
        QCOMPARE(dialog.paths(), (QStringList{"/a", "/c"}));
        // Id 1019 empties the list without a further message, so only the earlier one is counted.
        find<QPushButton>(&dialog, 1019)->click();
        QCOMPARE(dialog.paths(), QStringList{});
        QCOMPARE(recorder.messages.size(), 1);
    }

    void theFolderListKeepsItsJoinedForm_data() {
        QTest::addColumn<QString>("joined");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("rejoined");
        QTest::newRow("empty") << "" << QStringList{} << "";
        QTest::newRow("one") << "/a" << QStringList{"/a"} << "/a";
        // Parts are split on |, trimmed, and empty parts dropped; rejoining puts " | " between
        // them.
        QTest::newRow("blanks and empty parts")
            << " /a |/b c|| " << QStringList{"/a", "/b c"} << "/a | /b c";
    }

    void theFolderListKeepsItsJoinedForm() {
        QFETCH(QString, joined);
        QFETCH(QStringList, paths);
        QFETCH(QString, rejoined);
        QCOMPARE(splitFolderList(joined), paths);
        QCOMPARE(joinFolderList(paths), rejoined);

        QStringList seen;
        QString seenCaption;
        // The hook replaces the dialog. It sees the caption and the split list and returns that
        // list with /z added.
        CDlgPathes::setEditHookForTesting(
            [&](const QString& caption, const QStringList& given) -> std::optional<QStringList> {
                seen = given;
                seenCaption = caption;
                return given + QStringList{"/z"};
            });
        const std::optional<QString> edited =
            CDlgPathes::edit(nullptr, text(kTextChooseSourceFolders), joined);
        QCOMPARE(seen, paths);
        QCOMPARE(seenCaption, text(kTextChooseSourceFolders));
        // edit joins the returned list back into its joined form.
        QCOMPARE(edited, std::optional<QString>(joinFolderList(paths + QStringList{"/z"})));

        CDlgPathes::setEditHookForTesting(
            [](const QString&, const QStringList&) { return std::optional<QStringList>(); });
        QCOMPARE(CDlgPathes::edit(nullptr, text(kTextChooseSourceFolders), joined),
                 std::optional<QString>());
        // Cleared, so later tests open the real dialog.
        CDlgPathes::setEditHookForTesting(nullptr);
    }

    void newTaskDialogsStartAsProposed_data() {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("folders");
        QTest::newRow("synchronization") << false << "Synchronize"
                                         << "Two-Way Synchronization"
                                         << "One-Way Synchronization"
                                         << "Left Folder:|Right Folder:";
        QTest::newRow("backup") << true << "Back up"
                                << "Normal"
                                << "Compress to ZIP file"
                                << "Source:|Destination:";
    }

    void newTaskDialogsStartAsProposed() {
        QFETCH(bool, backup);
        QFETCH(QString, heading);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, folders);
        std::unique_ptr<CDlgNewTask> dialog;
        const QStringList labels{"Work", "Back up", "Archive"};
        if (backup) {
            // The third argument is the default label, which label() returns before any change.
            dialog = std::make_unique<CDlgNewTaskBackup>("Back up - Untitled4", labels, "Back up");
        } else {
            dialog =
                std::make_unique<CDlgNewTaskSync>("Synchronize - Untitled4", labels, "Synchronize");
        }
        QCOMPARE(dialog->windowTitle(), QStringLiteral("New Task"));
        QCOMPARE(dialog->findChild<QLabel*>("heading")->text(), heading);
        QVERIFY(dialog->findChild<QLabel*>("heading")->font().bold());
        // name() gives back the given name, checked here through heading.
        QCOMPARE(dialog->name(), heading + QStringLiteral(" - Untitled4"));
        // The whole name starts selected, so typing replaces it.
        QCOMPARE(dialog->nameEdit()->selectedText(), dialog->name());
        QStringList listed;
        for (int i = 0; i < dialog->labelBox()->count(); ++i) {
            listed << dialog->labelBox()->itemText(i);
        }
        // The labels are listed sorted, whatever order they were given in.
        QCOMPARE(listed, (QStringList{"Archive", "Back up", "Work"}));
        QCOMPARE(dialog->label(), heading);
        QVERIFY(dialog->firstVariant());
        // & is removed because it marks the shortcut letter.
        QCOMPARE(dialog->secondVariantButton()->text().remove(QLatin1Char('&')), second);
        QCOMPARE(dialog->findChildren<QRadioButton*>().size(), 2);
        // The first of the two radio buttons carries the first variant's text.
        QVERIFY(dialog->findChildren<QRadioButton*>().front()->text().remove('&') == first);
        // The two accessible names are joined with | to match the folders column.
        QCOMPARE(dialog->leftEdit()->accessibleName() + QLatin1Char('|') +
                     dialog->rightEdit()->accessibleName(),
                 folders);
        // A backup's folders are lists: only the folder-list dialog, which checks them, fills
        // them.
        QCOMPARE(dialog->leftEdit()->isReadOnly(), backup);
        QCOMPARE(dialog->leftPath(), QString());

        // An empty label text makes label() return the text of kTextNoCategory.
        dialog->labelBox()->setCurrentText(QString());
        QCOMPARE(dialog->label(), text(kTextNoCategory));
        dialog->secondVariantButton()->setChecked(true);
        QVERIFY(!dialog->firstVariant());
    }

    void aBackupsFoldersGoThroughTheFolderList() {
        // No labels are given; "Back up" is both the heading and the default label.
        CDlgNewTaskBackup dialog("Back up - Untitled1", {}, "Back up");
        QStringList asked;
        std::optional<QStringList> answer = QStringList{"/a", "/b"};
        CDlgPathes::setEditHookForTesting(
            [&](const QString& caption, const QStringList& given) -> std::optional<QStringList> {
                // Records caption=list for each opening, so the order of the openings and the list
                // each one received can be checked.
                asked << caption + QLatin1Char('=') + given.join(QLatin1Char(','));
                return answer;
            });
        // The first opening receives an empty list, and its result is stored joined with " | ".
        dialog.leftButton()->click();
        QCOMPARE(dialog.leftPath(), QStringLiteral("/a | /b"));
        answer = QStringList{"/c"};
        dialog.rightButton()->click();
        QCOMPARE(dialog.rightPath(), QStringLiteral("/c"));
        // The list starts as it is; Cancel keeps it.
        answer.reset();
        dialog.leftButton()->click();
        QCOMPARE(dialog.leftPath(), QStringLiteral("/a | /b"));
        CDlgPathes::setEditHookForTesting(nullptr);
        // The third opening received the current list, /a and /b.
        QCOMPARE(asked, (QStringList{text(kTextChooseSourceFolders) + "=",
                                     text(kTextChooseDestinationFolders) + "=",
                                     text(kTextChooseSourceFolders) + "=/a,/b"}));
    }

    void theTaskListShowsEveryTask() {
        // Four records, each with a different kind and trigger, so every row shows its own texts.
        std::vector<STaskRecord> records(4);
        const std::uint8_t kinds[] = {kTaskTwoWay, kTaskOneWay, kTaskCustom, kTaskBackup};
        const std::uint8_t triggers[] = {kTriggerManual, kTriggerRealTime, kTriggerScheduled,
                                         kTriggerRemovableDrive};
        std::vector<STaskRecord*> tasks;
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].number = static_cast<std::int64_t>(i + 1);
            records[i].name = "T" + std::to_string(i + 1);
            records[i].leftPath = "/l";
            records[i].rightPath = "/r";
            records[i].kind = kinds[i];
            records[i].Trigger = triggers[i];
            tasks.push_back(&records[i]);
        }
        // Only T3 has a last run; the others show N/A.
        records[2].lastRun = 1'700'000'000;
        // The function gives each task's next run. Only the scheduled task gets a time; 0 leaves
        // the cell empty.
        CDlgTaskList dialog(
            QStringLiteral("Schedule"), tasks,
            [](const STaskRecord& task) {
                return task.Trigger == kTriggerScheduled ? std::int64_t{1'700'003'600} : 0;
            },
            false);
        QStringList shown;
        for (int i = 0; i < dialog.list()->topLevelItemCount(); ++i) {
            QStringList cells;
            for (int c = 0; c < dialog.list()->columnCount(); ++c) {
                cells << dialog.list()->topLevelItem(i)->text(c);
            }
            shown << cells.join(QLatin1Char('|'));
        }
        const QString lastRun = QString::fromStdString(dateTimeText(1'700'000'000));
        const QString nextRun = QString::fromStdString(dateTimeText(1'700'003'600));
        // The columns are name, left, right, last run, kind, trigger and next run. The backup row
        // has empty trigger and next-run cells.
        QCOMPARE(shown, (QStringList{"T1|/l|/r|N/A|2-Way Synchronization|Manual|",
                                     "T2|/l|/r|N/A|1-Way Synchronization|Real Time|",
                                     "T3|/l|/r|" + lastRun + "|Custom|Times|" + nextRun,
                                     "T4|/l|/r|N/A|Back up||"}));
        QCOMPARE(dialog.list()->headerItem()->text(6), QStringLiteral("Next Run"));
    }

    // Cancel drops the settings but keeps an exception added on the way, and the caller hears
    // of it so that it is stored.
    void theTaskListKeepsExceptionsOfACancelledEdit() {
        STaskRecord task;
        task.name = "Docs";
        std::vector<std::size_t> changed;
        // No next-run function is given.
        CDlgTaskList dialog(QStringLiteral("Schedule"), {&task}, {}, false);
        // Called with the position of each task the dialog reports as changed.
        dialog.taskChanged = [&changed](std::size_t position) {
            changed.push_back(position);
        };
        dialog.list()->setCurrentItem(dialog.list()->topLevelItem(0));
        // The hook receives the settings dialog. It adds *.tmp on the exceptions page, renames the
        // task on the general page and returns false.
        dialog.settingsHookForTesting = [](CDlgTaskSettings& settings) {
            CTaskPage* page = settings.page(kTextPageExceptions);
            page->findChildren<QLineEdit*>().front()->setText(QStringLiteral("*.tmp"));
            // add() takes the line edit's text into the exception list.
            static_cast<CPageExceptions*>(page)->add();
            page = settings.page(kTextPageGeneral);
            page->findChildren<QLineEdit*>().front()->setText(QStringLiteral("Renamed"));
            return false;
        };
        dialog.changeRunTimes();
        // The rename is dropped with the cancel, but the added exception stays on the task.
        QCOMPARE(task.name, std::string("Docs"));
        QCOMPARE(task.exceptions.size(), std::size_t{1});
        QCOMPARE(changed, std::vector<std::size_t>{0});
        // Nothing changed, nothing to store.
        dialog.settingsHookForTesting = [](CDlgTaskSettings&) {
            return false;
        };
        dialog.changeRunTimes();
        QCOMPARE(changed.size(), std::size_t{1});
    }

    // With the German file loaded every text a task dialog shows is German: the page controls
    // and labels, the new dialogs' controls, the lists' buttons. The English dialog is built
    // first, and each text control of the German one is compared with its English twin.
    void theGermanFileTranslatesEveryTaskDialog_data() {
        QTest::addColumn<QString>("dialog");
        for (const char* name : {"synchronization settings", "backup settings", "new sync task",
                                 "new backup task", "folder list", "task list"}) {
            QTest::newRow(name) << QString::fromUtf8(name);
        }
    }

    void theGermanFileTranslatesEveryTaskDialog() {
        QFETCH(QString, dialog);
        STaskRecord task;
        task.name = "Docs";
        // The kind decides which pages the two settings rows build.
        task.kind = dialog.startsWith(QStringLiteral("backup")) ? kTaskBackup : kTaskTwoWay;
        // make builds the named dialog afresh, so the English and German dialogs come from the
        // same construction.
        const auto make = [&]() -> std::unique_ptr<QDialog> {
            if (dialog.endsWith(QStringLiteral("settings"))) {
                return std::make_unique<CDlgTaskSettings>(task, QString(), false, false);
            }
            if (dialog == QStringLiteral("new sync task")) {
                return std::make_unique<CDlgNewTaskSync>("x", QStringList{}, "y");
            }
            if (dialog == QStringLiteral("new backup task")) {
                return std::make_unique<CDlgNewTaskBackup>("x", QStringList{}, "y");
            }
            if (dialog == QStringLiteral("folder list")) {
                return std::make_unique<CDlgPathes>("x", QStringList{});
            }
            return std::make_unique<CDlgTaskList>("x", std::vector<STaskRecord*>{&task}, nullptr,
                                                  false);
        };
        // Collects group titles, button texts and label texts in findChildren order. Both runs
        // must visit the children in the same order for the texts to pair up by index.
        const auto texts = [](QWidget* shown) {
            QStringList found;
            for (QWidget* child : shown->findChildren<QWidget*>()) {
                if (auto* box = qobject_cast<QGroupBox*>(child)) {
                    found << box->title();
                } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
                    found << button->text();
                } else if (auto* label = qobject_cast<QLabel*>(child)) {
                    found << label->text();
                }
            }
            return found;
        };
        // The English dialog is a temporary. It is destroyed once its texts are read, before any
        // language is loaded.
        const QStringList english = texts(make().get());
        std::string bytes;
        // readWholeFile returns 0 on success; the German file is read from the languages folder of
        // the source tree.
        QCOMPARE(readWholeFile(std::string(TANDREVEL_SOURCE_LANGUAGES) + "/tdv-de.lng", bytes), 0);
        setLoadedLanguageForTesting(parseLanguageFile(bytes));
        const std::unique_ptr<QDialog> german = make();
        const QStringList translated = texts(german.get());
        // Cleared before any check, because a failed QCOMPARE returns at once and would leave
        // German loaded for later tests.
        setLoadedLanguageForTesting({});
        // Equal counts let the texts be paired by index.
        QCOMPARE(translated.size(), english.size());
        // The same in both languages, or no words at all.
        const QStringList same{"", "...", "OK", "Format", "&Normal", "[HH:MM:SS]", "x", "y"};
        QStringList untranslated;
        for (qsizetype i = 0; i < english.size(); ++i) {
            // A text counts as untranslated when it is unchanged and not in same.
            if (!same.contains(english[i]) && translated[i] == english[i]) {
                untranslated << english[i];
            }
        }
        QCOMPARE(untranslated, QStringList{});
        if (dialog.endsWith(QStringLiteral("settings"))) {
            // The settings dialogs must also show this known German text.
            QVERIFY(translated.contains(QStringLiteral("Leere Ordner einbeziehen")));
        }
    }

    void labelDialogs_data() {
        QTest::addColumn<bool>("german");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("caption");
        QTest::newRow("a new label") << false << ""
                                     << "New Label";
        QTest::newRow("an edited label") << false << "Work"
                                         << "Edit Label";
        QTest::newRow("a new label in German") << true << ""
                                               << "Neue Bezeichnung";
        QTest::newRow("an edited label in German") << true << "Work"
                                                   << "Bezeichnung bearbeiten";
    }

    void labelDialogs() {
        QFETCH(bool, german);
        QFETCH(QString, given);
        QFETCH(QString, caption);
        if (german) {
            std::string bytes;
            QCOMPARE(readWholeFile(std::string(TANDREVEL_SOURCE_LANGUAGES) + "/tdv-de.lng", bytes),
                     0);
            setLoadedLanguageForTesting(parseLanguageFile(bytes));
        }
        // The caller's caption stands unless a language names the dialog.
        const QString callers =
            given.isEmpty() ? QStringLiteral("New Label") : QStringLiteral("Edit Label");
        CDlgNewLabel label(given, callers);
        // The combo box lists the given labels sorted, and "Trip" is the current text.
        CDlgChangeLabel change({"Work", "Archive"}, QStringLiteral("Trip"));
        // Cleared right after construction, so both titles were set while the dialogs were built,
        // and a later failure cannot leave German loaded.
        setLoadedLanguageForTesting({});
        QCOMPARE(label.windowTitle(), caption);
        QCOMPARE(label.field()->accessibleName(), caption);
        // The given text starts selected.
        QCOMPARE(label.field()->selectedText(), given);
        label.field()->setText(QString());
        QCOMPARE(label.text(), QString()); // an empty name is taken as it is

        QCOMPARE(change.windowTitle(),
                 german ? QStringLiteral("Bezeichnung ändern") : QStringLiteral("Change Label"));
        // Archive, given second, is listed first.
        QCOMPARE(change.field()->itemText(0), QStringLiteral("Archive"));
        QCOMPARE(change.text(), QStringLiteral("Trip"));
    }
};

} // namespace tdv

// folders is declared first, so it outlives both the application and the test object.
int main(int argc, char** argv) {
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    tdv::TaskDialogsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "TaskDialogsTest.moc"
