// The browse dialog against real FTP and SFTP servers on loopback: listing, descending,
// creating a folder and handing back the location and login; a refused login; the question
// about a server's new host key and the refusal of a changed one; the login prompt; and a
// server that accepts and then stays silent, which must not hold the dialog.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "dialogs/BrowseWorker.h"
#include "dialogs/DlgBrowse.h"
#include "dialogs/MessageBoxes.h"
#include "model/LocationKind.h"
#include "platform/Event.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/Servers.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"
#include "text/LanguageFile.h"
#include "text/Texts.h"

using namespace tdv;
namespace fs = std::filesystem;

namespace {

// One call to the message hook, kept in order so a test can check both its kind and its text; the
// hook's answer is not stored here but taken from m_answer.
struct Message {
    MessageKind kind;
    QString text;
};

std::string contentOf(const std::string& path) {
    // Read in binary so the known-hosts content compares byte for byte with the expected line,
    // newline included.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the direct children's first-column texts, sorted so the comparison does not depend on the
// order in which a server lists its entries.
QStringList childNames(const QTreeWidgetItem* item) {
    QStringList names;
    for (int child = 0; child < item->childCount(); ++child) {
        names << item->child(child)->text(0);
    }
    names.sort();
    return names;
}

// Returns the first direct child whose first-column text equals the name, or nullptr when there is
// none.
QTreeWidgetItem* childNamed(QTreeWidgetItem* item, const QString& name) {
    for (int child = 0; child < item->childCount(); ++child) {
        if (item->child(child)->text(0) == name) {
            return item->child(child);
        }
    }
    return nullptr;
}

} // namespace

// QtTest runs the private slots: initTestCase once, init and cleanup around every test function
// and every data row, and cleanupTestCase at the end.
class BrowseDialogTest : public QObject {
    Q_OBJECT

private:
    // Both servers start once for the whole run and may fail to start; serve checks running() and
    // the test skips instead of failing.
    std::unique_ptr<test::FtpServer> m_ftp;
    std::unique_ptr<test::SftpServer> m_sftp;
    // A new temporary folder for each test, so a known-hosts file written by one test never
    // reaches the next.
    std::unique_ptr<test::TempDir> m_local;
    // Every message the dialog would have shown, in order; cleared in init, so an empty vector
    // means the test's run showed nothing.
    std::vector<Message> m_messages;
    // The hook returns this for every message, so a host-key question is accepted or refused; init
    // sets it back to true.
    bool m_answer = true;

