/*
 * Runs the main window: it owns the credential vault and the settings store, builds the menus,
 * toolbar, status panes, the tab widget with one page per task view, a docked tree ("All", then
 * labels, then tasks), and the tray menu and icon. create() must follow construction and do the
 * loading; the destructor does its work only after a successful create(). The store's task list
 * and m_views are kept in step by position, so entry i of one belongs to entry i of the other,
 * with a null view where a task's page could not be opened; each tree task item carries its view
 * pointer. Views report run starts and ends, which drive the running counter, the status panes and
 * the tray icon.
 */
#include "shell/MainFrame.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "dialogs/AboutDialog.h"
#include "dialogs/ControlTexts.h"
#include "dialogs/DlgNewLabel.h"
#include "dialogs/DlgNewTask.h"
#include "dialogs/DlgTaskList.h"
#include "dialogs/LanguageDialog.h"
#include "dialogs/MessageBoxes.h"
#include "dialogs/OptionsDialog.h"
#include "persistence/CredentialVault.h"
#include "persistence/SettingsStore.h"
#include "platform/CaseFold.h"
#include "providers/Location.h"
#include "shell/Icons.h"
#include "shell/OnlineHelp.h"
#include "shell/VolumeArrivals.h"
#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/BackupView.h"
#include "views/InterimTaskView.h"
#include "views/OrganizeView.h"
#include "views/SyncView.h"

namespace tdv {

namespace {

// Texts of the window that have no name in TextIds.h elsewhere.
constexpr int kTextTabLimit = 8;
// Numbers of entries in the loaded language's text table, each read through LookupText.
constexpr int kTextCloseQuestion = 9;
constexpr int kTextDeleteTaskKeepFiles = 220;
constexpr int kTextDelete = 221;
constexpr int kTextReady = 46;
constexpr int kTextTasks = 47;
constexpr int kTextWorking = 48;
constexpr int kTextUntitled = 117;
constexpr int kTextTrayTip = 127;
constexpr int kTextAll = 172;
constexpr int kTextEditLabel = 173;
constexpr int kTextDeleteTaskQuestion = 174;
constexpr int kTextDeleteLabelQuestion = 175;
constexpr int kTextUnknownError = 176;
constexpr int kTextNewLabel = 177;

// A balloon's text is cut to this many characters.
constexpr int kBalloonTextLimit = 255;

// std::string values are taken as UTF-8 text.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Looks up a numbered text of the loaded language and converts it for Qt.
QString text(int number) {
    return qs(LookupText(number));
}

// A menu's or dialog control's text: the loaded language's entry under its number + 2000, else
// its own English text.
QString commandText(int command, const char* english) {
    return controlText(command, english);
}

// Every kind other than backup, two-way and one-way alike, gets the synchronization task image.
QIcon iconOfKind(std::uint8_t kind) {
    return treeIcon(kind == kTaskBackup ? TreeIconKind::BackupTask : TreeIconKind::SyncTask);
}

// The name a task without one gets: "%s - %s%d" for a two-way task with the number it will have
// in the list, "%s - %s" for one-way and backup tasks.
std::string defaultTaskName(std::uint8_t kind, std::size_t taskCount) {
    // The number is the position the new task will take: with 3 tasks stored, a two-way task gets
    // 4 appended right after the untitled text, with no space. Any unknown kind gets an empty
    // name.
    switch (kind) {
    case kTaskTwoWay:
        return LookupText(kTextSynchronize) + " - " + LookupText(kTextUntitled) +
               std::to_string(taskCount + 1);
    case kTaskOneWay:
        return LookupText(kTextSynchronize) + " - " + LookupText(kTextUntitled);
    case kTaskBackup:
        return LookupText(kTextBackUp) + " - " + LookupText(kTextUntitled);
    default:
        return {};
    }
}

// Item data role under which a task item stores its CTaskView pointer as void*.
constexpr int kViewRole = Qt::UserRole;

// Task items sit two levels down: "All" has no parent, a label's parent is "All", a task's parent
// is a label. Null is never a task item.
bool isTaskItem(const QTreeWidgetItem* item) {
    return item != nullptr && item->parent() != nullptr && item->parent()->parent() != nullptr;
}

// One level down: a child of "All". Null and "All" itself are not label items.
bool isLabelItem(const QTreeWidgetItem* item) {
    return item != nullptr && item->parent() != nullptr && item->parent()->parent() == nullptr;
}

} // namespace

// m_store is given m_vault.get(), so m_vault must be declared before m_store for the vault to
// exist when the store is built. An empty settingsPath makes the store use its default settings
// file.
CMainFrame::CMainFrame(std::string settingsPath, QWidget* parent)
    : QMainWindow(parent), m_vault(openCredentialVault(settingsPath)),
      m_store(std::make_unique<SettingsStore>(
          settingsPath.empty() ? SettingsStore::settingsFilePath() : settingsPath, m_vault.get())) {
    // The title is fixed: a second start shows the running copy's window.
    setWindowTitle(QStringLiteral("Tandrevel"));
    // Nothing else is built here: loading and all widgets wait for create().
    resize(1000, 680);
}

CMainFrame::~CMainFrame() {
    // Without a successful create() there are no tabs, views or watchers to stop, and m_tabs may
    // not exist.
    if (!m_created) {
        return;
    }
    // No drive arrival may reach a view once its destruction begins.
    delete m_volumeArrivals;
    m_volumeArrivals = nullptr;
    (void)m_store->SaveHistories();
    // No trigger may reach a view once its destruction begins.
    m_schedules.Quit();
    m_realTime.Quit();
    // Every running view is stopped and waited for before its page is deleted.
    stopAllViews();
    // Each page is taken out of the tab widget before it is deleted; the pointers left in m_views
    // are cleared right after.
    while (m_tabs->count() > 0) {
        QWidget* page = m_tabs->widget(0);
        m_tabs->removeTab(0);
        delete page;
    }
    m_views.clear();
    m_realTime.watcher().stopAll();
}

bool CMainFrame::create() {
    // A failed load shows the reason and returns false without setting m_created, so the
    // destructor will skip its cleanup.
    if (const SettingsResult loaded = m_store->LoadAll(m_labels); !loaded) {
        message(QMessageBox::Critical,
                text(kTextSettingsOpenError) + QLatin1Char('\n') + text(kTextDetails) +
                    qs(loaded.text()),
                QMessageBox::Ok);
        return false;
    }
    // Each notice the store gathered while loading is shown as its own warning.
    for (const std::string& notice : m_store->takeNotices()) {
        message(QMessageBox::Warning, qs(notice), QMessageBox::Ok);
    }
    m_created = true;
    setWindowIcon(appIcon());
    // A little taller where the screen has room for it.
    if (const QScreen* screen = QGuiApplication::primaryScreen();
        screen != nullptr && height() + 100 < screen->availableGeometry().height()) {
        resize(width(), height() + 100);
    }
    buildBars();
    buildTree();
    buildTray();

    // First start, with neither labels nor tasks: two labels named after the backup and
    // synchronize texts are made, each with its order number equal to the count before it (0, then
    // 1). A label the store refuses is reported and skipped.
    if (m_labels.empty() && m_store->tasks().empty()) {
        for (const int label : {kTextBackUp, kTextSynchronize}) {
            const std::string name = LookupText(label);
            if (const SettingsResult added =
                    m_store->AddLabel(name, static_cast<std::int32_t>(m_labels.size()));
                !added) {
                unknownError();
                continue;
            }
            m_labels.push_back(name);
        }
    }
    // One item per label under "All", found later by its exact name.
    for (const std::string& label : m_labels) {
        auto* item = new QTreeWidgetItem(m_root, QStringList{qs(label)});
        item->setIcon(0, treeIcon(TreeIconKind::Label));
        m_labelItems[label] = item;
    }
    // Without stored tasks the two default tasks are made; otherwise one view per stored record,
    // pushed even when null (tab limit reached) so positions stay in step with the store.
    if (m_store->tasks().empty()) {
        createDefaultTasks();
    } else {
        for (const auto& task : m_store->tasks()) {
            m_views.push_back(OpenTaskView(*task));
        }
    }
    m_root->setExpanded(true);
    for (const auto& [name, item] : m_labelItems) {
        item->setExpanded(true);
    }
    // The tree is a way to the pages: a click or Enter on a task shows its page, and the tree
    // follows the page the user turns to. The start keeps "All" selected.
    connect(m_tree, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { showPageOf(item); });
    connect(m_tree, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* item) { showPageOf(item); });
    // A page that is no task view, such as an organize page, or a task without a tree item leaves
    // the tree's selection as it is.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        const auto* view = qobject_cast<CTaskView*>(m_tabs->widget(index));
        if (view != nullptr && view->treeItem() != nullptr) {
            m_tree->setCurrentItem(view->treeItem());
        }
    });
    // showTrayIcon does nothing when the desktop has no tray, so this is harmless there.
    if (m_store->options().TrayIcon) {
        showTrayIcon();
    }
    // Drive arrivals start only now, once every view exists; the destructor removes them first.
    m_volumeArrivals = new CVolumeArrivals(this);
    connect(m_volumeArrivals, &CVolumeArrivals::volumeArrived, this,
            [this](const QString& name) { onVolumeArrived(name); });
    m_volumeArrivals->start();
    return true;
}

