#include "views/TaskView.h"

namespace tdv {

CTaskView::CTaskView(const STaskRecord& task, SettingsStore& store, QWidget* parent)
    : QWidget(parent), m_task(task), m_store(store) {
    m_delayTimer.setSingleShot(true);
    connect(&m_delayTimer, &QTimer::timeout, this, [this]() { autoRun(kAutoRunAnalyse); });
}

CTaskView::~CTaskView() = default;

void CTaskView::AutoRun(int parameter) {
    // Queued with the view as context: a view destroyed before the call arrives drops it. The
    // main window unregisters a task before it destroys its view, so no call can come later.
    QMetaObject::invokeMethod(
        this, [this, parameter]() { autoRun(parameter); }, Qt::QueuedConnection);
}

std::vector<SVolume> CTaskView::volumes() const {
    return m_volumesInjected ? m_volumesForTesting : mountedVolumes();
}

bool CTaskView::QueryBusy() {
    return m_busy.load();
}

void CTaskView::SetDelayTimer(int milliseconds) {
    QMetaObject::invokeMethod(
        this, [this, milliseconds]() { m_delayTimer.start(milliseconds); }, Qt::QueuedConnection);
}

} // namespace tdv