    // A server of the kind with folders a/, a/inner/, b/ and a file in its test folder; the
    // location of that folder, and the login.
    struct Server {
        // Always ends in a slash, so appending "a/" gives the location the dialog shows for folder
        // a.
        std::string location;
        std::string user;
        std::string password;
        std::string folder; // the test folder on this machine
    };
    // Returns false when the server of that kind is not running, or when the SFTP server has no
    // password, and then builds nothing. The FTP location names the test folder under the server's
    // URL, while the SFTP location carries the folder's full path on this machine, e.g. for
    // "browse" the FTP one is url()/browse/.
    bool serve(int kind, Server& server, const std::string& test) {
        if (kind == kLocationFtp) {
            if (!m_ftp->running()) {
                return false;
            }
            server.folder = m_ftp->root() + "/" + test;
            server.location = m_ftp->url() + "/" + test + "/";
            server.user = m_ftp->user();
            server.password = m_ftp->password();
        } else {
            if (!m_sftp->running() || m_sftp->password().empty()) {
                return false;
            }
            server.folder = m_sftp->root() + "/" + test;
            server.location = m_sftp->url() + server.folder + "/";
            server.user = m_sftp->user();
            server.password = m_sftp->password();
        }
        // a/inner and b give the top listing {a, b} and a's listing {inner}.
        fs::create_directories(server.folder + "/a/inner");
        fs::create_directories(server.folder + "/b");
        // A plain file beside the folders: the tree must list folders only, so childNames expects
        // no "file.txt".
        std::ofstream(server.folder + "/file.txt") << "not a folder";
        if (kind == kLocationSftp) {
            // Called after every entry is made, so it covers the whole test folder; the FTP server
            // gets no such call.
            m_sftp->giveToUser(server.folder);
        }
        return true;
    }
    // Under the per-test folder, so each test starts with no known-hosts file unless it writes
    // one.
    std::string knownHostsFile() const { return *m_local / "config/known_hosts"; }
    // Settings whose known-hosts file already knows the SFTP server.
    SProviderSettings knownServers() {
        // Writes the server's own line, so connecting raises no host-key question and the message
        // list stays empty.
        m_local->writeFile("config/known_hosts", m_sftp->knownHostsLine() + "\n");
        SProviderSettings settings;
        settings.knownHostsFile = knownHostsFile();
        // The TLS servers file is also placed in the per-test folder.
        settings.tlsServersFile = *m_local / "config/tls_servers";
        return settings;
    }
    // The result of the next request the dialog handles.
    static bool handled(QSignalSpy& spy) {
        // A signal already queued is taken without waiting; otherwise it waits up to 30 seconds,
        // and a timeout returns false just as a failed request does.
        if (spy.isEmpty() && !spy.wait(30'000)) {
            return false;
        }
        // The first argument of requestHandled tells whether the request succeeded.
        return spy.takeFirst().at(0).toBool();
    }

private slots:
    void initTestCase() {
        m_ftp = std::make_unique<test::FtpServer>();
        m_sftp = std::make_unique<test::SftpServer>();
        // Every message the dialog shows goes to this hook instead of a real box, so no test
        // blocks on a dialog; the returned m_answer stands for the person's reply.
        setMessageHookForTesting([this](MessageKind kind, const QString& text) {
            m_messages.push_back({kind, text});
            return m_answer;
        });
    }
    void cleanupTestCase() {
        // The hook is removed first, since it captures this object.
        setMessageHookForTesting(nullptr);
        m_sftp.reset();
        m_ftp.reset();
    }
    void init() {
        // Runs before each data row too, so every row gets its own folder, an empty message list
        // and the answer true.
        m_local = std::make_unique<test::TempDir>();
        m_messages.clear();
        m_answer = true;
    }
    void cleanup() { m_local.reset(); }

    void browsesCreatesAndHandsBack_data();
    void browsesCreatesAndHandsBack();
    void wrongPasswordKeepsTheDialogOpen_data();
    void wrongPasswordKeepsTheDialogOpen();
    void newHostKeyIsAskedAbout_data();
    void newHostKeyIsAskedAbout();
    void changedHostKeyIsRefused();
    void aFolderMadeInAFolderNotYetListedKeepsTheDialogOpen_data();
    void aFolderMadeInAFolderNotYetListedKeepsTheDialogOpen();
    void enterInTheLocationOrLoginGoes_data();
    void enterInTheLocationOrLoginGoes();
    void logOutShowsOnlyForKindsThatSignIn_data();
    void logOutShowsOnlyForKindsThatSignIn();
    void loginModeAsksOnlyForTheLogin();
    void logOutForgetsTheLogin();
    void controlsFollowTheLoadedLanguage();
    void cancelDoesNotWaitForASilentServer_data();
    void cancelDoesNotWaitForASilentServer();
};

// Each test driven by kind runs once against the FTP server and once against the SFTP server;
// other tests reuse these rows.
void BrowseDialogTest::browsesCreatesAndHandsBack_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("FTP") << int(kLocationFtp);
    QTest::newRow("SFTP") << int(kLocationSftp);
}

void BrowseDialogTest::browsesCreatesAndHandsBack() {
    QFETCH(int, kind);
    Server server;
    if (!serve(kind, server, "browse")) {
        QSKIP("the server of this kind cannot run here");
    }
    // The dialog takes its kind as an unsigned byte, hence the cast from the int column.
    CDlgBrowse dialog(static_cast<std::uint8_t>(kind), knownServers());
    dialog.setLocation(QString::fromStdString(server.location));
    dialog.setCredentials(server.user, server.password);
    QSignalSpy spy(&dialog, &CDlgBrowse::requestHandled);
    dialog.show();
    // A server waits for "Go": its login is checked by the person first.
    QCOMPARE(dialog.tree()->topLevelItemCount(), 0);

    // The first request: sign in and list the location.
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    QVERIFY(handled(spy));
    QTreeWidgetItem* top = dialog.tree()->topLevelItem(0);
    QVERIFY(top != nullptr);
    // Only the folders; file.txt is left out.
    QCOMPARE(childNames(top), QStringList({"a", "b"}));
    // Listing the top leaves the location box as it was set.
    QCOMPARE(dialog.locationBox()->text().toStdString(), server.location);

    // Descending lists a folder once; every folder shows an expander until it is listed.
    QTreeWidgetItem* a = childNamed(top, "a");
    // Expanding a folder not yet listed sends one listing request, answered by one signal.
    a->setExpanded(true);
    QVERIFY(handled(spy));
    QCOMPARE(childNames(a), QStringList({"inner"}));
    // Collapsing and expanding again must not list a second time; the empty spy after b's listing
    // proves it.
    a->setExpanded(false);
    a->setExpanded(true);
    QTreeWidgetItem* b = childNamed(top, "b");
    b->setExpanded(true);
    QVERIFY(handled(spy));
    // An empty folder still answers with a signal and just has no children.
    QCOMPARE(childNames(b), QStringList());
    QVERIFY(spy.isEmpty());

    // A folder made under the selected one, named in the tree's editor.
    dialog.tree()->setCurrentItem(a);
    // Selecting a folder puts its location, the parent's plus "a/", into the box.
    QCOMPARE(dialog.locationBox()->text().toStdString(), server.location + "a/");
    QVERIFY(dialog.createFolderButton()->isEnabled());
    // The button adds an item under the selection and opens the tree's editor with a default name;
    // Return commits the name and sends the request.
    QTest::mouseClick(dialog.createFolderButton(), Qt::LeftButton);
    auto* editor = dialog.tree()->viewport()->findChild<QLineEdit*>();
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), QStringLiteral("New Folder"));
    editor->setText(QStringLiteral("made"));
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(handled(spy));
    // Checked on disk, not only in the tree.
    QVERIFY(fs::is_directory(server.folder + "/a/made"));
    QCOMPARE(childNames(a), QStringList({"inner", "made"}));
    // The new folder becomes the selection, so its location is what the dialog would hand back.
    QCOMPARE(dialog.locationBox()->text().toStdString(), server.location + "a/made/");
    QVERIFY(m_messages.empty());

    // Accepting hands back the selected location and the login typed in the boxes.
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.location().toStdString(), server.location + "a/made/");
    QCOMPARE(dialog.firstCredential(), server.user);
    QCOMPARE(dialog.secondCredential(), server.password);
}

