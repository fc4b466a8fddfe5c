// The program's own dialogs (Options, About, Change Language) and the translation of controls
// and menus, on the offscreen platform with a real settings file and private user folders.
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "dialogs/AboutDialog.h"
#include "dialogs/ControlTexts.h"
#include "dialogs/LanguageDialog.h"
#include "dialogs/MessageBoxes.h"
#include "dialogs/OptionsDialog.h"
#include "persistence/SettingsStore.h"
#include "platform/Autostart.h"
#include "platform/Registry.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// One box as the hook received it: its kind and its text, kept in the order the boxes were raised.
struct Message {
    MessageKind kind;
    QString text;
};

// Collects the boxes the dialogs show and answers questions with `answer`.
struct MessageRecorder {
    // Every box raised while this recorder was installed, oldest first.
    std::vector<Message> messages;
    // The hook returns this for every box. languageDialog sets it to choose the reply to the
    // restart question.
    bool answer = true;

    MessageRecorder() {
        // The lambda captures this, so the recorder must stay where it was built while the hook is
        // installed; a copy would leave the hook writing into the original.
        setMessageHookForTesting([this](MessageKind kind, const QString& text) {
            messages.push_back({kind, text});
            return answer;
        });
    }
    // Clearing the hook on destruction keeps boxes raised after this test from reaching a recorder
    // that no longer exists.
    ~MessageRecorder() { setMessageHookForTesting(nullptr); }
};

// Its own configuration folder, so that an autostart entry or a "Lang" value of one test is
// never seen by the next.
struct ConfigFolder {
    // dir is built before env, so the folder exists when XDG_CONFIG_HOME points at it. Members are
    // destroyed in reverse, so env goes first and the folder is removed last.
    test::TempDir dir;
    test::ScopedEnv env{"XDG_CONFIG_HOME", dir.path()};
};

// Reads the whole file as raw bytes. A file that cannot be opened inserts nothing, so the result
// is an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Owns a settings store for path and loads it at once. A failed load stops the whole test run with
// the store's own error text.
struct LoadedStore {
    std::unique_ptr<SettingsStore> store;
    explicit LoadedStore(const std::string& path)
        : store(std::make_unique<SettingsStore>(path, nullptr)) {
        // The labels the load reports are not needed by these tests and are discarded.
        std::vector<std::string> labels;
        const SettingsResult loaded = store->LoadAll(labels);
        if (!loaded) {
            qFatal("cannot load %s: %s", path.c_str(), loaded.text().c_str());
        }
    }
};

// Builds an in-memory language file from a name and numbered texts. The header number is 1031 for
// every file built here, whatever the name.
LanguageFile language(const char* name, std::vector<TextEntry> entries) {
    LanguageFile file;
    file.header.name = name;
    file.header.number = 1031;
    file.entries = std::move(entries);
    return file;
}

// Installs file as the loaded language for its lifetime and puts an empty one back on destruction,
// so a failing check cannot leave a language loaded for the next test.
struct LoadedLanguageForTest {
    explicit LoadedLanguageForTest(LanguageFile file) {
        setLoadedLanguageForTesting(std::move(file));
    }
    ~LoadedLanguageForTest() { setLoadedLanguageForTesting({}); }
};

// Reads the stored Lang number. Returns no value when the program key cannot be opened for
// reading; the tests treat that as nothing stored.
std::optional<std::uint32_t> storedLang() {
    CXRegistry registry;
    if (registry.open(CXRegistry::kProgramKey, CXRegistry::Access::Read) != 0) {
        return std::nullopt;
    }
    return registry.readNumber("Lang");
}

} // namespace

