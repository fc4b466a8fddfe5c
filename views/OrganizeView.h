// COrganizeView: the tab page that sorts the content of one local folder into category folders
// by file type. The folder is typed or picked each time; the view belongs to no stored task.
// "Process" reads and classifies the folder and lists the tree with each item's category before
// anything moves; "Organize" then moves the classified items into their category folders. The
// engine's organize run does the work on a thread of the view's own; nothing at a target is ever
// replaced. GUI thread only, but for the worker's queued calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QMessageBox>
#include <QString>
#include <QWidget>

#include "engine/Organize.h"

class QComboBox;
class QToolButton;

namespace tdv {

class CItemTreeList;
class CLogPane;
class CProgressStrip;
class CTitleStrip;

class COrganizeView : public QWidget {
    Q_OBJECT

public:
    enum class Phase { Opened, Analysing, Analysed, Organizing, Organized };

    explicit COrganizeView(QWidget* parent = nullptr);
    ~COrganizeView() override;

    // "Process": reads and classifies the folder, or stops the stage that runs.
    void process();
    // "Organize": moves the classified items, or stops the move pass.
    void organize();
    // Stops the stage that runs and returns once its worker has ended, keeping the event loop
    // running meanwhile.
    void StopAndWait();

    [[nodiscard]] Phase phase() const { return m_phase; }
    [[nodiscard]] QComboBox* folderField() const { return m_folder; }
    [[nodiscard]] QToolButton* processButton() const { return m_process; }
    [[nodiscard]] QToolButton* organizeButton() const { return m_organize; }
    [[nodiscard]] QToolButton* browseButton() const { return m_browse; }
    [[nodiscard]] CTitleStrip* titleStrip() const { return m_title; }
    [[nodiscard]] CLogPane* logPane() const { return m_log; }
    [[nodiscard]] CItemTreeList* resultsList() const { return m_list; }

    // Called on the worker thread right before each stage begins: a test can hold it there.
    void setBeforeStageForTesting(std::function<void()> hook) {
        m_beforeStageForTesting = std::move(hook);
    }

signals:
    void taskStarted();
    void taskFinished(const QString& name);
    // The worker of the last stage has ended and its result was taken.
    void workerEnded();

protected:
    virtual QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& text);
    // The folder picked; nothing when cancelled.
    virtual std::optional<QString> pickFolder(const QString& start);

private:
    class Engine;
    enum class Work { Analyse, Organize };

    void buildToolbar();
    void setPhase(Phase phase);
    void stop();
    void startWorker(Work work);
    void runOnWorker(Work work);
    void onStageBegins(int commandType);
    void onStageEnded(Work work, bool ok);
    void showTree();
    void joinWorker();
    [[nodiscard]] QString categoryText(const CItem& item) const;

    QComboBox* m_folder = nullptr;
    QToolButton* m_browse = nullptr;
    QToolButton* m_settings = nullptr;
    QToolButton* m_process = nullptr;
    QToolButton* m_organize = nullptr;
    CTitleStrip* m_title = nullptr;
    CProgressStrip* m_progress = nullptr;
    CLogPane* m_log = nullptr;
    CItemTreeList* m_list = nullptr;

    Phase m_phase = Phase::Opened;
    bool m_workerActive = false;
    bool m_stopped = false;
    bool m_stageStarted = false; // taskStarted went out for the stage that runs
    std::string m_organizedFolder;
    std::vector<SCategory> m_categories;
    std::unique_ptr<Engine> m_engine;
    std::thread m_worker;
    std::function<void()> m_beforeStageForTesting;
};

} // namespace tdv
