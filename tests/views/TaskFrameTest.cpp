// The pieces of a task view's frame on their own: the path box's editing rules, its used-space
// bar, the progress strip's accounting and coalesced redraws, and the log pane's styles and
// bound.
#include "views/TaskFrame.h"

#include <atomic>
#include <thread>

#include <QDockWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTreeView>
#include <QVBoxLayout>

#include "tests/support/QtTestMain.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/PathBox.h"
#include "views/ProgressStrip.h"

using namespace tdv;

// A Qt Test class: each slot is run as a test function, and a slot ending in _data fills the rows
// that the slot of the same name without the suffix is run once for, reading them with QFETCH.
class TaskFrameTest : public QObject {
    Q_OBJECT

private slots:
    void pathBoxEditing_data();
    void pathBoxEditing();
    void pathBoxHint_data();
    void pathBoxHint();
    void usedSpaceBar_data();
    void usedSpaceBar();
    void transferAccounting();
    void skippedFileLeavesTheTotals();
    void batchedSmallFilesAllCount();
    void estimateWaitsForAMeasuredSpeed();
    void ticksAreCoalesced();
    void progressTextNames();
    void stripChangesNeverChangeTheWindowsLimits();
    void longPathIsCutInTheMiddle();
    void logPaneSitsInADock();
    void logPaneStyles_data();
    void logPaneStyles();
    void logPaneIsBounded();
    void logPaneTakesABatchAsItsEntries();
};

// What a person does in the box's edit field.
enum class Edit {
    EnterAsIs,
    TypeThenEnter,
    TypeThenEscape,
    TypeThenLeave,
    PickDownEnter,
    PickDownEscape,
    // The only edit that starts by clicking the drop-down arrow instead of the text, so the list
    // is open before any key is pressed.
    ArrowOpensDropDownThenEnter
};

void TaskFrameTest::pathBoxEditing_data() {
    QTest::addColumn<int>("edit");
    QTest::addColumn<QString>("expectedPath");
    QTest::addColumn<int>("expectedSignals");
    // expectedSignals counts pathChanged emissions: Enter sends even when the text is unchanged,
    // while Escape sends nothing, whether it follows typing or a picked history entry.
    QTest::newRow("Enter with the text unchanged still sends")
        << int(Edit::EnterAsIs) << "/data/old" << 1;
    QTest::newRow("typed text and Enter") << int(Edit::TypeThenEnter) << "/data/new" << 1;
    QTest::newRow("Escape drops the typing and sends nothing")
        << int(Edit::TypeThenEscape) << "/data/old" << 0;
    QTest::newRow("leaving the field commits") << int(Edit::TypeThenLeave) << "/data/new" << 1;
    QTest::newRow("Down picks the first history entry")
        << int(Edit::PickDownEnter) << "/history/one" << 1;
    QTest::newRow("a picked entry is shown after Escape, unsent")
        << int(Edit::PickDownEscape) << "/history/one" << 0;
    QTest::newRow("the arrow opens the drop-down, nothing picked keeps the text")
        << int(Edit::ArrowOpensDropDownThenEnter) << "/data/old" << 1;
}

