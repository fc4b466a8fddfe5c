// The organize view over the real engine on a temporary folder holding every category: the
// classified tree shown before anything moves, then the moves into the category folders (nothing
// there replaced), then the log; and the refusals and the stop of an analysis.
#include "views/OrganizeView.h"

#include <filesystem>
#include <map>

#include <QComboBox>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "tests/support/Gate.h"
#include "tests/support/QtTestMain.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"
#include "tests/views/TaskViewTestSupport.h"
#include "views/ItemTreeList.h"
#include "views/TaskFrame.h"

using namespace tdv;

namespace {

using test::waitForWorker;

// Stands in for the view's message box: each text and icon is recorded in order and the answer is
// always Ok, so a refusal never blocks the test waiting for a click.
class TestOrganizeView : public COrganizeView {
public:
    using COrganizeView::COrganizeView;
    // Every text passed to message, in call order; the entry at the same index of icons holds its
    // icon.
    QStringList messages;
    QList<QMessageBox::Icon> icons;

protected:
    QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text) override {
        messages << text;
        icons << icon;
        return QMessageBox::Ok;
    }
};

// The row named name among the rows "name|size|count|modified|type", indented by depth.
QString typeOf(const QStringList& rows, const QString& name) {
    // Each row is trimmed to drop its depth indent, then split on the bar; only rows with exactly
    // five cells count, and the first whose name cell matches exactly gives its type cell.
    for (const QString& row : rows) {
        const QStringList cells = row.trimmed().split(QLatin1Char('|'));
        if (cells.size() == 5 && cells[0] == name) {
            return cells[4];
        }
    }
    // A readable marker, so that a QCOMPARE against a type names the missing row instead of
    // comparing with an empty string.
    return QStringLiteral("<no row>");
}

} // namespace

class OrganizeViewTest : public QObject {
    Q_OBJECT

private:
    // Owns the temporary folder for one test; created in init, released in cleanup after m_home.
    std::unique_ptr<test::TempDir> m_dir;
    // Points HOME at the temporary home folder for the test; reset first in cleanup, while the
    // folder it names still exists.
    std::unique_ptr<test::ScopedEnv> m_home;

private slots:
    // One file per category in work, a text file of no category, and a folder of music files only;
    // each test starts from this same tree.
    void init() {
        m_dir = std::make_unique<test::TempDir>();
        // The category folders lie below the home folder.
        m_home = std::make_unique<test::ScopedEnv>("HOME", *m_dir / "home");
        m_dir->writeFile("work/main.cpp", "int main() {}");
        m_dir->writeFile("work/song.mp3", "song");
        m_dir->writeFile("work/photo.jpg", "new photo");
        m_dir->writeFile("work/setup.exe", "program");
        m_dir->writeFile("work/notes.txt", "notes");
        m_dir->writeFile("work/Albums/a.mp3", "a");
        m_dir->writeFile("work/Albums/b.mp3", "b");
        // A photo of that name is already in its category folder.
        m_dir->writeFile("home/dest/images/photo.jpg", "old photo");
    }
    void cleanup() {
        m_home.reset();
        m_dir.reset();
    }

