/*
 * Shows a backup task: source and destination path boxes with Process and Back up buttons, above a
 * tree of what the analysis found, a progress strip and a log. A click writes the folders into
 * m_runRecord, creates a fresh Engine and starts a worker running runOnWorker: an analysis stage,
 * then on Back up an apply stage of the same CBackupRun. The run's hooks and the worker's results
 * reach the view through Engine::post, so onStageBegins, onAnalysed or onBackedUp, and
 * onWorkerEnded arrive in posting order. m_phase and m_running decide which controls work;
 * m_runOrigin, m_stageCount and m_backUpAfterAnalysis carry one run across its stages.
 */
#include "views/BackupView.h"

#include <cerrno>
#include <cstring>

#include <QLabel>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/DlgPathes.h"
#include "engine/BackupRun.h"
#include "persistence/SettingsStore.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/ItemTreeList.h"
#include "views/PathBox.h"
#include "views/ProgressStrip.h"
#include "views/RemovableFolders.h"
#include "views/TaskFrame.h"
#include "views/ViewText.h"

namespace tdv {

namespace {

constexpr int kAutoRunBackUp = 208;

} // namespace

// The backup run of one analysis and its copy stages, with the hooks that reach the window.
// Everything it posts goes through the view's event queue, in order.
class CBackupView::Engine : public LogSink, public ProgressSink {
public:
    class Run : public CBackupRun {
    public:
        Run(Engine& engine, STaskRecord& record)
            : CBackupRun(record, &engine, &engine), m_engine(engine) {}

        bool BeginCommand(SWorkerCommand& command) override {
            const bool go = CBackupRun::BeginCommand(command);
            // Enumeration commands after the first source (sourceIndex above 0) post no stage
            // begin, so onStageBegins counts one stage and opens the analysis strip once, however
            // many source folders there are.
            if (command.type != kEnumerateLeft || sourceIndex == 0) {
                m_engine.post(
                    [type = command.type](CBackupView& view) { view.onStageBegins(type); });
            }
            if (command.type == kEnumerateLeft) {
                // Each enumerated source root still shows its own path in the progress strip.
                m_engine.progressText(kTextProcessingFolder, command.rootPath);
            }
            return go;
        }
        bool OnEntryCounted(std::uint64_t count) override {
            // With count 1200 the status reads "<Processing>  |  <Files and folders>: 1200",
            // rebuilt on the GUI thread for each count.
            m_engine.post([count](CBackupView& view) {
                view.m_title->setStatus(
                    QStringLiteral("%1  |  %2: %3")
                        .arg(textOf(kTextProcessing), textOf(kTextFilesAndFolders))
                        .arg(count));
            });
            return CBackupRun::OnEntryCounted(count);
        }
        // The base class handles the copy first; the strip then either shows the file's path
        // (start) or counts one finished copy (done).
        void OnCopy(const std::string& source, const std::string& target, bool done) override {
            CBackupRun::OnCopy(source, target, done);
            m_engine.transfer(kTextCopying, source, done);
            if (done) {
                m_engine.m_view.afterCopy();
            }
        }
        void OnCompress(const std::string& source, const std::string& entryName,
                        bool done) override {
            CBackupRun::OnCompress(source, entryName, done);
            m_engine.transfer(kTextCompressing, source, done);
        }
        // Only the start of a folder or archive creation shows progress text; its end posts
        // nothing.
        void OnCreateFolder(const std::string& path, bool done) override {
            CBackupRun::OnCreateFolder(path, done);
            if (!done) {
                m_engine.progressText(kTextCreatingFolder, path);
            }
        }
        void OnCreateArchive(const std::string& path, bool done) override {
            CBackupRun::OnCreateArchive(path, done);
            if (!done) {
                m_engine.progressText(kTextCreatingArchive, path);
            }
        }
        void OnSkipped(const std::string& path) override {
            CBackupRun::OnSkipped(path);
            m_engine.skipped();
        }

    private:
        Engine& m_engine;
    };