void CMainFrame::createDefaultTasks() {
    addDefaultTask(kTaskBackup, LookupText(kTextBackUp));
    addDefaultTask(kTaskTwoWay, LookupText(kTextSynchronize));
}

// The label is set only if its item exists, since the label's own creation may have failed;
// otherwise the task stays without a label and without a tree item.
void CMainFrame::addDefaultTask(std::uint8_t kind, const std::string& label) {
    auto task = std::make_unique<STaskRecord>();
    task->kind = kind;
    task->applyRulePreset();
    task->name = defaultTaskName(kind, m_store->tasks().size());
    if (m_labelItems.count(label) != 0) {
        task->label = label;
    }
    // The store writes the record before it joins the task list, so a refused record is never
    // listed and never gets a view.
    if (const SettingsResult added = m_store->AddTask(*task); !added) {
        unknownError();
        return;
    }
    // The reference stays valid after the move: only the owning pointer moves into the list, the
    // record itself stays where it is.
    STaskRecord& stored = *task;
    {
        // The store's task list is guarded by the store's lock, so the push happens while holding
        // it.
        const std::lock_guard guard(m_store->lock());
        m_store->tasks().push_back(std::move(task));
    }
    m_views.push_back(OpenTaskView(stored));
}

void CMainFrame::buildBars() {
    auto* fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    auto* editMenu = menuBar()->addMenu(QStringLiteral("&Edit"));
    auto* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    // Menu texts come from the loaded language by command number, with the English text as
    // fallback; each action carries its command number as data and an object name such as
    // "command5".
    const auto addCommand = [this](QMenu* menu, int command, const char* english,
                                   void (CMainFrame::*handler)()) {
        const QString shown = commandText(command, english);
        QAction* action = menu->addAction(shown, this, handler);
        action->setData(command);
        action->setObjectName(QStringLiteral("command%1").arg(command));
        return action;
    };
    addCommand(fileMenu, kCmdMenuNewSync, "New &Synchronization Task", &CMainFrame::newSyncTask);
    addCommand(fileMenu, kCmdMenuNewBackup, "New &Backup Task", &CMainFrame::newBackupTask);
    addCommand(fileMenu, kCmdOrganize, "&Organize a folder\u2026", &CMainFrame::openOrganizeView)
        ->setIcon(commandIcon(kCmdOrganize));
    fileMenu->addSeparator();
    addCommand(fileMenu, kCmdMenuExit, "E&xit", &CMainFrame::exitProgram);
    addCommand(editMenu, kCmdMenuOptions, "&Options", &CMainFrame::onOptions);
    addCommand(editMenu, kCmdMenuChangeLanguage, "Change Language", &CMainFrame::onChangeLanguage);
    addCommand(helpMenu, kCmdMenuOnlineHelp, "Online &Help", &CMainFrame::onOnlineHelp);
    addCommand(helpMenu, kCmdMenuAbout, "&About", &CMainFrame::onAbout);

    auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setMovable(false);
    // Toolbar buttons take their text from the numbered text table instead and give the button
    // widget the same accessible name.
    const auto addButton = [this, toolbar](int command, int textNumber,
                                           void (CMainFrame::*handler)()) {
        const QString shown = text(textNumber);
        QAction* action = toolbar->addAction(commandIcon(command), shown, this, handler);
        action->setData(command);
        action->setObjectName(QStringLiteral("command%1").arg(command));
        toolbar->widgetForAction(action)->setAccessibleName(shown);
    };
    addButton(kCmdNewSync, kTextSynchronize, &CMainFrame::newSyncTask);
    addButton(kCmdNewBackup, kTextBackUp, &CMainFrame::newBackupTask);
    toolbar->addSeparator();
    addButton(kCmdSchedule, kTextSchedule, &CMainFrame::onSchedule);
    addButton(kCmdOptions, 5, &CMainFrame::onOptions);
    toolbar->addSeparator();
    addButton(kCmdOnlineHelp, 6, &CMainFrame::onOnlineHelp);
    addButton(kCmdAbout, 7, &CMainFrame::onAbout);

    // Each pane is made before updateStatus runs, since that writes into panes 0 and 1.
    for (QLabel*& pane : m_statusPanes) {
        pane = new QLabel(this);
        pane->setMinimumWidth(250);
        statusBar()->addWidget(pane);
    }
    updateStatus();

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->setMovable(false);
    // Close requests go through closeTab, which asks first and may refuse.
    connect(m_tabs, &QTabWidget::tabCloseRequested, this, [this](int index) { closeTab(index); });
    setCentralWidget(m_tabs);
}