void BrowseDialogTest::wrongPasswordKeepsTheDialogOpen_data() {
    // The same FTP and SFTP rows as the browsing test.
    browsesCreatesAndHandsBack_data();
}

void BrowseDialogTest::wrongPasswordKeepsTheDialogOpen() {
    QFETCH(int, kind);
    Server server;
    if (!serve(kind, server, "wrong")) {
        QSKIP("the server of this kind cannot run here");
    }
    CDlgBrowse dialog(static_cast<std::uint8_t>(kind), knownServers());
    dialog.setLocation(QString::fromStdString(server.location));
    dialog.setCredentials(server.user, "not the password");
    QSignalSpy spy(&dialog, &CDlgBrowse::requestHandled);
    dialog.show();
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    // A refused login makes the request fail.
    QVERIFY(!handled(spy));

    // Exactly one error for the refused login.
    QCOMPARE(m_messages.size(), 1u);
    QCOMPARE(m_messages[0].kind, MessageKind::Error);
    // It says the server refused the login, and never shows the password.
    const QString said = m_messages[0].text;
    QVERIFY2(said.contains(QStringLiteral("login"), Qt::CaseInsensitive) ||
                 said.contains(QStringLiteral("authenticat"), Qt::CaseInsensitive),
             qPrintable(said));
    // The message must not repeat the password that was typed.
    QVERIFY(!said.contains(QStringLiteral("not the password")));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.tree()->topLevelItemCount(), 0);
    QVERIFY(dialog.goButton()->isEnabled());
    // With nothing listed there is no folder to create in.
    QVERIFY(!dialog.createFolderButton()->isEnabled());

    // The person types the right one and goes on in the same dialog.
    dialog.passwordBox()->setText(QString::fromStdString(server.password));
    // The second Go uses the box's new text, not the credentials first set.
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    QVERIFY(handled(spy));
    QCOMPARE(childNames(dialog.tree()->topLevelItem(0)), QStringList({"a", "b"}));
    // A good login adds no message.
    QCOMPARE(m_messages.size(), 1u);

    // A password changed after a good login is tried too, not passed over by a kept connection
    // (OK would hand it back as good).
    dialog.passwordBox()->setText(QStringLiteral("wrong again"));
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    QVERIFY(!handled(spy));
    QCOMPARE(m_messages.size(), 2u);
    // The failed login also clears what the earlier good one listed.
    QCOMPARE(dialog.tree()->topLevelItemCount(), 0);
}

