// The synchronization view's comparison list beyond its rows: the "View" strip with its filter
// menu (the filter is the shared "Disp" option), the row menu with the person's changes to the
// plan, and the columns' widths.
#include <algorithm>
#include <functional>

#include <QAction>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "engine/PlanEdits.h"
#include "persistence/SettingsStore.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/ComparisonModel.h"
#include "views/SyncView.h"
#include "views/TaskFrame.h"
#include "views/ViewText.h"

namespace tdv {
namespace {

// A menu entry: its command id, also used as the action's control id, and the English text handed
// to controlText with that id.
struct SMenuEntry {
    int command;
    const char* english;
};

// In menu order; the filter id doubles as the action's data, which filterEntry and
// englishFilterText search by.
constexpr SMenuEntry kFilterEntries[] = {
    {kFilterAll, "&All"},
    {kFilterDifferences, "&Differences"},
    {kFilterCopyToRight, "Copy &Left to Right"},
    {kFilterCopyToLeft, "Copy &Right to Left"},
    {kFilterDeleteLeft, "&Delete Left"},
    {kFilterDeleteRight, "D&elete Right"},
    {kFilterDeleteBoth, "Delete &Both"},
    {kFilterExceptions, "&Exceptions"},
};

// These ids are the actions' data and control ids; runRowCommand and prepareRowMenu branch on
// them.
enum RowCommand : int {
    kOpenLeft = 32789,
    kOpenRight = 32790,
    kDeleteLeft = 32791,
    kDeleteRight = 32792,
    kDeleteBoth = 32793,
    kCopyToLeft = 32794,
    kCopyToRight = 32795,
    kUseCurrentSettings = 32797,
    kExclude = 32798,
    kExcludeAll = 32799,
};

// In menu order; 0 is a separator.
constexpr SMenuEntry kRowEntries[] = {
    {kOpenLeft, "Open Left"},
    {kOpenRight, "Open Right"},
    {0, nullptr},
    {kCopyToLeft, "Copy to Left"},
    {kCopyToRight, "Copy to Right"},
    {0, nullptr},
    {kDeleteLeft, "Delete Left"},
    {kDeleteRight, "Delete Right"},
    {kDeleteBoth, "Delete Both"},
    {0, nullptr},
    {kUseCurrentSettings, "Use Current Settings"},
    {0, nullptr},
    {kExclude, "Exclude"},
    {kExcludeAll, "Exclude All"},
};

// A linear search of the filter table by id; an id that is not in the table gets the literal at
// the end instead of a menu text.
const char* englishFilterText(int filter) {
    for (const SMenuEntry& entry : kFilterEntries) {
        if (entry.command == filter) {
            return entry.english;
        }
    }
    return "";
}

// The action a command sets on the row's items; -1 for the commands that set none.
int actionOf(int command) {
    // Only the copy and delete commands change the plan's action; open, use-current-settings and
    // the exclude commands are handled in runRowCommand before it calls this.
    switch (command) {
    case kCopyToRight:
        return kActionCopyLeftToRight;
    case kCopyToLeft:
        return kActionCopyRightToLeft;
    case kDeleteLeft:
        return kActionDeleteLeft;
    case kDeleteRight:
        return kActionDeleteRight;
    case kDeleteBoth:
        return kActionDeleteBoth;
    default:
        return -1;
    }
}

// The Menu key opens the row menu of the current row, where the mouse is of no account.
class KeyboardMenuFilter : public QObject {
public:
    // Parented to the list, so it is deleted with it; the caller installs it on the list.
    KeyboardMenuFilter(QTreeView* list, std::function<void(const QModelIndex&, QPoint)> open)
        : QObject(list), m_list(list), m_open(std::move(open)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Mouse context menus and every other event pass through untouched to the list's
        // custom-menu signal.
        if (watched != m_list || event->type() != QEvent::ContextMenu ||
            static_cast<QContextMenuEvent*>(event)->reason() != QContextMenuEvent::Keyboard) {
            return false;
        }
        const QModelIndex current = m_list->currentIndex();
        // visualRect is in viewport coordinates, the same ones the custom-menu signal gives, so
        // the shared opener maps both the same way.
        m_open(current, m_list->visualRect(current).center());
        // Consuming the event keeps the list from also emitting customContextMenuRequested for
        // this key press.
        return true;
    }

private:
    QTreeView* m_list;
    std::function<void(const QModelIndex&, QPoint)> m_open;
};

// Calls back when the list's visible width changes.
class ResizeFilter : public QObject {
public:
    // Parented to the watched widget and installed on it at once, so the caller need not keep a
    // pointer.
    ResizeFilter(QWidget* watched, std::function<void()> resized)
        : QObject(watched), m_resized(std::move(resized)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            m_resized();
        }
        // Always false, so the viewport still handles its own resize.
        return false;
    }

private:
    std::function<void()> m_resized;
};

} // namespace

