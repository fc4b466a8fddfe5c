/*
 * Shows a list of task records, one row per record in the given order, with name, folders, last
 * run, kind, trigger and next run; row i is always m_tasks[i], since the list is not sorted.
 * changeRunTimes takes the selected row and opens CDlgTaskSettings at its Times page on a copy of
 * that record. On OK it copies the whole edit back; on Cancel it copies back only the exceptions,
 * which the settings dialog edits in place. In both of those cases it calls taskChanged with the
 * position, then refresh() rewrites every row from its record.
 */
#include "dialogs/DlgTaskList.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "dialogs/DlgTaskSettings.h"
#include "dialogs/MessageBoxes.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

QString text(int number) {
    return QString::fromStdString(LookupText(number));
}

QString qs(const std::string& value) {
    return QString::fromStdString(value);
}

// A kind outside the four known values gives an empty cell.
QString kindText(std::uint8_t kind) {
    switch (kind) {
    case kTaskTwoWay:
        return text(kTextTwoWaySynchronization);
    case kTaskOneWay:
        return text(kTextOneWaySynchronization);
    case kTaskCustom:
        return text(kTextCustom);
    case kTaskBackup:
        return text(kTextBackUp);
    default:
        return {};
    }
}

// A task started by its drives shows no run type: there is no short word for it.
QString triggerText(std::uint8_t trigger) {
    switch (trigger) {
    case kTriggerManual:
        return text(kTextManual);
    case kTriggerRealTime:
        return text(kTextRealTime);
    case kTriggerScheduled:
        return text(kTextPageTimes);
    default:
        return {};
    }
}

// The order must match both the header array in the constructor and the cells array in fillRow.
enum Column {
    kColumnTask,
    kColumnSource,
    kColumnDestination,
    kColumnLastRun,
    kColumnType,
    kColumnRunType,
    kColumnNextRun
};

} // namespace

CDlgTaskList::CDlgTaskList(const QString& caption, std::vector<STaskRecord*> tasks,
                           std::function<std::int64_t(const STaskRecord&)> nextRun,
                           bool twentyFourHour, QWidget* parent)
    : QDialog(parent), m_tasks(std::move(tasks)), m_nextRun(std::move(nextRun)),
      m_twentyFourHour(twentyFourHour) {
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    m_list = new QTreeWidget(this);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setAllColumnsShowFocus(true);
    m_list->setAccessibleName(caption);
    // Pairs of header text number and guide width in pixels at an average character width of 8.
    const std::pair<int, int> columns[] = {
        {kTextTask, 140}, {kTextSource, 140}, {kTextDestination, 140}, {kTextLastRun, 120},
        {kTextType, 75},  {kTextRunType, 70}, {kTextNextRun, 120}};
    QStringList headers;
    for (const auto& [textNumber, width] : columns) {
        headers << text(textNumber);
    }
    m_list->setHeaderLabels(headers);
    // The widths are pixels at the usual font; they grow with it.
    const int unit = m_list->fontMetrics().averageCharWidth();
    int total = 0;
    for (int i = 0; i < static_cast<int>(std::size(columns)); ++i) {
        m_list->setColumnWidth(i, columns[i].second * unit / 8);
        total += columns[i].second * unit / 8;
    }
    layout->addWidget(m_list);

    auto* buttons = new QDialogButtonBox(this);
    auto* change =
        buttons->addButton(QStringLiteral("Change Run Times"), QDialogButtonBox::ActionRole);
    setControlId(change, kControlChangeRunTimes);
    auto* close = buttons->addButton(QStringLiteral("&Close"), QDialogButtonBox::RejectRole);
    setControlId(close, kControlClose);
    connect(change, &QPushButton::clicked, this, &CDlgTaskList::changeRunTimes);
    // Close has the reject role, so closing the dialog ends it with Rejected; edits made through
    // changeRunTimes are already in the records by then.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Activating a row ignores the activated item and acts on the current selection, the same as
    // the button.
    connect(m_list, &QTreeWidget::itemActivated, this, &CDlgTaskList::changeRunTimes);
    layout->addWidget(buttons);

    // Each item is created first, because fillRow finds its row by index.
    for (std::size_t position = 0; position < m_tasks.size(); ++position) {
        new QTreeWidgetItem(m_list);
        fillRow(position);
    }
    // Dates, kinds and run types are short: they are shown whole, wider than the guide widths
    // where the font or the language needs it; paths and names keep theirs (tool tips).
    for (const int column : {kColumnLastRun, kColumnType, kColumnRunType, kColumnNextRun}) {
        // Each short column is fitted to its contents but never made narrower than its guide, and
        // any growth is added to the minimum width. Example: guide 75, contents 90 gives width 90
        // and adds 15 to total.
        const int guide = m_list->columnWidth(column);
        m_list->resizeColumnToContents(column);
        total += std::max(0, m_list->columnWidth(column) - guide);
        m_list->setColumnWidth(column, std::max(guide, m_list->columnWidth(column)));
    }
    m_list->setMinimumWidth(total + 24);
    TranslateControls(this);
    nameControlsByText(this);
    // Set again because nameControlsByText may rename controls from their texts.
    m_list->setAccessibleName(caption);
    m_list->setFocus();
}

