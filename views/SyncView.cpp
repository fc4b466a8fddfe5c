/*
 * The synchronization task view: two path boxes, a comparison list and the frame's strips, driving
 * a CSyncRun through analysis, apply and the check analysis that follows a successful apply. Each
 * stage runs on the staged view's worker in runOnWorker; the Engine's hooks reach the window only
 * through the view's event queue, log lines and progress batched into one WorkerOutput that
 * takeOutput drains, and stage results arriving as onAnalysed, onApplied, onRunEnded and last
 * onWorkerEnded. m_phase decides what the buttons show and allow, while m_syncEnabled,
 * m_planDiscarded and m_applyAfterAnalysis decide whether Sync applies the current plan or
 * analyses first. Login and host-key questions from the worker are asked on the GUI thread while
 * the worker waits for the answer or the run's stop.
 */
#include "views/SyncView.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStorageInfo>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "dialogs/DlgBrowse.h"
#include "engine/SyncRun.h"
#include "persistence/SettingsStore.h"
#include "platform/Paths.h"
#include "providers/Location.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/ComparisonModel.h"
#include "views/PathBox.h"
#include "views/ProgressStrip.h"
#include "views/RemovableFolders.h"
#include "views/TaskFrame.h"
#include "views/ViewText.h"

namespace tdv {

namespace {

// A menu or control text: the loaded language's entry under its number plus 2000, else ours.
QString controlText(int command, const char* fallback) {
    // The loaded language's entry wins; with none loaded under that number the built-in text is
    // shown, so a menu entry always has a text.
    if (const std::string* loaded = FindLoadedText(command + 2000); loaded != nullptr) {
        return qs(*loaded);
    }
    return QString::fromUtf8(fallback);
}

// The automatic run's parameter that asks for the apply alone; the staged view gets it as its
// second stage parameter.
constexpr int kAutoRunApply = 108;

} // namespace

// What the worker has for the window that the window has not taken yet: the log entries
// (the pane's last lines at most: it shows no more), the latest progress text and entry
// count. One queued call takes everything that has come by then, so a stage that reports
// thousands of files a second costs the window one layout per batch, not one per file.
struct CSyncView::WorkerOutput {
    std::mutex lock;
    // Bounded by the pane's line limit when added; takeOutput moves them out in order.
    std::deque<CLogPane::SEntry> entries;
    // Only the latest progress text is kept: a newer one overwrites one the window has not taken
    // yet.
    std::optional<std::pair<int, QString>> progress;
    std::optional<std::uint64_t> entryCount;
    // True from the first addition until takeOutput runs; additions meanwhile ride the call
    // already queued.
    bool posted = false;
};

// The synchronization run of one analysis and its apply, with the hooks that reach the window.
// Everything it posts goes through the view's event queue, in order.
class CSyncView::Engine : public LogSink, public ProgressSink {
public:
    class Run : public CSyncRun {
    public:
        // The engine is both the run's log sink and its progress sink.
        Run(Engine& engine, STaskRecord& record)
            : CSyncRun(record, &engine, &engine), m_engine(engine) {}
        using CSyncRun::checking;
        [[nodiscard]] const CXEvent& stopEvent() const { return m_stop; }

        bool BeginCommand(SWorkerCommand& command) override {
            // The base run decides whether the command goes on; the window hears of the command's
            // start either way.
            const bool go = CSyncRun::BeginCommand(command);
            m_engine.stageBegins(command.type, checking());
            return go;
        }
        bool OnEntryCounted(std::uint64_t count) override {
            // Only the latest count reaches the title; counts in between are overwritten before
            // the window takes them.
            m_engine.queueOutput([count](Output& output) { output.entryCount = count; });
            return CSyncRun::OnEntryCounted(count);
        }
        void OnCopy(const std::string& source, const std::string& target, int reason,
                    bool done) override {
            CSyncRun::OnCopy(source, target, reason, done);
            m_engine.operation(kTextCopying, source, done);
            if (done) {
                // The test hook runs only once the copy is done, not when it begins.
                m_engine.m_view.afterCopy();
            }
        }
        void OnMove(const std::string& source, const std::string& target, int reason,
                    bool done) override {
            CSyncRun::OnMove(source, target, reason, done);
            m_engine.operation(kTextMovingFile, source, done);
        }
        void OnDeleteFile(const std::string& path, int reason, bool done) override {
            CSyncRun::OnDeleteFile(path, reason, done);
            m_engine.operation(kTextDeletingFile, path, done);
        }
        void OnCreateFolder(const std::string& path, bool done) override {
            CSyncRun::OnCreateFolder(path, done);
            m_engine.operation(kTextCreatingFolder, path, done);
        }
        void OnRemoveFolder(const std::string& path, int reason, bool done) override {
            CSyncRun::OnRemoveFolder(path, reason, done);
            m_engine.operation(kTextDeletingFolder, path, done);
        }
        void OnSkipped(const std::string& path) override {
            CSyncRun::OnSkipped(path);
            m_engine.skipped();
        }
        void OnProcessingFolder(const std::string& path, SWorkerCommand& command,
                                bool done) override {
            CSyncRun::OnProcessingFolder(path, command, done);
            m_engine.operation(kTextProcessingFolder, path, done);
        }