void CMainFrame::buildTree() {
    auto* dock = new QDockWidget(text(kTextTasks), this);
    dock->setObjectName(QStringLiteral("tasksPane"));
    // The pane can only be moved: it cannot be closed or floated.
    dock->setFeatures(QDockWidget::DockWidgetMovable);
    m_tree = new QTreeWidget(dock);
    m_tree->setObjectName(QStringLiteral("taskTree"));
    m_tree->setAccessibleName(text(kTextTasks));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setRootIsDecorated(true);
    // Context menu requests can arrive at the tree or at its viewport, so both are filtered;
    // eventFilter handles either.
    m_tree->installEventFilter(this);
    m_tree->viewport()->installEventFilter(this);
    dock->setWidget(m_tree);
    addDockWidget(Qt::LeftDockWidgetArea, dock);
    resizeDocks({dock}, {220}, Qt::Horizontal);

    m_root = new QTreeWidgetItem(m_tree, QStringList{text(kTextAll)});
    m_root->setIcon(0, treeIcon(TreeIconKind::Label));
    // The current item is shown in bold and the previous one loses it; either may be null, as on
    // the first selection.
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
                for (auto [item, bold] : {std::pair{previous, false}, std::pair{current, true}}) {
                    if (item != nullptr) {
                        QFont font = item->font(0);
                        font.setBold(bold);
                        item->setFont(0, font);
                    }
                }
            });
    // The tree starts on "All", which also sets its bold font.
    m_tree->setCurrentItem(m_root);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // Any other event, or one for another object, goes to the base class untouched.
    if (event->type() != QEvent::ContextMenu ||
        (watched != m_tree && watched != m_tree->viewport())) {
        return QMainWindow::eventFilter(watched, event);
    }
    const auto* request = static_cast<QContextMenuEvent*>(event);
    QTreeWidgetItem* item = nullptr;
    QPoint position;
    // With the keyboard the menu opens at the centre of the selected row in viewport coordinates,
    // or at the viewport's origin when nothing is selected.
    if (request->reason() == QContextMenuEvent::Keyboard) {
        // The menu key acts on the selected row.
        item = m_tree->currentItem();
        position = item != nullptr ? m_tree->visualItemRect(item).center() : QPoint();
    } else {
        // A mouse request selects the row under the pointer; a click on empty space leaves item
        // null, which gets the menu of "All".
        position = m_tree->viewport()->mapFromGlobal(request->globalPos());
        item = m_tree->itemAt(position);
        if (item != nullptr) {
            m_tree->setCurrentItem(item);
        }
    }
    // The menu is deleted as soon as exec returns; returning true keeps the event from going
    // further.
    const std::unique_ptr<QMenu> menu(contextMenuFor(item));
    menu->exec(m_tree->viewport()->mapToGlobal(position));
    return true;
}