// Needs m_model already made and the view's layout to be a QVBoxLayout, since the strip is
// appended through that cast.
void CSyncView::buildViewStrip() {
    auto* strip = new QToolBar(this);
    strip->setToolButtonStyle(Qt::ToolButtonTextOnly);
    static_cast<QVBoxLayout*>(layout())->addWidget(strip);
    m_view = new QToolButton(strip);
    m_view->setText(textOf(kTextView));
    m_view->setAccessibleName(m_view->text());
    m_view->setPopupMode(QToolButton::InstantPopup);
    strip->addWidget(m_view);

    m_filterMenu = new QMenu(m_view);
    m_filters = new QActionGroup(this);
    m_filters->setExclusive(true);
    for (const SMenuEntry& entry : kFilterEntries) {
        QAction* action = m_filterMenu->addAction(controlText(entry.command, entry.english));
        action->setCheckable(true);
        action->setData(entry.command);
        setControlId(action, entry.command);
        m_filters->addAction(action);
        const int filter = entry.command;
        connect(action, &QAction::triggered, this, [this, filter]() { chooseFilter(filter); });
    }
    m_view->setMenu(m_filterMenu);
    connect(m_filterMenu, &QMenu::aboutToShow, this, &CSyncView::updateFilterEntries);

    // The filter in force is the one last chosen in any synchronization view.
    int filter = kFilterAll;
    {
        // The lock is held only for the read; the option is shared with the other synchronization
        // views through the store.
        const std::lock_guard guard(store().lock());
        filter = store().options().Disp;
    }
    // The check mark follows the filter the model kept after setFilter, not the stored value as
    // read.
    m_model->setFilter(filter);
    filterEntry(m_model->filter())->setChecked(true);
    updateFilterEntries();
}

// Searches the exclusive group by the id kept in each action's data; null when no entry carries
// that id.
QAction* CSyncView::filterEntry(int filter) const {
    for (QAction* action : m_filters->actions()) {
        if (action->data().toInt() == filter) {
            return action;
        }
    }
    return nullptr;
}

// Connected to aboutToShow, so texts and counts reflect the trees as they are when the menu opens.
void CSyncView::updateFilterEntries() {
    for (QAction* action : m_filters->actions()) {
        const int filter = action->data().toInt();
        action->setText(
            m_model->filterEntryText(filter, controlText(filter, englishFilterText(filter))));
        // "All" stays enabled even with nothing to show, so the person can always get back to it;
        // any other filter needs at least one row.
        action->setEnabled(filter == kFilterAll || m_model->filterCount(filter) > 0);
    }
}

// Ignored while a stage runs; the model, the check mark, the shared option and the settings file
// are then updated in that order.
void CSyncView::chooseFilter(int filter) {
    if (m_running) {
        return;
    }
    m_model->setFilter(filter);
    filterEntry(m_model->filter())->setChecked(true);
    {
        const std::lock_guard guard(store().lock());
        store().options().Disp = m_model->filter();
    }
    // A failed save is only logged: the filter stays in force in the model and in the options in
    // memory.
    if (const SettingsResult result = store().SaveOptions(); !result) {
        m_log->appendEntry(QLatin1Char('\n') + qs(result.text()), LogStyle::Error);
    }
    // The summary is refreshed only when there is an analysis for it to describe.
    if (m_model->hasAnalysis()) {
        m_title->setStatus(m_model->summaryText());
    }
}

// Separators are added to the menu but not to m_rowCommands, so rowCommand and prepareRowMenu see
// commands only.
void CSyncView::buildRowMenu() {
    m_rowMenu = new QMenu(m_list);
    for (const SMenuEntry& entry : kRowEntries) {
        if (entry.command == 0) {
            m_rowMenu->addSeparator();
            continue;
        }
        QAction* action = m_rowMenu->addAction(controlText(entry.command, entry.english));
        action->setData(entry.command);
        setControlId(action, entry.command);
        m_rowCommands << action;
        const int command = entry.command;
        connect(action, &QAction::triggered, this, [this, command]() { runRowCommand(command); });
    }
    const auto open = [this](const QModelIndex& index, QPoint at) {
        if (prepareRowMenu(index)) {
            m_rowMenu->popup(m_list->viewport()->mapToGlobal(at));
        }
    };
    // With this policy a mouse right-click arrives as customContextMenuRequested instead of a
    // built-in menu.
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position comes in the viewport's coordinates.
    connect(m_list, &QWidget::customContextMenuRequested, this,
            [this, open](QPoint at) { open(m_list->indexAt(at), at); });
    // Keyboard requests are caught here first so their menu opens at the current row rather than
    // at the reported position.
    m_list->installEventFilter(new KeyboardMenuFilter(m_list, open));
}

