// What the task views' tests share: a settings store in a temporary folder that holds the task
// under test, and waiting until a view's worker has ended.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <QTest>

#include "persistence/CredentialVault.h"
#include "persistence/SettingsStore.h"
#include "tests/support/TempDir.h"

namespace tdv::test {

// A loaded settings store, with its vault, at settingsPath; false when it does not load.
[[nodiscard]] inline bool openViewStore(const std::string& settingsPath,
                                        std::unique_ptr<CredentialVault>& vault,
                                        std::unique_ptr<SettingsStore>& store) {
    vault = openCredentialVault(settingsPath);
    store = std::make_unique<SettingsStore>(settingsPath, vault.get());
    std::vector<std::string> labels;
    return static_cast<bool>(store->LoadAll(labels));
}

// Stores task and keeps it in the store's list; the record the view's tests change, or null when
// storing failed.
[[nodiscard]] inline STaskRecord* addViewTask(SettingsStore& store,
                                              std::unique_ptr<STaskRecord> task) {
    if (!store.AddTask(*task)) {
        return nullptr;
    }
    STaskRecord* added = task.get();
    store.tasks().push_back(std::move(task));
    return added;
}

// Waits until the worker of the view's last stage has ended and the view took its results.
template <class View> void waitForWorker(View& view) {
    QSignalSpy ended(&view, &View::workerEnded);
    QVERIFY(ended.wait(30'000));
}

} // namespace tdv::test