void CMainFrame::buildTray() {
    // The tray menu is built even without a tray, because updateTrayMenu needs the show and hide
    // actions in every case.
    m_trayMenu = new QMenu(this);
    const auto add = [this](int command, const char* english, auto handler) {
        QAction* action = m_trayMenu->addAction(commandText(command, english), this, handler);
        action->setData(command);
        action->setObjectName(QStringLiteral("command%1").arg(command));
        return action;
    };
    m_trayShow = add(kCmdTrayShow, "Show &Main Window", &CMainFrame::showMainWindow);
    m_trayHide = add(kCmdTrayHide, "&Hide Main Window", &CMainFrame::hideMainWindow);
    m_trayMenu->addSeparator();
    add(kCmdTrayRunAll, "&Run All Tasks", [this]() { runOrStopAll(true); });
    add(kCmdTrayStopAll, "&Stop All Tasks", [this]() { runOrStopAll(false); });
    m_trayMenu->addSeparator();
    add(kCmdTrayAbout, "&About...", &CMainFrame::onAbout);
    add(kCmdTrayExit, "&Exit", &CMainFrame::exitProgram);
    connect(m_trayMenu, &QMenu::aboutToShow, this, &CMainFrame::updateTrayMenu);
    updateTrayMenu();

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return; // the program works without the icon
    }
    // Without a tray m_tray stays null, and every user of it checks for that.
    m_tray = new QSystemTrayIcon(appIcon(), this);
    m_tray->setToolTip(text(kTextTrayTip));
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a double-click brings the window back; other activations are left to the
                // context menu.
                if (reason == QSystemTrayIcon::DoubleClick) {
                    showMainWindow();
                }
            });
}

void CMainFrame::showTrayIcon() {
    if (m_tray != nullptr) {
        m_tray->show();
    }
}

// Run after the options dialog is accepted, so turning the option off hides an icon already shown.
void CMainFrame::applyTrayOption() {
    if (m_store->options().TrayIcon) {
        showTrayIcon();
    } else if (m_tray != nullptr) {
        m_tray->hide();
    }
}

// Exactly one of the two entries is visible, the one that changes the window's present state; it
// runs each time the menu is about to show.
void CMainFrame::updateTrayMenu() {
    m_trayShow->setVisible(!isVisible());
    m_trayHide->setVisible(isVisible());
}

// pane must be a valid index into m_statusPanes.
QString CMainFrame::statusText(int pane) const {
    return m_statusPanes[pane]->text();
}

void CMainFrame::updateStatus() {
    // The first pane says working while at least one run is counted, ready otherwise; the second
    // shows the count, e.g. "Tasks: 2".
    const QString first = text(m_running > 0 ? kTextWorking : kTextReady);
    const QString second = text(kTextTasks) + QStringLiteral(": ") + QString::number(m_running);
    for (const auto& [pane, shown] :
         {std::pair{m_statusPanes[0], first}, std::pair{m_statusPanes[1], second}}) {
        pane->setText(shown);
        pane->setAccessibleName(shown);
    }
}

QTreeWidgetItem* CMainFrame::labelItem(const std::string& label) const {
    // Lookup by the exact name.
    const auto found = m_labelItems.find(label);
    return found == m_labelItems.end() ? nullptr : found->second;
}

CTaskView* CMainFrame::createView(const STaskRecord& task) {
    // The choice relies on the numeric order of the kind constants: kinds below backup get the
    // synchronize view, backup its own, and every higher kind the interim view.
    if (task.kind < kTaskBackup) {
        return new CSyncView(task, *m_store);
    }
    if (task.kind == kTaskBackup) {
        return new CBackupView(task, *m_store);
    }
    return new CInterimTaskView(task, *m_store);
}

CTaskView* CMainFrame::OpenTaskView(STaskRecord& task) {
    // A nameless record is named here, with the store's current task count as the number it gets.
    if (task.name.empty()) {
        task.name = defaultTaskName(task.kind, m_store->tasks().size());
    }
    CTaskView* view = createView(task);
    // At the tab limit addPage has already deleted the view: the result is null, with no
    // connections and no trigger registration.
    if (!addPage(view, qs(task.name))) {
        return nullptr;
    }
    connect(view, &CTaskView::taskStarted, this, &CMainFrame::onTaskStarted);
    connect(view, &CTaskView::taskFinished, this, &CMainFrame::onTaskFinished);
    connect(view, &CTaskView::taskEdited, this, [this, view]() { taskEdited(view); });
    // Without an item for its label the task gets a page but no tree item.
    if (m_labelItems.count(task.label) != 0) {
        insertTaskItem(view);
    }
    m_schedules.Register(task, view);
    m_realTime.Register(task, view);
    return view;
}

// Both trigger sources get the edited record again, then the name is copied to the tab, to the
// page's accessible name and to the tree item.
void CMainFrame::taskEdited(CTaskView* view) {
    const STaskRecord& task = view->task();
    m_schedules.Register(task, view);
    m_realTime.Register(task, view);
    const QString name = qs(task.name);
    if (const int index = m_tabs->indexOf(view); index >= 0) {
        m_tabs->setTabText(index, name);
    }
    view->setAccessibleName(name);
    if (QTreeWidgetItem* item = view->treeItem()) {
        item->setText(0, name);
    }
}

bool CMainFrame::addPage(QWidget* page, const QString& title) {
    // The page is owned from here on: at the limit it is deleted and the caller must not touch it
    // again.
    if (m_tabs->count() >= kMaxTabPages) {
        delete page;
        message(QMessageBox::Information, text(kTextTabLimit), QMessageBox::Ok);
        return false;
    }
    page->setAccessibleName(title);
    const int index = m_tabs->addTab(page, title);
    m_tabs->setCurrentIndex(index);
    updateCloseButtons();
    return true;
}

// A lone page has no close button; closeTab refuses it too.
void CMainFrame::updateCloseButtons() {
    m_tabs->setTabsClosable(m_tabs->count() > 1);
}

// Callers make sure the task's label has an item; the view pointer is stored in the item so viewOf
// can find it.
void CMainFrame::insertTaskItem(CTaskView* view) {
    QTreeWidgetItem* label = labelItem(view->task().label);
    auto* item = new QTreeWidgetItem(label, QStringList{qs(view->task().name)});
    item->setIcon(0, iconOfKind(view->task().kind));
    item->setData(0, kViewRole, QVariant::fromValue(static_cast<void*>(view)));
    view->setTreeItem(item);
}