    private:
        Engine& m_engine;
    };

    using Output = WorkerOutput;

    // Members start in declaration order, so m_output exists before m_run, which takes this engine
    // as its sinks.
    Engine(CSyncView& view, STaskRecord& record, CProgressStrip& strip)
        : m_view(view), m_strip(strip), m_record(record), m_run(*this, record) {
        // "Sync" after a stop goes on with the same plan, the person's changes to it kept.
        m_run.setResumableApply(true);
        m_run.setConfigFolder(view.configFolder());
        m_run.setLoginPrompt(
            [this](const std::string& label, std::string& user, std::string& password) {
                return askLogin(label, user, password);
            });
        m_run.setHostKeyPrompt([this](const std::string& server, const std::string& fingerprint) {
            return askHostKey(server, fingerprint);
        });
    }

    [[nodiscard]] Run& run() { return m_run; }

    // Runs fn on the GUI thread, after everything posted before.
    void post(std::function<void(CSyncView&)> fn) {
        CSyncView* view = &m_view;
        // The view is the call's context object, so Qt drops a queued call whose view has been
        // destroyed.
        QMetaObject::invokeMethod(
            view, [view, fn = std::move(fn)]() { fn(*view); }, Qt::QueuedConnection);
    }

    // Adds to what the window takes next; the first addition since it last took posts the call.
    template <typename Add> void queueOutput(Add&& add) {
        bool first = false;
        {
            const std::lock_guard guard(m_output->lock);
            add(*m_output);
            // Only the addition that turns posted from false to true posts, so one take call is
            // queued at a time.
            first = !std::exchange(m_output->posted, true);
        }
        if (first) {
            // The call holds its own share of the output, so it can run after the engine is gone.
            post([output = m_output](CSyncView& view) { view.takeOutput(*output); });
        }
    }

    void appendToPane(const std::string& text, LogStyle style) override {
        queueOutput([entry = CLogPane::SEntry{qs(text), style}](Output& output) {
            output.entries.push_back(entry);
            // At the limit the oldest entry is dropped, since the pane would not show it anyway.
            if (output.entries.size() > static_cast<std::size_t>(CLogPane::kLineLimit)) {
                output.entries.pop_front();
            }
        });
    }
    // The title's count comes through OnEntryCounted instead.
    void onEntriesFound(std::uint64_t /*count*/) override {}
    void onBytesCopied(std::uint64_t done, std::uint64_t total) override {
        // The counters take the file's size first, so total goes before done.
        m_strip.counters().bytesProgress(static_cast<std::int64_t>(total),
                                         static_cast<std::int64_t>(done));
        // The strip coalesces these requests, so a tick per block does not mean a redraw per
        // block.
        m_strip.requestRefresh();
    }

    void stageBegins(int type, bool checking) {
        post([type, checking](CSyncView& view) { view.onStageBegins(type, checking); });
    }
    void skipped() {
        m_strip.counters().fileSkipped();
        m_strip.requestRefresh();
    }
    void operation(int textNumber, const std::string& path, bool done) {
        // A finished copy or move ends the current file in the counters; any other finished
        // operation changes nothing here.
        if (done) {
            if (textNumber == kTextCopying || textNumber == kTextMovingFile) {
                m_strip.counters().copyEnded();
            }
            return;
        }
        // path is captured by reference: the lambda runs inside queueOutput, before operation
        // returns, and turns it into a QString there.
        queueOutput([textNumber, &path](Output& output) {
            output.progress = std::pair{textNumber, qs(path)};
        });
    }

private:
    // On the worker: the view asks the person while the worker waits for the answer or for the
    // run's stop, whichever comes first; a stop never waits for a dialog to close.
    // On the GUI thread: a run that is ending or gone takes no answer to a question it asked.
    static bool questionIsMoot(const CSyncView& view) {
        // The question is moot while the view closes, a stop was asked for, no engine exists, or
        // the run's own task is stopping.
        return view.m_closing || view.m_stopping != 0 || !view.m_engine ||
               view.m_engine->run().task().isStopping();
    }

    bool askLogin(const std::string& label, std::string& user, std::string& password) {
        struct Answer {
            CXEvent given;
            bool ok = false;
            std::string user;
            std::string password;
        };
        // The left side asks when its root's label matches; any other label, even one neither side
        // has, is taken as the right side.
        const bool left = providerRoot(m_record.leftKind, m_record.leftPath, {}).label == label;
        const std::uint8_t kind = left ? m_record.leftKind : m_record.rightKind;
        const QString location = qs(left ? m_record.leftPath : m_record.rightPath);
        // Shared because the posted call may run after the worker stopped waiting, and both must
        // still reach the answer.
        auto answer = std::make_shared<Answer>();
        post([answer, left, kind, location](CSyncView& view) {
            const auto stopped = [&view]() {
                return questionIsMoot(view);
            };
            if (!stopped()) {
                // Checked again after the prompt: the run may have stopped while the dialog was
                // open.
                answer->ok = view.promptLogin(browseCaption(kind, left), location, kind,
                                              answer->user, answer->password);
                // A run stopped while the prompt was open takes no answer, and keeps none.
                answer->ok = answer->ok && !stopped();
                if (answer->ok) {
                    // A login the person gave is stored with the task for the next run.
                    view.keepLogin(left, answer->user, answer->password);
                }
            }
            // Set even when the question was moot, so the worker's wait ends.
            answer->given.set();
        });
        // Any result but 0, the answer's own event, means the stop came first, which counts as a
        // refusal like a declined prompt.
        if (CXEvent::waitAny({&answer->given, &m_run.stopEvent()}) != 0 || !answer->ok) {
            return false;
        }
        user = answer->user;
        password = answer->password;
        return true;
    }