void BrowseDialogTest::newHostKeyIsAskedAbout_data() {
    // The answer the hook gives to the host-key question.
    QTest::addColumn<bool>("answer");
    QTest::newRow("yes: recorded and listed") << true;
    QTest::newRow("no: nothing recorded, nothing listed") << false;
}

void BrowseDialogTest::newHostKeyIsAskedAbout() {
    QFETCH(bool, answer);
    Server server;
    if (!serve(kLocationSftp, server, "hostkey")) {
        QSKIP("the SFTP server cannot run here");
    }
    // A known-hosts file that does not exist yet, so the server's key is new.
    SProviderSettings settings;
    settings.knownHostsFile = knownHostsFile();
    CDlgBrowse dialog(kLocationSftp, settings);
    dialog.setLocation(QString::fromStdString(server.location));
    dialog.setCredentials(server.user, server.password);
    QSignalSpy spy(&dialog, &CDlgBrowse::requestHandled);
    dialog.show();
    // Set before Go, so the hook returns it when the question comes.
    m_answer = answer;
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    // Yes lets the login go on and list; no ends the request as failed.
    QCOMPARE(handled(spy), answer);

    QCOMPARE(m_messages.size(), 1u);
    QCOMPARE(m_messages[0].kind, MessageKind::Question);
    const QString question = m_messages[0].text;
    // The question must name the server's address and port, its SHA256 fingerprint and the file
    // the key would go into.
    const QString where = QStringLiteral("127.0.0.1:%1").arg(m_sftp->port());
    QVERIFY2(question.contains(where) && question.contains(QStringLiteral("SHA256:")) &&
                 question.contains(QString::fromStdString(knownHostsFile())),
             qPrintable(question));
    if (answer) {
        // Yes writes exactly the server's line followed by a newline.
        QCOMPARE(contentOf(knownHostsFile()), m_sftp->knownHostsLine() + "\n");
        QCOMPARE(childNames(dialog.tree()->topLevelItem(0)), QStringList({"a", "b"}));
    } else {
        // No writes nothing, not even an empty file.
        QVERIFY(!fs::exists(knownHostsFile()));
        QCOMPARE(dialog.tree()->topLevelItemCount(), 0);
        QVERIFY(dialog.goButton()->isEnabled());
        QVERIFY(dialog.isVisible());
    }
}

void BrowseDialogTest::changedHostKeyIsRefused() {
    Server server;
    if (!serve(kLocationSftp, server, "changed")) {
        QSKIP("the SFTP server cannot run here");
    }
    // Another key on record for the server's address and port.
    const std::string line = m_sftp->knownHostsLine();
    // The line's first field, up to the first space, is kept so the entry matches the server's
    // address and port; only the key after it differs.
    const std::string recorded =
        line.substr(0, line.find(' ')) +
        " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGgbm0mIhKvI4HbVp2J0+1bGzCq3m0nJp+1Wbq0q3X3q\n";
    m_local->writeFile("config/known_hosts", recorded);
    SProviderSettings settings;
    settings.knownHostsFile = knownHostsFile();
    CDlgBrowse dialog(kLocationSftp, settings);
    dialog.setLocation(QString::fromStdString(server.location));
    dialog.setCredentials(server.user, server.password);
    QSignalSpy spy(&dialog, &CDlgBrowse::requestHandled);
    dialog.show();
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    // A changed key fails the request without asking.
    QVERIFY(!handled(spy));

    // No question: an error that names the file to look at.
    QCOMPARE(m_messages.size(), 1u);
    QCOMPARE(m_messages[0].kind, MessageKind::Error);
    QVERIFY2(m_messages[0].text.contains(QStringLiteral("has changed")) &&
                 m_messages[0].text.contains(QString::fromStdString(knownHostsFile())),
             qPrintable(m_messages[0].text));
    // The file on record is left exactly as it was.
    QCOMPARE(contentOf(knownHostsFile()), recorded);
    QCOMPARE(dialog.tree()->topLevelItemCount(), 0);
}