void TaskFrameTest::pathBoxEditing() {
    QFETCH(int, edit);
    QFETCH(QString, expectedPath);
    QFETCH(int, expectedSignals);

    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* box = new CPathBox(&window);
    // A second focusable field beside the box gives the TypeThenLeave case somewhere to move focus
    // to.
    auto* other = new QLineEdit(&window);
    layout->addWidget(box);
    layout->addWidget(other);
    const std::vector<std::string> history{"/history/one", "/history/two"};
    box->setHistory(&history);
    box->setPath(QStringLiteral("/data/old"));
    window.resize(500, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The spy is made only after setPath, so the initial path never counts toward expectedSignals.
    QSignalSpy sent(box, &CPathBox::pathChanged);

    if (static_cast<Edit>(edit) == Edit::ArrowOpensDropDownThenEnter) {
        // A click 18 px in from the right edge aims at the arrow and must open the list; the other
        // branch clicks at x = 20, inside the text, and must leave it closed.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() - 18, box->height() / 2));
        QVERIFY(box->isDroppedDown());
    } else {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(20, box->height() / 2));
        QVERIFY(!box->isDroppedDown());
    }
    // Either click must start editing with the whole old path selected, so typing replaces it:
    // "/data/new" typed over the selection leaves exactly "/data/new", not "/data/old/data/new".
    QLineEdit* editor = box->editorForTesting();
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), QStringLiteral("/data/old"));
    QCOMPARE(editor->selectedText(), QStringLiteral("/data/old"));

    switch (static_cast<Edit>(edit)) {
    case Edit::EnterAsIs:
    case Edit::ArrowOpensDropDownThenEnter:
        QTest::keyClick(editor, Qt::Key_Return);
        break;
    case Edit::TypeThenEnter:
        QTest::keyClicks(editor, QStringLiteral("/data/new"));
        QTest::keyClick(editor, Qt::Key_Return);
        break;
    case Edit::TypeThenEscape:
        QTest::keyClicks(editor, QStringLiteral("/data/new"));
        QTest::keyClick(editor, Qt::Key_Escape);
        break;
    case Edit::TypeThenLeave:
        QTest::keyClicks(editor, QStringLiteral("/data/new"));
        // Moving focus away is the "leave" here; the row expects it to commit and send once, like
        // Enter.
        other->setFocus();
        break;
    case Edit::PickDownEnter:
        // Down opens the list on the first history entry, so the following Enter commits
        // "/history/one".
        QTest::keyClick(editor, Qt::Key_Down);
        QVERIFY(box->isDroppedDown());
        QTest::keyClick(editor, Qt::Key_Return);
        break;
    case Edit::PickDownEscape:
        QTest::keyClick(editor, Qt::Key_Down);
        // The row expects the entry chosen by Down to stay in the box after Escape, with no signal
        // sent.
        QTest::keyClick(editor, Qt::Key_Escape);
        break;
    }
    // Whatever the edit, the box must end out of editing with its list closed, and its tooltip
    // must equal the resulting path.
    QCOMPARE(box->path(), expectedPath);
    QCOMPARE(sent.count(), expectedSignals);
    QCOMPARE(box->toolTip(), expectedPath);
    QVERIFY(!box->isEditing());
    QVERIFY(!box->isDroppedDown());
}

void TaskFrameTest::pathBoxHint_data() {
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the hint names the box") << "Left Folder"
                                            << "Left Folder";
    // An empty hint falls back to "N/A" both as the shown hint and as the accessible name.
    QTest::newRow("an empty hint shows N/A") << ""
                                             << "N/A";
}

void TaskFrameTest::pathBoxHint() {
    QFETCH(QString, hint);
    QFETCH(QString, shown);
    CPathBox box;
    box.setHint(hint);
    QCOMPARE(box.shownHint(), shown);
    QCOMPARE(box.accessibleName(), shown);
}

void TaskFrameTest::usedSpaceBar_data() {
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QColor>("colour");
    const QColor blueGrey(150, 150, 254);
    const QColor red(224, 100, 100);
    // The colour turns red only above 90, so 90 and 91 sit on either side of the switch; values
    // outside 0 to 100 are clamped, so 140 is kept as 100 and -3 as 0.
    QTest::newRow("empty") << 0 << 0 << blueGrey;
    QTest::newRow("90 is still blue-grey") << 90 << 90 << blueGrey;
    QTest::newRow("91 is red") << 91 << 91 << red;
    QTest::newRow("above 100 is full") << 140 << 100 << red;
    QTest::newRow("below 0 is empty") << -3 << 0 << blueGrey;
}

void TaskFrameTest::usedSpaceBar() {
    QFETCH(int, given);
    QFETCH(int, kept);
    QFETCH(QColor, colour);
    CPathBox box;
    box.setPercentage(given);
    QCOMPARE(box.percentage(), kept);
    QCOMPARE(box.barColor(), colour);
    // The bar is drawn along the bottom edge in that colour.
    box.resize(200, 30);
    const QImage picture = box.grab().toImage();
    // Only a non-empty bar is checked, since nothing is drawn at the bottom edge for 0; pixel (0,
    // height - 1) is the bar's leftmost bottom pixel.
    if (kept > 0) {
        QCOMPARE(picture.pixelColor(0, picture.height() - 1), colour);
    }
}

