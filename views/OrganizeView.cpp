/*
 * Organizes one folder in two stages, each on a worker thread: Process analyses the folder and
 * lists it, Organize moves what was classified. An Engine owns the organize run and serves as both
 * its log and progress sink. Its hooks post lambdas to the view's queue, so stage starts, log
 * entries, progress texts and finally onStageEnded run on the GUI thread in posting order. m_phase
 * decides what the buttons do, and m_workerActive blocks a new stage until the last one has ended.
 */
#include "views/OrganizeView.h"

#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "engine/OrganizeRun.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/ItemTreeList.h"
#include "views/ProgressStrip.h"
#include "views/TaskFrame.h"
#include "views/ViewText.h"

namespace tdv {

namespace {

// The field keeps at most this many characters of a folder.
constexpr int kFolderLimit = 4095;

} // namespace

// The organize run with the hooks that reach the window; everything it posts goes through the
// view's event queue, in order.
class COrganizeView::Engine : public LogSink, public ProgressSink {
public:
    // Forwards each hook to the organize run, then reports it to the window.
    class Run : public COrganizeRun {
    public:
        explicit Run(Engine& engine) : COrganizeRun(&engine, &engine), m_engine(engine) {}

        bool BeginCommand(SWorkerCommand& command) override {
            const bool go = COrganizeRun::BeginCommand(command);
            // Each command's type is posted so the window can open the matching strip; the base
            // call's answer is passed on unchanged.
            m_engine.post([type = command.type](COrganizeView& view) { view.onStageBegins(type); });
            return go;
        }
        void OnMoveFile(const std::string& source, const std::string& target, bool done) override {
            COrganizeRun::OnMoveFile(source, target, done);
            m_engine.progressText(kTextMovingFile, source, done);
        }
        void OnMoveFolder(const std::string& source, const std::string& target,
                          bool done) override {
            COrganizeRun::OnMoveFolder(source, target, done);
            m_engine.progressText(kTextMoving, source, done);
        }
        void OnCreateFolder(const std::string& path, bool done) override {
            COrganizeRun::OnCreateFolder(path, done);
            m_engine.progressText(kTextCreatingFolder, path, done);
        }

    private:
        Engine& m_engine;
    };

    // m_run is declared last, so it is built after the references it relies on are set.
    Engine(COrganizeView& view, CProgressStrip& strip)
        : m_view(view), m_strip(strip), m_run(*this) {}

    [[nodiscard]] Run& run() { return m_run; }

    void post(std::function<void(COrganizeView&)> fn) {
        COrganizeView* view = &m_view;
        // Queued to the view's thread: fn runs there, after anything posted before it.
        QMetaObject::invokeMethod(
            view, [view, fn = std::move(fn)]() { fn(*view); }, Qt::QueuedConnection);
    }
    void appendToPane(const std::string& text, LogStyle style) override {
        post([text = qs(text), style](COrganizeView& view) {
            view.m_log->appendEntry(text, style);
        });
    }
    void onEntriesFound(std::uint64_t /*count*/) override {}
    // No running total: only the current file's share.
    void onBytesCopied(std::uint64_t done, std::uint64_t total) override {
        // Updates the strip counters directly from the calling thread, total before done, and asks
        // for a refresh instead of posting.
        m_strip.counters().bytesProgress(static_cast<std::int64_t>(total),
                                         static_cast<std::int64_t>(done));
        m_strip.requestRefresh();
    }
    void progressText(int textNumber, const std::string& path, bool done) {
        // A finished step only closes the current file's share in the counters; only a starting
        // step posts its text.
        if (done) {
            m_strip.counters().copyEnded();
            return;
        }
        post([textNumber, path = qs(path)](COrganizeView& view) {
            view.m_progress->showProgressText(textNumber, path);
        });
    }

private:
    COrganizeView& m_view;
    CProgressStrip& m_strip;
    Run m_run;
};

COrganizeView::COrganizeView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    // Five columns; the last shows each item's category name.
    m_list = new CItemTreeList(
        {textOf(kTextFileName), textOf(kTextSize), textOf(kTextFileCount), textOf(kTextModified),
         textOf(kTextType)},
        {250, 100, 100, 150, 150}, [this](const CItem& item) { return categoryText(item); }, this);
    const SViewFrame frame = addViewFrame(*this, *layout, m_list);
    m_title = frame.title;
    m_title->setTitle(textOf(kTextOrganize));
    m_progress = frame.progress;
    m_log = frame.log;

    // Skip is forwarded only while an engine exists; before the first Process it does nothing.
    connect(m_progress, &CProgressStrip::skipCurrentFile, this, [this]() {
        if (m_engine) {
            m_engine->run().skipCurrentFile();
        }
    });
    setAccessibleName(textOf(kTextOrganize));
    setPhase(Phase::Opened);
}

