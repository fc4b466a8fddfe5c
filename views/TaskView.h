// CTaskView: what the main window needs of a task's tab page, whatever the task's kind. A view
// holds its own copy of the task record (the settings store keeps the stored one), runs the task
// and tells the main window when a run starts and ends.
//
// Threads: everything but AutoRun, QueryBusy and SetDelayTimer is called on the GUI thread. Those
// three are the triggers' side (IAutoRunTarget): the schedule and real-time registries call them
// from their own threads with their locks held, so they never wait: AutoRun and SetDelayTimer
// queue their work onto the GUI thread, QueryBusy reads a flag.
#pragma once

#include <atomic>
#include <vector>

#include <QString>
#include <QTimer>
#include <QWidget>

#include "engine/Triggers.h"
#include "model/TaskRecord.h"
#include "platform/Volumes.h"

class QTreeWidgetItem;

namespace tdv {

class SettingsStore;

class CTaskView : public QWidget, public IAutoRunTarget {
    Q_OBJECT

public:
    // store: not owned, outlives the view.
    CTaskView(const STaskRecord& task, SettingsStore& store, QWidget* parent = nullptr);
    ~CTaskView() override;
    CTaskView(const CTaskView&) = delete;
    CTaskView& operator=(const CTaskView&) = delete;

    // The view's copy of the task; whoever changes the stored task changes this copy too.
    [[nodiscard]] STaskRecord& task() { return m_task; }
    [[nodiscard]] const STaskRecord& task() const { return m_task; }
    [[nodiscard]] SettingsStore& store() { return m_store; }
    // The task's item in the main window's tree, or null when its label has none.
    [[nodiscard]] QTreeWidgetItem* treeItem() const { return m_treeItem; }
    void setTreeItem(QTreeWidgetItem* item) { m_treeItem = item; }

    // run: start an automatic run unless one is going on; !run: stop the run going on.
    virtual void RunOrStop(bool run) = 0;
    // Stops the run going on and returns once its worker has ended. Keeps the event loop running
    // meanwhile, so a worker waiting for the GUI thread cannot deadlock it.
    virtual void StopAndWait() = 0;
    // The task's name or label changed: the view shows the new one.
    virtual void taskChanged() {}

    // The mounted volumes the view decides label paths by: the system's, or the tests' list.
    [[nodiscard]] std::vector<SVolume> volumes() const;
    void setVolumesForTesting(std::vector<SVolume> volumes) {
        m_volumesForTesting = std::move(volumes);
        m_volumesInjected = true;
    }

    // IAutoRunTarget, from any thread.
    void AutoRun(int parameter) final;
    [[nodiscard]] bool QueryBusy() final;
    void SetDelayTimer(int milliseconds) final;

signals:
    // The first stage of a run began.
    void taskStarted();
    // A run ended (empty name), or its apply completed (the task's name): the main window counts
    // the first kind and may show a balloon for the second.
    void taskFinished(const QString& name);
    // The task's settings or locations changed and were stored: the main window registers it
    // again with the triggers and shows its name.
    void taskEdited();

protected:
    // On the GUI thread: an automatic run, ignored while one is going on.
    virtual void autoRun(int parameter) = 0;
    // Set while a run is going on; QueryBusy answers it.
    void setBusy(bool busy) { m_busy.store(busy); }

private:
    STaskRecord m_task;
    SettingsStore& m_store;
    QTreeWidgetItem* m_treeItem = nullptr;
    std::atomic<bool> m_busy{false};
    QTimer m_delayTimer;
    std::vector<SVolume> m_volumesForTesting;
    bool m_volumesInjected = false;
};

} // namespace tdv
