#include "shell/VolumeArrivals.h"

#include "engine/Triggers.h"
#include "model/TaskRecord.h"
#include "platform/Volumes.h"

namespace tdv {
namespace {

// How long one wait lasts: the longest the destructor waits for the thread.
constexpr int kWaitMs = 250;

} // namespace

CVolumeArrivals::CVolumeArrivals(QObject* parent)
    : QObject(parent), m_watcher(std::make_unique<CVolumeWatcher>()) {}

CVolumeArrivals::~CVolumeArrivals() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CVolumeArrivals::start() {
    if (m_thread.joinable()) {
        return;
    }
    static_cast<void>(m_watcher->waitForArrivals(0));
    m_thread = std::thread([this] {
        while (!m_stop) {
            for (const SVolume& volume : m_watcher->waitForArrivals(kWaitMs)) {
                const std::string name = volumeName(volume);
                if (name.empty()) {
                    continue; // no task can name a volume without label or UUID
                }
                // Queued onto the GUI thread, with this object as the context: a call still
                // pending when the object is destroyed is dropped with it.
                QMetaObject::invokeMethod(
                    this,
                    [this, name = QString::fromStdString(name),
                     mountPoint = QString::fromStdString(volume.mountPoint)] {
                        emit volumeArrived(name, mountPoint);
                    },
                    Qt::QueuedConnection);
            }
        }
    });
}

int runTasksOnVolume(const std::string& volumeName, const std::vector<const STaskRecord*>& tasks,
                     const std::vector<IAutoRunTarget*>& views) {
    const std::string tag = volumeTag(volumeName);
    int started = 0;
    for (std::size_t i = 0; i < tasks.size() && i < views.size(); ++i) {
        if (tasks[i] != nullptr && views[i] != nullptr && taskMatchesVolume(*tasks[i], tag)) {
            views[i]->AutoRun(kAutoRunAnalyse);
            ++started;
        }
    }
    return started;
}

} // namespace tdv