COrganizeView::~COrganizeView() {
    // The list is cleared after the worker is gone. This happens before the members are destroyed,
    // among them the engine whose tree the rows point into.
    StopAndWait();
    m_list->clearTree();
}

void COrganizeView::buildToolbar() {
    auto* bar = new QToolBar(this);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The constructor has already set the vertical layout, so the toolbar sits above the list and
    // frame added after it.
    static_cast<QVBoxLayout*>(layout())->addWidget(bar);
    const auto button = [bar](int text) {
        auto* made = new QToolButton(bar);
        made->setText(textOf(text));
        made->setAccessibleName(made->text());
        made->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        bar->addWidget(made);
        return made;
    };
    auto* label = new QLabel(textOf(kTextPath), bar);
    bar->addWidget(label);
    m_folder = new QComboBox(bar);
    m_folder->setEditable(true);
    // With NoInsert, typed folders enter the history only through process().
    m_folder->setInsertPolicy(QComboBox::NoInsert);
    m_folder->lineEdit()->setMaxLength(kFolderLimit);
    m_folder->setMinimumWidth(m_folder->fontMetrics().averageCharWidth() * 70);
    m_folder->setAccessibleName(label->text());
    label->setBuddy(m_folder);
    bar->addWidget(m_folder);
    m_browse = button(kTextBrowse);
    // The settings of an organize run are its fixed categories: the button does nothing yet.
    m_settings = button(kTextSettings);
    m_process = button(kTextProcess);
    m_organize = button(kTextOrganize);

    connect(m_browse, &QToolButton::clicked, this, [this]() {
        if (const std::optional<QString> picked = pickFolder(m_folder->currentText())) {
            m_folder->setCurrentText(*picked);
        }
    });
    connect(m_process, &QToolButton::clicked, this, &COrganizeView::process);
    connect(m_organize, &QToolButton::clicked, this, &COrganizeView::organize);
    // Return starts Process only when no stage is running, so it never acts as Stop.
    connect(m_folder->lineEdit(), &QLineEdit::returnPressed, this, [this]() {
        if (m_phase != Phase::Analysing && m_phase != Phase::Organizing) {
            process();
        }
    });
}

void COrganizeView::setPhase(Phase phase) {
    m_phase = phase;
    // While analysing, Process shows Stop and Organize is off; while organizing, Organize shows
    // Stop and Process is off. Otherwise Organize works only after an analysis has ended. The
    // folder, Browse and Settings stay locked during either stage.
    const bool analysing = phase == Phase::Analysing;
    const bool organizing = phase == Phase::Organizing;
    m_process->setText(textOf(analysing ? kTextStop : kTextProcess));
    m_process->setEnabled(!organizing);
    m_organize->setText(textOf(organizing ? kTextStop : kTextOrganize));
    m_organize->setEnabled(organizing || phase == Phase::Analysed);
    m_settings->setEnabled(!analysing && !organizing);
    m_browse->setEnabled(!analysing && !organizing);
    m_folder->setEnabled(!analysing && !organizing);
    for (QToolButton* button : {m_process, m_organize}) {
        button->setAccessibleName(button->text());
    }
}

QString COrganizeView::categoryText(const CItem& item) const {
    const std::int32_t category = asOrganize(item).category;
    // A linear search of the categories taken at the last finished stage; an id not among them
    // reads as not available.
    for (const SCategory& known : m_categories) {
        if (known.id == category) {
            return qs(known.name);
        }
    }
    return textOf(kTextNotAvailable);
}

void COrganizeView::process() {
    // Process doubles as Stop while analysing.
    if (m_phase == Phase::Analysing) {
        stop();
        return;
    }
    if (m_workerActive) {
        return; // a stopped stage is still ending
    }
    std::string folder = m_folder->currentText().left(kFolderLimit).toStdString();
    // A refusal is shown and nothing starts: an empty folder gets an information box, any other
    // refusal a critical one.
    if (std::string refusal = checkOrganizeFolder(folder); !refusal.empty()) {
        message(folder.empty() ? QMessageBox::Information : QMessageBox::Critical, qs(refusal));
        return;
    }
    m_folder->setCurrentText(qs(folder));
    // Each folder enters the history once, at the top.
    if (m_folder->findText(qs(folder)) < 0) {
        m_folder->insertItem(0, qs(folder));
    }
    joinWorker();
    // The old rows point into the old engine's tree, so the list is cleared before that engine is
    // reset; every analysis gets a fresh engine.
    m_list->clearTree();
    m_engine.reset();
    m_engine = std::make_unique<Engine>(*this, *m_progress);
    m_engine->run().setFolder(folder);
    m_organizedFolder = folder;
    setPhase(Phase::Analysing);
    startWorker(Work::Analyse);
}

void COrganizeView::organize() {
    if (m_phase == Phase::Organizing) {
        stop();
        return;
    }
    // Organize needs a finished analysis, its engine, and no stage still ending.
    if (m_workerActive || m_phase != Phase::Analysed || !m_engine) {
        return;
    }
    // The move pass changes the tree, so the rows go first.
    m_list->clearTree();
    setPhase(Phase::Organizing);
    startWorker(Work::Organize);
}

