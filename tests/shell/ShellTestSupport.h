// The main window as the tests drive it: every question, dialog and balloon answered or recorded
// here, and views that only record what the window asks of them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QStringList>

#include "dialogs/DlgNewTask.h"
#include "persistence/CredentialVault.h"
#include "persistence/SettingsStore.h"
#include "shell/MainFrame.h"
#include "views/InterimTaskView.h"
#include "views/TaskView.h"

namespace tdv::test {

// What the window did to the recording views, in order: "run NAME", "stop NAME", "wait NAME",
// "destroyed NAME".
inline QStringList& viewEvents() {
    static QStringList events;
    return events;
}

class RecordingView : public CTaskView {
public:
    RecordingView(const STaskRecord& task, SettingsStore& store) : CTaskView(task, store) {}
    ~RecordingView() override { record(QStringLiteral("destroyed")); }
    RecordingView(const RecordingView&) = delete;
    RecordingView& operator=(const RecordingView&) = delete;

    void RunOrStop(bool run) override {
        record(run ? QStringLiteral("run") : QStringLiteral("stop"));
    }
    void StopAndWait() override { record(QStringLiteral("wait")); }
    void start() { emit taskStarted(); }
    void finish(const QString& name) { emit taskFinished(name); }

protected:
    void autoRun(int /*parameter*/) override {}

private:
    void record(const QString& what) {
        viewEvents() << what + QLatin1Char(' ') + QString::fromStdString(task().name);
    }
};

class TestFrame : public CMainFrame {
public:
    TestFrame(const std::string& path, bool recordingViews)
        : CMainFrame(path), m_recordingViews(recordingViews) {}

    // Every message box and confirmation shown, and the answers to give (Yes when none is
    // left; a confirmation takes Yes as its action, anything else as Cancel).
    QStringList messages;
    std::deque<QMessageBox::StandardButton> answers;
    // The action buttons of the confirmations shown.
    QStringList confirmActions;
    // Whether the desktop has a system tray.
    bool hasTray = true;
    // The text typed into the label dialogs; nothing: cancelled.
    std::optional<QString> labelName;
    QStringList labelCaptions;
    std::optional<QString> changedLabel;
    // Fills the new-task dialog; returns false to cancel it.
    std::function<bool(CDlgNewTask&)> fillNewTask = [](CDlgNewTask&) {
        return true;
    };
    QStringList balloons;
    // Runs the dialogs of the global commands (the task list, Options, ...); 0 when unset.
    std::function<int(QDialog&)> onDialog;
    // Every task gets the interim view, whatever its kind (set before create()).
    bool interimViews = false;

    RecordingView* recordingView(std::size_t position) const {
        return static_cast<RecordingView*>(views().at(position));
    }

protected:
    QMessageBox::StandardButton message(QMessageBox::Icon /*icon*/, const QString& text,
                                        QMessageBox::StandardButtons /*buttons*/) override {
        messages << text;
        if (answers.empty()) {
            return QMessageBox::Yes;
        }
        const QMessageBox::StandardButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool confirm(const QString& text, const QString& action) override {
        confirmActions << action;
        return message(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::Cancel) ==
               QMessageBox::Yes;
    }
    [[nodiscard]] bool trayAvailable() const override { return hasTray; }
    std::optional<QString> askLabelName(const QString& caption, const QString& name) override {
        labelCaptions << caption + QStringLiteral(": ") + name;
        return labelName;
    }
    std::optional<QString> askChangeLabel(const QStringList& /*labels*/,
                                          const QString& /*current*/) override {
        return changedLabel;
    }
    bool runNewTaskDialog(CDlgNewTask& dialog) override { return fillNewTask(dialog); }
    int runDialog(QDialog& dialog) override { return onDialog ? onDialog(dialog) : 0; }
    void showBalloon(const QString& title, const QString& text) override {
        balloons << title + QStringLiteral(": ") + text;
    }
    CTaskView* createView(const STaskRecord& task) override {
        if (m_recordingViews) {
            return new RecordingView(task, store());
        }
        if (interimViews) {
            return new CInterimTaskView(task, store());
        }
        return CMainFrame::createView(task);
    }

private:
    bool m_recordingViews;
};

// The labels and tasks a fresh store reads from the file: "labels: A,B; tasks: name@label,...".
inline QString storedState(const std::string& path) {
    const std::unique_ptr<CredentialVault> vault = openCredentialVault(path);
    SettingsStore store(path, vault.get());
    std::vector<std::string> labels;
    if (const SettingsResult loaded = store.LoadAll(labels); !loaded) {
        return QStringLiteral("not loaded: ") + QString::fromStdString(loaded.text());
    }
    QStringList labelTexts;
    for (const std::string& label : labels) {
        labelTexts << QString::fromStdString(label);
    }
    QStringList taskTexts;
    for (const auto& task : store.tasks()) {
        taskTexts << QString::fromStdString(task->name + "@" + task->label);
    }
    return QStringLiteral("labels: ") + labelTexts.join(QLatin1Char(',')) +
           QStringLiteral("; tasks: ") + taskTexts.join(QLatin1Char(','));
}

} // namespace tdv::test
