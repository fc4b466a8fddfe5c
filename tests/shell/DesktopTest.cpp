// The desktop program's start-up and desktop integration: the real program started twice (one
// copy per user), the hand-over of the language restart, the "h" argument, drive arrivals reaching
// the tasks that name the volume, the Online Help address, the icons, and the main window's
// Options, Change Language and drive-arrival handling.
#include <cerrno>
#include <cstring>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "dialogs/LanguageDialog.h"
#include "dialogs/MessageBoxes.h"
#include "dialogs/OptionsDialog.h"
#include "engine/Triggers.h"
#include "model/TaskRecord.h"
#include "persistence/SettingsStore.h"
#include "platform/Autostart.h"
#include "platform/Paths.h"
#include "shell/Icons.h"
#include "shell/MainFrame.h"
#include "shell/OnlineHelp.h"
#include "shell/SingleInstance.h"
#include "shell/VolumeArrivals.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "views/TaskView.h"

namespace tdv {
namespace {

// Generous bounds for a loaded machine; no test measures time.
constexpr int kStartBoundMs = 60000;

// Starts the built program as its own process and returns at once, without waiting for it to run.
// The offscreen platform lets it create windows where no display exists, and forwarded channels
// mix its output into the test's output.
std::unique_ptr<QProcess> startProgram(const QStringList& arguments) {
    auto program = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program->setProcessEnvironment(environment);
    program->setProcessChannelMode(QProcess::ForwardedChannels);
    program->start(QStringLiteral(TANDREVEL_PROGRAM_PATH), arguments);
    return program;
}

// Waits until the running copy answers "state" with the expected word.
bool waitForState(const QString& expected) {
    // Polls the running copy through the single-instance query until the reply matches or the
    // bound runs out. An empty reply counts the same as a wrong word, so this also waits through
    // the copy's start-up before it listens.
    return QTest::qWaitFor(
        [&] {
            // Asked afresh on every poll, so a copy that only starts listening later is still
            // found.
            const std::optional<QString> state = CSingleInstance::ask(QStringLiteral("state"));
            return state && *state == expected;
        },
        kStartBoundMs);
}

// Kills the process instead of asking it to quit, so it gets no chance to tidy up. The reset
// leaves the pointer null, which lets cleanup call this again on a program already stopped or
// never started.
void stop(std::unique_ptr<QProcess>& program) {
    if (program) {
        program->kill();
        program->waitForFinished(kStartBoundMs);
        program.reset();
    }
}

// Stands in for a task's view when runTasksOnVolume is called directly. It records each parameter
// passed to AutoRun, never reports itself busy and ignores the delay timer, so every matching task
// is started at once.
class FakeView : public IAutoRunTarget {
public:
    void AutoRun(int parameter) override { parameters.push_back(parameter); }
    bool QueryBusy() override { return false; }
    void SetDelayTimer(int) override {}
    std::vector<int> parameters;
};

// Installed as the desktop URL handler. QDesktopServices calls the slot by its name "open", so
// renaming the slot would silently stop the catching.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

// A tab page that only records the automatic runs it is asked for.
class RecordingView : public CTaskView {
public:
    // Running and stopping are emptied so that no real comparison or copy work starts in the
    // tests.
    RecordingView(const STaskRecord& task, SettingsStore& store) : CTaskView(task, store) {}
    void RunOrStop(bool) override {}
    void StopAndWait() override {}
    std::vector<int> autoRuns;

protected:
    // Keeps each requested automatic run instead of acting on it; the tests read this list through
    // frame.views().
    void autoRun(int parameter) override { autoRuns.push_back(parameter); }
};

// The main window with recording views, and its dialogs handed to the test instead of shown.
class TestFrame : public CMainFrame {
public:
    using CMainFrame::CMainFrame;
    // Called by runDialog. When it is left empty, every dialog returns 0, as if it had been
    // rejected.
    std::function<int(QDialog&)> onDialog;

protected:
    // The frame builds each tab page through this hook, so every entry in frame.views() is a
    // RecordingView, which the static_casts in the tests rely on.
    CTaskView* createView(const STaskRecord& task) override {
        return new RecordingView(task, store());
    }
    int runDialog(QDialog& dialog) override { return onDialog ? onDialog(dialog) : 0; }
    // Every question is answered Yes without a box being shown, so no test stops to wait for a
    // user.
    QMessageBox::StandardButton message(QMessageBox::Icon, const QString&,
                                        QMessageBox::StandardButtons) override {
        return QMessageBox::Yes;
    }
};

// Builds a two-way task with the rule preset applied first and the trigger and paths set after it.
// The name joins both paths, e.g. "/a | [backup]:/b" and "/home/me/b" give "/a | [backup]:/b -
// /home/me/b".
std::unique_ptr<STaskRecord> taskOnDrives(std::uint8_t trigger, const char* left,
                                          const char* right) {
    auto task = std::make_unique<STaskRecord>();
    task->kind = kTaskTwoWay;
    task->applyRulePreset();
    task->Trigger = trigger;
    task->leftPath = left;
    task->rightPath = right;
    task->name = std::string(left) + " - " + right;
    return task;
}

// A program's exit code, its output dropped; -1 when it did not start.
int runQuietly(const QString& program, const QStringList& arguments) {
    // Merged channels keep all of the tool's output inside this QProcess, where it is never read.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A timeout, or a start that failed, ends here with -1.
    if (!process.waitForFinished(kStartBoundMs)) {
        return -1;
    }
    // A crash also gives -1, so only a normal exit code of 0 counts as success for the callers.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A disk image mounted through a loop device for the life of the object, in a mount namespace
// of this process alone (made once), so that nothing outside the test sees it.
class LoopMount {
public:
    // Unmounts only what this object mounted; "-d" also frees the loop device the mount took.
    ~LoopMount() {
        if (m_mounted) {
            runQuietly(QStringLiteral("umount"), {QStringLiteral("-d"), m_mountPoint});
        }
    }
    // Empty when done, else why the machine cannot.
    static QString privateNamespace() {
        // The static initializer runs once per process, and later calls return the cached result.
        // unshare gives the process a mount namespace of its own. Remounting "/" recursively as
        // private then stops new mounts from spreading back to the rest of the machine. Either
        // failure keeps its errno.
        static const int error = [] {
            if (::unshare(CLONE_NEWNS) != 0) {
                return errno;
            }
            return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
        }();
        // An empty string stands for success; otherwise the errno becomes readable text for the
        // skip message.
        return error == 0 ? QString() : QString::fromLocal8Bit(std::strerror(error));
    }
    bool mount(const QString& image, const QString& mountPoint) {
        // The mount point is kept even when mounting fails, but the destructor only uses it when
        // m_mounted is true.
        m_mountPoint = mountPoint;
        m_mounted =
            runQuietly(QStringLiteral("mount"),
                       {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}) == 0;
        return m_mounted;
    }

private:
    QString m_mountPoint;
    bool m_mounted = false;
};

} // namespace

class DesktopTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test function and kills any copies that test started. A failed check
    // returns early, so without this a leftover copy could keep the single-instance name and spoil
    // the next test.
    void cleanup() {
        stop(m_first);
        stop(m_second);
    }