void CDlgTaskList::fillRow(std::size_t position) {
    const STaskRecord& task = *m_tasks[position];
    QTreeWidgetItem* row = m_list->topLevelItem(static_cast<int>(position));
    // With no nextRun callback, or a result of 0, the next-run cell is left empty.
    const std::int64_t next = m_nextRun ? m_nextRun(task) : 0;
    const QString cells[] = {qs(task.name),
                             qs(task.leftPath),
                             qs(task.rightPath),
                             qs(dateTimeText(task.lastRun)),
                             kindText(task.kind),
                             triggerText(task.Trigger),
                             next != 0 ? qs(dateTimeText(next)) : QString()};
    // The tooltip repeats the full text, so paths cut off by narrow columns can still be read.
    for (int column = 0; column < static_cast<int>(std::size(cells)); ++column) {
        row->setText(column, cells[column]);
        row->setToolTip(column, cells[column]);
    }
}

void CDlgTaskList::refresh() {
    for (std::size_t position = 0; position < m_tasks.size(); ++position) {
        fillRow(position);
    }
}

void CDlgTaskList::changeRunTimes() {
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) {
        showMessage(this, MessageKind::Information, text(kTextNothingSelected));
        return;
    }
    const int row = m_list->indexOfTopLevelItem(selected.front());
    // Guards against an item index that does not match a record, so an out-of-range row does
    // nothing.
    if (row < 0 || static_cast<std::size_t>(row) >= m_tasks.size()) {
        return;
    }
    const auto position = static_cast<std::size_t>(row);
    STaskRecord& task = *m_tasks[position];
    // A copy, so that Cancel leaves the task as it was (but for the exceptions page's own
    // edits, which the settings dialog keeps by design).
    STaskRecord edited = task;
    // The caption uses the name before editing; the last argument opens the dialog at the Times
    // page.
    CDlgTaskSettings dialog(
        edited, text(kTextSettings) + QStringLiteral(" (") + qs(task.name) + QLatin1Char(')'),
        m_twentyFourHour, true, this);
    // When the test hook is set it replaces exec() and gives the OK or Cancel answer.
    const bool accepted = settingsHookForTesting ? settingsHookForTesting(dialog)
                                                 : dialog.exec() == QDialog::Accepted;
    if (accepted) {
        task = edited;
    } else if (edited.exceptions != task.exceptions) {
        task.exceptions = edited.exceptions;
    } else {
        // With no change at all, taskChanged is not called and no row is rewritten.
        return;
    }
    // Called both after OK and after a cancel that kept changed exceptions.
    if (taskChanged) {
        taskChanged(position);
    }
    refresh();
}

} // namespace tdv