void BrowseDialogTest::aFolderMadeInAFolderNotYetListedKeepsTheDialogOpen_data() {
    browsesCreatesAndHandsBack_data();
}

// "b" has not been listed when "Create Folder" opens it; its listing arrives while the person
// names the new folder, and Enter ends the name.
void BrowseDialogTest::aFolderMadeInAFolderNotYetListedKeepsTheDialogOpen() {
    QFETCH(int, kind);
    Server server;
    if (!serve(kind, server, "unlisted")) {
        QSKIP("the server of this kind cannot run here");
    }
    CDlgBrowse dialog(static_cast<std::uint8_t>(kind), knownServers());
    dialog.setLocation(QString::fromStdString(server.location));
    dialog.setCredentials(server.user, server.password);
    QSignalSpy spy(&dialog, &CDlgBrowse::requestHandled);
    dialog.show();
    // The editor's focus is checked below, which needs the window to be active.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QTest::mouseClick(dialog.goButton(), Qt::LeftButton);
    QVERIFY(handled(spy));
    QTreeWidgetItem* b = childNamed(dialog.tree()->topLevelItem(0), "b");
    QVERIFY(b != nullptr);
    dialog.tree()->setCurrentItem(b);

    // b is not listed yet, so the button lists b first: the next signal is that listing, not the
    // new folder.
    QTest::mouseClick(dialog.createFolderButton(), Qt::LeftButton);
    QVERIFY(handled(spy)); // the listing of "b"
    auto* editor = dialog.tree()->viewport()->findChild<QLineEdit*>();
    QVERIFY(editor != nullptr);
    // The editor keeps focus although b's listing arrived while it was open.
    QVERIFY(editor->hasFocus());
    // Selecting all first, so the typed name replaces the default one.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("made"));
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(handled(spy));
    QVERIFY(dialog.isVisible());
    // Rejected together with a visible dialog means Return ended the name and did not end the
    // dialog.
    QCOMPARE(dialog.result(), int(QDialog::Rejected)); // not ended
    QVERIFY(fs::is_directory(server.folder + "/b/made"));
    QCOMPARE(childNames(b), QStringList({"made"}));
    QCOMPARE(dialog.locationBox()->text().toStdString(), server.location + "b/made/");
    QVERIFY(m_messages.empty());
}

void BrowseDialogTest::enterInTheLocationOrLoginGoes_data() {
    // Which box gets the Enter key.
    QTest::addColumn<QString>("field");
    QTest::newRow("location") << "location";
    QTest::newRow("user") << "user";
    QTest::newRow("password") << "password";
}

// Enter where the person types the address or the login signs in and lists, as "Go" does; it
// never ends the dialog with what has not been listed.
void BrowseDialogTest::enterInTheLocationOrLoginGoes() {
    QFETCH(QString, field);
    Server server;
    if (!serve(kLocationFtp, server, "enter")) {
        QSKIP("the FTP server cannot run here");
    }
    CDlgBrowse dialog(kLocationFtp, knownServers());
    dialog.setLocation(QString::fromStdString(server.location));
    dialog.setCredentials(server.user, server.password);
    QSignalSpy spy(&dialog, &CDlgBrowse::requestHandled);
    dialog.show();
    // Key events reach the focused box only once the window is active.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QLineEdit* box = field == QStringLiteral("location") ? dialog.locationBox()
                     : field == QStringLiteral("user")   ? dialog.userBox()
                                                         : dialog.passwordBox();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    // Checked right after the key, before the listing arrives.
    QVERIFY(dialog.isVisible());
    QVERIFY(handled(spy));
    QCOMPARE(childNames(dialog.tree()->topLevelItem(0)), QStringList({"a", "b"}));
    QVERIFY(dialog.isVisible());
    // Rejected is the result of a dialog that has not ended.
    QCOMPARE(dialog.result(), int(QDialog::Rejected)); // not ended
}

