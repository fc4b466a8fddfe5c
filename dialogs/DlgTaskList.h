// CDlgTaskList: every task in one list with its folders, last run, kind, trigger and next
// scheduled run; "Change Run Times" opens the chosen task's settings at the Times page.
//
// The dialog edits the records it is given; storing them and registering them again with the
// triggers is the caller's (taskChanged), since only it owns the store, the views and the
// registries. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QDialog>

#include "model/TaskRecord.h"

class QTreeWidget;

namespace tdv {

class CDlgTaskSettings;

class CDlgTaskList : public QDialog {
    Q_OBJECT

public:
    // tasks: the records shown, in task order (not owned; they outlive the dialog).
    // nextRun: a task's next scheduled run in seconds since 1970, 0 for none.
    // twentyFourHour: the option "24h", for the settings dialog's Times page.
    CDlgTaskList(const QString& caption, std::vector<STaskRecord*> tasks,
                 std::function<std::int64_t(const STaskRecord&)> nextRun, bool twentyFourHour,
                 QWidget* parent = nullptr);

    // After OK in a task's settings, with the record holding the new values: position in tasks.
    std::function<void(std::size_t position)> taskChanged;

    // "Change Run Times": "Nothing selected" without a row, else the settings of its task.
    void changeRunTimes();
    // Rewrites every row from its record.
    void refresh();

    [[nodiscard]] QTreeWidget* list() const { return m_list; }

    // While set, the settings dialog is not shown: the hook answers it (true: OK, after calling
    // the dialog's accept()).
    std::function<bool(CDlgTaskSettings&)> settingsHookForTesting;

private:
    void fillRow(std::size_t position);

    std::vector<STaskRecord*> m_tasks;
    std::function<std::int64_t(const STaskRecord&)> m_nextRun;
    bool m_twentyFourHour;
    QTreeWidget* m_list;
};

} // namespace tdv