class DesktopDialogsTest : public QObject {
    Q_OBJECT

private slots:
    // Three rounds on one settings file: turn start at login on, reload and turn it off, then
    // reload and find it off. Each block destroys its store and dialog before the next reads the
    // file.
    void startAtLoginIsWrittenReadBackAndRemoved() {
        const ConfigFolder config;
        const std::string settings = config.dir / "settings.dat";
        // The path holds a blank and a literal $HOME, and the Exec line of the desktop entry must
        // escape both.
        const QString program = QStringLiteral("/opt/Tan drevel/$HOME/tandrevel");
        {
            LoadedStore loaded(settings);
            CDlgOptions dialog(*loaded.store, program, true);
            QVERIFY(!dialog.checkBox(CDlgOptions::kStartAtLogin)->isChecked());
            dialog.checkBox(CDlgOptions::kStartAtLogin)->setChecked(true);
            // Turning the tray icon off shows that a second option goes through the same save.
            dialog.checkBox(CDlgOptions::kTrayIcon)->setChecked(false);
            // accept saves the options and writes the autostart entry. The result check shows the
            // dialog closed as accepted.
            dialog.accept();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
        const std::string entryPath = config.dir / "autostart/tandrevel.desktop";
        // With XDG_CONFIG_HOME set to the temporary folder, the entry must land in that folder's
        // autostart subfolder.
        QCOMPARE(autostartEntryPath(), entryPath);
        const std::string entry = readFile(entryPath);
        // The "$" is quoted ("\$"), and the backslash doubled as a value escape.
        QVERIFY2(entry.find("\nExec="
                            R"("/opt/Tan drevel/\\$HOME/tandrevel" h)"
                            "\n") != std::string::npos,
                 entry.c_str());
        // rfind starting at position 0 can only match at the start, so this is a prefix test: the
        // group header must be the file's first line.
        QVERIFY(entry.rfind("[Desktop Entry]\n", 0) == 0);
        {
            LoadedStore reloaded(settings);
            // The store read back from disk holds both choices, not only the dialog that set them.
            QVERIFY(reloaded.store->options().AutoStart);
            QVERIFY(!reloaded.store->options().TrayIcon);
            CDlgOptions dialog(*reloaded.store, program, true);
            QVERIFY(dialog.checkBox(CDlgOptions::kStartAtLogin)->isChecked());
            QVERIFY(!dialog.checkBox(CDlgOptions::kTrayIcon)->isChecked());
            dialog.checkBox(CDlgOptions::kStartAtLogin)->setChecked(false);
            dialog.accept();
        }
        // Unchecking and accepting deletes the entry file again.
        QVERIFY(!autostartEntryExists());
        LoadedStore last(settings);
        QVERIFY(!last.store->options().AutoStart);
        // A fresh store and dialog show the box unchecked, proving AutoStart was saved as false.
        CDlgOptions dialog(*last.store, program, true);
        QVERIFY(!dialog.checkBox(CDlgOptions::kStartAtLogin)->isChecked());
    }

    // One row sets minimize-to-tray with the icon off, so each saved flag must be stored on its
    // own, not derived from another.
    void trayOptionsAreSaved_data() {
        QTest::addColumn<bool>("trayIcon");
        QTest::addColumn<bool>("minimizeToTray");
        QTest::addColumn<bool>("showBalloon");
        QTest::newRow("all off") << false << false << false;
        QTest::newRow("tray only") << true << false << false;
        QTest::newRow("minimize without icon") << false << true << false;
        QTest::newRow("balloons") << true << false << true;
    }
    void trayOptionsAreSaved() {
        QFETCH(bool, trayIcon);
        QFETCH(bool, minimizeToTray);
        QFETCH(bool, showBalloon);
        // Each row gets its own config folder, so no row sees another row's files.
        const ConfigFolder config;
        const std::string settings = config.dir / "settings.dat";
        {
            LoadedStore loaded(settings);
            CDlgOptions dialog(*loaded.store, QStringLiteral("/usr/bin/tandrevel"), true);
            dialog.checkBox(CDlgOptions::kTrayIcon)->setChecked(trayIcon);
            dialog.checkBox(CDlgOptions::kMinimizeToTray)->setChecked(minimizeToTray);
            dialog.checkBox(CDlgOptions::kShowBalloon)->setChecked(showBalloon);
            dialog.accept();
        }
        LoadedStore reloaded(settings);
        QCOMPARE(reloaded.store->options().TrayIcon, trayIcon);
        QCOMPARE(reloaded.store->options().MinToTray, minimizeToTray);
        QCOMPARE(reloaded.store->options().ShowBalloon, showBalloon);
        // No row turns start at login on, so no autostart entry may be written.
        QVERIFY(!autostartEntryExists());
    }

    // The autostart folder cannot be made (a file stands in its place; permission bits would
    // not stop root): the system's message is shown and the options are saved all the same.
    void failedAutostartEntryStillSavesTheOptions() {
        const ConfigFolder config;
        // A plain file named autostart takes the place of the folder the entry would go into.
        config.dir.writeFile("autostart", "not a folder");
        const std::string settings = config.dir / "settings.dat";
        // Installed before the dialog, so the error box is recorded instead of shown.
        MessageRecorder messages;
        {
            LoadedStore loaded(settings);
            CDlgOptions dialog(*loaded.store, QStringLiteral("/usr/bin/tandrevel"), true);
            dialog.checkBox(CDlgOptions::kStartAtLogin)->setChecked(true);
            dialog.checkBox(CDlgOptions::kShowBalloon)->setChecked(false);
            dialog.accept();
        }
        QCOMPARE(messages.messages.size(), std::size_t(1));
        QCOMPARE(messages.messages[0].kind, MessageKind::Error);
        // The text must be exactly strerror(ENOTDIR) in the local encoding, the error the system
        // gives when a part of a path is a file.
        QCOMPARE(messages.messages[0].text, QString::fromLocal8Bit(std::strerror(ENOTDIR)));
        LoadedStore reloaded(settings);
        // Both options are stored even though writing the entry failed.
        QVERIFY(reloaded.store->options().AutoStart);
        QVERIFY(!reloaded.store->options().ShowBalloon);
    }

    // A question answered by an action names the action on its button; "Cancel", Escape and
    // Enter leave everything as it was.
    void confirmationNamesItsAction_data() {
        // press is either a button text without its & or the name of a key.
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("the action's button") << "Delete" << true;
        QTest::newRow("Cancel") << "Cancel" << false;
        QTest::newRow("Escape") << "Escape" << false;
        QTest::newRow("Enter") << "Enter" << false;
    }
    void confirmationNamesItsAction() {
        QFETCH(QString, press);
        QFETCH(bool, confirmed);
        QStringList buttons;
        QString shown;
        // askToConfirm blocks until the box closes, so this lambda runs inside the box's own event
        // loop. It captures itself by reference so it can schedule a retry.
        std::function<void()> answer = [&]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) {
                // Tries again every 10 ms until the box is the active modal widget and visible; a
                // single try at 0 ms could fire before the box opens.
                QTimer::singleShot(10, answer); // not open yet
                return;
            }
            shown = box->text();
            for (QAbstractButton* button : box->buttons()) {
                // & marks a shortcut letter and is removed, so the texts compare as plain words.
                buttons << button->text().remove(QLatin1Char('&'));
                if (button->text().remove(QLatin1Char('&')) == press) {
                    // The click is queued instead of made here, so the loop finishes collecting
                    // every button's text before the box closes.
                    QTimer::singleShot(0, button, &QAbstractButton::click);
                }
            }
            if (press == QStringLiteral("Escape") || press == QStringLiteral("Enter")) {
                // Return is sent for Enter. The row expects no, so the action's button must not be
                // the default.
                QTest::keyClick(box, press == QStringLiteral("Escape") ? Qt::Key_Escape
                                                                       : Qt::Key_Return);
            }
        };
        // Queued before the blocking call, so its first run happens inside the box's loop.
        QTimer::singleShot(0, answer);
        const bool result =
            askToConfirm(nullptr, QStringLiteral("Delete the task?"), QStringLiteral("Delete"));
        // Sorted, because only the set of buttons is checked, not their order.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"Cancel", "Delete"}));
        QCOMPARE(shown, QStringLiteral("Delete the task?"));
        QCOMPARE(result, confirmed);
    }

    // Entries 5 and 3067 give the title and the start-at-login box, as the checks show. The tray
    // box has no entry and must keep its English text.
    void optionsDialogTranslatesItsControls() {
        const ConfigFolder config;
        LoadedStore loaded(config.dir / "settings.dat");
        const LoadedLanguageForTest german(language(
            "Deutsch", {{5, "Optionen"}, {3067, "Bei der Anmeldung starten"}, {1, "Gut"}}));
        CDlgOptions dialog(*loaded.store, QStringLiteral("/usr/bin/tandrevel"), true);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Optionen"));
        QCOMPARE(dialog.checkBox(CDlgOptions::kStartAtLogin)->text(),
                 QStringLiteral("Bei der Anmeldung starten"));
        QCOMPARE(dialog.checkBox(CDlgOptions::kTrayIcon)->text(),
                 QStringLiteral("Always show icon in system tray"));
    }

    // Each entry is a "number=text" string turned into a TextEntry. An empty list is the English
    // case.
    void aboutBox_data() {
        QTest::addColumn<QStringList>("entries"); // "number=text"
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("versionLine");
        QTest::newRow("English") << QStringList() << "About Tandrevel"
                                 << "Tandrevel, Version 4.0.1";
        QTest::newRow("translated")
            << QStringList{"7=Über", "3070=Fassung", "3071=Im Netz"} << "Über Tandrevel"
            << "Tandrevel, Fassung 4.0.1";
        // 3070 is missing here, so the version line keeps the word Version while the title is
        // translated.
        QTest::newRow("no entry for the word") << QStringList{"7=Über"} << "Über Tandrevel"
                                               << "Tandrevel, Version 4.0.1";
    }
    void aboutBox() {
        QFETCH(QStringList, entries);
        QFETCH(QString, title);
        QFETCH(QString, versionLine);
        std::vector<TextEntry> texts;
        for (const QString& entry : entries) {
            // The part before the first '=' is the number and everything after it is the text, so
            // a text may itself contain '='.
            texts.push_back(
                {entry.section('=', 0, 0).toInt(), entry.section('=', 1).toStdString()});
        }
        const LoadedLanguageForTest loaded(
            language(entries.isEmpty() ? "" : "Deutsch", std::move(texts)));
        CDlgAbout about;
        QCOMPARE(about.windowTitle(), title);
        auto* version = about.findChild<QLabel*>(QStringLiteral("versionLine"));
        QVERIFY(version != nullptr);
        QCOMPARE(version->text(), versionLine);
        QStringList links;
        // Collects the labels that open their links externally. Exactly two must exist, holding
        // the home page and the icon credit page.
        for (const QLabel* label : about.findChildren<QLabel*>()) {
            if (label->openExternalLinks()) {
                links << label->text();
            }
        }
        QCOMPARE(links.size(), 2);
        QVERIFY(links.join(' ').contains(QString::fromUtf8(kProjectHomePage)));
        QVERIFY(links.join(' ').contains(QString::fromUtf8(kIconCreditPage)));
        // A translated link is still a link.
        QCOMPARE(links.join(' ').contains(QStringLiteral(">Im Netz</a>")),
                 entries.contains(QStringLiteral("3071=Im Netz")));
    }

    void languageDialog_data() {
        QTest::addColumn<QString>("loadedName");    // empty: English
        QTest::addColumn<QString>("expectedStart"); // the row selected at opening
        QTest::addColumn<QString>("choice");        // the row chosen; empty: none
        QTest::addColumn<bool>("answer");           // to the restart question
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("stored"); // "Lang" afterwards, -1 none
        // Keeping the current language still stores its number, but it asks nothing and the dialog
        // is not accepted.
        QTest::newRow("English is current; keep it") << ""
                                                     << "English"
                                                     << "English" << true << false << false << 1033;
        QTest::newRow("German, restart now") << ""
                                             << "English"
                                             << "Deutsch" << true << true << true << 1031;
        // Answering no to the restart question still stores the new number; only the dialog result
        // is not Accepted.
        QTest::newRow("German, restart later") << ""
                                               << "English"
                                               << "Deutsch" << false << false << true << 1031;
        QTest::newRow("German is current; keep it") << "Deutsch"
                                                    << "Deutsch"
                                                    << "Deutsch" << true << false << false << 1031;
        QTest::newRow("German is current; back to English")
            << "Deutsch"
            << "Deutsch"
            << "English" << true << true << true << 1033;
        // The French file starts with a UTF-8 BOM, has blanks before its name and ends lines with
        // CRLF, yet must be listed as plain Français with ID 1036.
        QTest::newRow("header name after blanks") << ""
                                                  << "English"
                                                  << "Français" << true << true << true << 1036;
        // With no row selected nothing is written, so storedLang finds no value.
        QTest::newRow("nothing selected") << ""
                                          << "English"
                                          << "" << true << false << false << -1;
    }
    void languageDialog() {
        QFETCH(QString, loadedName);
        QFETCH(QString, expectedStart);
        QFETCH(QString, choice);
        QFETCH(bool, answer);
        QFETCH(bool, accepted);
        QFETCH(bool, asked);
        QFETCH(int, stored);
        const ConfigFolder config;
        const test::TempDir languages;
        // The files give their name and number in #LanguageName and #ID header lines, and the list
        // shows the name.
        languages.writeFile("tdv-de.lng", "#LanguageName=Deutsch\n#ID=1031\n0=Synchronisieren\n");
        languages.writeFile("tdv-fr.lng", "\xEF\xBB\xBF#LanguageName=   Français\r\n#ID=1036\r\n");
        // This file has no name line and must not be listed; readme.txt must be left out too,
        // despite its name line.
        languages.writeFile("tdv-xx.lng", "#ID=1099\n0=no name, not listed\n");
        languages.writeFile("readme.txt", "#LanguageName=Not a language file\n");
        const LoadedLanguageForTest loaded(
            language(loadedName.toUtf8().constData(), {{2151, "Sprache ändern"}, {1, "Gut"}}));
        if (loadedName.isEmpty()) {
            // For the English rows, the language with an empty name is replaced by no language at
            // all. The guard still clears it again at the end.
            setLoadedLanguageForTesting({});
        }
        MessageRecorder messages;
        // The recorder's answer becomes the reply to the restart question.
        messages.answer = answer;

        CDlgLanguage dialog(QString::fromStdString(languages.path()));
        QStringList rows;
        for (int row = 0; row < dialog.list()->count(); ++row) {
            rows << dialog.list()->item(row)->text();
        }
        // English heads the list, ahead of the two named files found in the folder.
        QCOMPARE(rows, (QStringList{"English", "Deutsch", "Français"}));
        // The row current at opening matches the loaded language's name, or English when none is
        // loaded.
        QCOMPARE(dialog.list()->currentItem()->text(), expectedStart);
        QCOMPARE(dialog.windowTitle(), loadedName.isEmpty() ? QStringLiteral("Change Language")
                                                            : QStringLiteral("Sprache ändern"));
        if (choice.isEmpty()) {
            // clearSelection leaves no row chosen, the case that stores nothing.
            dialog.list()->clearSelection();
        } else {
            // rows.indexOf maps the chosen name to its row.
            dialog.list()->setCurrentRow(rows.indexOf(choice));
        }
        dialog.accept();
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        QCOMPARE(messages.messages.size(), std::size_t(asked ? 1 : 0));
        if (asked) {
            QCOMPARE(messages.messages[0].kind, MessageKind::Question);
            QCOMPARE(messages.messages[0].text,
                     QStringLiteral(
                         "Changes will be applied after Tandrevel is restarted, restart now?"));
        }
        // The value is read through the registry layer, whose data lives under the test's own
        // config folder.
        const auto lang = storedLang();
        QCOMPARE(lang.has_value() ? int(*lang) : -1, stored);
    }

    void languageDialogReportsAFailedWrite() {
        const ConfigFolder config;
        // A file named Tandrevel takes the place of the folder the setting is stored in, so
        // storing Lang fails.
        config.dir.writeFile("Tandrevel", "a file where the folder should be");
        const test::TempDir languages;
        languages.writeFile("tdv-de.lng", "#LanguageName=Deutsch\n#ID=1031\n");
        MessageRecorder messages;
        CDlgLanguage dialog(QString::fromStdString(languages.path()));
        // Row 1 is Deutsch, after English at row 0.
        dialog.list()->setCurrentRow(1);
        dialog.accept();
        // A failed write rejects the dialog and reports exactly one error with some non-empty
        // text.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(messages.messages.size(), std::size_t(1));
        QCOMPARE(messages.messages[0].kind, MessageKind::Error);
        QVERIFY(!messages.messages[0].text.isEmpty());
    }

    // A control's id plus 2000 picks its text, for example 67 gives 2067 and 32780 gives 34780.
    // The bare ids are never looked up.
    void controlsAndMenusTakeTheirNumberPlus2000() {
        QWidget dialog;
        auto* label = new QLabel(QStringLiteral("Label"), &dialog);
        setControlId(label, 67);
        // A control with empty text stays empty, even though entry 2068 exists.
        auto* empty = new QCheckBox(&dialog);
        setControlId(empty, 68);
        auto* group = new QGroupBox(QStringLiteral("Group"), &dialog);
        setControlId(group, 69);
        // Nested in the group, with no entry for 2070, so it keeps its text.
        auto* untranslated = new QLabel(QStringLiteral("Stays"), group);
        setControlId(untranslated, 70);
        // This control has no id, so it is never looked up.
        auto* noNumber = new QLabel(QStringLiteral("No number"), &dialog);
        QMenu menu;
        QAction* language = menu.addAction(QStringLiteral("Change Language"));
        setControlId(language, 32780);
        QMenu* sub = menu.addMenu(QStringLiteral("&Help"));
        // This action sits inside a submenu, so TranslateMenu must reach submenus too.
        QAction* help = sub->addAction(QStringLiteral("Online &Help"));
        setControlId(help, 32781);
        QAction* plain = menu.addAction(QStringLiteral("Plain"));

        // Without a language nothing changes, even with entries present for the numbers.
        TranslateControls(&dialog);
        TranslateMenu(&menu);
        QCOMPARE(label->text(), QStringLiteral("Label"));
        QCOMPARE(language->text(), QStringLiteral("Change Language"));
        // controlText takes the id without the 2000 offset and falls back to the given text.
        QCOMPARE(controlText(32781, "Online &Help"), QStringLiteral("Online &Help"));

        // language_ is used here because the local QAction named language hides the free function.
        const LoadedLanguageForTest german(language_("Deutsch", {{2067, "Beschriftung"},
                                                                 {2068, "Kästchen"},
                                                                 {2069, "Gruppe"},
                                                                 {67, "not this one"},
                                                                 {34780, "nor this"},
                                                                 {34781, "Online-&Hilfe"},
                                                                 {34780, "second, ignored"}}));
        TranslateControls(&dialog);
        TranslateMenu(&menu);
        QCOMPARE(label->text(), QStringLiteral("Beschriftung"));
        QCOMPARE(empty->text(), QString());
        QCOMPARE(group->title(), QStringLiteral("Gruppe"));
        QCOMPARE(untranslated->text(), QStringLiteral("Stays"));
        QCOMPARE(noNumber->text(), QStringLiteral("No number"));
        // 34780 appears twice in the entries, and the first one wins.
        QCOMPARE(language->text(), QStringLiteral("nor this"));
        QCOMPARE(help->text(), QStringLiteral("Online-&Hilfe"));
        QCOMPARE(plain->text(), QStringLiteral("Plain"));
        QCOMPARE(controlText(32781, "Online &Help"), QStringLiteral("Online-&Hilfe"));
        // There is no entry for 34782, so the given text comes back unchanged.
        QCOMPARE(controlText(32782, "E&xit"), QStringLiteral("E&xit"));
    }

private:
    // Forwards to the free function language, so a slot with a local variable of that name can
    // still reach it.
    static LanguageFile language_(const char* name, std::vector<TextEntry> entries) {
        return language(name, std::move(entries));
    }
};

} // namespace tdv

// folders is declared first, so it outlives both the application and the test object.
int main(int argc, char** argv) {
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    tdv::DesktopDialogsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "DesktopDialogsTest.moc"
