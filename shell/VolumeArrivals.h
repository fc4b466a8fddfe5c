// Drive arrivals for the main window. A thread of its own waits on the mount table (the GUI
// thread never blocks on it) and hands every newly mounted removable volume to the GUI thread
// as a queued signal; runTasksOnVolume then starts the tasks that name the volume.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>

namespace tdv {

class CVolumeWatcher;
class IAutoRunTarget;
struct STaskRecord;

class CVolumeArrivals : public QObject {
    Q_OBJECT

public:
    explicit CVolumeArrivals(QObject* parent = nullptr);
    // Stops the thread; it ends within one wait of the watcher (a quarter of a second).
    ~CVolumeArrivals() override;

    // Takes the mount table as it is now (what is mounted already is no arrival) and starts
    // waiting. Once only.
    void start();

signals:
    // name: the volume's label, or its UUID when it has none (never empty). Emitted on the
    // thread of this object.
    void volumeArrived(const QString& name, const QString& mountPoint);

private:
    std::unique_ptr<CVolumeWatcher> m_watcher;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends AutoRun(kAutoRunAnalyse) to the view of every task that is started by its removable
// drives and names the volume (taskMatchesVolume), in task-list order; views[i] belongs to
// tasks[i], and a task without a view (nullptr, or past the end) is passed over. Returns how
// many views were asked.
int runTasksOnVolume(const std::string& volumeName, const std::vector<const STaskRecord*>& tasks,
                     const std::vector<IAutoRunTarget*>& views);

} // namespace tdv