    void showsTheTreeThenMovesThenLogs() {
        TestOrganizeView view;
        QSignalSpy started(&view, &COrganizeView::taskStarted);
        QSignalSpy finished(&view, &COrganizeView::taskFinished);
        // Organize has nothing to act on until an analysis has classified the folder.
        QVERIFY(!view.organizeButton()->isEnabled());
        const std::string work = *m_dir / "work";
        // The typed path ends in two slashes; the first row below must still show the folder with
        // a single trailing slash.
        view.folderField()->setCurrentText(QString::fromStdString(work + "//"));
        view.processButton()->click();
        waitForWorker(view);
        // Analysed with no message means the start checks passed and the analysis ran to its end.
        QCOMPARE(view.phase(), COrganizeView::Phase::Analysed);
        QVERIFY(view.messages.isEmpty());

        // Classified, nothing moved yet.
        const QStringList rows = view.resultsList()->rowsForTesting();
        // The first row is the analysed folder itself, the entries follow it indented.
        QCOMPARE(rows[0], QString::fromStdString(work + "/"));
        // A file of no known category shows "N/A", and a folder holding only music is classified
        // as a whole, like a single music file.
        const std::map<QString, QString> types{{"main.cpp", "Code"},    {"song.mp3", "Music"},
                                               {"photo.jpg", "Images"}, {"setup.exe", "Programs"},
                                               {"notes.txt", "N/A"},    {"Albums", "Music"}};
        for (const auto& [name, type] : types) {
            QCOMPARE(typeOf(rows, name), type);
        }
        // The analysis only classifies: the files are still in work.
        QVERIFY(std::filesystem::exists(work + "/song.mp3"));
        QVERIFY(view.organizeButton()->isEnabled());

        view.organizeButton()->click();
        // While the moves run, Process is disabled, so no new analysis can read the folder being
        // emptied.
        QVERIFY(!view.processButton()->isEnabled());
        waitForWorker(view);
        QCOMPARE(view.phase(), COrganizeView::Phase::Organized);
        const std::string dest = *m_dir / "home/dest";
        // Only the entry of no category stays behind; each snapshot maps a relative path to its
        // contents, with a folder mapped to "/".
        QCOMPARE(test::snapshot(work),
                 (std::map<std::string, std::string>{{"notes.txt", "notes"}}));
        // The Albums folder arrives whole, with its files inside it.
        QCOMPARE(test::snapshot(dest + "/music"),
                 (std::map<std::string, std::string>{{"song.mp3", "song"},
                                                     {"Albums", "/"},
                                                     {"Albums/a.mp3", "a"},
                                                     {"Albums/b.mp3", "b"}}));
        QCOMPARE(test::snapshot(dest + "/code"),
                 (std::map<std::string, std::string>{{"main.cpp", "int main() {}"}}));
        QCOMPARE(test::snapshot(dest + "/programs"),
                 (std::map<std::string, std::string>{{"setup.exe", "program"}}));
        // The old photo stays; the new one arrives beside it under a free name.
        const std::map<std::string, std::string> images = test::snapshot(dest + "/images");
        // Two images: the old photo under its own name and the moved one under another; only its
        // contents identify it.
        QCOMPARE(images.size(), std::size_t{2});
        QCOMPARE(images.at("photo.jpg"), std::string("old photo"));
        QVERIFY(std::any_of(images.begin(), images.end(),
                            [](const auto& entry) { return entry.second == "new photo"; }));

        // Every move is logged, then "Completed".
        const QString log = view.logPane()->toPlainText();
        // One "Moving" line per moved entry, naming its full source path; notes.txt is left out
        // because it was not moved.
        for (const char* name : {"main.cpp", "song.mp3", "photo.jpg", "setup.exe", "Albums"}) {
            QVERIFY2(log.contains(QStringLiteral("Moving \"%1/%2\"")
                                      .arg(QString::fromStdString(work), QLatin1String(name))),
                     qPrintable(name + QStringLiteral("\n") + log));
        }
        QVERIFY2(log.trimmed().endsWith(QStringLiteral("Completed")), qPrintable(log));
        // The list still shows the tree of the analysis; a new organize needs a new analysis.
        QCOMPARE(typeOf(view.resultsList()->rowsForTesting(), "setup.exe"),
                 QStringLiteral("Programs"));
        // Organize turns off after it ran, while the list keeps showing the analysed tree.
        QVERIFY(!view.organizeButton()->isEnabled());
        // Two tasks in all: the analysis and the organize, each started and finished once.
        QCOMPARE(started.count(), 2);
        QCOMPARE(finished.count(), 2);
    }

    void refusals_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("error");
        // An empty field is refused with an Information box, a folder that does not exist with a
        // Critical one naming the system's reason.
        QTest::newRow("empty") << ""
                               << "Path is empty" << false;
        QTest::newRow("missing") << "gone"
                                 << "No such file or directory" << true;
    }

    void refusals() {
        QFETCH(QString, folder);
        QFETCH(QString, text);
        QFETCH(bool, error);
        TestOrganizeView view;
        QSignalSpy started(&view, &COrganizeView::taskStarted);
        // An empty field stays empty; joining it to the temporary folder would name that folder
        // and pass the checks.
        view.folderField()->setCurrentText(
            folder.isEmpty() ? folder : QString::fromStdString(*m_dir / folder.toStdString()));
        view.processButton()->click();
        // The refusal comes before any worker starts: one message, the view still Opened, no
        // taskStarted.
        QCOMPARE(view.messages.size(), 1);
        QVERIFY2(view.messages[0].contains(text), qPrintable(view.messages[0]));
        QCOMPARE(view.icons[0], error ? QMessageBox::Critical : QMessageBox::Information);
        QCOMPARE(view.phase(), COrganizeView::Phase::Opened);
        QCOMPARE(started.count(), 0);
    }

    void processPressedTwiceStopsTheAnalysis() {
        // Holds the worker at its first stage start until opened, so the test can act while the
        // analysis is under way.
        test::Gate gate(1);
        TestOrganizeView view;
        // Runs on the worker before each stage; here it only reports to the gate and waits there.
        view.setBeforeStageForTesting([&gate]() { gate.arrive(); });
        view.folderField()->setCurrentText(QString::fromStdString(*m_dir / "work"));
        view.processButton()->click();
        gate.waitForHold();
        QCOMPARE(view.processButton()->text(), QStringLiteral("Stop"));
        view.processButton()->click();
        // The second click stops at once on the GUI thread: the button is back to Process before
        // the worker has ended.
        QCOMPARE(view.processButton()->text(), QStringLiteral("Process"));
        // Releases the held worker so it can see the stop and end.
        gate.open();
        waitForWorker(view);
        // A stopped analysis leaves no plan to organize, logs that it was cancelled, and moves
        // nothing.
        QVERIFY(!view.organizeButton()->isEnabled());
        QVERIFY2(view.logPane()->toPlainText().contains(QStringLiteral("cancelled")),
                 qPrintable(view.logPane()->toPlainText()));
        QVERIFY(std::filesystem::exists(*m_dir / "work/song.mp3"));
    }
};

TDV_QTEST_MAIN(OrganizeViewTest)
#include "OrganizeViewTest.moc"