void TaskFrameTest::transferAccounting() {
    CProgressStrip strip;
    // Analysis is opened before transfer, the order the strip goes through in a task.
    strip.openAnalysis();
    strip.openTransfer();
    CProgressCounters& counters = strip.counters();
    counters.setBytesToTransfer(1000);
    strip.showProgressText(kTextCopying, QStringLiteral("/a/file"));
    QCOMPARE(strip.statusText(), QStringLiteral("Copying: \"/a/file\""));
    QVERIFY(strip.skipEnabled());
    QCOMPARE(strip.currentFileText(), QStringLiteral("0%"));

    // bytesProgress takes the current file's size and its bytes done: 300 of 600 is 50 % of the
    // file, and 300 of the planned 1000 is 30 % of the total.
    counters.bytesProgress(600, 300);
    strip.showProgressText(kTextCopying, {});
    QCOMPARE(strip.currentFileText(), QStringLiteral("50% (300 B/600 B)"));
    QCOMPARE(strip.totalText(), QStringLiteral("30% (300 B/1000 B)"));
    QCOMPARE(strip.totalPercent(), 30);

    // More is written than was planned: the totals stop at 100 %, the file shows the truth.
    counters.bytesProgress(600, 600);
    // copyEnded counts the finished 600-byte file into the total; the next file then reaches 800
    // of 900, shown as 88 % because 88.9 is cut, not rounded.
    counters.copyEnded();
    counters.bytesProgress(900, 800);
    strip.refreshNow();
    QCOMPARE(strip.currentFileText(), QStringLiteral("88% (800 B/900 B)"));
    // The done part is 600 + 800 = 1400 bytes, which in kilobytes of 1024 with no decimals is "1
    // KB", while the percentage stops at 100.
    QCOMPARE(strip.totalText(), QStringLiteral("100% (1 KB/1000 B)"));
    QCOMPARE(strip.totalPercent(), 100);

    // A file of size 0 is complete.
    counters.copyEnded();
    // A 0-of-0 file must show 100 % rather than divide by zero.
    counters.bytesProgress(0, 0);
    strip.refreshNow();
    QCOMPARE(strip.currentFileText(), QStringLiteral("100% (0 B/0 B)"));

    // A new analysis starts the counters again.
    strip.openAnalysis();
    // The reference taken from counters() is still used after openAnalysis, so the test expects
    // the same counters object, reset in place.
    QCOMPARE(counters.snapshot().totalDone, 0);
}

void TaskFrameTest::skippedFileLeavesTheTotals() {
    CProgressCounters counters;
    counters.setBytesToTransfer(1000);
    counters.bytesProgress(100, 100);
    counters.copyEnded();
    counters.bytesProgress(400, 150);
    // The file reached 150 of 400 bytes when skipped: the plan shrinks by its size, 1000 - 400 =
    // 600, the total keeps only the banked 100, and the file fields go back to 0.
    counters.fileSkipped();
    const SProgressSnapshot now = counters.snapshot();
    QCOMPARE(now.totalToTransfer, 600);
    QCOMPARE(now.totalDone, 100);
    QCOMPARE(now.fileSize, 0);
    QCOMPARE(now.fileDone, 0);
    // The next file counts from its start.
    counters.bytesProgress(200, 50);
    // The next file's 50 bytes are added to the 100, giving 150; nothing from the skipped file
    // comes back.
    QCOMPARE(counters.snapshot().totalDone, 150);
}

void TaskFrameTest::batchedSmallFilesAllCount() {
    // Small files are written in one tick each, and their ends are told only when the batch is
    // flushed: files of the same size, a smaller one, then the batch's ends.
    CProgressStrip strip;
    strip.openTransfer();
    CProgressCounters& counters = strip.counters();
    counters.setBytesToTransfer(1000);
    // Two equal sizes in a row must still count as two files, and a size of 0 as a file too: 100 +
    // 100 + 50 + 0 + 250 = 500.
    for (const std::int64_t size : {100, 100, 50, 0, 250}) {
        counters.bytesProgress(size, size);
    }
    for (int file = 0; file < 5; ++file) {
        counters.copyEnded();
    }
    QCOMPARE(counters.snapshot().totalDone, 500);
    // A big file after them counts from its start, and shows its own share.
    counters.bytesProgress(500, 200);
    strip.refreshNow();
    // The banked 500 plus this file's 200 gives 700, while the file text shows only its own 200 of
    // 500, which is 40 %.
    QCOMPARE(counters.snapshot().totalDone, 700);
    QCOMPARE(strip.currentFileText(), QStringLiteral("40% (200 B/500 B)"));
}

