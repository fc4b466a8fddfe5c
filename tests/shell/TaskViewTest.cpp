// The interim task view runs real tasks on temporary folders through the main window.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "platform/RunLock.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/Gate.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "views/InterimTaskView.h"

namespace tdv {

namespace {

using test::Gate;

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A backup copies the source folder itself into its destination.
bool copied(const std::string& folder) {
    // Iterating a folder that does not exist would throw, so a missing destination is simply "not
    // copied".
    if (!exists(folder)) {
        return false;
    }
    // The search is recursive because the copy may sit one folder down, under the source folder's
    // own name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "file.txt") {
            return true;
        }
    }
    return false;
}

} // namespace

class TaskViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> m_folder;
    std::unique_ptr<test::TestFrame> m_frame;

    // The first start's two tasks, each mirroring a folder with one file into an empty one.
    CInterimTaskView* view(std::size_t position) {
        // at() throws std::out_of_range for a position past the last view; dynamic_cast gives null
        // for a view of another type.
        auto* found = dynamic_cast<CInterimTaskView*>(m_frame->views().at(position));
        return found;
    }

private slots:
    void init() {
        // Each test gets a fresh temporary folder and frame, and cleanup() drops both again, so no
        // state carries from one test to the next.
        m_folder = std::make_unique<test::TempDir>();
        m_frame = std::make_unique<test::TestFrame>(*m_folder / "settings.dat", false);
        // Set before create(), which builds the frame and its views.
        m_frame->interimViews = true;
        QVERIFY(m_frame->create());
        // For i = 0 the loop writes task0/left/file.txt and an empty task0/right, then points task
        // 0's left and right paths at them; task1 gets the same layout.
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string side = "task" + std::to_string(i);
            m_folder->writeFile(side + "/left/file.txt", "contents");
            std::filesystem::create_directories(*m_folder / (side + "/right"));
            STaskRecord& task = view(i)->task();
            task.leftPath = *m_folder / (side + "/left");
            task.rightPath = *m_folder / (side + "/right");
        }
    }
    void cleanup() {
        m_frame.reset();
        m_folder.reset();
    }

    void twoRunningTasksShowInTheStatusBar() {
        Gate gate;
        for (std::size_t i = 0; i < 2; ++i) {
            // The default Gate holds every arrival, so each worker stops just before its apply
            // until open() is called.
            view(i)->setBeforeApplyForTesting([&gate]() { gate.arrive(); });
        }
        view(0)->RunOrStop(true);
        view(1)->RunOrStop(true);
        // Both workers are now known to be held, so the busy and status checks cannot race with
        // the runs ending.
        gate.waitForArrivals(2);
        QVERIFY(view(0)->QueryBusy());
        QVERIFY(view(1)->QueryBusy());
        QCOMPARE(m_frame->statusText(0), QStringLiteral("Working..."));
        QCOMPARE(m_frame->statusText(1), QStringLiteral("Tasks: 2"));
        QVERIFY(m_frame->busyIconShown());
        // A second start while running changes nothing.
        view(0)->RunOrStop(true);
        // Still two, so the repeated start neither ran a third task nor stopped the first.
        QCOMPARE(m_frame->runningTasks(), 2);

        gate.open();
        // QTRY_COMPARE keeps the event loop running while it polls, which lets the finished runs
        // report back to the frame.
        QTRY_COMPARE(m_frame->runningTasks(), 0);
        QCOMPARE(m_frame->statusText(0), QStringLiteral("Ready"));
        QCOMPARE(m_frame->statusText(1), QStringLiteral("Tasks: 0"));
        QVERIFY(!m_frame->busyIconShown());
        QVERIFY(!view(0)->QueryBusy());
        QVERIFY(copied(*m_folder / "task0/right"));
        QVERIFY(copied(*m_folder / "task1/right"));
        // Both applies completed while the window was in the background.
        QCOMPARE(m_frame->balloons.size(), 2);
        QVERIFY(m_frame->balloons.contains(QStringLiteral("Completed: Back up - Untitled")));
        QVERIFY(m_frame->balloons.contains(QStringLiteral("Completed: Synchronize - Untitled2")));
        // The run's entries reached the pane.
        QVERIFY2(view(1)->logTextForTesting().contains(QStringLiteral("file.txt")),
                 qPrintable(view(1)->logTextForTesting()));
    }

    void aTaskRunningElsewhereIsNotStarted() {
        // Holding the task's run lock from the test's own lock object makes the run refuse to
        // start, as though another program held it.
        CRunLock elsewhere;
        const std::int64_t number = view(1)->task().number;
        QVERIFY(elsewhere.tryAcquire(m_frame->store().runLockPath(number)));
        QSignalSpy finished(view(1), &CTaskView::taskFinished);
        view(1)->RunOrStop(true);
        QTRY_COMPARE(finished.count(), 1);
        // The finished signal's first argument is an empty string for a task that never started.
        QCOMPARE(finished[0][0].toString(), QString());
        QCOMPARE(view(1)->logTextForTesting(),
                 QStringLiteral("Not started: another program is running this task."));
        // No copy and no running count show the refusal happened before any work.
        QVERIFY(!copied(*m_folder / "task1/right"));
        QCOMPARE(m_frame->runningTasks(), 0);
    }

    void stopAndWaitKeepsTheEventLoopRunning() {
        Gate gate;
        view(1)->setBeforeApplyForTesting([&gate]() { gate.arrive(); });
        view(1)->RunOrStop(true);
        gate.waitForArrivals(1);
        // Only the GUI thread's event loop opens the gate: the wait below must keep it running.
        QTimer::singleShot(0, this, [&gate]() { gate.open(); });
        view(1)->StopAndWait();
        QVERIFY(!view(1)->QueryBusy());
        QCOMPARE(m_frame->runningTasks(), 0);
        // Stopped before its apply.
        QVERIFY(!copied(*m_folder / "task1/right"));
        QVERIFY(m_frame->balloons.isEmpty());
    }

    void triggersReachTheViewFromTheirThreads() {
        QSignalSpy started(view(1), &CTaskView::taskStarted);
        // The view is cast to IAutoRunTarget on the GUI thread; the new thread only calls AutoRun
        // through that interface.
        std::thread trigger([target = static_cast<IAutoRunTarget*>(view(1))]() {
            target->AutoRun(kAutoRunAnalyse);
        });
        trigger.join();
        QCOMPARE(started.count(), 0); // queued to the GUI thread
        // Only once the event loop runs does the queued call start the task.
        QTRY_COMPARE(started.count(), 1);
        QTRY_COMPARE(m_frame->runningTasks(), 0);
        QVERIFY(copied(*m_folder / "task1/right"));
    }

    void deletingARunningTaskStopsItFirst() {
        Gate gate;
        view(0)->setBeforeApplyForTesting([&gate]() { gate.arrive(); });
        view(0)->RunOrStop(true);
        gate.waitForArrivals(1);
        // The gate is opened by the event loop that closeTab's stop keeps running, as in the
        // StopAndWait test.
        QTimer::singleShot(0, this, [&gate]() { gate.open(); });
        // Closing the tab stops the held run before the view goes; afterwards one tab is left and
        // nothing was copied.
        QVERIFY(m_frame->closeTab(0));
        QCOMPARE(m_frame->runningTasks(), 0);
        QCOMPARE(m_frame->tabs()->count(), 1);
        QVERIFY(!copied(*m_folder / "task0/right"));
    }
};

} // namespace tdv

int main(int argc, char** argv) {
    // Made before QApplication so the application and every test already see HOME and the XDG
    // folders pointing into the private folder.
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    tdv::TaskViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TaskViewTest.moc"