    // m_run is declared last, so it is built after m_view and m_strip and can hand this Engine to
    // CBackupRun as log and progress sink.
    Engine(CBackupView& view, STaskRecord& record, CProgressStrip& strip)
        : m_view(view), m_strip(strip), m_run(*this, record) {
        // "Back up" after a stop goes on with the same analysis, from the destination it was
        // stopped in.
        m_run.setResumableApply(true);
    }

    [[nodiscard]] Run& run() { return m_run; }

    // Runs fn on the GUI thread, after everything posted before.
    void post(std::function<void(CBackupView&)> fn) {
        CBackupView* view = &m_view;
        // Qt::QueuedConnection with the view as context runs fn from the view's event loop, never
        // inside this call, and calls posted earlier run first.
        QMetaObject::invokeMethod(
            view, [view, fn = std::move(fn)]() { fn(*view); }, Qt::QueuedConnection);
    }

    void appendToPane(const std::string& text, LogStyle style) override {
        post([text = qs(text), style](CBackupView& view) { view.m_log->appendEntry(text, style); });
    }
    // Counts reach the title through OnEntryCounted instead.
    void onEntriesFound(std::uint64_t /*count*/) override {}
    void onBytesCopied(std::uint64_t done, std::uint64_t total) override {
        // Unlike the pane and title updates, byte counts go straight into the strip's counters,
        // which requestRefresh then asks the strip to show.
        m_strip.counters().bytesProgress(static_cast<std::int64_t>(total),
                                         static_cast<std::int64_t>(done));
        m_strip.requestRefresh();
    }

    void progressText(int textNumber, const std::string& path) {
        post([textNumber, path = qs(path)](CBackupView& view) {
            view.m_progress->showProgressText(textNumber, path);
        });
    }
    void transfer(int textNumber, const std::string& path, bool done) {
        // A finished transfer only counts; its path was shown when it began.
        if (done) {
            m_strip.counters().copyEnded();
            return;
        }
        progressText(textNumber, path);
    }
    void skipped() {
        m_strip.counters().fileSkipped();
        m_strip.requestRefresh();
    }

private:
    CBackupView& m_view;
    CProgressStrip& m_strip;
    Run m_run;
};

CBackupView::CBackupView(const STaskRecord& task, SettingsStore& store, QWidget* parent)
    : CStagedTaskView(task, store, kAutoRunBackUp, parent) {
    // The layout must exist before buildToolbar, which adds the bar to it; the bar is thus above
    // the frame that addViewFrame adds.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    m_list = new CItemTreeList(
        {textOf(kTextFileName), textOf(kTextSize), textOf(kTextFileCount), textOf(kTextModified),
         textOf(kTextMoreInfo)},
        {250, 150, 100, 200, 100},
        [](const CItem& item) {
            // The callback casts every row to CBackupItem, so this list may only hold those rows;
            // excluded ones show the exception text, all others nothing.
            return static_cast<const CBackupItem&>(item).excluded ? textOf(kTextException)
                                                                  : QString();
        },
        this);
    const SViewFrame frame = addViewFrame(*this, *layout, m_list);
    m_title = frame.title;
    m_progress = frame.progress;
    m_log = frame.log;

    connect(m_progress, &CProgressStrip::skipCurrentFile, this, [this]() {
        // No engine exists before the first analysis, and then a skip request is dropped.
        if (m_engine) {
            m_engine->run().skipCurrentFile();
        }
    });
    taskChanged();
    m_title->setStatus(textOf(kTextChooseFoldersThenProcess));
    applyButtonStates();
}

CBackupView::~CBackupView() {
    // The worker must end first, since it uses m_engine and the run's tree.
    StopAndWait();
    // The rows point into the engine's tree.
    m_list->clearTree();
}

