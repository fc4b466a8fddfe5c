/*
 * A dialog that browses the folders of one remote store, or in login mode only asks for a user and
 * a password. Each folder load or folder creation is posted as a job to a CBrowseWorker. The job
 * connects with the current credentials and delivers an Outcome back to onListed or onCreated on
 * the GUI thread. Tree items are found again through an id stored in the item and kept in m_items,
 * and clearTree bumps a generation number so results for a cleared tree are dropped. m_pending
 * counts the jobs still out, and the buttons stay disabled while any remain. accept() and reject()
 * abandon the worker without waiting for it.
 */
#include "dialogs/DlgBrowse.h"

#include <QAbstractItemDelegate>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "dialogs/BrowseWorker.h"
#include "dialogs/ControlTexts.h"
#include "dialogs/MessageBoxes.h"
#include "model/LocationKind.h"
#include "platform/FileSystem.h"
#include "providers/Location.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

namespace {

// Control numbers of the dialog.
constexpr int kControlCreateFolder = 3;
constexpr int kControlLogOut = 4;
constexpr int kControlLocation = 1102;
constexpr int kControlGo = 1110;
constexpr int kControlTree = 1111;
constexpr int kControlPassword = 1112;
constexpr int kControlUser = 1113;
constexpr int kControlLocationLabel = 1114;
constexpr int kControlUserLabel = 1115;
constexpr int kControlPasswordLabel = 1116;
constexpr int kControlRoot = 1117;

// Item data roles: the load state (NotLoaded, Loaded or Placeholder), and the id under which
// m_items finds the item.
constexpr int kStateRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString textOf(int number) {
    return qs(LookupText(number));
}

// Removes every trailing c, not just one: 'a//' becomes 'a'.
void trimTrailing(QString& text, QChar c) {
    while (text.endsWith(c)) {
        text.chop(1);
    }
}

// Only SFTP and FTP take a user and a password in the dialog's own boxes.
bool isServerKind(std::uint8_t kind) {
    return kind == kLocationSftp || kind == kLocationFtp;
}

template <typename Widget> Widget* named(Widget* widget, const QString& name) {
    widget->setAccessibleName(name);
    return widget;
}

} // namespace

// Fills the host-key question with the server, the fingerprint and the known-hosts file, in that
// order.
QString trustHostKeyQuestion(const std::string& server, const std::string& fingerprint,
                             const std::string& knownHostsFile) {
    return qs(fillText(LookupText(kTextTrustHostKey), {server, fingerprint, knownHostsFile}));
}

// m_serverLogin is fixed by the kind here and decides whether the login boxes are shown and read.
CDlgBrowse::CDlgBrowse(std::uint8_t kind, SProviderSettings settings, QWidget* parent)
    : QDialog(parent), m_kind(kind), m_settings(std::move(settings)),
      m_serverLogin(isServerKind(kind)) {
    setWindowTitle(textOf(kTextBrowse));
    buildControls();
    m_worker = std::make_unique<CBrowseWorker>(makeProvider(kind, m_settings), this);
    // An empty location shows the kind's root text.
    setLocation({});
    applyMode();
}

CDlgBrowse::~CDlgBrowse() {
    // Never waits: a request still on the network ends on its own once it sees the stop.
    m_worker->abandon();
}