void CMainFrame::showPageOf(QTreeWidgetItem* item) {
    CTaskView* view = viewOf(item);
    const int index = view == nullptr ? -1 : m_tabs->indexOf(view);
    if (index < 0) {
        return;
    }
    // A tab hidden by hideOtherLabels is shown again before it becomes current.
    m_tabs->setTabVisible(index, true);
    m_tabs->setCurrentIndex(index);
}

CTaskView* CMainFrame::viewOf(QTreeWidgetItem* item) const {
    if (!isTaskItem(item)) {
        return nullptr;
    }
    // The pointer was stored by insertTaskItem and is only read back from items at task depth.
    return static_cast<CTaskView*>(item->data(0, kViewRole).value<void*>());
}

std::optional<std::size_t> CMainFrame::positionOf(const CTaskView* view) const {
    // The index in m_views, which is also the index of the record in the store's task list.
    const auto found = std::find(m_views.begin(), m_views.end(), view);
    if (view == nullptr || found == m_views.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - m_views.begin());
}

bool CMainFrame::DeleteTaskAt(std::size_t position) {
    // Both lists are checked because a position must be valid in each.
    if (position >= m_store->tasks().size() || position >= m_views.size()) {
        return false;
    }
    CTaskView* view = m_views[position];
    STaskRecord& task = *m_store->tasks()[position];
    // No trigger may start the task again while it is being deleted.
    m_schedules.Unregister(task.number);
    m_realTime.Unregister(task.number);
    if (view != nullptr) {
        // Stopping waits for a run still in progress before the record goes away.
        view->StopAndWait();
    }
    // A refusal by the store puts the task back under both trigger sources and leaves everything
    // else as it was.
    if (const SettingsResult deleted = m_store->DeleteTask(position); !deleted) {
        if (view != nullptr) {
            m_schedules.Register(view->task(), view);
            m_realTime.Register(view->task(), view);
        }
        unknownError();
        return false;
    }
    // The tree item goes with the task, but the page stays; deleteTaskAndPage removes it.
    if (view != nullptr) {
        delete view->treeItem();
        view->setTreeItem(nullptr);
    }
    m_views.erase(m_views.begin() + static_cast<std::ptrdiff_t>(position));
    return true;
}

bool CMainFrame::deleteTaskAndPage(CTaskView* view) {
    const std::optional<std::size_t> position = positionOf(view);
    if (!position || !DeleteTaskAt(*position)) {
        return false;
    }
    // Only a view found in m_views gets this far; its page is taken out of the tabs before it is
    // deleted.
    m_tabs->removeTab(m_tabs->indexOf(view));
    delete view;
    updateCloseButtons();
    return true;
}