QAction* CSyncView::rowCommand(int command) const {
    for (QAction* action : m_rowCommands) {
        if (action->data().toInt() == command) {
            return action;
        }
    }
    return nullptr;
}

// Sets the enabled state of each command for one row and remembers the row; false leaves
// m_contextRow invalid so later commands do nothing.
bool CSyncView::prepareRowMenu(const QModelIndex& index) {
    CSyncItem* node = m_model->nodeAt(index);
    if (node == nullptr) {
        m_contextRow = QPersistentModelIndex();
        return false;
    }
    // Kept at the name column as a persistent index, so a rebuild of the rows invalidates it
    // instead of leaving it on another item.
    m_contextRow = index.siblingAtColumn(CComparisonModel::ColName);
    const bool alone = node->partner == nullptr;
    const bool left = node->isLeft();
    // A stopped apply has been through the row: its plan is no longer the person's to change.
    const bool reached = reachedByApply(*node);
    for (QAction* action : m_rowCommands) {
        const int command = action->data().toInt();
        bool enabled = !m_running;
        if (reached && command != kOpenLeft && command != kOpenRight) {
            enabled = false;
        }
        // For a left item with no partner, Open Right, Delete Right, Copy to Left and Delete Both
        // are disabled; Open Left, Copy to Right, Delete Left and the settings and exclude
        // commands keep their state.
        if (alone) {
            // A command that needs the missing side's item has nothing to work on.
            const bool needsLeft =
                command == kOpenLeft || command == kDeleteLeft || command == kCopyToRight;
            const bool needsRight =
                command == kOpenRight || command == kDeleteRight || command == kCopyToLeft;
            if ((left && needsRight) || (!left && needsLeft) || command == kDeleteBoth) {
                enabled = false;
            }
        }
        // Only a local side has something the desktop can open.
        if ((command == kOpenLeft && m_runRecord.leftKind != kLocationLocal) ||
            (command == kOpenRight && m_runRecord.rightKind != kLocationLocal)) {
            enabled = false;
        }
        action->setEnabled(enabled);
    }
    // True even when every entry ends up disabled, so the menu still shows for the row.
    return true;
}