void CBackupView::buildToolbar() {
    auto* bar = new QToolBar(this);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Relies on the constructor having set a QVBoxLayout on this view.
    static_cast<QVBoxLayout*>(layout())->addWidget(bar);
    const auto button = [bar](int text) {
        auto* made = new QToolButton(bar);
        made->setText(textOf(text));
        // Screen readers get the same text as the button shows; applyButtonStates renews it when
        // the text changes.
        made->setAccessibleName(made->text());
        made->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        return made;
    };
    bar->addWidget(new QLabel(textOf(kTextLeftLetter), bar));
    m_sourceBox = new CPathBox(bar);
    m_sourceBox->setHint(textOf(kTextLeftFolder));
    m_sourceBox->setHistory(&store().history(SettingsStore::kHistoryBackupSource));
    bar->addWidget(m_sourceBox);
    m_sourceBrowse = button(kTextBrowse);
    bar->addWidget(m_sourceBrowse);
    bar->addWidget(new QLabel(textOf(kTextRightLetter), bar));
    m_destinationBox = new CPathBox(bar);
    m_destinationBox->setHint(textOf(kTextRightFolder));
    m_destinationBox->setHistory(&store().history(SettingsStore::kHistoryBackupDestination));
    bar->addWidget(m_destinationBox);
    m_destinationBrowse = button(kTextBrowse);
    bar->addWidget(m_destinationBrowse);
    m_settings = button(kTextSettings);
    bar->addWidget(m_settings);
    m_process = button(kTextProcess);
    bar->addWidget(m_process);
    m_backUp = button(kTextBackUp);
    bar->addWidget(m_backUp);

    connect(m_sourceBox, &CPathBox::pathChanged, this, [this]() { pathChanged(true); });
    connect(m_destinationBox, &CPathBox::pathChanged, this, [this]() { pathChanged(false); });
    connect(m_sourceBrowse, &QToolButton::clicked, this, [this]() { browse(true); });
    connect(m_destinationBrowse, &QToolButton::clicked, this, [this]() { browse(false); });
    connect(m_process, &QToolButton::clicked, this, &CBackupView::process);
    connect(m_backUp, &QToolButton::clicked, this, &CBackupView::backUp);
    connect(m_settings, &QToolButton::clicked, this, &CBackupView::openSettings);
}

void CBackupView::taskChanged() {
    const STaskRecord& record = task();
    setAccessibleName(qs(record.name));
    m_title->setTitle(qs(record.name));
    m_sourceBox->setPath(qs(record.leftPath));
    m_destinationBox->setPath(qs(record.rightPath));
}

void CBackupView::setPhase(Phase phase) {
    m_phase = phase;
    // Only the two working phases count as running; Opened and Analysed leave the paths and
    // settings editable.
    m_running = phase == Phase::Analysing || phase == Phase::BackingUp;
    setBusy(m_running);
    applyButtonStates();
}

void CBackupView::applyButtonStates() {
    // Process doubles as Stop during an analysis and is disabled during a backup; Back up likewise
    // becomes Stop while backing up and otherwise needs a finished analysis.
    m_process->setText(textOf(m_phase == Phase::Analysing ? kTextStop : kTextProcess));
    m_process->setEnabled(m_phase != Phase::BackingUp);
    m_backUp->setText(textOf(m_phase == Phase::BackingUp ? kTextStop : kTextBackUp));
    m_backUp->setEnabled(m_phase == Phase::BackingUp || m_phase == Phase::Analysed);
    m_settings->setEnabled(!m_running);
    for (QWidget* widget : std::initializer_list<QWidget*>{m_sourceBrowse, m_destinationBrowse,
                                                           m_sourceBox, m_destinationBox}) {
        widget->setEnabled(!m_running);
    }
    for (QToolButton* button : {m_process, m_backUp}) {
        button->setAccessibleName(button->text());
    }
}

void CBackupView::process() {
    if (m_running) {
        // While a stage runs, a click stops it instead of starting anything.
        stop(kTextChooseFoldersThenProcess);
        return;
    }
    // A stopped stage may still be ending; starting before its worker ends is refused.
    if (m_workerActive) {
        return; // a stopped stage is still ending
    }
    if (!prepareFolders(true, 0)) {
        return;
    }
    startAnalysis(0);
}