    // The first copy starts hidden. A second plain start must reach it, ask it to show itself and
    // end with code 0, while the first copy turns visible and keeps running.
    void secondStartShowsTheHiddenFirstCopyAndEnds() {
        m_first = startProgram({QStringLiteral("H")});
        QVERIFY2(waitForState(QStringLiteral("hidden")), "a start with \"H\" stays hidden");
        m_second = startProgram({});
        QVERIFY(m_second->waitForFinished(kStartBoundMs));
        QCOMPARE(m_second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_second->exitCode(), 0);
        QVERIFY(waitForState(QStringLiteral("visible")));
        QCOMPARE(m_first->state(), QProcess::Running);
    }

    void socketLeftByACrashDoesNotBlockTheNextStart() {
        m_first = startProgram({QStringLiteral("h")});
        QVERIFY(waitForState(QStringLiteral("hidden")));
        // Because the kill gives no chance to tidy up, the check below proves the test really
        // begins with a stale socket file.
        stop(m_first); // SIGKILL: the socket stays behind
        QVERIFY(QFile::exists(CSingleInstance::serverName()));
        // The new start must get past the leftover socket and become the running copy.
        m_second = startProgram({QStringLiteral("h")});
        QVERIFY(waitForState(QStringLiteral("hidden")));
        QCOMPARE(m_second->state(), QProcess::Running);
    }