void COrganizeView::stop() {
    if (m_engine) {
        m_engine->run().task().stop();
    }
    // The flag keeps onStageBegins from reopening the strip. The labels drop Stop at once, while
    // the phase changes only when the stage ends.
    m_stopped = true;
    m_process->setText(textOf(kTextProcess));
    m_organize->setText(textOf(kTextOrganize));
}

void COrganizeView::startWorker(Work work) {
    // Set before the thread starts, so process and organize refuse a new stage until onStageEnded
    // clears it.
    m_workerActive = true;
    m_stopped = false;
    m_worker = std::thread([this, work]() { runOnWorker(work); });
}

void COrganizeView::runOnWorker(Work work) {
    Engine& engine = *m_engine;
    COrganizeRun& run = engine.run();
    if (m_beforeStageForTesting) {
        m_beforeStageForTesting();
    }
    bool ok = false;
    if (work == Work::Analyse) {
        // Analysis runs only after a successful start. A refused start logs its reason when it
        // gives one, and ok stays false.
        if (run.start(SRunOptions{false, false}) == StageResult::Done) {
            ok = run.analyse() == StageResult::Done;
        } else if (!run.refusal().empty()) {
            engine.appendToPane("\n" + run.refusal(), LogStyle::Error);
        }
    } else {
        ok = run.apply() == StageResult::Done;
        if (ok) {
            run.finish();
        }
    }
    // Posted last, so the view handles the end after everything the stage posted.
    engine.post([work, ok](COrganizeView& view) { view.onStageEnded(work, ok); });
}

void COrganizeView::onStageBegins(int commandType) {
    // The first command of a stage emits taskStarted once; onStageEnded answers it with exactly
    // one taskFinished.
    if (!m_stageStarted) {
        m_stageStarted = true;
        emit taskStarted();
    }
    if (m_stopped) {
        return;
    }
    // kEnumerateLeft opens the analysis strip with the folder's name; any other command type opens
    // the transfer strip.
    if (commandType == kEnumerateLeft) {
        m_progress->openAnalysis();
        m_progress->showProgressText(kTextProcessingFolder, qs(m_organizedFolder));
        m_title->setStatus(textOf(kTextProcessing));
    } else {
        m_progress->openTransfer();
        m_title->setStatus(textOf(kTextApplying));
    }
}

void COrganizeView::showTree() {
    m_categories = m_engine->run().categories();
    const std::string& folder = m_engine->run().folder();
    // The root row shows the folder with a trailing slash: "/data" becomes "/data/", while "/"
    // stays "/".
    m_list->showTree(qs(folder == "/" ? folder : folder + "/"), m_engine->run().tree().items);
}

void COrganizeView::onStageEnded(Work work, bool ok) {
    // The worker returns right after posting this, so the join only reaps it.
    joinWorker();
    m_workerActive = false;
    m_progress->closeStrip();
    if (!ok) {
        m_title->setStatus(QString());
        // A stopped or refused analysis leaves nothing to organize; a stopped move pass leaves
        // what was classified, and "Process" reads the folder again.
        setPhase(Phase::Opened);
    } else if (work == Work::Analyse) {
        showTree();
        m_title->setStatus(qs(m_engine->run().folder()));
        setPhase(Phase::Analysed);
    } else {
        // The list still shows the tree of the analysis: what was moved, and where from.
        showTree();
        m_title->setStatus(textOf(kTextCompleted));
        setPhase(Phase::Organized);
    }
    // The main window counts the runs that started.
    if (m_stageStarted) {
        m_stageStarted = false;
        emit taskFinished(QString());
    }
    // StopAndWait's event loop quits on this signal.
    emit workerEnded();
}

void COrganizeView::joinWorker() {
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void COrganizeView::StopAndWait() {
    // With no stage active, at most a finished thread remains to reap.
    if (!m_workerActive) {
        joinWorker();
        return;
    }
    if (m_engine) {
        m_engine->run().task().stop();
    }
    // The loop is connected before m_workerActive is tested. onStageEnded runs only from this
    // thread's event loop, so the end cannot slip in between the test and exec.
    QEventLoop loop;
    connect(this, &COrganizeView::workerEnded, &loop, &QEventLoop::quit);
    if (m_workerActive) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    joinWorker();
}

QMessageBox::StandardButton COrganizeView::message(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, textOf(kTextProductName), text, QMessageBox::Ok, this);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::optional<QString> COrganizeView::pickFolder(const QString& start) {
    const QString picked = QFileDialog::getExistingDirectory(this, QString(), start);
    // An empty result, as from a cancelled dialog, gives nullopt, so the field keeps its text.
    if (picked.isEmpty()) {
        return std::nullopt;
    }
    return picked;
}

} // namespace tdv