void BrowseDialogTest::logOutShowsOnlyForKindsThatSignIn_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("shown");
    // A server's login is the user and password above: nothing to leave.
    QTest::newRow("SFTP") << int(kLocationSftp) << false;
    QTest::newRow("FTP") << int(kLocationFtp) << false;
    // The services sign in with tokens, so they have a login to leave.
    QTest::newRow("Google Drive") << int(kLocationGoogleDrive) << true;
    QTest::newRow("Dropbox") << int(kLocationDropbox) << true;
    QTest::newRow("OneDrive") << int(kLocationOneDrive) << true;
}

void BrowseDialogTest::logOutShowsOnlyForKindsThatSignIn() {
    QFETCH(int, kind);
    QFETCH(bool, shown);
    // Not shown: isVisibleTo tells whether the button would be visible, where isVisible would be
    // false for every kind.
    CDlgBrowse dialog(static_cast<std::uint8_t>(kind), SProviderSettings{});
    // The credentials are given as a service's tokens.
    dialog.setCredentials("token", "refresh");
    QCOMPARE(dialog.logOutButton()->isVisibleTo(&dialog), shown);
    // In login mode the button is hidden for every kind.
    dialog.setLoginMode(true);
    QVERIFY(!dialog.logOutButton()->isVisibleTo(&dialog));
}

void BrowseDialogTest::loginModeAsksOnlyForTheLogin() {
    CDlgBrowse dialog(kLocationFtp, SProviderSettings{});
    dialog.setLoginMode(true);
    dialog.setLocation(QStringLiteral("ftp://files.example/pub/"));
    dialog.show();
    // Only the login can be changed in this mode; the location is shown read-only.
    QVERIFY(dialog.locationBox()->isReadOnly());
    QVERIFY(dialog.userBox()->isVisible());
    QVERIFY(dialog.passwordBox()->isVisible());
    QCOMPARE(dialog.passwordBox()->echoMode(), QLineEdit::Password);
    // Every browsing control is hidden; a failure names the control by its accessible name.
    for (QWidget* browsing :
         {static_cast<QWidget*>(dialog.tree()), static_cast<QWidget*>(dialog.goButton()),
          static_cast<QWidget*>(dialog.rootButton()),
          static_cast<QWidget*>(dialog.createFolderButton()),
          static_cast<QWidget*>(dialog.logOutButton())}) {
        QVERIFY2(!browsing->isVisible(), qPrintable(browsing->accessibleName()));
    }
    QTest::keyClicks(dialog.userBox(), QStringLiteral("anna"));
    // Not ASCII: the login goes out as UTF-8.
    dialog.passwordBox()->insert(QString::fromUtf8("s\xc3\xa9"
                                                   "cret"));
    // Accepting hands back the location as set and the login as typed, with the password as its
    // UTF-8 bytes.
    dialog.accept();
    QCOMPARE(dialog.location(), QStringLiteral("ftp://files.example/pub/"));
    QCOMPARE(dialog.firstCredential(), std::string("anna"));
    QCOMPARE(dialog.secondCredential(), std::string("s\xc3\xa9"
                                                    "cret"));
}