    // The language restart: the old copy stops listening before it starts the new one, which
    // must then take itself for the first copy.
    void releasedCopyHandsOverToTheNextStart() {
        // Done in-process: the second claim fails and signals the holder, and after release a
        // third object may claim the name again.
        CSingleInstance first;
        QVERIFY(first.claim());
        QSignalSpy shown(&first, &CSingleInstance::showRequested);
        CSingleInstance second;
        QVERIFY(!second.claim());
        // Waiting runs the event loop, which the show request needs in order to arrive over the
        // socket.
        QVERIFY(shown.wait(kStartBoundMs));
        first.release();
        CSingleInstance restarted;
        QVERIFY(restarted.claim());
    }

    // A name taken by another user (a shared temporary folder) is neither asked nor removed.
    void socketOfAnotherUserIsLeftAlone() {
        if (::geteuid() != 0) {
            QSKIP("making a file of another user needs root");
        }
        // Points the runtime folder at a fresh temporary folder. The file written must be the path
        // serverName gives under it, or the chown of that name fails.
        const test::TempDir runtime;
        const test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path());
        const QString name = CSingleInstance::serverName();
        runtime.writeFile("tandrevel.socket", "");
        QCOMPARE(::chown(QFile::encodeName(name).constData(), 65534, 65534), 0);
        CSingleInstance instance;
        // The claim succeeds, yet the file keeps its other owner, so it was not removed and made
        // again.
        QVERIFY(instance.claim());
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(65534));
    }

    // Each list begins with the program's name. Only a single further argument that is exactly "h"
    // or "H" hides the window; "hh", "-h" and extra arguments do not.
    void startsHiddenOnlyWithExactlyH_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("no argument") << QStringList{"tandrevel"} << false;
        QTest::newRow("h") << QStringList{"tandrevel", "h"} << true;
        QTest::newRow("H") << QStringList{"tandrevel", "H"} << true;
        QTest::newRow("hh") << QStringList{"tandrevel", "hh"} << false;
        QTest::newRow("-h") << QStringList{"tandrevel", "-h"} << false;
        QTest::newRow("h and more") << QStringList{"tandrevel", "h", "x"} << false;
    }
    void startsHiddenOnlyWithExactlyH() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, hidden);
        QCOMPARE(startsHidden(arguments), hidden);
    }

    void arrivingVolumeRunsTheTasksThatNameIt_data() {
        QTest::addColumn<QString>("volume");
        // Each row gives the volume name that arrives and the table positions in the test below
        // that must be started.
        QTest::addColumn<QList<int>>("started"); // positions of the tasks below
        QTest::newRow("label, case ignored") << "Backup" << QList<int>{0};
        QTest::newRow("after the separator") << "CAM" << QList<int>{1};
        QTest::newRow("by UUID") << "1A2B-3C4D" << QList<int>{2};
        QTest::newRow("several tasks, in list order") << "STICK" << QList<int>{3, 5};
        QTest::newRow("a prefix of a label is no match") << "BACK" << QList<int>{};
        QTest::newRow("unknown volume") << "OTHER" << QList<int>{};
    }
    void arrivingVolumeRunsTheTasksThatNameIt() {
        QFETCH(QString, volume);
        QFETCH(QList<int>, started);
        struct Row {
            int trigger;
            const char* left;
            const char* right;
        };
        // The table covers a bracketed label as the right path, a label after the " | " separator
        // in the left path, a UUID written in lower case, a manual trigger and a label in lower
        // case. For example, "STICK" starts rows 3 and 5 and skips row 4, so the call returns 2.
        const Row rows[] = {
            {kTriggerRemovableDrive, "/home/me/Photos", "[BACKUP]:/Photos"},
            {kTriggerRemovableDrive, "/home/me/Data | [CAM]:/DCIM", "/home/me/Camera"},
            {kTriggerRemovableDrive, "[1a2b-3c4d]:/", "/home/me/Disk"},
            {kTriggerRemovableDrive, "[STICK]:/a", "/home/me/a"},
            // Another trigger: never started by a drive, though its folders are on it.
            {kTriggerManual, "[STICK]:/b", "[BACKUP]:/b"},
            {kTriggerRemovableDrive, "/home/me/c", "[stick]:/c"},
        };
        // records owns the tasks, and tasks holds plain pointers in the same order as targets, so
        // position i pairs task i with view i.
        std::vector<std::unique_ptr<STaskRecord>> records;
        std::vector<const STaskRecord*> tasks;
        // Sized up front and never grown afterwards, so the &views[i] pointers taken in the loop
        // stay valid.
        std::vector<FakeView> views(std::size(rows));
        std::vector<IAutoRunTarget*> targets;
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            auto task = std::make_unique<STaskRecord>();
            task->Trigger = static_cast<decltype(task->Trigger)>(rows[i].trigger);
            task->leftPath = rows[i].left;
            task->rightPath = rows[i].right;
            tasks.push_back(task.get());
            records.push_back(std::move(task));
            targets.push_back(&views[i]);
        }
        // The return value counts the tasks started, and each started view must receive exactly
        // one analyse run.
        QCOMPARE(runTasksOnVolume(volume.toStdString(), tasks, targets), int(started.size()));
        for (std::size_t i = 0; i < views.size(); ++i) {
            const bool expected = started.contains(int(i));
            QCOMPARE(views[i].parameters,
                     expected ? std::vector<int>{kAutoRunAnalyse} : std::vector<int>{});
        }
    }

    // The watcher's thread starts and ends with the object, also when nothing arrives.
    void volumeArrivalsStartAndStop() {
        // Starting twice must be harmless, and destroying the object while nothing has arrived
        // must still end the watcher's thread.
        auto arrivals = std::make_unique<CVolumeArrivals>();
        arrivals->start();
        arrivals->start();
        arrivals.reset();
    }

    void onlineHelpOpensTheReadmeOrTheSetting() {
        // The catcher takes over file and https URLs, so nothing is really opened during the test.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        const test::TempDir config;
        const test::ScopedEnv configHome("XDG_CONFIG_HOME", config.path());

        // With an empty configuration folder, the README beside the program is opened.
        QVERIFY(openOnlineHelp());
        QCOMPARE(catcher.opened.size(), 1);
        const QString readme = QString::fromStdString(programFolder() + "/README.md");
        QCOMPARE(catcher.opened[0], QUrl::fromLocalFile(readme));
        QVERIFY2(QFile::exists(readme), "the README is shipped beside the program");

        // A help address in the configuration takes the place of the README.
        config.writeFile("Tandrevel/Tandrevel.conf",
                         "[General]\nHelpAddress=https://help.example.org/tandrevel\n");
        QVERIFY(openOnlineHelp());
        QCOMPARE(catcher.opened.size(), 2);
        QCOMPARE(catcher.opened[1], QUrl(QStringLiteral("https://help.example.org/tandrevel")));
        // The handlers are removed so the catcher, which is destroyed with this function, is not
        // called later.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // With no icon theme at all, every icon comes from the program's own resources.
    void everyIconHasItsOwnFallback() {
        // No search paths and an unknown theme name mean no theme icon can be found, so every icon
        // below must come from the program's resources.
        QIcon::setThemeSearchPaths({});
        QIcon::setThemeName(QStringLiteral("no-such-theme"));
        std::vector<std::pair<const char*, QIcon>> icons = {
            {"app", appIcon()},
            {"busy", busyIcon()},
            {"label", treeIcon(TreeIconKind::Label)},
            {"sync task", treeIcon(TreeIconKind::SyncTask)},
            {"backup task", treeIcon(TreeIconKind::BackupTask)}};
        // Each of these command numbers must have a fallback; command 3 is expected to have no
        // icon at all.
        for (const int command : {1, 2, 4, 5, 6, 7, 9}) {
            icons.emplace_back("command", commandIcon(command));
        }
        for (const auto& [name, icon] : icons) {
            QVERIFY2(!icon.pixmap(16, 16).isNull(), name);
        }
        // The app icon and the busy icon must differ in their pixels, not merely both exist.
        QVERIFY(appIcon().pixmap(16, 16).toImage() != busyIcon().pixmap(16, 16).toImage());
        QVERIFY(commandIcon(3).isNull());
    }

    // Position by position: the views of the tasks that name the arriving volume, and no other.
    void driveArrivalReachesTheViewsOfItsTasks() {
        const test::TempDir folder;
        const std::string settings = folder / "settings.dat";
        {
            SettingsStore store(settings, nullptr);
            std::vector<std::string> labels;
            QVERIFY(store.LoadAll(labels).ok());
            auto add = [&](std::unique_ptr<STaskRecord> task) {
                QVERIFY(store.AddTask(*task).ok());
                store.tasks().push_back(std::move(task));
            };
            add(taskOnDrives(kTriggerRemovableDrive, "/home/me/Photos", "[BACKUP]:/Photos"));
            add(taskOnDrives(kTriggerManual, "/home/me/x", "[BACKUP]:/x"));
            add(taskOnDrives(kTriggerRemovableDrive, "/a | [backup]:/b", "/home/me/b"));
            add(taskOnDrives(kTriggerRemovableDrive, "[OTHER]:/", "/home/me/c"));
        }
        TestFrame frame(settings);
        QVERIFY(frame.create());
        QCOMPARE(frame.views().size(), std::size_t(4));
        // "Backup" names tasks 0 and 2, with letter case ignored and the label found after the
        // separator. Task 1 is manual and task 3 names another volume.
        frame.onVolumeArrived(QStringLiteral("Backup"));
        const auto runs = [&](std::size_t i) {
            return static_cast<RecordingView*>(frame.views()[i])->autoRuns;
        };
        // Runs may arrive later through the event loop, so the test waits for the last match
        // first. Because tasks start in list order, task 0 has already run by then.
        QTRY_COMPARE(runs(2), std::vector<int>{kAutoRunAnalyse});
        QCOMPARE(runs(0), std::vector<int>{kAutoRunAnalyse});
        QCOMPARE(runs(1), std::vector<int>{});
        QCOMPARE(runs(3), std::vector<int>{});
    }

    // A labelled disk plugged in while the window runs: the mount-table watcher's thread hands it
    // to the window, which starts the task that names the label (in other letter case).
    void mountedVolumeStartsItsTaskThroughTheWatcher() {
        // Each missing prerequisite skips the test instead of failing it: root, a private mount
        // namespace, mkfs.ext4 and loop devices.
        if (::geteuid() != 0) {
            QSKIP("mounting a disk image needs root");
        }
        if (const QString why = LoopMount::privateNamespace(); !why.isEmpty()) {
            QSKIP(qPrintable("no mount namespace of its own: " + why));
        }
        const test::TempDir folder;
        const QString image = QString::fromStdString(folder / "image");
        const QString mountPoint = QString::fromStdString(folder / "mnt");
        QVERIFY(QDir().mkpath(mountPoint));
        QVERIFY(QFile(image).open(QIODevice::WriteOnly));
        // 4 << 20 bytes gives a 4 MiB image for the filesystem.
        QVERIFY(QFile(image).resize(4 << 20));
        // The label is written in upper case, while the task below names it "tdvCamera", so the
        // match must ignore letter case.
        if (runQuietly(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-L"),
                                                     QStringLiteral("TDVCAMERA"), image}) != 0) {
            QSKIP("mkfs.ext4 is missing or failed");
        }
        const std::string settings = folder / "settings.dat";
        {
            SettingsStore store(settings, nullptr);
            std::vector<std::string> labels;
            QVERIFY(store.LoadAll(labels).ok());
            std::unique_ptr<STaskRecord> tasks[] = {
                taskOnDrives(kTriggerRemovableDrive, "/home/me/Photos", "[tdvCamera]:/Photos"),
                taskOnDrives(kTriggerRemovableDrive, "/home/me/x", "[OTHER]:/x")};
            for (auto& task : tasks) {
                QVERIFY(store.AddTask(*task).ok());
                store.tasks().push_back(std::move(task));
            }
        }
        TestFrame frame(settings);
        QVERIFY(frame.create());
        // Mounted after the frame is created, so the watcher sees a new arrival rather than a
        // volume already present. Declared after folder, it unmounts before the temporary folder
        // is removed.
        LoopMount disk;
        if (!disk.mount(image, mountPoint)) {
            QSKIP("mount -o loop failed (no loop devices here?)");
        }
        const auto runs = [&](std::size_t i) {
            return static_cast<RecordingView*>(frame.views()[i])->autoRuns;
        };
        // A longer bound than the default, since the watcher's thread notices the new mount on its
        // own schedule.
        QTRY_COMPARE_WITH_TIMEOUT(runs(0), std::vector<int>{kAutoRunAnalyse}, kStartBoundMs);
        QCOMPARE(runs(1), std::vector<int>{});
    }

    void optionsCommandWritesTheEntryAndSavesTheOptions() {
        const test::TempDir folder;
        // The autostart entry goes under this redirected configuration folder and not the user's
        // real one.
        const test::ScopedEnv configHome("XDG_CONFIG_HOME", folder / "config");
        const std::string settings = folder / "settings.dat";
        {
            // The frame lives in a block, so it is gone before the settings file is read again.
            TestFrame frame(settings);
            QVERIFY(frame.create());
            // Only the options dialog is handled; it is ticked, then accepted, and the result it
            // returns is what the frame receives from runDialog.
            frame.onDialog = [](QDialog& dialog) {
                auto* options = qobject_cast<CDlgOptions*>(&dialog);
                if (options == nullptr) {
                    return 0;
                }
                options->checkBox(CDlgOptions::kStartAtLogin)->setChecked(true);
                options->checkBox(CDlgOptions::kMinimizeToTray)->setChecked(false);
                options->accept();
                return options->result();
            };
            frame.onOptions();
            QVERIFY(autostartEntryExists());
        }
        // Reading a fresh store from the file shows that the options were saved and not only held
        // in memory.
        SettingsStore reloaded(settings, nullptr);
        std::vector<std::string> labels;
        QVERIFY(reloaded.LoadAll(labels).ok());
        QVERIFY(reloaded.options().AutoStart);
        QVERIFY(!reloaded.options().MinToTray);
    }

    // Another language and Yes to the question restart the program; the current language does
    // not.
    void changeLanguageRestartsOnlyForAnotherLanguage_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<int>("restarts");
        QTest::newRow("another language") << "Deutsch" << 1;
        QTest::newRow("the current one") << "English" << 0;
    }
    void changeLanguageRestartsOnlyForAnotherLanguage() {
        QFETCH(QString, choice);
        QFETCH(int, restarts);
        const test::TempDir folder;
        const test::ScopedEnv configHome("XDG_CONFIG_HOME", folder / "config");
        // The hook returns true for every message, which the question about restarting takes as
        // the Yes answer.
        setMessageHookForTesting([](MessageKind, const QString&) { return true; });
        TestFrame frame(folder / "settings.dat");
        QVERIFY(frame.create());
        frame.onDialog = [&](QDialog& dialog) {
            auto* language = qobject_cast<CDlgLanguage*>(&dialog);
            if (language == nullptr) {
                return 0;
            }
            // If the name is not found, the current item is left unchanged and the dialog is still
            // accepted.
            const auto found = language->list()->findItems(choice, Qt::MatchExactly);
            if (found.size() == 1) {
                language->list()->setCurrentItem(found[0]);
            }
            language->accept();
            return language->result();
        };
        QSignalSpy restart(&frame, &CMainFrame::restartRequested);
        QSignalSpy ends(&frame, &CMainFrame::programEnds);
        frame.onChangeLanguage();
        // The hook is cleared before the checks, because a failing check returns early and would
        // otherwise leave it in place for later tests.
        setMessageHookForTesting(nullptr);
        QCOMPARE(restart.size(), restarts);
        // Each restart must also emit programEnds exactly once.
        QCOMPARE(ends.size(), restarts);
    }

private:
    // Kept as members rather than locals so cleanup can kill the copies even after a failed check
    // has left the test early.
    std::unique_ptr<QProcess> m_first;
    std::unique_ptr<QProcess> m_second;
};

} // namespace tdv

int main(int argc, char** argv) {
    // Made before the application and destroyed after it, so it covers every test in the run.
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    tdv::DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "DesktopTest.moc"
