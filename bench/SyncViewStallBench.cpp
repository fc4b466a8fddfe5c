// How long the GUI thread's event loop stalls while the synchronization view analyses and
// applies a large plan: 100 000 small files on the left (100 folders of 1 000), an empty right
// side, through the real view with its list, log pane and progress strip. A timer that fires
// every 5 ms measures its own lateness; the longest gap between two ticks is the longest time
// the window could not answer. The target is at most 100 ms during the apply.
//
// A driver program, not a test: run it on a quiet machine with a private HOME and
// XDG_CONFIG_HOME, e.g. `QT_QPA_PLATFORM=offscreen sync_view_stall_bench [files]`.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QToolButton>

#include "persistence/CredentialVault.h"
#include "persistence/SettingsStore.h"
#include "views/SyncView.h"

namespace {

namespace fs = std::filesystem;

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    in >> one >> five;
    return one + " " + five;
}

// The longest gap between ticks of a 5 ms timer while it runs.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this]() {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            if (now - m_last > 100'000'000) {
                ++m_over100;
            }
            m_last = now;
        });
    }
    void start() {
        m_longest = 0;
        m_over100 = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    [[nodiscard]] double longestMs() const { return static_cast<double>(m_longest) / 1e6; }
    [[nodiscard]] int over100() const { return m_over100; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    int m_over100 = 0;
};

// Runs the event loop until the view's worker has ended.
void waitForWorker(tdv::CSyncView& view) {
    QEventLoop loop;
    QObject::connect(&view, &tdv::CSyncView::workerEnded, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const fs::path root = fs::temp_directory_path() / ("tdv-stall-" + std::to_string(::getpid()));
    fs::create_directories(root / "config");
    fs::create_directories(root / "right");
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / "left" / ("folder" + std::to_string(i / 1000));
        if (i % 1000 == 0) {
            fs::create_directories(folder);
        }
        std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << "content " << i;
    }

    int status = 0;
    {
        const std::string settings = (root / "config/settings.dat").string();
        auto vault = tdv::openCredentialVault(settings);
        tdv::SettingsStore store(settings, vault.get());
        std::vector<std::string> labels;
        if (!store.LoadAll(labels)) {
            std::fprintf(stderr, "cannot open %s\n", settings.c_str());
            return 1;
        }
        auto task = std::make_unique<tdv::STaskRecord>();
        task->name = "Stall";
        task->kind = tdv::kTaskOneWay;
        task->applyRulePreset();
        task->leftPath = (root / "left").string();
        task->rightPath = (root / "right").string();
        if (!store.AddTask(*task)) {
            return 1;
        }
        tdv::STaskRecord& record = *task;
        store.tasks().push_back(std::move(task));

        tdv::CSyncView view(record, store);
        view.resize(1000, 700);
        view.show();
        StallMeter meter;
        QElapsedTimer clock;

        meter.start();
        clock.start();
        view.processButton()->click();
        waitForWorker(view);
        meter.stop();
        const double analyseSeconds = static_cast<double>(clock.elapsed()) / 1000.0;
        const double analyseStall = meter.longestMs();
        const int analyseOver = meter.over100();

        const std::string loadBefore = loadAverage();
        meter.start();
        clock.restart();
        view.syncButton()->click();
        waitForWorker(view);
        meter.stop();
        const double applySeconds = static_cast<double>(clock.elapsed()) / 1000.0;

        std::size_t copied = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root / "right")) {
            copied += entry.is_regular_file() ? 1 : 0;
        }
        std::printf("files %d, copied %zu\n", files, copied);
        std::printf("analysis: %.2f s, longest stall %.1f ms, stalls over 100 ms: %d\n",
                    analyseSeconds, analyseStall, analyseOver);
        std::printf("apply and check analysis: %.2f s, longest stall %.1f ms, stalls over 100 ms: "
                    "%d\n",
                    applySeconds, meter.longestMs(), meter.over100());
        std::printf("load average (1, 5 min) before the apply: %s, after: %s\n", loadBefore.c_str(),
                    loadAverage().c_str());
        status = copied == static_cast<std::size_t>(files) ? 0 : 1;
        view.StopAndWait();
    }
    fs::remove_all(root);
    return status;
}