void TaskFrameTest::estimateWaitsForAMeasuredSpeed() {
    std::int64_t clock = 10'000;
    CProgressCounters counters;
    // The clock is in milliseconds, as the +2000 step that yields an elapsed time of 2 seconds
    // shows; the lambda reads the local variable, so each change to clock is seen at once.
    counters.setClockForTesting([&clock]() { return clock; });
    counters.setBytesToTransfer(100'000);
    counters.bytesProgress(100'000, 1'000);
    QCOMPARE(counters.snapshot().etaSeconds, -1);
    QCOMPARE(counters.snapshot().elapsedSeconds, -1); // the first tick only notes its time
    clock += 2000;                                    // a window of 2 s is not yet measured
    counters.bytesProgress(100'000, 11'000);
    QCOMPARE(counters.snapshot().etaSeconds, -1);
    QCOMPARE(counters.snapshot().elapsedSeconds, 2);
    // At exactly 2000 ms the test expects no estimate; one millisecond more is what makes one
    // appear.
    clock += 1;
    counters.bytesProgress(100'000, 20'000);
    // 20 000 bytes in a window of 2 whole seconds: 10 000 B/s, 80 000 bytes to go.
    QCOMPARE(counters.snapshot().etaSeconds, 8);

    CProgressStrip strip;
    strip.openTransfer();
    strip.counters().setClockForTesting([&clock]() { return clock; });
    strip.counters().setBytesToTransfer(1'000'000);
    strip.counters().bytesProgress(1'000'000, 10'000);
    strip.refreshNow();
    // After only one tick the strip must show empty estimate and elapsed texts rather than
    // placeholders.
    QCOMPARE(strip.etaText(), QString());
    QCOMPARE(strip.elapsedText(), QString());
    clock += 61'000;
    strip.counters().bytesProgress(1'000'000, 500'000);
    strip.refreshNow();
    // 61 s is one minute and one second, so the minutes form "01:01 Mins" is expected.
    QCOMPARE(strip.elapsedText(), QStringLiteral("01:01 Mins"));
    // 500 000 bytes in a window of 61 s: 8 196 B/s, 500 000 bytes to go.
    QCOMPARE(strip.etaText(), QStringLiteral("01:01 Mins"));
}

void TaskFrameTest::ticksAreCoalesced() {
    CProgressStrip strip;
    strip.openTransfer();
    strip.counters().setBytesToTransfer(1'000'000);
    const int before = strip.refreshCountForTesting();
    // A worker reporting every chunk: the counters take every one, the strip redraws once for
    // everything that came while a redraw was on its way.
    std::thread worker([&strip]() {
        for (int chunk = 1; chunk <= 10'000; ++chunk) {
            strip.counters().bytesProgress(1'000'000, chunk * 100);
            strip.requestRefresh();
        }
    });
    worker.join();
    QCoreApplication::processEvents();
    // The worker is joined before events are processed, so every request is already queued; at
    // most one redraw may come of them.
    QVERIFY(strip.refreshCountForTesting() - before <= 1);
    QCOMPARE(strip.counters().snapshot().totalDone, 1'000'000);
    // QTRY_COMPARE waits, since the single redraw may land after the processEvents call; 1 000 000
    // bytes reaches the megabyte form with two decimals.
    QTRY_COMPARE(strip.totalText(), QStringLiteral("100% (1.00 MB/1.00 MB)"));
}

void TaskFrameTest::progressTextNames() {
    CProgressStrip strip;
    strip.openTransfer();
    strip.showProgressText(kTextCopying, QStringLiteral("/a"));
    strip.showProgressText(kTextCreatingFolder, QStringLiteral("/b"));
    QCOMPARE(strip.statusText(), QStringLiteral("Creating folder: \"/b\""));
    // A folder step has no file percentage, so the file text is cleared.
    QCOMPARE(strip.currentFileText(), QString());
    // Text number -1 hides the strip and sets its mode to Hidden.
    strip.showProgressText(-1, {});
    QCOMPARE(strip.mode(), CProgressStrip::Mode::Hidden);
    QVERIFY(strip.isHidden());
}

namespace {

// A view as the task views build theirs: a toolbar row, then the frame around a list.
struct FramedView {
    FramedView() {
        auto* layout = new QVBoxLayout(&view);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QLabel(QStringLiteral("toolbar"), &view));
        // addViewFrame places the frame under the toolbar label around a tree view and returns the
        // SViewFrame whose progress, log and logDock the tests reach into.
        frame = addViewFrame(view, *layout, new QTreeView(&view));
        view.resize(1000, 700);
        view.show();
    }
    // What the window's layout asks of it, once pending layout requests are handled.
    std::pair<QSize, QSize> limits() {
        // Queued layout requests are flushed first, so the sizes reflect every change made since
        // the last check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return {view.minimumSize(), view.maximumSize()};
    }

    QWidget view;
    SViewFrame frame;
};

} // namespace

void TaskFrameTest::stripChangesNeverChangeTheWindowsLimits() {
    FramedView framed;
    QVERIFY(QTest::qWaitForWindowExposed(&framed.view));
    const auto before = framed.limits();
    CProgressStrip& strip = *framed.frame.progress;
    std::int64_t clock = 0;
    strip.counters().setClockForTesting([&clock]() { return clock; });
    // Each step compares the window's minimum and maximum sizes with those from before the strip
    // opened, and names the step when they differ.
    const auto check = [&](const char* step) {
        QVERIFY2(framed.limits() == before, step);
    };
    strip.openAnalysis();
    check("analysis opens");
    // A 300-character folder name tests that long text cannot widen the window.
    strip.showProgressText(kTextProcessingFolder, QStringLiteral("/a/") + QString(300, 'f'));
    check("a long folder name");
    strip.openTransfer();
    check("transfer opens");
    strip.counters().setBytesToTransfer(1'500'000'000'000);
    strip.showProgressText(kTextCopying, QStringLiteral("/a/short"));
    check("a copy begins");
    // From the shortest texts to the longest each label can show.
    for (const std::int64_t done : {0LL, 5'000LL, 999'990'000LL, 1'400'000'000'000LL}) {
        clock += 3'000'000;
        strip.counters().bytesProgress(999'990'000, done);
        strip.refreshNow();
        check("a tick");
    }
    QVERIFY(!strip.etaText().isEmpty());
    QCOMPARE(strip.elapsedText().right(2), QStringLiteral("Hr"));
    strip.closeStrip();
    check("the strip closes");
}

void TaskFrameTest::longPathIsCutInTheMiddle() {
    FramedView framed;
    QVERIFY(QTest::qWaitForWindowExposed(&framed.view));
    CProgressStrip& strip = *framed.frame.progress;
    strip.openTransfer();
    const QString path = QStringLiteral("/start/") + QString(385, 'm') + QStringLiteral("/end.txt");
    // 7 + 385 + 8 = 400 characters, far wider than the 1000-pixel window.
    QCOMPARE(path.size(), 400);
    strip.showProgressText(kTextCopying, path);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY2(strip.width() <= framed.view.width(), qPrintable(QString::number(strip.width())));
    const QLabel* status = strip.statusLabel();
    QVERIFY(status->geometry().right() <= strip.width());
    // statusText keeps the full path, while the label shows a middle-cut copy with the full path
    // in its tooltip.
    QCOMPARE(strip.statusText(), QStringLiteral("Copying: \"%1\"").arg(path));
    QCOMPARE(status->toolTip(), path);
    const QString shown = status->text();
    QVERIFY2(shown.startsWith(QStringLiteral("Copying: \"/start/")), qPrintable(shown));
    QVERIFY2(shown.endsWith(QStringLiteral("/end.txt\"")), qPrintable(shown));
    QVERIFY(shown.contains(QChar(0x2026)));
    // The cut text must fit the label's contents width, measured in the label's own font.
    QVERIFY(status->fontMetrics().horizontalAdvance(shown) <= status->contentsRect().width());
    // A wider window shows more of it.
    framed.view.resize(1400, 700);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // QTRY_VERIFY waits for the label to be cut again after the resize, which may take more
    // events.
    QTRY_VERIFY(status->text().size() > shown.size());
}

void TaskFrameTest::logPaneSitsInADock() {
    FramedView framed;
    QVERIFY(QTest::qWaitForWindowExposed(&framed.view));
    QDockWidget* dock = framed.frame.logDock;
    QVERIFY(dock != nullptr);
    QCOMPARE(dock->windowTitle(), QString::fromStdString(LookupText(kTextLogView)));
    QCOMPARE(dock->widget(), framed.frame.log);
    auto* host = qobject_cast<QMainWindow*>(dock->parentWidget());
    QVERIFY(host != nullptr);
    QCOMPARE(host->dockWidgetArea(dock), Qt::BottomDockWidgetArea);
    // Below the results: the dock starts where the list's area ends.
    QVERIFY(dock->geometry().top() >= host->centralWidget()->geometry().bottom());
    // The initial height scales with the screen's dots per inch over 96, never below 96: at 144
    // dpi it is 1.5 times kInitialHeight, at 72 dpi it is unchanged.
    QCOMPARE(framed.frame.log->height(),
             CLogPane::kInitialHeight * std::max(96, framed.view.logicalDpiY()) / 96);
    QVERIFY(dock->features().testFlag(QDockWidget::DockWidgetFloatable));
    QVERIFY(dock->features().testFlag(QDockWidget::DockWidgetMovable));

    // Text added while floating must survive redocking, and the dock must return to the bottom
    // area.
    dock->setFloating(true);
    QVERIFY(dock->isWindow());
    framed.frame.log->appendEntry(QStringLiteral("while floating"), LogStyle::Plain);
    dock->setFloating(false);
    QVERIFY(!dock->isWindow());
    QCOMPARE(host->dockWidgetArea(dock), Qt::BottomDockWidgetArea);
    QCOMPARE(framed.frame.log->toPlainText(), QStringLiteral("while floating"));
}

void TaskFrameTest::logPaneStyles_data() {
    QTest::addColumn<int>("style");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("bold");
    QTest::newRow("operation") << int(LogStyle::OperationHead) << QColor(40, 40, 40) << true;
    QTest::newRow("paths") << int(LogStyle::OperationTail) << QColor(Qt::black) << false;
    QTest::newRow("outcome") << int(LogStyle::Outcome) << QColor(40, 40, 40) << true;
    QTest::newRow("plain") << int(LogStyle::Plain) << QColor(Qt::black) << false;
    QTest::newRow("emphasised") << int(LogStyle::Emphasised) << QColor(Qt::black) << true;
    QTest::newRow("error") << int(LogStyle::Error) << QColor(255, 0, 0) << true;
}

void TaskFrameTest::logPaneStyles() {
    QFETCH(int, style);
    QFETCH(QColor, colour);
    QFETCH(bool, bold);
    CLogPane pane;
    // The leading line break of the first entry must not leave an empty first line, so the pane
    // reads "before entry".
    pane.appendEntry(QStringLiteral("\nbefore"), LogStyle::Plain);
    pane.appendEntry(QStringLiteral(" entry"), static_cast<LogStyle>(style));
    QCOMPARE(pane.toPlainText(), QStringLiteral("before entry"));
    // The cursor at the end takes the format of the last character, which belongs to the styled
    // entry.
    QTextCursor cursor(pane.document());
    cursor.movePosition(QTextCursor::End);
    const QTextCharFormat format = cursor.charFormat();
    QCOMPARE(format.foreground().color(), colour);
    QCOMPARE(format.fontWeight() == QFont::Bold, bold);
}

void TaskFrameTest::logPaneIsBounded() {
    CLogPane pane;
    for (int line = 0; line < CLogPane::kLineLimit + 50; ++line) {
        // Each entry starts a line, so kLineLimit + 50 lines are added and the oldest 50 must be
        // dropped, leaving the newest, numbered kLineLimit + 49, last.
        pane.appendEntry(QStringLiteral("\nline %1").arg(line), LogStyle::Plain);
    }
    QCOMPARE(pane.document()->blockCount(), CLogPane::kLineLimit);
    QCOMPARE(pane.document()->lastBlock().text(),
             QStringLiteral("line %1").arg(CLogPane::kLineLimit + 49));
}

void TaskFrameTest::logPaneTakesABatchAsItsEntries() {
    const std::vector<CLogPane::SEntry> entries{
        {QStringLiteral("\nfirst"), LogStyle::OperationHead},
        {QStringLiteral(" failed"), LogStyle::Error},
        {QStringLiteral("\nsecond\nthird"), LogStyle::Plain},
    };
    CLogPane one;
    for (const CLogPane::SEntry& entry : entries) {
        one.appendEntry(entry.text, entry.style);
    }
    CLogPane batch;
    batch.appendEntries(entries);
    QCOMPARE(batch.toPlainText(), QStringLiteral("first failed\nsecond\nthird"));
    // The batch must give the same HTML as adding the entries one by one; one entry holding two
    // line breaks gives two lines.
    QCOMPARE(batch.toHtml(), one.toHtml());

    // A batch past the limit keeps the newest lines.
    std::vector<CLogPane::SEntry> many;
    for (int line = 0; line < CLogPane::kLineLimit + 50; ++line) {
        many.push_back({QStringLiteral("\nline %1").arg(line), LogStyle::Plain});
    }
    batch.appendEntries(many);
    QCOMPARE(batch.document()->blockCount(), CLogPane::kLineLimit);
    QCOMPARE(batch.document()->lastBlock().text(),
             QStringLiteral("line %1").arg(CLogPane::kLineLimit + 49));
}

TDV_QTEST_MAIN(TaskFrameTest)
#include "TaskFrameTest.moc"