// A service's sign-in (its tokens), not shown: shown, the dialog would sign in at once.
void BrowseDialogTest::logOutForgetsTheLogin() {
    CDlgBrowse dialog(kLocationDropbox, SProviderSettings{});
    int signedOut = 0;
    // Counts the calls, so the test can check that logging out calls it exactly once.
    dialog.setSignOut([&signedOut]() { ++signedOut; });
    dialog.setCredentials("access-token", "refresh-token");
    QVERIFY(dialog.logOutButton()->isEnabled());
    // One click signs out once and disables the button, so it cannot be clicked again.
    dialog.logOutButton()->click();
    QCOMPARE(signedOut, 1);
    QVERIFY(!dialog.logOutButton()->isEnabled());
    dialog.accept();
    // After logging out the dialog hands back no login.
    QCOMPARE(dialog.firstCredential(), std::string());
    QCOMPARE(dialog.secondCredential(), std::string());
}

void BrowseDialogTest::controlsFollowTheLoadedLanguage() {
    // The texts are loaded before the dialog is built and cleared right after, so the checks prove
    // the dialog takes its texts when it is constructed.
    setLoadedLanguageForTesting(LanguageFile{{"Test", 1},
                                             {{3110, "Los"},
                                              {2003, "Ordner &anlegen"},
                                              {3116, "Kennwort:"},
                                              {2002, "Abbrechen"},
                                              {147, "Wird geladen..."}}});
    CDlgBrowse dialog(kLocationFtp, SProviderSettings{});
    setLoadedLanguageForTesting(LanguageFile{});
    QCOMPARE(dialog.goButton()->text(), QStringLiteral("Los"));
    QCOMPARE(dialog.createFolderButton()->text(), QStringLiteral("Ordner &anlegen"));
    // The accessible name drops the ampersand that marks the shortcut key.
    QCOMPARE(dialog.createFolderButton()->accessibleName(), QStringLiteral("Ordner anlegen"));
    QCOMPARE(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->text(),
             QStringLiteral("Abbrechen"));
    QStringList labels;
    // Every label's text is collected, since the dialog gives no accessor for the password label.
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        labels << label->text();
    }
    QVERIFY2(labels.contains(QStringLiteral("Kennwort:")), qPrintable(labels.join(", ")));
}

void BrowseDialogTest::cancelDoesNotWaitForASilentServer_data() {
    browsesCreatesAndHandsBack_data();
}

void BrowseDialogTest::cancelDoesNotWaitForASilentServer() {
    QFETCH(int, kind);
    // A server on loopback that accepts connections and never sends anything.
    test::StallingServer silent;
    QVERIFY(silent.running());
    SProviderSettings settings;
    settings.knownHostsFile = knownHostsFile();
    // Held by pointer so the test can destroy the dialog while its worker is still waiting on the
    // network.
    auto dialog = std::make_unique<CDlgBrowse>(static_cast<std::uint8_t>(kind), settings);
    const QString scheme = kind == kLocationFtp ? QStringLiteral("ftp") : QStringLiteral("sftp");
    // The scheme follows the kind, and the port is the silent server's.
    dialog->setLocation(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(silent.port()));
    dialog->setCredentials("anna", "secret");
    // Shared with the hook, so the event outlives the dialog, which is destroyed before the worker
    // ends.
    auto ended = std::make_shared<CXEvent>();
    dialog->workerForTesting().setEndedHookForTesting([ended]() { ended->set(); });
    dialog->show();
    QTest::mouseClick(dialog->goButton(), Qt::LeftButton);
    // The worker is on the network now, waiting for a greeting that never comes.
    silent.waitForConnections(1);
    // Go stays disabled while a request is outstanding.
    QVERIFY(!dialog->goButton()->isEnabled());
    QVERIFY(!ended->isSet());

    // Cancel closes the dialog at once: nothing waits for the silent server, which stays
    // silent until the end of the test.
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel),
                      Qt::LeftButton);
    // Cancel returns at once although the worker is still waiting.
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    QVERIFY(!dialog->isVisible());
    // The worker is left as abandoned, not waited for.
    QVERIFY(dialog->workerForTesting().abandoned());
    // Destroying the dialog must not block on the worker.
    dialog.reset();
    // The abandoned worker sees its stop and ends by itself.
    QVERIFY(ended->waitFor(std::chrono::seconds(30)));
    // A worker stopped this way shows no message.
    QVERIFY(m_messages.empty());
}

// The macro supplies the program's main for this test class.
TDV_QTEST_MAIN(BrowseDialogTest)
#include "BrowseDialogTest.moc"