void CDlgBrowse::buildControls() {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;

    m_locationLabel = new QLabel(controlText(kControlLocationLabel, "URL:"), this);
    m_locationBox = named(new QLineEdit(this), QStringLiteral("URL"));
    m_locationLabel->setBuddy(m_locationBox);
    m_go = named(new QPushButton(controlText(kControlGo, "Go"), this), QStringLiteral("Go"));
    // Not auto-default, so Return in a box is left to keyPressEvent.
    m_go->setAutoDefault(false);
    m_root = named(new QToolButton(this), QStringLiteral("Root"));
    m_root->setIcon(QIcon::fromTheme(QStringLiteral("go-top"),
                                     style()->standardIcon(QStyle::SP_FileDialogToParent)));
    m_root->setToolTip(QStringLiteral("Root"));
    grid->addWidget(m_locationLabel, 0, 0);
    grid->addWidget(m_locationBox, 0, 1);
    grid->addWidget(m_go, 0, 2);
    grid->addWidget(m_root, 0, 3);

    m_userLabel = new QLabel(controlText(kControlUserLabel, "User:"), this);
    m_userBox = named(new QLineEdit(this), QStringLiteral("User"));
    m_userLabel->setBuddy(m_userBox);
    m_passwordLabel = new QLabel(controlText(kControlPasswordLabel, "Password:"), this);
    m_passwordBox = named(new QLineEdit(this), QStringLiteral("Password"));
    m_passwordBox->setEchoMode(QLineEdit::Password);
    m_passwordLabel->setBuddy(m_passwordBox);
    grid->addWidget(m_userLabel, 1, 0);
    grid->addWidget(m_userBox, 1, 1, 1, 3);
    grid->addWidget(m_passwordLabel, 2, 0);
    grid->addWidget(m_passwordBox, 2, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    m_tree = named(new QTreeWidget(this), QStringLiteral("Folders"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(m_tree, 1);

    auto* row = new QHBoxLayout;
    m_create = new QPushButton(controlText(kControlCreateFolder, "&Create Folder"), this);
    m_logOut = new QPushButton(controlText(kControlLogOut, "&Log out"), this);
    for (QPushButton* button : {m_create, m_logOut}) {
        button->setAutoDefault(false);
        button->setEnabled(false);
        row->addWidget(button);
    }
    row->addStretch(1);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    row->addWidget(m_buttons);
    layout->addLayout(row);

    setControlId(m_locationBox, kControlLocation);
    setControlId(m_go, kControlGo);
    setControlId(m_tree, kControlTree);
    setControlId(m_passwordBox, kControlPassword);
    setControlId(m_userBox, kControlUser);
    setControlId(m_root, kControlRoot);
    setControlId(m_locationLabel, kControlLocationLabel);
    setControlId(m_userLabel, kControlUserLabel);
    setControlId(m_passwordLabel, kControlPasswordLabel);
    setControlId(m_create, kControlCreateFolder);
    setControlId(m_logOut, kControlLogOut);
    setControlId(m_buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(m_buttons->button(QDialogButtonBox::Cancel), 2);
    // Runs after the ids are set, so that each numbered control's English text can be replaced.
    TranslateControls(this);
    // These names are taken after translation, so they match the shown text without its '&'.
    for (QPushButton* button : {m_create, m_logOut}) {
        button->setAccessibleName(button->text().remove(QLatin1Char('&')));
    }

    connect(m_buttons, &QDialogButtonBox::accepted, this, &CDlgBrowse::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &CDlgBrowse::reject);
    connect(m_go, &QPushButton::clicked, this, &CDlgBrowse::go);
    connect(m_root, &QToolButton::clicked, this, &CDlgBrowse::goToRoot);
    connect(m_create, &QPushButton::clicked, this, &CDlgBrowse::startCreateFolder);
    connect(m_logOut, &QPushButton::clicked, this, &CDlgBrowse::logOut);
    connect(m_tree, &QTreeWidget::itemExpanded, this, &CDlgBrowse::itemExpanding);
    // The location box follows the selected folder, except for the 'loading' placeholder and a
    // folder whose name is still being typed.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        if (current != nullptr && current->data(0, kStateRole).toInt() != Placeholder &&
            current != m_newFolder) {
            m_locationBox->setText(pathOf(current));
        }
    });
    // Editing the new folder's name ends through the delegate. RevertModelCache cancels the name;
    // any other end hint keeps the typed name.
    connect(m_tree->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
                newFolderEdited(hint != QAbstractItemDelegate::RevertModelCache);
            });
    // Room for a long address and a few levels of folders.
    const int em = fontMetrics().averageCharWidth();
    resize(em * 100, fontMetrics().height() * 28);
}

void CDlgBrowse::setLocation(const QString& location) {
    m_locationBox->setText(location.isEmpty() ? rootText() : location);
    // The server's part is what a person checks first.
    m_locationBox->setCursorPosition(0);
}

void CDlgBrowse::setCredentials(const std::string& first, const std::string& second) {
    m_first = first;
    m_second = second;
    m_userBox->setText(QString::fromUtf8(first.data(), static_cast<qsizetype>(first.size())));
    m_passwordBox->setText(QString::fromUtf8(second.data(), static_cast<qsizetype>(second.size())));
    // Log out is offered only outside login mode, and only when either credential is set.
    m_logOut->setEnabled(!m_loginMode && !(first.empty() && second.empty()));
}

void CDlgBrowse::setLoginMode(bool loginMode) {
    m_loginMode = loginMode;
    applyMode();
}