// A task that may already delete passes at once; one set to never delete asks the person first,
// and a No leaves the task unchanged.
bool CSyncView::mayDelete() {
    if (task().DeleteType != kDeleteNever) {
        return true;
    }
    if (message(QMessageBox::Question, textOf(kTextEnableDeletion),
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return false;
    }
    // The analysed run applies with its own copy of the record: both learn it.
    task().DeleteType = kDeleteToTrash;
    m_runRecord.DeleteType = kDeleteToTrash;
    storeTask();
    return true;
}

// Runs on the row remembered by prepareRowMenu, not on the current row.
void CSyncView::runRowCommand(int command) {
    // The trees are the worker's while a stage runs; a row made before the last rebuild is gone.
    if (m_running || !m_contextRow.isValid() || !m_model->hasAnalysis()) {
        return;
    }
    const QModelIndex row = m_contextRow;
    switch (command) {
    case kOpenLeft:
    case kOpenRight:
        // An empty path means nothing is opened.
        if (const std::string path = m_model->pathOnSide(row, command == kOpenLeft);
            !path.empty()) {
            openLocation(qs(path));
        }
        return;
    default:
        break;
    }
    // Open commands come before this check, so they still work on a row a stopped apply has
    // reached; the plan-changing commands stop here.
    if (const CSyncItem* node = m_model->nodeAt(row); node == nullptr || reachedByApply(*node)) {
        return; // its menu entries are disabled; a shortcut does not get round that
    }
    switch (command) {
    case kUseCurrentSettings:
        m_model->useCurrentSettings(row);
        return;
    case kExclude:
        m_model->exclude(row);
        return;
    case kExcludeAll:
        m_model->excludeAll(row);
        return;
    default:
        break;
    }
    const int action = actionOf(command);
    if (action < 0) {
        return;
    }
    // Deletion overrides are refused outright when the person keeps deletion off, leaving the
    // row's action as it was.
    if ((command == kDeleteLeft || command == kDeleteRight || command == kDeleteBoth) &&
        !mayDelete()) {
        return;
    }
    m_model->overrideAction(row, static_cast<std::uint8_t>(action));
}

void CSyncView::openLocation(const QString& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Works out each column's needed width once per column count; m_sizedColumns starts at 0, so the
// first call always runs, and a later call with the same count keeps the person's widths.
void CSyncView::sizeColumns() {
    const int columns = m_model->columnCount();
    if (columns == m_sizedColumns) {
        return; // the person's widths stay
    }
    m_sizedColumns = columns;
    QHeaderView* header = m_list->header();
    // Reset to zeros for all columns; the name column's entry stays 0, as the loop starts after
    // it.
    m_neededWidths = QList<int>(columns, 0);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(40);
    // Every cell fits its widest text in a bold row; the name takes what is left.
    QFont bold = m_list->font();
    bold.setBold(true);
    const QFontMetrics cells(bold);
    const QFontMetrics headings(header->font());
    // The item's text margins and a little air.
    const int padding = 2 * (m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1) + 4;
    // Indexed by column number, so its order has to follow the model's columns; entries left empty
    // are filled below or by the heading.
    const QString widest[] = {
        QString(),
        QStringLiteral("99999"),
        QStringLiteral("999.99 MB | 999.99 MB"),
        QStringLiteral("99999 | 99999"),
        QStringLiteral("12/28/2026 12:59:59 PM | 12/28/2026 12:59:59 PM"),
        QString(), // the states, below
        QStringLiteral("x | x"),
        QStringLiteral("FFFFFFFF | FFFFFFFF"),
    };
    for (int column = CComparisonModel::ColDiffs; column < columns; ++column) {
        QString text = widest[column];
        if (column == CComparisonModel::ColState) {
            // The two conflict texts are rare and long; the others decide the width.
            for (const int state : {68, 69, 70, 71, 72, 75, 76, 77, 78, 79, 80}) {
                if (cells.horizontalAdvance(textOf(state)) > cells.horizontalAdvance(text)) {
                    text = textOf(state);
                }
            }
        } else if (column == CComparisonModel::ColAction) {
            text = cells.horizontalAdvance(textOf(kTextException)) > cells.horizontalAdvance(text)
                       ? textOf(kTextException)
                       : text;
        }
        const int heading =
            headings.horizontalAdvance(m_model->headerData(column, Qt::Horizontal).toString());
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        // The column needs whichever is wider, its widest cell text or its heading, plus the
        // padding.
        m_neededWidths[column] = std::max(cells.horizontalAdvance(text), heading) + padding;
    }
    // The name column stretches into whatever width the fixed columns leave.
    header->setSectionResizeMode(CComparisonModel::ColName, QHeaderView::Stretch);
    if (!m_columnsSizedByHand) {
        fitColumns();
    }
}

// Sets up two hooks: a header resize of any column but the name marks the widths as the person's,
// and viewport resizes refit until then.
void CSyncView::followListWidth() {
    // Until the person sizes a column, the columns follow the list's width.
    connect(m_list->header(), &QHeaderView::sectionResized, this, [this](int column) {
        // The name column is skipped because it stretches on its own whenever the others change;
        // m_fittingColumns keeps the fit's own resizes from counting.
        if (!m_fittingColumns && column != CComparisonModel::ColName) {
            // In this file the flag is only ever set to true, so once the person sizes a column
            // the automatic fitting stops.
            m_columnsSizedByHand = true;
        }
    });
    new ResizeFilter(m_list->viewport(), [this]() {
        if (!m_columnsSizedByHand) {
            fitColumns();
        }
    });
}

// Starts from the needed widths and takes the shortfall out of the times and then the sizes, never
// below kFloor.
void CSyncView::fitColumns() {
    QHeaderView* header = m_list->header();
    const int columns = std::min(static_cast<int>(m_neededWidths.size()), header->count());
    int needed = 0;
    for (int column = CComparisonModel::ColDiffs; column < columns; ++column) {
        needed += m_neededWidths[column];
    }
    constexpr int kNameFloor = 120;
    constexpr int kFloor = 80;
    // Needed widths summing to 600 with kNameFloor 120 in a 650-pixel viewport give an excess of
    // 70; a wider viewport gives 0 and every column gets its full width.
    int excess = std::max(0, needed + kNameFloor - m_list->viewport()->width());
    QList<int> widths = m_neededWidths;
    // The times give way first: the two dates are the widest cells and the least needed.
    for (const int column : {int{CComparisonModel::ColModified}, int{CComparisonModel::ColSizes}}) {
        // With 320 to take, a 300-pixel times column gives 220 down to 80, then a 150-pixel sizes
        // column gives 70; the remaining 30 comes out of the name's share.
        const int taken = std::min(excess, std::max(0, widths[column] - kFloor));
        widths[column] -= taken;
        excess -= taken;
    }
    // Set around the resizes so the sectionResized handler does not take them for the person's.
    m_fittingColumns = true;
    for (int column = CComparisonModel::ColDiffs; column < columns; ++column) {
        header->resizeSection(column, widths[column]);
    }
    m_fittingColumns = false;
}

} // namespace tdv