    // On the worker, as askLogin: no answer before the run's stop is a no.
    bool askHostKey(const std::string& server, const std::string& fingerprint) {
        struct Answer {
            CXEvent given;
            bool yes = false;
        };
        auto answer = std::make_shared<Answer>();
        // The question text is built on the worker, from the run's known hosts file, before the
        // call is posted.
        post([answer, question = trustHostKeyQuestion(server, fingerprint, m_run.knownHostsFile())](
                 CSyncView& view) {
            const auto stopped = [&view]() {
                return questionIsMoot(view);
            };
            if (!stopped()) {
                answer->yes =
                    view.message(QMessageBox::Question, question,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes &&
                    !stopped();
            }
            answer->given.set();
        });
        // As in askLogin, only an answer given before the stop, and a Yes, trusts the key.
        return CXEvent::waitAny({&answer->given, &m_run.stopEvent()}) == 0 && answer->yes;
    }

    CSyncView& m_view;
    CProgressStrip& m_strip;
    STaskRecord& m_record;
    // Shared with the queued calls, which may outlive the engine.
    std::shared_ptr<Output> m_output = std::make_shared<Output>();
    Run m_run;
};

// Everything queued so far is moved out under the lock, and the widgets are updated after it is
// released, so the worker never waits on a layout.
void CSyncView::takeOutput(WorkerOutput& output) {
    std::vector<CLogPane::SEntry> entries;
    std::optional<std::pair<int, QString>> progress;
    std::optional<std::uint64_t> entryCount;
    {
        const std::lock_guard guard(output.lock);
        entries.assign(std::make_move_iterator(output.entries.begin()),
                       std::make_move_iterator(output.entries.end()));
        output.entries.clear();
        progress = std::exchange(output.progress, std::nullopt);
        entryCount = std::exchange(output.entryCount, std::nullopt);
        // Cleared under the same lock, so the next addition posts a fresh call that takes
        // everything added after this point.
        output.posted = false;
    }
    m_log->appendEntries(entries);
    if (progress) {
        m_progress->showProgressText(progress->first, progress->second);
    }
    if (entryCount) {
        // Shows e.g. "Processing  |  Files and folders: 1200" from the latest count.
        m_title->setStatus(QStringLiteral("%1  |  %2: %3")
                               .arg(textOf(kTextProcessing), textOf(kTextFilesAndFolders))
                               .arg(*entryCount));
    }
}

CSyncView::CSyncView(const STaskRecord& task, SettingsStore& store, QWidget* parent)
    : CStagedTaskView(task, store, kAutoRunApply, parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_model = new CComparisonModel(this);
    buildViewStrip();
    buildToolbar();
    m_list = new QTreeView(this);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setModel(m_model);
    // The filter entries always follow the counters; the title shows the summary only once an
    // analysis is in the list.
    connect(m_model, &CComparisonModel::countersChanged, this, [this]() {
        updateFilterEntries();
        if (m_model->hasAnalysis()) {
            m_title->setStatus(m_model->summaryText());
        }
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, &CSyncView::sizeColumns);
    followListWidth();
    buildRowMenu();
    sizeColumns();
    // The title, progress and log pieces come from the frame, so taskChanged and the first status
    // must come after it.
    const SViewFrame frame = addViewFrame(*this, *layout, m_list);
    m_title = frame.title;
    m_progress = frame.progress;
    m_log = frame.log;

    connect(m_progress, &CProgressStrip::skipCurrentFile, this, [this]() {
        // Skip reaches only a run that exists; without an engine the press does nothing.
        if (m_engine) {
            m_engine->run().skipCurrentFile();
        }
    });
    taskChanged();
    m_title->setStatus(textOf(kTextChooseFoldersThenProcess));
    applyButtonStates();
    updateDiskUsage();
}

CSyncView::~CSyncView() {
    // The worker must be gone before the engine it uses, which lives in this view's members.
    StopAndWait();
    // The trees go with the engine before the list lets its model go.
    hideAnalysis();
}

void CSyncView::buildToolbar() {
    auto* bar = new QToolBar(this);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The constructor's vertical layout, so the toolbar sits above the list added after it.
    static_cast<QVBoxLayout*>(layout())->addWidget(bar);
    const auto button = [this, bar](int text) {
        auto* made = new QToolButton(bar);
        made->setText(textOf(text));
        made->setAccessibleName(made->text());
        made->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        return made;
    };
    bar->addWidget(new QLabel(textOf(kTextLeftLetter), bar));
    m_leftBox = new CPathBox(bar);
    m_leftBox->setHint(textOf(kTextLeftFolder));
    // The box is given the store's history itself, so rememberPath's changes show in its list.
    m_leftBox->setHistory(&store().history(SettingsStore::kHistorySyncLeft));
    bar->addWidget(m_leftBox);
    m_leftBrowse = button(kTextBrowse);
    bar->addWidget(m_leftBrowse);
    bar->addWidget(new QLabel(textOf(kTextRightLetter), bar));
    m_rightBox = new CPathBox(bar);
    m_rightBox->setHint(textOf(kTextRightFolder));
    m_rightBox->setHistory(&store().history(SettingsStore::kHistorySyncRight));
    bar->addWidget(m_rightBox);
    m_rightBrowse = button(kTextBrowse);
    bar->addWidget(m_rightBrowse);
    m_settings = button(kTextSettings);
    bar->addWidget(m_settings);
    m_process = button(kTextProcess);
    bar->addWidget(m_process);
    m_sync = button(kTextSync);
    bar->addWidget(m_sync);
    buildBrowseMenu(true);
    buildBrowseMenu(false);

    connect(m_leftBox, &CPathBox::pathChanged, this, [this]() { pathChanged(true); });
    connect(m_rightBox, &CPathBox::pathChanged, this, [this]() { pathChanged(false); });
    connect(m_process, &QToolButton::clicked, this, &CSyncView::process);
    connect(m_sync, &QToolButton::clicked, this, &CSyncView::sync);
    connect(m_settings, &QToolButton::clicked, this, &CSyncView::openSettings);
    // The right button's body picks a local folder; the left one only opens its menu.
    connect(m_rightBrowse, &QToolButton::clicked, this, [this]() {
        if (const std::optional<QString> picked = pickFolder(QString())) {
            m_rightBox->setPath(*picked);
            pathChanged(false);
        }
    });
}

void CSyncView::buildBrowseMenu(bool left) {
    auto* menu = new QMenu(this);
    menu->setToolTipsVisible(true);
    // Base of each side's entry numbers: +1 SFTP, +2 FTP, +3 to +5 the cloud entries.
    const int base = left ? 32808 : 32814;
    menu->addAction(controlText(base, "Local Files / Network Shares"), this,
                    [this, left]() { browseLocal(left); });
    menu->addAction(controlText(base + 1, "SFTP (Secure FTP over SSH)"), this,
                    [this, left]() { browseServer(left, kLocationSftp); });
    menu->addAction(controlText(base + 2, "FTP (Plain Unencrypted)"), this,
                    [this, left]() { browseServer(left, kLocationFtp); });
    // The cloud entries are listed but disabled, each with a tooltip saying so.
    for (const auto& [offset, fallback] :
         {std::pair{5, "DropBox"}, std::pair{3, "Google Drive"}, std::pair{4, "OneDrive"}}) {
        QAction* cloud = menu->addAction(controlText(base + offset, fallback));
        cloud->setEnabled(false);
        cloud->setToolTip(tr("Not available in this version"));
    }
    QToolButton* button = left ? m_leftBrowse : m_rightBrowse;
    button->setMenu(menu);
    // The left button's whole body opens the menu; the right one opens it only from its arrow, its
    // body picking a folder.
    button->setPopupMode(left ? QToolButton::InstantPopup : QToolButton::MenuButtonPopup);
    (left ? m_leftMenu : m_rightMenu) = menu;
}

void CSyncView::taskChanged() {
    const STaskRecord& record = task();
    setAccessibleName(qs(record.name));
    m_title->setTitle(qs(record.name));
    m_leftBox->setPath(qs(record.leftPath));
    m_rightBox->setPath(qs(record.rightPath));
}

void CSyncView::setPhase(Phase phase) {
    m_phase = phase;
    // m_running is derived from the phase alone, so setPhase is the one place it changes here.
    m_running = phase == Phase::Analysing || phase == Phase::Applying || phase == Phase::Checking;
    setBusy(m_running);
    applyButtonStates();
}

void CSyncView::applyButtonStates() {
    // Process turns into Stop during an analysis and the check analysis; Sync turns into Stop
    // during an apply.
    const bool stopProcess = m_phase == Phase::Analysing || m_phase == Phase::Checking;
    m_process->setText(textOf(stopProcess ? kTextStop : kTextProcess));
    m_process->setEnabled(m_phase != Phase::Applying);
    m_sync->setText(textOf(m_phase == Phase::Applying ? kTextStop : kTextSync));
    // Sync is enabled while applying (as Stop) or when idle with a plan to apply.
    m_sync->setEnabled(m_phase == Phase::Applying || (!m_running && m_syncEnabled));
    m_settings->setEnabled(!m_running);
    // The browse buttons stay usable during the check analysis, though the boxes do not.
    const bool browse = !m_running || m_phase == Phase::Checking;
    m_leftBrowse->setEnabled(browse);
    m_rightBrowse->setEnabled(browse);
    m_leftBox->setEnabled(!m_running);
    m_rightBox->setEnabled(!m_running);
    m_view->setEnabled(!m_running && m_phase != Phase::Opened);
    for (QToolButton* button : {m_process, m_sync}) {
        button->setAccessibleName(button->text());
    }
}

void CSyncView::process() {
    if (m_running) {
        stop(kTextChooseFoldersThenProcess);
        return;
    }
    // A stopped stage whose worker is still ending blocks a new start until onWorkerEnded.
    if (m_workerActive) {
        return; // a stopped stage is still ending
    }
    // Folders on removable drives go into label form in the boxes and the task before anything is
    // asked.
    const auto [left, right] = showRemovableFolders();
    // Yes makes the task start when its drives arrive, stored at once; either answer goes on to
    // the manual start.
    if (asksToStartOnDrives(task().Trigger, left, right) &&
        message(QMessageBox::Question, textOf(kTextStartWhenDrivesArrive),
                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        task().Trigger = kTriggerRemovableDrive;
        storeTask();
        emit taskEdited();
    }
    if (!checkManualStart()) {
        return;
    }
    startAnalysis(0);
}

// A stop during the apply shows the text saying Sync resumes it.
void CSyncView::sync() {
    if (m_running) {
        stop(kTextCancelledResumeWithSync);
        return;
    }
    if (m_workerActive) {
        return;
    }
    // An idle view starts a manual second-stage run; a run already under way keeps its origin and
    // stage count.
    if (m_runOrigin == -1) {
        m_runOrigin = 1;
        m_stageCount = 0;
    }
    (void)startApply();
}

// Both sides are converted against one volume list, and the boxes and the task take the shown
// forms.
std::pair<SFolderForms, SFolderForms> CSyncView::showRemovableFolders() {
    const std::vector<SVolume> mounted = volumes();
    std::pair<SFolderForms, SFolderForms> forms{
        removableFolderForms(m_leftBox->path().toStdString(), false, mounted),
        removableFolderForms(m_rightBox->path().toStdString(), false, mounted)};
    bool changed = false;
    for (const auto& [box, path, shown] :
         {std::tuple{m_leftBox, &task().leftPath, &forms.first.shown},
          std::tuple{m_rightBox, &task().rightPath, &forms.second.shown}}) {
        // Only a box whose text differs from its shown form is changed, and the task is stored
        // only if one did.
        if (box->path().toStdString() != *shown) {
            box->setPath(qs(*shown));
            *path = *shown;
            changed = true;
        }
    }
    if (changed) {
        storeTask();
        emit taskEdited();
    }
    return forms;
}

bool CSyncView::checkManualStart() {
    // Checked on a copy with the run forms, so label paths are tested where their volumes are
    // mounted now and the task itself stays as it was.
    STaskRecord checked = task();
    const std::vector<SVolume> mounted = volumes();
    checked.leftPath = removableFolderForms(m_leftBox->path().toStdString(), false, mounted).run;
    checked.rightPath = removableFolderForms(m_rightBox->path().toStdString(), false, mounted).run;
    int side = 0;
    const std::string refusal = checkSyncLocations(checked, nullptr, nullptr, &side);
    if (refusal.empty()) {
        return true;
    }
    // A folder that is missing or no folder names itself on a second line; the message says
    // which side it is and why it cannot be used.
    const std::size_t lineEnd = refusal.find('\n');
    // A one-line refusal is a notice; a two-line one whose side is not known is shown whole as an
    // error.
    if (lineEnd == std::string::npos || side == 0) {
        message(lineEnd == std::string::npos ? QMessageBox::Information : QMessageBox::Critical,
                qs(refusal), QMessageBox::Ok);
        return false;
    }
    // Side 1 is the left folder, any other nonzero side the right; "No such folder\n/x" fills the
    // text with "/x" first and "No such folder" second.
    const std::string said =
        fillText(LookupText(side == 1 ? kTextLeftFolderUnusable : kTextRightFolderUnusable),
                 {refusal.substr(lineEnd + 1), refusal.substr(0, lineEnd)});
    message(QMessageBox::Critical, qs(said), QMessageBox::Ok);
    return false;
}

void CSyncView::startAnalysis(int automatic) {
    // The previous worker must be reaped before a new one is assigned, and before the engine it
    // used is replaced.
    joinWorker();
    const auto [left, right] = showRemovableFolders();
    task().leftPath = left.shown;
    task().rightPath = right.shown;
    // The list lets the old analysis go before the engine that holds its trees does.
    hideAnalysis();
    // A new analysis is a new run: the last one lets its run lock go first.
    m_engine.reset();
    // The run's copy is refreshed here between stages, the only time the GUI thread writes it.
    m_runRecord = task();
    // The task keeps label paths; the run reads where their volumes are mounted now.
    m_runRecord.leftPath = left.run;
    m_runRecord.rightPath = right.run;
    m_engine = std::make_unique<Engine>(*this, m_runRecord, *m_progress);
    // An automatic chain keeps origin 2 and its stage count; anything else is a fresh manual
    // analysis.
    if (m_runOrigin != 2) {
        m_stageCount = 0;
        m_runOrigin = 0;
    }
    m_syncEnabled = false;
    m_planDiscarded = false;
    setPhase(Phase::Analysing);
    // The histories get the shown forms, label paths included.
    rememberPath(SettingsStore::kHistorySyncLeft, task().leftPath);
    rememberPath(SettingsStore::kHistorySyncRight, task().rightPath);
    updateDiskUsage();
    startWorker(Work::Analyse, automatic);
}

bool CSyncView::startApply() {
    // Without an analysed plan (no engine, a side changed, or the run past its analysis), Sync
    // analyses first and applies after it.
    if (!m_engine || m_planDiscarded || m_engine->run().stage() != RunStage::Analysed) {
        // Nothing analysed to apply (the run ended): analyse again first.
        m_applyAfterAnalysis = true;
        // An automatic run's analysis stays automatic.
        startAnalysis(m_runOrigin == 2 ? 1 : 0);
        return true;
    }
    if (!confirmDeletionLimit()) {
        // Nothing changes: the plan stays in the list for another look.
        if (m_runOrigin == 1) {
            m_runOrigin = -1;
            m_stageCount = 0;
        }
        return false;
    }
    joinWorker();
    // What the list's plan copies, the person's changes included; after a stop only what is
    // left, so the rest starts at 0 % of itself and its estimate leaves the pause out.
    const auto toCopy = static_cast<std::int64_t>(m_model->counters().bytesToCopy);
    hideAnalysis();
    // After a pause the counters restart, so what is left runs from 0 % and the estimate leaves
    // out the pause.
    if (m_engine->run().applyPaused()) {
        m_progress->counters().reset();
    }
    m_progress->counters().setBytesToTransfer(toCopy);
    setPhase(Phase::Applying);
    startWorker(Work::Apply, 0);
    return true;
}

bool CSyncView::confirmDeletionLimit() {
    CSyncRun& run = m_engine->run();
    // The engine holds an automatic run to the limits itself, and the rest of a stopped apply
    // was asked about before it began.
    if (m_runOrigin == 2 || run.applyPaused()) {
        return true;
    }
    const SDeletionLimit passed = run.deletionLimitPassed();
    const std::string deletions = std::to_string(passed.deletions);
    std::string question;
    // No limit passed means the apply goes on without a question.
    switch (passed.kind) {
    case SDeletionLimit::Kind::None:
        return true;
    case SDeletionLimit::Kind::EmptySide:
        question = fillText(LookupText(kTextAskDeleteFromEmptySide), {deletions, passed.folder});
        break;
    case SDeletionLimit::Kind::Count:
        question = fillText(LookupText(kTextAskDeleteAboveCount),
                            {deletions, std::to_string(passed.limit)});
        break;
    case SDeletionLimit::Kind::Percent:
        question = fillText(LookupText(kTextAskDeleteAbovePercent),
                            {deletions, std::to_string(passed.entries), passed.folder,
                             std::to_string(passed.limit)});
        break;
    }
    return message(QMessageBox::Question, qs(question), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void CSyncView::stopRun() {
    if (m_engine) {
        // Only asks the run's task to stop; the worker sees it and ends the stage itself.
        m_engine->run().task().stop();
    }
}

void CSyncView::startWorker(Work work, int automatic) {
    // The worker gets the view, and through it m_engine, which startAnalysis never replaces before
    // joining.
    CStagedTaskView::startWorker([this, work, automatic]() { runOnWorker(work, automatic); });
}

void CSyncView::runOnWorker(Work work, int automatic) {
    Engine& engine = *m_engine;
    CRunDriver& run = engine.run();
    // A test may hold the stage here, before the run lock is taken.
    beforeStage();
    if (work == Work::Analyse) {
        bool ok = false;
        // A run lock per task number; EWOULDBLOCK gets its own text, any other error its system
        // message.
        if (const int error = run.takeRunLock(store().runLockPath(m_runRecord.number));
            error != 0) {
            const std::string text =
                error == EWOULDBLOCK
                    ? LookupText(kTextRunningElsewhere)
                    : fillText(LookupText(kTextRunLockFailed), {std::string(std::strerror(error))});
            engine.appendToPane("\n" + text, LogStyle::Emphasised);
        } else if (run.start(SRunOptions{false, automatic > 0}) == StageResult::Done) {
            // The analysis runs only when the run's start is Done; ok stays false after a lock or
            // start failure.
            ok = run.analyse() == StageResult::Done;
        }
        engine.post([ok, automatic](CSyncView& view) { view.onAnalysed(ok, automatic); });
    } else {
        const StageResult result = run.apply();
        const bool applied = result == StageResult::Done;
        const bool paused = result == StageResult::Paused;
        engine.post([applied, paused](CSyncView& view) { view.onApplied(applied, paused); });
        // After a successful apply the run finishes, the check analysis, with the test hook
        // between the two.
        if (applied) {
            beforeStage();
            run.finish();
            engine.post([](CSyncView& view) { view.onRunEnded(true); });
        }
    }
    // Posted last in every path, so onWorkerEnded comes after every other result of this worker.
    engine.post([](CSyncView& view) { view.onWorkerEnded(); });
}

void CSyncView::onStageBegins(int commandType, bool checking) {
    // The run's first stage that begins announces the task as started; later stages only count.
    if (m_stageCount++ == 0) {
        emit taskStarted();
    }
    // After a stop the stage only begins in order to end: the phase and strip stay as the stop
    // left them.
    if (m_stopping != 0) {
        return; // the stage only begins to end
    }
    if (commandType == kEnumerateLeft) {
        setPhase(checking ? Phase::Checking : Phase::Analysing);
        m_title->setStatus(textOf(kTextProcessing));
        m_progress->openAnalysis();
        m_progress->showProgressText(kTextProcessingFolder, qs(m_runRecord.leftPath));
    } else if (commandType == kApplyLeftTree) {
        m_title->setStatus(textOf(kTextApplying));
        m_progress->openTransfer();
    } else if (commandType == kEnumerateRightAndCompare) {
        m_progress->showProgressText(kTextProcessingFolder, qs(m_runRecord.rightPath));
    }
}

void CSyncView::failIdle() {
    // A failed manual Sync keeps origin 1 so another Sync stays a second-stage run; any other
    // origin goes idle.
    if (m_runOrigin != 1) {
        m_runOrigin = -1;
    }
    m_stageCount = 0;
    m_applyAfterAnalysis = false;
    emit taskFinished(QString());
    m_progress->closeStrip();
    // A stop's own text wins over the default prompt, and is cleared once shown.
    m_title->setStatus(textOf(m_stopping != 0 ? m_stopping : kTextChooseFoldersThenProcess));
    m_stopping = 0;
    // A plan that still stands, e.g. after a paused apply, leaves the view Analysed with Sync
    // enabled.
    setPhase(m_syncEnabled ? Phase::Analysed : Phase::Opened);
}

void CSyncView::showAnalysis() {
    // The model is told when neither side is local, and whether the task compares CRCs.
    const bool bothRemote =
        m_runRecord.leftKind != kLocationLocal && m_runRecord.rightKind != kLocationLocal;
    m_model->setAnalysis(m_engine->run(), bothRemote, m_runRecord.CompareCRC);
    m_title->setStatus(m_model->summaryText());
}

void CSyncView::hideAnalysis() {
    if (m_model->hasAnalysis()) {
        m_model->clear();
    }
}

void CSyncView::onAnalysed(bool ok, int automatic) {
    if (!ok) {
        failIdle();
        emit stageHandled();
        return;
    }
    m_syncEnabled = true;
    // A manual analysis ends its run here; an automatic or chained one goes on into the apply.
    if (m_runOrigin == 0) {
        emit taskFinished(QString());
        m_runOrigin = -1;
        m_stageCount = 0;
    }
    showAnalysis();
    setPhase(Phase::Analysed);
    emit stageHandled();
    if (automatic > 0 || m_applyAfterAnalysis) {
        m_applyAfterAnalysis = false;
        // The apply starts once this analysis's worker has ended.
        m_secondStageWhenWorkerEnds = true;
        // Only the automatic case turns the origin to 2; a Sync pressed before analysing keeps its
        // own.
        if (automatic > 0) {
            m_runOrigin = 2;
        }
        return;
    }
    // The strip closes only when no apply follows; for a chain, onWorkerEnded closes it if the
    // apply does not start.
    m_progress->closeStrip();
}

void CSyncView::onApplied(bool ok, bool paused) {
    if (!ok) {
        if (paused) {
            // The plan stands, with what is left of it; "Sync" goes on with it.
            showAnalysis();
        }
        failIdle();
        emit stageHandled();
        return;
    }
    // A successful apply reports the task's name; the check analysis then keeps the run going.
    emit taskFinished(qs(task().name));
    // The check analysis follows in the same stage call; its start shows the phase.
    setPhase(Phase::Checking);
    m_syncEnabled = false;
    applyButtonStates();
    emit stageHandled();
}

void CSyncView::onRunEnded(bool /*applied*/) {
    // The run is over whatever the check found, so its origin and stage count go back to idle.
    emit taskFinished(QString());
    m_runOrigin = -1;
    m_stageCount = 0;
    m_progress->closeStrip();
    if (m_planDiscarded) {
        // A side changed while the check analysis ran: its result is of the old locations.
        m_title->setStatus(textOf(kTextChooseFoldersThenProcess));
        setPhase(Phase::Opened);
        emit stageHandled();
        return;
    }
    // The run has ended: its trees show the result, but there is nothing to apply.
    m_syncEnabled = m_engine && m_engine->run().counters().differences > 0;
    showAnalysis();
    setPhase(Phase::Analysed);
    emit stageHandled();
}

void CSyncView::updateDiskUsage() {
    // The used share of a local volume in percent: 25 GB free of 100 GB gives 100 - 25 = 75.
    const auto usage = [](const QString& path) {
        if (!path.startsWith(QLatin1Char('/'))) {
            return 0; // servers and label paths
        }
        const QStorageInfo volume(path);
        if (!volume.isValid() || volume.bytesTotal() <= 0) {
            return 0;
        }
        // Integer division rounds the free share down, so the used share is rounded up.
        return static_cast<int>(100 - volume.bytesAvailable() * 100 / volume.bytesTotal());
    };
    m_leftBox->setPercentage(usage(m_leftBox->path()));
    m_rightBox->setPercentage(usage(m_rightBox->path()));
}

void CSyncView::pathChanged(bool left, bool moved) {
    std::string& path = left ? task().leftPath : task().rightPath;
    const std::string shown = (left ? m_leftBox : m_rightBox)->path().toStdString();
    // A box commits when it loses the focus too, with the text it had.
    moved = moved || shown != path;
    // The task always takes the box's text and is stored, even when only the text's form changed.
    path = shown;
    storeTask();
    updateDiskUsage();
    // Only a changed location discards the plan; the same text committed again keeps it.
    if (moved) {
        discardPlan();
    }
    emit taskEdited();
}

void CSyncView::discardPlan() {
    // Set even while running, so the check analysis's end shows no plan of the old locations.
    m_planDiscarded = true;
    m_syncEnabled = false;
    m_applyAfterAnalysis = false;
    if (m_running) {
        // The check analysis after an apply: the list is empty while it runs.
        applyButtonStates();
        return;
    }
    hideAnalysis();
    m_title->setStatus(textOf(kTextChooseFoldersThenProcess));
    setPhase(Phase::Opened);
}

void CSyncView::browseLocal(bool left) {
    CPathBox* box = left ? m_leftBox : m_rightBox;
    if (const std::optional<QString> picked = pickFolder(box->path())) {
        std::uint8_t& kind = left ? task().leftKind : task().rightKind;
        // Switching from a server kind to a local folder changes the location even when the text
        // is the same.
        const bool moved = kind != kLocationLocal;
        kind = kLocationLocal;
        box->setPath(*picked);
        pathChanged(left, moved);
    }
}

void CSyncView::browseServer(bool left, std::uint8_t kind) {
    CPathBox* box = left ? m_leftBox : m_rightBox;
    // The browse dialog gets the provider settings from the configuration folder.
    CDlgBrowse dialog(kind, providerSettingsIn(configFolder()), this);
    dialog.setWindowTitle(browseCaption(kind, left));
    // The side's login is offered only for a location of the same kind.
    if (locationKind(box->path().toStdString()) == kind) {
        dialog.setLocation(box->path());
        dialog.setCredentials(left ? task().leftCredential1 : task().rightCredential1,
                              left ? task().leftCredential2 : task().rightCredential2);
    }
    // Signing out in the dialog clears the side's stored login at once.
    dialog.setSignOut([this, left]() { keepLogin(left, {}, {}); });
    if (!runBrowseDialog(dialog)) {
        return;
    }
    std::uint8_t& sideKind = left ? task().leftKind : task().rightKind;
    std::string& user = left ? task().leftCredential1 : task().rightCredential1;
    // Another login on the same server may see other files.
    const bool moved = sideKind != kind || user != dialog.firstCredential();
    sideKind = kind;
    user = dialog.firstCredential();
    (left ? task().leftCredential2 : task().rightCredential2) = dialog.secondCredential();
    // The dialog's location replaces the box text; pathChanged then stores it with the
    // credentials.
    box->setPath(dialog.location());
    // Stores the task: the password goes to the vault with it.
    pathChanged(left, moved);
}

void CSyncView::keepLogin(bool left, const std::string& user, const std::string& password) {
    (left ? task().leftCredential1 : task().rightCredential1) = user;
    (left ? task().leftCredential2 : task().rightCredential2) = password;
    storeTask();
}

QString CSyncView::browseCaption(std::uint8_t kind, bool left) {
    const int name = kind == kLocationSftp ? kTextSftp : kTextFtp;
    return textOf(name) + QStringLiteral(" (") + textOf(left ? kTextLeftFolder : kTextRightFolder) +
           QLatin1Char(')');
}

std::string CSyncView::configFolder() {
    const std::string& settings = store().path();
    const std::size_t slash = settings.rfind('/');
    // The settings file's own folder; a path with no slash falls back to the user's configuration
    // folder.
    return slash == std::string::npos ? userConfigFolder() : settings.substr(0, slash);
}

void CSyncView::openSettings() {
    STaskRecord edited = task();
    if (!runSettingsDialog(edited)) {
        return;
    }
    task() = edited;
    // Stored as storeTask does, but a failure shows in a message box rather than the log.
    for (const std::unique_ptr<STaskRecord>& stored : store().tasks()) {
        if (stored && stored->number == task().number && task().number != 0) {
            *stored = task();
            if (const SettingsResult result = store().UpdateTask(*stored); !result) {
                message(QMessageBox::Critical, qs(result.text()), QMessageBox::Ok);
            }
            break;
        }
    }
    taskChanged();
    // The plan must be computed again.
    m_syncEnabled = false;
    applyButtonStates();
    emit taskEdited();
}

std::optional<QString> CSyncView::pickFolder(const QString& start) {
    // A cancelled dialog gives an empty string, reported as no folder picked.
    const QString picked = QFileDialog::getExistingDirectory(this, QString(), start);
    if (picked.isEmpty()) {
        return std::nullopt;
    }
    return picked;
}

bool CSyncView::runBrowseDialog(CDlgBrowse& dialog) {
    return dialog.exec() == QDialog::Accepted;
}

bool CSyncView::promptLogin(const QString& caption, const QString& location, std::uint8_t kind,
                            std::string& user, std::string& password) {
    CDlgBrowse dialog(kind, providerSettingsIn(configFolder()), this);
    dialog.setWindowTitle(caption);
    // Login mode asks only for the credentials of the given location.
    dialog.setLoginMode(true);
    dialog.setLocation(location);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    user = dialog.firstCredential();
    password = dialog.secondCredential();
    return true;
}

} // namespace tdv