void CDlgBrowse::applyMode() {
    // The address cannot be edited in login mode or for Google Drive.
    m_locationBox->setReadOnly(m_loginMode || m_kind == kLocationGoogleDrive);
    for (QWidget* widget :
         {static_cast<QWidget*>(m_userLabel), static_cast<QWidget*>(m_userBox),
          static_cast<QWidget*>(m_passwordLabel), static_cast<QWidget*>(m_passwordBox)}) {
        widget->setVisible(m_serverLogin);
    }
    for (QWidget* widget : {static_cast<QWidget*>(m_go), static_cast<QWidget*>(m_root),
                            static_cast<QWidget*>(m_tree), static_cast<QWidget*>(m_create)}) {
        widget->setVisible(!m_loginMode);
    }
    // A server's login is in the boxes above: there is no sign-in to leave.
    m_logOut->setVisible(!m_loginMode && signsIn(m_kind));
    // In login mode the dialog shrinks to the size hint of its fields.
    if (m_loginMode) {
        m_logOut->setEnabled(false);
        // A prompt has no tree to fill: it keeps to its fields.
        setMinimumHeight(0);
        resize(width(), sizeHint().height());
    }
}

void CDlgBrowse::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The start runs only once, so showing the dialog again after it was hidden does not load
    // again.
    if (m_started) {
        return;
    }
    m_started = true;
    // In login mode focus goes to the user box when it is empty, otherwise to the password box.
    if (m_loginMode) {
        (m_userBox->text().isEmpty() ? m_userBox : m_passwordBox)->setFocus();
        return;
    }
    m_go->setFocus();
    // A cloud service signs in without a question first; a server's login is checked by the
    // person and then "Go".
    if (!m_serverLogin) {
        go();
    }
}