bool CMainFrame::closeTab(int index) {
    // The last page never closes, and an index outside the tabs is refused.
    if (m_tabs->count() <= 1 || index < 0 || index >= m_tabs->count()) {
        return false;
    }
    QWidget* page = m_tabs->widget(index);
    auto* view = qobject_cast<CTaskView*>(page);
    // A task view not listed in m_views takes the plain close path below.
    if (view != nullptr && positionOf(view)) {
        // Closing the page deletes the task: the question says so, and what it leaves alone.
        const QString question = qs(
            fillText(LookupText(kTextDeleteTaskKeepFiles), {m_tabs->tabText(index).toStdString()}));
        if (!confirm(question, text(kTextDelete))) {
            return false;
        }
        return deleteTaskAndPage(view);
    }
    // A page without a task (an organize page) only closes.
    const QString question = text(kTextCloseQuestion) + QStringLiteral(" \"") +
                             m_tabs->tabText(index) + QStringLiteral("\"?");
    // Only an explicit No keeps the page; any other answer closes it.
    if (message(QMessageBox::Question, question, QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::No) {
        return false;
    }
    m_tabs->removeTab(index);
    delete page;
    updateCloseButtons();
    return true;
}

void CMainFrame::unknownError() {
    message(QMessageBox::Critical, text(kTextUnknownError), QMessageBox::Ok);
}

// The store gets the label first, with order number equal to the current label count, e.g. 2 when
// two exist; only then do the list, the tree and the map learn of it.
bool CMainFrame::addLabel(const std::string& name) {
    if (const SettingsResult added =
            m_store->AddLabel(name, static_cast<std::int32_t>(m_labels.size()));
        !added) {
        unknownError();
        return false;
    }
    m_labels.push_back(name);
    auto* item = new QTreeWidgetItem(m_root, QStringList{qs(name)});
    item->setIcon(0, treeIcon(TreeIconKind::Label));
    m_labelItems[name] = item;
    return true;
}

bool CMainFrame::removeLabel(const std::string& name, bool deleteItem) {
    if (const SettingsResult deleted = m_store->DeleteLabel(name); !deleted) {
        unknownError();
        return false;
    }
    // The list entry is found ignoring case, the first match only, while the map entry needs the
    // exact name.
    const auto listed = std::find_if(m_labels.begin(), m_labels.end(), [&name](const auto& label) {
        return equalsIgnoringCase(label, name);
    });
    if (listed != m_labels.end()) {
        m_labels.erase(listed);
    }
    const auto mapped = m_labelItems.find(name);
    if (mapped != m_labelItems.end()) {
        QTreeWidgetItem* item = mapped->second;
        m_labelItems.erase(mapped);
        // With deleteItem false the item survives outside the map, so editLabel can reuse it under
        // the new name.
        if (deleteItem) {
            delete item;
        }
    }
    return true;
}

void CMainFrame::newLabel() {
    const std::optional<QString> name = askLabelName(text(kTextNewLabel), QString());
    if (name) {
        addLabel(name->toStdString());
    }
}

void CMainFrame::editLabel(QTreeWidgetItem* label) {
    if (!isLabelItem(label)) {
        return;
    }
    // Renaming is done as removing the old label, moving every task to the new name, then adding
    // the new label at the end of the order.
    const std::string oldName = label->text(0).toStdString();
    const std::optional<QString> entered = askLabelName(text(kTextEditLabel), label->text(0));
    if (!entered) {
        return;
    }
    const std::string newName = entered->toStdString();
    if (!removeLabel(oldName, false)) {
        return;
    }
    // Each record is saved on its own: a refused one gets its old label back, is reported and is
    // skipped, and the view's copy changes only on success.
    for (int i = 0; i < label->childCount(); ++i) {
        CTaskView* view = viewOf(label->child(i));
        const std::optional<std::size_t> position = positionOf(view);
        if (!position) {
            continue;
        }
        STaskRecord& stored = *m_store->tasks()[*position];
        const std::string before = stored.label;
        stored.label = newName;
        if (const SettingsResult updated = m_store->UpdateTask(stored); !updated) {
            stored.label = before;
            unknownError();
            continue;
        }
        // The view holds its own copy of the record, so it is given the new label too.
        view->task().label = newName;
    }
    if (const SettingsResult added =
            m_store->AddLabel(newName, static_cast<std::int32_t>(m_labels.size()));
        !added) {
        unknownError();
        return;
    }
    m_labels.push_back(newName);
    m_labelItems[newName] = label;
    label->setText(0, *entered);
}

void CMainFrame::deleteLabel(QTreeWidgetItem* label) {
    if (!isLabelItem(label)) {
        return;
    }
    if (message(QMessageBox::Question, text(kTextDeleteLabelQuestion),
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    // The views are gathered first because each deletion removes its tree item and shifts the
    // indices of the remaining children.
    std::vector<CTaskView*> views;
    for (int i = 0; i < label->childCount(); ++i) {
        views.push_back(viewOf(label->child(i)));
    }
    // Deletion stops at the first task that cannot be deleted, and the label is then kept.
    for (CTaskView* view : views) {
        if (!deleteTaskAndPage(view)) {
            return; // the label stays with the tasks it still has
        }
    }
    removeLabel(label->text(0).toStdString(), true);
}

void CMainFrame::changeLabel(QTreeWidgetItem* item) {
    CTaskView* view = viewOf(item);
    const std::optional<std::size_t> position = positionOf(view);
    if (!position) {
        return;
    }
    // The dialog offers every known label; an unchanged or cancelled choice does nothing.
    STaskRecord& stored = *m_store->tasks()[*position];
    QStringList labels;
    for (const std::string& label : m_labels) {
        labels << qs(label);
    }
    const std::optional<QString> entered = askChangeLabel(labels, qs(stored.label));
    if (!entered || entered->toStdString() == stored.label) {
        return;
    }
    const std::string newLabel = entered->toStdString();
    // A label that does not exist yet is made first; if that fails the task keeps its label.
    if (m_labelItems.count(newLabel) == 0 && !addLabel(newLabel)) {
        return;
    }
    const std::string before = stored.label;
    stored.label = newLabel;
    if (const SettingsResult updated = m_store->UpdateTask(stored); !updated) {
        stored.label = before;
        unknownError();
        return;
    }
    // The tree item is moved by deleting it and inserting a new one under the new label, which is
    // opened.
    view->task().label = newLabel;
    delete view->treeItem();
    insertTaskItem(view);
    m_labelItems[newLabel]->setExpanded(true);
}

void CMainFrame::deleteTask(QTreeWidgetItem* item) {
    CTaskView* view = viewOf(item);
    if (view == nullptr) {
        return;
    }
    if (message(QMessageBox::Question, text(kTextDeleteTaskQuestion),
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    deleteTaskAndPage(view);
}

// A label item limits the run or stop to its own tasks; anything else covers every label's tasks.
// Tasks without a tree item are reached only by runOrStopAll.
void CMainFrame::runOrStopUnder(QTreeWidgetItem* item, bool run) {
    std::vector<QTreeWidgetItem*> labels;
    if (isLabelItem(item)) {
        labels.push_back(item);
    } else {
        for (const auto& [name, label] : m_labelItems) {
            labels.push_back(label);
        }
    }
    for (QTreeWidgetItem* label : labels) {
        for (int i = 0; i < label->childCount(); ++i) {
            if (CTaskView* view = viewOf(label->child(i))) {
                view->RunOrStop(run);
            }
        }
    }
}

// Every task with a view, whether it has a tree item or not.
void CMainFrame::runOrStopAll(bool run) {
    for (CTaskView* view : m_views) {
        if (view != nullptr) {
            view->RunOrStop(run);
        }
    }
}

void CMainFrame::hideOtherLabels(QTreeWidgetItem* label) {
    if (!isLabelItem(label)) {
        return;
    }
    const std::string name = label->text(0).toStdString();
    // The label is shown in the title as " [name]"; showAllLabels cuts everything from the first "
    // [" off again.
    setWindowTitle(windowTitle() + QStringLiteral(" [") + label->text(0) + QStringLiteral("]"));
    // Pages without a task, such as organize pages, are left visible. Labels match ignoring case,
    // and the last matching tab becomes current.
    for (CTaskView* view : m_views) {
        const int index = view == nullptr ? -1 : m_tabs->indexOf(view);
        if (index < 0) {
            continue;
        }
        const bool shown = equalsIgnoringCase(view->task().label, name);
        m_tabs->setTabVisible(index, shown);
        if (shown) {
            m_tabs->setCurrentIndex(index);
        }
    }
}

void CMainFrame::showAllLabels() {
    const QString title = windowTitle();
    const qsizetype cut = title.indexOf(QStringLiteral(" ["));
    if (cut >= 0) {
        setWindowTitle(title.left(cut));
    }
    // Stepping the current page through every tab leaves the last one current.
    for (int index = 0; index < m_tabs->count(); ++index) {
        m_tabs->setTabVisible(index, true);
        m_tabs->setCurrentIndex(index);
    }
}

QMenu* CMainFrame::contextMenuFor(QTreeWidgetItem* item) {
    // The caller owns the returned menu; the captured item pointers are used only while the menu
    // runs modally.
    auto* menu = new QMenu(this);
    const auto add = [this, menu](int command, const char* english, auto handler) {
        QAction* action = menu->addAction(commandText(command, english), this, handler);
        action->setData(command);
        action->setObjectName(QStringLiteral("command%1").arg(command));
    };
    if (isTaskItem(item)) {
        add(kCmdChangeLabel, "&Change Label", [this, item]() { changeLabel(item); });
        add(kCmdDeleteTask, "&Delete Task", [this, item]() { deleteTask(item); });
    } else if (isLabelItem(item)) {
        add(kCmdEditLabel, "&Edit Label", [this, item]() { editLabel(item); });
        add(kCmdDeleteLabel, "&Delete Label", [this, item]() { deleteLabel(item); });
        menu->addSeparator();
        add(kCmdResumeLabel, "&Resume All", [this, item]() { runOrStopUnder(item, true); });
        add(kCmdPauseLabel, "&Pause All", [this, item]() { runOrStopUnder(item, false); });
        menu->addSeparator();
        add(kCmdHideOtherLabels, "&Hide Other Labels", [this, item]() { hideOtherLabels(item); });
        add(kCmdShowAllLabels, "Show All &Labels", [this]() { showAllLabels(); });
    } else {
        add(kCmdNewLabel, "&New Label", [this]() { newLabel(); });
        menu->addSeparator();
        add(kCmdResumeAll, "Resume &All", [this]() { runOrStopUnder(nullptr, true); });
        add(kCmdPauseAll, "&Pause All", [this]() { runOrStopUnder(nullptr, false); });
    }
    return menu;
}

void CMainFrame::newSyncTask() {
    newTask(false);
}

void CMainFrame::newBackupTask() {
    newTask(true);
}

void CMainFrame::newTask(bool backup) {
    const int heading = backup ? kTextBackUp : kTextSynchronize;
    // The proposed name numbers the new task by its coming position: with 2 tasks stored it ends
    // in 3.
    const QString name = text(heading) + QStringLiteral(" - ") + text(kTextUntitled) +
                         QString::number(m_store->tasks().size() + 1);
    QStringList labels;
    for (const std::string& label : m_labels) {
        labels << qs(label);
    }
    const QIcon picture = commandIcon(backup ? kCmdNewBackup : kCmdNewSync);
    std::unique_ptr<CDlgNewTask> dialog;
    if (backup) {
        dialog = std::make_unique<CDlgNewTaskBackup>(name, labels, text(heading), picture, this);
    } else {
        dialog = std::make_unique<CDlgNewTaskSync>(name, labels, text(heading), picture, this);
    }
    if (!runNewTaskDialog(*dialog)) {
        return;
    }
    auto task = std::make_unique<STaskRecord>();
    task->leftPath = dialog->leftPath().toStdString();
    task->rightPath = dialog->rightPath().toStdString();
    if (backup) {
        task->kind = kTaskBackup;
        // For a backup the second variant means compressed; for synchronization the first means
        // two-way, the second one-way.
        task->Compress = !dialog->firstVariant();
    } else {
        task->kind = dialog->firstVariant() ? kTaskTwoWay : kTaskOneWay;
        task->applyRulePreset();
        // The location kinds are taken from the paths themselves.
        task->leftKind = locationKind(task->leftPath);
        task->rightKind = locationKind(task->rightPath);
    }
    task->name = dialog->name().toStdString();
    task->label = dialog->label().toStdString();
    // A label typed in the dialog that does not exist yet is made now; if that fails the task is
    // not created.
    if (m_labelItems.count(task->label) == 0 && !addLabel(task->label)) {
        return;
    }
    if (const SettingsResult added = m_store->AddTask(*task); !added) {
        unknownError();
        return;
    }
    STaskRecord& stored = *task;
    {
        const std::lock_guard guard(m_store->lock());
        m_store->tasks().push_back(std::move(task));
    }
    CTaskView* view = OpenTaskView(stored);
    // Pushed even when null (tab limit), so m_views keeps in step with the store's task list.
    m_views.push_back(view);
    // Selecting the task's label shows the user where the new task went.
    if (QTreeWidgetItem* label = labelItem(stored.label)) {
        m_tree->setCurrentItem(label);
        label->setExpanded(true);
    }
}

void CMainFrame::openOrganizeView() {
    // It has no task: nothing registers it, and closing its page deletes nothing but the page.
    auto* page = new COrganizeView;
    if (!addPage(page, text(kTextOrganize))) {
        return;
    }
    // Runs of the organize page are counted like task runs, so the status and tray icon follow
    // them too.
    connect(page, &COrganizeView::taskStarted, this, &CMainFrame::onTaskStarted);
    connect(page, &COrganizeView::taskFinished, this, &CMainFrame::onTaskFinished);
}

void CMainFrame::showMainWindow() {
    show();
    raise();
    activateWindow();
}

void CMainFrame::hideMainWindow() {
    hide();
}

void CMainFrame::stopAllViews() {
    // Each view is waited for in turn; entries are null where a task has no page.
    for (CTaskView* view : m_views) {
        if (view != nullptr) {
            view->StopAndWait();
        }
    }
}

// Only hides: stopping and the end of the program follow, and whoever handles programEnds decides
// what happens to the window.
void CMainFrame::exitProgram() {
    hide();
    stopAllViews();
    emit programEnds();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // With the option set, closing only hides the window into the tray, or minimizes it where no
    // tray exists; the ignored event keeps the window and the program alive.
    if (m_created && m_store->options().MinToTray) {
        if (trayAvailable()) {
            hide();
            showTrayIcon();
        } else {
            // Hidden, the window could not be brought back: the task bar keeps it.
            showMinimized();
        }
        event->ignore();
        return;
    }
    // Before a successful create() there are no views to stop.
    if (m_created) {
        stopAllViews();
    }
    event->accept();
    emit programEnds();
}

void CMainFrame::onTaskStarted() {
    ++m_running;
    updateStatus();
    // The busy image is set on every start, and only the last finish puts the program's icon back.
    m_busyIconShown = true;
    if (m_tray != nullptr) {
        m_tray->setIcon(busyIcon());
    }
}

void CMainFrame::onTaskFinished(const QString& name) {
    // The signal carries two meanings: a name announces a completed task and only may show a
    // balloon, leaving the counter alone; an empty name ends a run.
    if (!name.isEmpty()) {
        const SOptions& options = m_store->options();
        // A balloon needs both options and a window that is not in front; showBalloon also needs a
        // visible tray icon. The text is cut to 255 characters.
        if (options.ShowBalloon && options.TrayIcon && !isForeground()) {
            showBalloon(text(kTextCompleted), name.left(kBalloonTextLimit));
        }
        return;
    }
    // The count never goes below zero, even for an end without a matching start.
    m_running = std::max(0, m_running - 1);
    updateStatus();
    if (m_running == 0) {
        m_busyIconShown = false;
        if (m_tray != nullptr) {
            m_tray->setIcon(appIcon());
        }
    }
}

bool CMainFrame::isForeground() const {
    return isVisible() && isActiveWindow();
}

bool CMainFrame::trayAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool CMainFrame::confirm(const QString& question, const QString& action) {
    // While the window is hidden the question gets no parent, so it is not tied to an invisible
    // window.
    return askToConfirm(isVisible() ? this : nullptr, question, action);
}

void CMainFrame::showBalloon(const QString& title, const QString& balloon) {
    if (m_tray != nullptr && m_tray->isVisible()) {
        m_tray->showMessage(title, balloon, QSystemTrayIcon::Information, 5000);
    }
}

QMessageBox::StandardButton CMainFrame::message(QMessageBox::Icon icon, const QString& shown,
                                                QMessageBox::StandardButtons buttons) {
    // Every box is captioned with the tray tip text and, like confirm, has no parent while the
    // window is hidden.
    QMessageBox box(icon, text(kTextTrayTip), shown, buttons, isVisible() ? this : nullptr);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::optional<QString> CMainFrame::askLabelName(const QString& caption, const QString& name) {
    CDlgNewLabel dialog(name, caption, this);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.text();
}

std::optional<QString> CMainFrame::askChangeLabel(const QStringList& labels,
                                                  const QString& current) {
    CDlgChangeLabel dialog(labels, current, this);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.text();
}

bool CMainFrame::runNewTaskDialog(CDlgNewTask& dialog) {
    return dialog.exec() == QDialog::Accepted;
}

void CMainFrame::onSchedule() {
    // The views' copies are what runs; a task without a tab page has only its stored record.
    std::vector<STaskRecord*> tasks;
    // One entry per stored task by position: the view's copy where a view exists, else the stored
    // record.
    for (std::size_t position = 0; position < m_store->tasks().size(); ++position) {
        CTaskView* view = position < m_views.size() ? m_views[position] : nullptr;
        tasks.push_back(view != nullptr ? &view->task() : m_store->tasks()[position].get());
    }
    CDlgTaskList dialog(
        text(kTextSchedule), tasks,
        [this](const STaskRecord& task) { return m_schedules.NextRun(task.number); },
        m_store->options().TwentyFourHour, this);
    // A change made in the dialog is copied from the view's record into the store's and saved; a
    // failed save is reported, yet the view is still told and its triggers and name are refreshed.
    dialog.taskChanged = [this](std::size_t position) {
        CTaskView* view = position < m_views.size() ? m_views[position] : nullptr;
        STaskRecord& stored = *m_store->tasks()[position];
        if (view != nullptr) {
            stored = view->task();
        }
        if (const SettingsResult updated = m_store->UpdateTask(stored); !updated) {
            unknownError();
        }
        if (view != nullptr) {
            view->taskChanged();
            taskEdited(view);
        }
    };
    runDialog(dialog);
}

// Filled by the desktop integration: the options, the About box, the language and the help.
int CMainFrame::runDialog(QDialog& dialog) {
    return dialog.exec();
}

void CMainFrame::onOptions() {
    // The dialog works on the store itself; only the tray setting needs applying afterwards.
    CDlgOptions dialog(*m_store, QCoreApplication::applicationFilePath(), trayAvailable(), this);
    if (runDialog(dialog) == QDialog::Accepted) {
        applyTrayOption();
    }
}

void CMainFrame::onAbout() {
    CDlgAbout dialog(this);
    runDialog(dialog);
}

void CMainFrame::onChangeLanguage() {
    CDlgLanguage dialog(qs(languagesFolder()), this);
    if (runDialog(dialog) != QDialog::Accepted) {
        return;
    }
    // Views first: the new copy must find no run lock of this one.
    hide();
    stopAllViews();
    emit restartRequested();
    emit programEnds();
}

void CMainFrame::onOnlineHelp() {
    openOnlineHelp();
}

void CMainFrame::onVolumeArrived(const QString& name) {
    // The views' own records: the GUI thread owns them, no store lock is held while a view
    // starts its run.
    std::vector<const STaskRecord*> tasks;
    // Two lists in step by position: a task without a view gives a null record and a null target.
    std::vector<IAutoRunTarget*> targets;
    for (CTaskView* view : m_views) {
        tasks.push_back(view != nullptr ? &view->task() : nullptr);
        targets.push_back(view);
    }
    runTasksOnVolume(name.toStdString(), tasks, targets);
}

} // namespace tdv