void CBackupView::backUp() {
    if (m_running) {
        stop(kTextCancelledResumeWithBackUp);
        return;
    }
    // With no destination path there is nothing to back up, so the click does nothing.
    if (m_workerActive || splitPathList(task().rightPath).empty()) {
        return;
    }
    // An idle view starts a new run here, with its stage count reset.
    if (m_runOrigin == -1) {
        m_runOrigin = 1;
        m_stageCount = 0;
    }
    startBackUp();
}

bool CBackupView::prepareFolders(bool ask, int automatic) {
    const std::vector<SVolume> mounted = volumes();
    // Each form pair has a shown form, kept in the task and boxes, and a run form, the path where
    // its volume is mounted now.
    const SFolderForms sources =
        removableFolderForms(m_sourceBox->path().toStdString(), true, mounted);
    const SFolderForms destinations =
        removableFolderForms(m_destinationBox->path().toStdString(), true, mounted);
    // The stored task is rewritten only when the shown forms differ, so an unchanged path neither
    // writes settings nor emits taskEdited.
    if (task().leftPath != sources.shown || task().rightPath != destinations.shown) {
        task().leftPath = sources.shown;
        task().rightPath = destinations.shown;
        m_sourceBox->setPath(qs(sources.shown));
        m_destinationBox->setPath(qs(destinations.shown));
        storeTask();
        emit taskEdited();
    }
    // Only a run started by hand asks; a Yes makes the task start when its drives arrive.
    if (ask && asksToStartOnDrives(task().Trigger, sources, destinations) &&
        message(QMessageBox::Question, textOf(kTextStartWhenDrivesArrive),
                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        task().Trigger = kTriggerRemovableDrive;
        storeTask();
        emit taskEdited();
    }
    m_runRecord = task();
    // The task keeps label paths; the run reads where their volumes are mounted now.
    m_runRecord.leftPath = sources.run;
    m_runRecord.rightPath = destinations.run;
    // Automatic runs skip the checks here and get no message box.
    if (automatic != 0) {
        return true; // the run's own start check writes a refusal into the log
    }
    std::vector<std::string> sourceList;
    std::vector<std::string> destinationList;
    const std::string refusal = checkBackupLocations(m_runRecord, sourceList, destinationList);
    if (refusal.empty()) {
        return true;
    }
    // A folder that is missing or no folder names itself on a second line.
    const bool folderFailure = refusal.find('\n') != std::string::npos;
    // Example: a refusal whose text spans two lines names a missing folder and shows as critical;
    // a one-line refusal is informational.
    message(folderFailure ? QMessageBox::Critical : QMessageBox::Information, qs(refusal),
            QMessageBox::Ok);
    return false;
}

void CBackupView::startAnalysis(int automatic) {
    // The previous worker is joined before its engine is replaced.
    joinWorker();
    if (automatic != 0) {
        prepareFolders(false, automatic);
    }
    // The rows point into the old engine's tree, so they go before the engine does.
    m_list->clearTree();
    // A new analysis is a new run: the last one lets its run lock go first.
    m_engine.reset();
    m_engine = std::make_unique<Engine>(*this, m_runRecord, *m_progress);
    // With origin 2 the stage count and origin carry over; any other start counts as a new run
    // begun by Process.
    if (m_runOrigin != 2) {
        m_stageCount = 0;
        m_runOrigin = 0;
    }
    setPhase(Phase::Analysing);
    rememberPath(SettingsStore::kHistoryBackupSource, task().leftPath);
    rememberPath(SettingsStore::kHistoryBackupDestination, task().rightPath);
    startWorker(Work::Analyse, automatic);
}

void CBackupView::startBackUp() {
    // After a backup the run is no longer in its analysed stage, so a second click reads the
    // sources again before backing up.
    if (!m_engine || m_engine->run().stage() != RunStage::Analysed) {
        // Nothing analysed to back up (the last backup ended its run): read the sources first.
        m_backUpAfterAnalysis = true;
        if (m_runOrigin == 2) {
            // Origin 2 re-analyses as an automatic run, which calls prepareFolders without asking
            // or checking.
            startAnalysis(1);
        } else if (prepareFolders(false, 0)) {
            startAnalysis(0);
        } else {
            // A refused folder check cancels the backup it was meant to lead to.
            m_backUpAfterAnalysis = false;
        }
        return;
    }
    joinWorker();
    m_list->clearTree();
    const CBackupRun& run = m_engine->run();
    m_progress->counters().setBytesToTransfer(
        static_cast<std::int64_t>((run.totalBytes - run.excludedBytes) * run.destinations.size()));
    setPhase(Phase::BackingUp);
    startWorker(Work::BackUp, 0);
}

void CBackupView::stopRun() {
    if (m_engine) {
        // Only signals the run to stop; the worker ends on its own and posts its results as usual.
        m_engine->run().task().stop();
    }
}

void CBackupView::startWorker(Work work, int automatic) {
    CStagedTaskView::startWorker([this, work, automatic]() { runOnWorker(work, automatic); });
}

void CBackupView::runOnWorker(Work work, int automatic) {
    Engine& engine = *m_engine;
    CBackupRun& run = engine.run();
    beforeStage();
    if (work == Work::Analyse) {
        bool ok = false;
        // The lock is per task number; on any failure no analysis starts and the view still gets
        // onAnalysed with ok false.
        if (const int error = run.takeRunLock(store().runLockPath(m_runRecord.number));
            error != 0) {
            const std::string text =
                error == EWOULDBLOCK
                    ? LookupText(kTextRunningElsewhere)
                    : fillText(LookupText(kTextRunLockFailed), {std::string(std::strerror(error))});
            engine.appendToPane("\n" + text, LogStyle::Emphasised);
        } else {
            SettingsStore& settings = store();
            run.setStoreTask([&settings, &engine](STaskRecord& stored) {
                // Only the time: the rest of the row belongs to the GUI thread.
                if (const SettingsResult result =
                        settings.UpdateLastRun(stored.number, stored.lastRun);
                    !result) {
                    engine.appendToPane("\n" + result.text(), LogStyle::Error);
                }
            });
            // The analysis runs only when the start stage finished; the second option marks
            // automatic runs.
            if (run.start(SRunOptions{false, automatic > 0}) == StageResult::Done) {
                ok = run.analyse() == StageResult::Done;
            }
        }
        engine.post([ok, automatic](CBackupView& view) { view.onAnalysed(ok, automatic); });
    } else {
        const StageResult result = run.apply();
        bool ok = result == StageResult::Done;
        const bool paused = result == StageResult::Paused;
        // Only a completed apply is finished; ok then needs an outcome of Completed or
        // CompletedWithErrors.
        if (ok) {
            run.finish();
            ok = run.outcome() == RunOutcome::Completed ||
                 run.outcome() == RunOutcome::CompletedWithErrors;
        }
        engine.post([ok, paused](CBackupView& view) { view.onBackedUp(ok, paused); });
    }
    // Posted after the stage's result, so the view has handled the result before learning that the
    // worker ended.
    engine.post([](CBackupView& view) { view.onWorkerEnded(); });
}

void CBackupView::onStageBegins(int commandType) {
    // The first stage of a run, counted across analysis and backup, announces the run.
    if (m_stageCount++ == 0) {
        emit taskStarted();
    }
    // While stopping, the strip is not reopened for a stage that is about to end.
    if (m_stopping != 0) {
        return; // the stage only begins to end
    }
    if (commandType == kEnumerateLeft) {
        m_title->setStatus(textOf(kTextProcessing));
        m_progress->openAnalysis();
    } else if (commandType == kApplyLeftTree) {
        m_title->setStatus(textOf(kTextApplying));
        m_progress->openTransfer();
    }
}

void CBackupView::failIdle(bool resumable) {
    m_runOrigin = -1;
    m_stageCount = 0;
    m_backUpAfterAnalysis = false;
    emit taskFinished(QString());
    m_progress->closeStrip();
    // A stop's own status text wins over the default one, and m_stopping is cleared after it is
    // shown.
    m_title->setStatus(textOf(m_stopping != 0 ? m_stopping : kTextChooseFoldersThenProcess));
    m_stopping = 0;
    // A resumable stop keeps the analysed phase so Back up can go on; otherwise the view returns
    // to Opened.
    setPhase(resumable ? Phase::Analysed : Phase::Opened);
}

void CBackupView::showSizeRequired() {
    const CBackupRun& run = m_engine->run();
    // Shows the included bytes, total minus excluded, once rather than per destination.
    m_title->setStatus(QStringLiteral("%1: %2").arg(
        textOf(kTextSizeRequired),
        qs(sizeText(static_cast<std::int64_t>(run.totalBytes - run.excludedBytes)))));
}

void CBackupView::onAnalysed(bool ok, int automatic) {
    if (!ok) {
        failIdle();
        emit stageHandled();
        return;
    }
    // A run begun by Process ends with its analysis, so the task is reported finished here.
    if (m_runOrigin == 0) {
        emit taskFinished(QString());
        m_runOrigin = -1;
        m_stageCount = 0;
    }
    CBackupRun& run = m_engine->run();
    m_list->showTree(qs(task().leftPath + ", " + task().rightPath), run.tree().items);
    showSizeRequired();
    setPhase(Phase::Analysed);
    emit stageHandled();
    // An automatic run or a Back up click that needed an analysis leaves the strip open for the
    // backup that follows.
    if (automatic > 0 || m_backUpAfterAnalysis) {
        m_backUpAfterAnalysis = false;
        // The backup starts once this analysis's worker has ended.
        m_secondStageWhenWorkerEnds = true;
        return;
    }
    m_progress->closeStrip();
}

void CBackupView::onBackedUp(bool ok, bool paused) {
    if (!ok) {
        // A paused backup keeps its analysis; failIdle(true) then leaves Back up enabled.
        if (paused) {
            // The analysis stands; "Back up" goes on with it.
            m_list->showTree(qs(task().leftPath + ", " + task().rightPath),
                             m_engine->run().tree().items);
        }
        failIdle(paused);
        emit stageHandled();
        return;
    }
    CBackupRun& run = m_engine->run();
    m_list->showTree(qs(task().leftPath + ", " + task().rightPath), run.tree().items);
    showSizeRequired();
    emit taskFinished(QString());
    m_runOrigin = -1;
    m_stageCount = 0;
    emit taskFinished(qs(task().name));
    m_progress->closeStrip();
    // The view returns to Analysed, but the run's own stage has moved on, so startBackUp analyses
    // again.
    setPhase(Phase::Analysed);
    emit stageHandled();
}

void CBackupView::pathChanged(bool sources) {
    (sources ? task().leftPath : task().rightPath) =
        (sources ? m_sourceBox : m_destinationBox)->path().toStdString();
    storeTask();
    emit taskEdited();
}

void CBackupView::browse(bool sources) {
    CPathBox* box = sources ? m_sourceBox : m_destinationBox;
    const QString caption =
        textOf(sources ? kTextChooseSourceFolders : kTextChooseDestinationFolders);
    // The box and task change only when the dialog returns a folder list.
    if (const std::optional<QString> chosen = chooseFolders(caption, box->path())) {
        box->setPath(*chosen);
        pathChanged(sources);
    }
}

void CBackupView::openSettings() {
    // The dialog edits a copy, so a cancelled dialog leaves the task untouched.
    STaskRecord edited = task();
    if (!runSettingsDialog(edited)) {
        return;
    }
    task() = edited;
    storeTask();
    taskChanged();
    // What the sources hold must be read again.
    if (m_phase == Phase::Analysed) {
        m_list->clearTree();
        m_engine.reset();
        setPhase(Phase::Opened);
    }
    emit taskEdited();
}

std::optional<QString> CBackupView::chooseFolders(const QString& caption, const QString& current) {
    return CDlgPathes::edit(this, caption, current);
}

} // namespace tdv