void CDlgBrowse::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QDialog::keyPressEvent(event);
        return;
    }
    if (m_newFolder != nullptr) {
        // The name editor ends with the key and the folder is made; the dialog stays.
        event->accept();
        return;
    }
    const QWidget* focus = focusWidget();
    // Return in the address or login boxes runs go() instead of closing the dialog. In login mode
    // it falls through to the dialog's default handling.
    if (!m_loginMode && (focus == m_locationBox || focus == m_userBox || focus == m_passwordBox)) {
        if (m_go->isEnabled()) {
            go();
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

QString CDlgBrowse::rootText() const {
    switch (m_kind) {
    case kLocationSftp:
        return QStringLiteral("sftp://");
    case kLocationFtp:
        return QStringLiteral("ftp://");
    case kLocationOneDrive:
        // OneDrive's root is its marker followed by '/root'.
        return qs(rootMarker(m_kind)) + QStringLiteral("/root");
    default:
        return qs(rootMarker(m_kind));
    }
}

// Each kind takes the credentials in its own order. Dropbox gets the second value first and the
// first value last, and OneDrive gets an empty third value. For example, with first 'a' and second
// 'b', Dropbox gets {'b', '', 'a'}.
std::vector<std::string> CDlgBrowse::credentialVector() const {
    switch (m_kind) {
    case kLocationDropbox:
        return {m_second, std::string(), m_first};
    case kLocationOneDrive:
        return {m_first, m_second, std::string()};
    default:
        return {m_first, m_second};
    }
}

void CDlgBrowse::takeLoginFromBoxes() {
    if (!m_serverLogin) {
        return;
    }
    const QByteArray user = m_userBox->text().toUtf8();
    const QByteArray password = m_passwordBox->text().toUtf8();
    m_first.assign(user.constData(), static_cast<std::size_t>(user.size()));
    m_second.assign(password.constData(), static_cast<std::size_t>(password.size()));
}

QString CDlgBrowse::pathOf(const QTreeWidgetItem* item) const {
    QStringList parts;
    for (const QTreeWidgetItem* at = item; at != nullptr; at = at->parent()) {
        parts.prepend(at->text(0));
    }
    QString path;
    for (const QString& part : parts) {
        if (!path.isEmpty() && !path.endsWith(QLatin1Char('/')) &&
            !part.startsWith(QLatin1Char('/'))) {
            path += QLatin1Char('/');
        }
        path += part;
    }
    trimTrailing(path, QLatin1Char('/'));
    return path + QLatin1Char('/');
}

// Ids only grow, so an id held by a pending job is never given to another item.
int CDlgBrowse::remember(QTreeWidgetItem* item) {
    const int id = m_nextItemId++;
    item->setData(0, kIdRole, id);
    m_items.insert(id, item);
    return id;
}

// Removes the item and its whole subtree from m_items; the caller deletes the item.
void CDlgBrowse::forget(QTreeWidgetItem* item) {
    for (int child = 0; child < item->childCount(); ++child) {
        forget(item->child(child));
    }
    m_items.remove(item->data(0, kIdRole).toInt());
}

QTreeWidgetItem* CDlgBrowse::addFolder(QTreeWidgetItem* parent, const QString& name) {
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    item->setText(0, name);
    item->setIcon(
        0, QIcon::fromTheme(QStringLiteral("folder"), style()->standardIcon(QStyle::SP_DirIcon)));
    item->setData(0, kStateRole, NotLoaded);
    remember(item);
    // Each new folder gets a 'loading' child, so the tree shows it as expandable before its
    // contents are known.
    auto* placeholder = new QTreeWidgetItem(item);
    placeholder->setText(0, textOf(kTextLoading));
    placeholder->setData(0, kStateRole, Placeholder);
    placeholder->setFlags(Qt::ItemIsEnabled);
    return item;
}

void CDlgBrowse::removePlaceholder(QTreeWidgetItem* item) {
    // Runs backwards, so taking a child does not shift the children not yet checked.
    for (int child = item->childCount() - 1; child >= 0; --child) {
        if (item->child(child)->data(0, kStateRole).toInt() == Placeholder) {
            delete item->takeChild(child);
        }
    }
}

void CDlgBrowse::clearTree() {
    // A new generation makes onListed and onCreated ignore the results of jobs posted before it.
    ++m_generation;
    m_newFolder = nullptr;
    m_items.clear();
    m_tree->clear();
}

void CDlgBrowse::setBusy(bool busy) {
    m_go->setEnabled(!busy);
    m_root->setEnabled(!busy);
    // Create Folder needs a tree with a top item and no folder name being edited.
    m_create->setEnabled(!busy && m_tree->topLevelItemCount() > 0 && m_newFolder == nullptr);
}

void CDlgBrowse::go() {
    clearTree();
    m_logOut->setEnabled(false);
    takeLoginFromBoxes();
    // The first go() ties the worker to the credentials it used. A later go() with other
    // credentials makes a new worker, and the old one is abandoned by its destructor. m_pending
    // restarts at 0 because the old worker's results are never delivered.
    if (m_workerUsed && (m_first != m_workerFirst || m_second != m_workerSecond)) {
        // A server keeps the connection of a user between requests, so a changed password
        // would never be tried on it: another login is another session.
        m_worker = std::make_unique<CBrowseWorker>(makeProvider(m_kind, m_settings), this);
        m_pending = 0;
        m_workerUsed = false;
    }
    if (!m_workerUsed) {
        m_workerUsed = true;
        m_workerFirst = m_first;
        m_workerSecond = m_second;
    }
    QString root = m_locationBox->text();
    trimTrailing(root, QLatin1Char('/'));
    trimTrailing(root, QLatin1Char(':'));
    const QString path = root + QLatin1Char('/');
    if (m_serverLogin) {
        m_locationBox->setText(path);
    }
    QTreeWidgetItem* top = addFolder(nullptr, root);
    // The top item is marked Loaded first, so expanding it here does not post a second load;
    // postLoad below loads it.
    top->setData(0, kStateRole, Loaded);
    top->setExpanded(true);
    postLoad(top, path);
}

void CDlgBrowse::goToRoot() {
    if (m_serverLogin) {
        // The scheme and the server: everything before the first "/" after "://".
        QString text = m_locationBox->text();
        const qsizetype scheme = text.indexOf(QStringLiteral("://"));
        const qsizetype slash = scheme < 0 ? -1 : text.indexOf(QLatin1Char('/'), scheme + 3);
        if (slash >= 0) {
            text.truncate(slash);
        }
        trimTrailing(text, QLatin1Char('/'));
        m_locationBox->setText(text + QLatin1Char('/'));
    } else {
        m_locationBox->setText(rootText());
    }
    go();
}

void CDlgBrowse::itemExpanding(QTreeWidgetItem* item) {
    // Only the first expansion of a folder loads it; a failed load sets the folder back to
    // NotLoaded.
    if (item->data(0, kStateRole).toInt() != NotLoaded) {
        return;
    }
    item->setData(0, kStateRole, Loaded);
    postLoad(item, pathOf(item));
}

void CDlgBrowse::postLoad(QTreeWidgetItem* item, const QString& path) {
    setBusy(true);
    ++m_pending;
    // Values are copied here, so the job does not read the dialog's fields from the worker thread.
    // The generation and the id let onListed find the item later, or skip it.
    const unsigned generation = m_generation;
    const int itemId = item->data(0, kIdRole).toInt();
    const std::vector<std::string> credentials = credentialVector();
    const std::string folder = path.toStdString();
    const std::string knownHosts = m_settings.knownHostsFile;
    m_worker->post([this, generation, itemId, credentials, folder, knownHosts](
                       CCloud* provider, const StopToken& stop, const CBrowseWorker::Channel& gui) {
        Outcome outcome;
        if (provider == nullptr) {
            outcome.result = kCloudFailed;
        } else {
            // Only the first error message is kept for the report.
            provider->onError = [&outcome](int, const std::string& message) {
                if (outcome.error.empty()) {
                    outcome.error = message;
                }
            };
            // Returning false ends the listing once the stop is set. Only folder entries are kept:
            // by entry.name when the entry is listed by identifier, otherwise by the name passed
            // in.
            provider->onEntry = [&outcome, &stop](const std::string& name,
                                                  const SCloudEntry& entry) {
                if (stop.stopRequested()) {
                    return false;
                }
                if ((entry.attributes & kAttrFolder) != 0) {
                    outcome.folders.push_back(entry.byIdentifier ? entry.name : name);
                }
                return true;
            };
            provider->onCredentials = [&outcome](const std::string&, const std::string&) {
            };
            // Runs on the worker thread and blocks it until the question is answered on the GUI
            // thread.
            provider->onNewHostKey = [this, &gui, knownHosts](const std::string& server,
                                                              const std::string& fingerprint) {
                // The question is the dialog's; an abandoned dialog answers no.
                return gui.ask([this, server, fingerprint, knownHosts]() {
                    return showMessage(this, MessageKind::Question,
                                       trustHostKeyQuestion(server, fingerprint, knownHosts));
                });
            };
            std::vector<std::string> login = credentials;
            // Each job connects anew with a copy of the credentials, and the listing runs only
            // after a successful connect.
            outcome.result = provider->Connect(login, false, stop);
            outcome.signedIn = outcome.result == kCloudOk;
            if (outcome.signedIn) {
                outcome.result = provider->List(folder, stop);
            }
        }
        // A stopped job delivers nothing.
        if (stop.stopRequested()) {
            return;
        }
        gui.deliver(
            [this, generation, itemId, outcome]() { onListed(generation, itemId, outcome); });
    });
}

void CDlgBrowse::report(const std::string& error, bool signInFailed) {
    if (signInFailed) {
        showMessage(this, MessageKind::Error, textOf(kTextAuthorizationError));
    } else if (!error.empty()) {
        showMessage(this, MessageKind::Error, qs(error));
    }
}

void CDlgBrowse::onListed(unsigned generation, int itemId, const Outcome& outcome) {
    // Counted down even for a stale generation, because the job was counted when it was posted.
    --m_pending;
    if (generation == m_generation) {
        QTreeWidgetItem* item = m_items.value(itemId);
        if (item != nullptr && outcome.result == kCloudOk) {
            removePlaceholder(item);
            for (const std::string& name : outcome.folders) {
                addFolder(item, qs(name));
            }
            // Only the top item is selected after loading, which puts its path in the location
            // box.
            if (item->parent() == nullptr) {
                m_tree->setCurrentItem(item);
            }
        } else if (item != nullptr && item->parent() == nullptr) {
            // Nothing of the store is known: the person fixes the address or the login and
            // tries again.
            clearTree();
        } else if (item != nullptr) {
            // Expanding it again tries again.
            item->setData(0, kStateRole, NotLoaded);
            item->setExpanded(false);
        }
    }
    // The buttons come back only when no job is left.
    if (m_pending == 0) {
        setBusy(false);
    }
    // Log out is enabled only after a sign-in whose request also succeeded.
    if (outcome.signedIn && outcome.result == kCloudOk) {
        m_logOut->setEnabled(true);
    }
    if (outcome.result != kCloudOk) {
        // A stopped listing (a host key the person refused) has nothing to say.
        report(outcome.error, !outcome.signedIn && outcome.result != kCloudCancelled);
    }
    // Tells listeners whether the request succeeded, even when the generation is stale.
    emit requestHandled(outcome.result == kCloudOk);
}

void CDlgBrowse::startCreateFolder() {
    QTreeWidgetItem* parent = m_tree->currentItem();
    // With no usable selection, the new folder goes under the top item.
    if (parent == nullptr || parent->data(0, kStateRole).toInt() == Placeholder) {
        parent = m_tree->topLevelItem(0);
    }
    if (parent == nullptr || m_newFolder != nullptr) {
        return;
    }
    parent->setExpanded(true);
    auto* item = new QTreeWidgetItem(parent);
    item->setText(0, textOf(kTextNewFolder));
    item->setIcon(
        0, QIcon::fromTheme(QStringLiteral("folder"), style()->standardIcon(QStyle::SP_DirIcon)));
    item->setData(0, kStateRole, Loaded);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    remember(item);
    m_newFolder = item;
    // These stay disabled while the name is edited; newFolderEdited or onCreated turns them back
    // on through setBusy.
    m_go->setEnabled(false);
    m_root->setEnabled(false);
    m_create->setEnabled(false);
    m_tree->scrollToItem(item);
    m_tree->editItem(item, 0);
}

void CDlgBrowse::newFolderEdited(bool accepted) {
    QTreeWidgetItem* item = m_newFolder;
    // Returns when no new folder is being named.
    if (item == nullptr || item->data(0, kIdRole).isNull()) {
        return;
    }
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    const QString name = item->text(0).trimmed();
    // A cancelled name, an empty name or a name with '/' drops the folder; for example, 'a/b'
    // would read as two levels in the path.
    if (!accepted || name.isEmpty() || name.contains(QLatin1Char('/'))) {
        m_newFolder = nullptr;
        forget(item);
        delete item;
        setBusy(m_pending != 0);
        return;
    }
    item->setText(0, name);
    // The item stays in the tree while it is being created; onCreated keeps it on success or
    // removes it on failure.
    ++m_pending;
    const unsigned generation = m_generation;
    const int itemId = item->data(0, kIdRole).toInt();
    const std::vector<std::string> credentials = credentialVector();
    const std::string path = pathOf(item).toStdString();
    m_worker->post([this, generation, itemId, credentials, path](
                       CCloud* provider, const StopToken& stop, const CBrowseWorker::Channel& gui) {
        Outcome outcome;
        if (provider == nullptr) {
            outcome.result = kCloudFailed;
        } else {
            provider->onError = [&outcome](int, const std::string& message) {
                if (outcome.error.empty()) {
                    outcome.error = message;
                }
            };
            std::vector<std::string> login = credentials;
            outcome.result = provider->Connect(login, false, stop);
            outcome.signedIn = outcome.result == kCloudOk;
            if (outcome.signedIn) {
                outcome.result = provider->CreateFolder(path, stop);
            }
        }
        if (stop.stopRequested()) {
            return;
        }
        gui.deliver(
            [this, generation, itemId, outcome]() { onCreated(generation, itemId, outcome); });
    });
}

void CDlgBrowse::onCreated(unsigned generation, int itemId, const Outcome& outcome) {
    --m_pending;
    // A stale generation finds no item, but its result is still reported below.
    QTreeWidgetItem* item = generation == m_generation ? m_items.value(itemId) : nullptr;
    if (item != nullptr) {
        m_newFolder = nullptr;
        if (outcome.result == kCloudOk) {
            m_tree->setCurrentItem(item);
        } else {
            forget(item);
            delete item;
        }
    }
    setBusy(m_pending != 0);
    if (outcome.result != kCloudOk) {
        report(outcome.error, !outcome.signedIn && outcome.result != kCloudCancelled);
    }
    emit requestHandled(outcome.result == kCloudOk);
}

void CDlgBrowse::logOut() {
    clearTree();
    m_first.clear();
    m_second.clear();
    m_userBox->clear();
    m_passwordBox->clear();
    m_logOut->setEnabled(false);
    setBusy(m_pending != 0);
    // The caller's sign-out hook, when one is set, runs after the dialog's own login is cleared.
    if (m_signOut) {
        m_signOut();
    }
    // A cloud service's next load starts a new sign-in; a server waits for a new login and "Go".
    if (!m_serverLogin) {
        go();
    }
}

void CDlgBrowse::accept() {
    // The worker is abandoned first, so no result arrives after the dialog closes; the location is
    // then read as it stands.
    m_worker->abandon();
    m_location = m_locationBox->text();
    takeLoginFromBoxes();
    // OneDrive's location is kept without its trailing slashes: '.../root/' becomes '.../root'.
    if (m_kind == kLocationOneDrive) {
        trimTrailing(m_location, QLatin1Char('/'));
    }
    QDialog::accept();
}

void CDlgBrowse::reject() {
    // Cancel also abandons the worker, so no result reaches the closed dialog.
    m_worker->abandon();
    QDialog::reject();
}

} // namespace tdv
