/*
 * Edits a list of folders, kept by callers as one text joined with " | ", in a dialog with a path
 * field, a folder picker, the list, and Add, Remove and Clear buttons. The static edit() splits
 * the text, then either passes the list to the test hook or runs the dialog, and on OK joins
 * paths() again. add() is the only path that checks entries: it refuses folders that are relative
 * or fail checkLocalFolder, drops trailing slashes, compares case-folded against each row, ignores
 * a folder already listed and refuses one nested in a listed folder or holding one. Rows passed to
 * the constructor are shown without these checks.
 */
#include "dialogs/DlgPathes.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include "dialogs/ControlTexts.h"
#include "dialogs/MessageBoxes.h"
#include "engine/Backup.h"
#include "engine/SyncRun.h"
#include "platform/CaseFold.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// The buttons share their numbers, and so their translations, with the task settings' lists.
constexpr int kIdAdd = 1021;
constexpr int kIdClear = 1019;
constexpr int kIdRemove = 1023;

// A function-local static, created on first use and shared by every call to edit();
// setEditHookForTesting replaces it, and an empty function turns it off.
CDlgPathes::EditHookForTesting& editHook() {
    static CDlgPathes::EditHookForTesting hook;
    return hook;
}

QString text(int number) {
    return QString::fromStdString(LookupText(number));
}

// The English caption is the fallback; TranslateControls later finds the button by its control
// number to set its text.
QPushButton* button(QWidget* parent, int id, const char* english) {
    auto* made = new QPushButton(QString::fromUtf8(english), parent);
    setControlId(made, id);
    return made;
}

// The path with exactly one "/" at its end, for the nesting tests ("/" stays "/").
std::string withSlash(std::string path) {
    // Examples: "/data" becomes "/data/", "/data/" is unchanged, and "" becomes "/".
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// Why the folder cannot be listed, or an empty text. Only existing folders are taken: a
// missing one would fail every run, and a relative one would depend on where the program
// started.
QString refusalOf(const QString& path) {
    // A path that starts with neither "/" nor "[" is refused without touching the disk, with the
    // system's "no such file" text above the path; "data" and "" are both refused here.
    if (!path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1Char('['))) {
        return QString::fromUtf8(std::strerror(ENOENT)) + QLatin1Char('\n') + path;
    }
    std::string checked = path.toStdString();
    return QString::fromStdString(checkLocalFolder(checked));
}

} // namespace

QStringList splitFolderList(const QString& joined) {
    QStringList paths;
    // splitPathList does the splitting on the std::string form; each part is converted back in the
    // same order.
    for (const std::string& part : splitPathList(joined.toStdString())) {
        paths << QString::fromStdString(part);
    }
    return paths;
}

QString joinFolderList(const QStringList& paths) {
    // The separator is the one splitFolderList accepts, so edit() round-trips: "a | b" splits to
    // {"a", "b"} and joins back to "a | b".
    return paths.join(QStringLiteral(" | "));
}

CDlgPathes::CDlgPathes(const QString& caption, const QStringList& paths, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(caption);
    auto* layout = new QGridLayout(this);

    m_path = new QLineEdit(this);
    m_path->setAccessibleName(text(kTextPath));
    auto* browseButton = new QPushButton(QStringLiteral("..."), this);
    browseButton->setAccessibleName(text(kTextBrowse));
    // Browse, Remove, Clear, OK and Cancel all lose auto-default, so Add stays the only default
    // button and Enter in the field adds.
    browseButton->setAutoDefault(false);
    browseButton->setMaximumWidth(
        browseButton->fontMetrics().horizontalAdvance(QStringLiteral("...")) * 4);
    auto* addButton = button(this, kIdAdd, "&Add");
    // Enter adds the typed folder rather than closing the dialog.
    addButton->setDefault(true);

    m_list = new QTreeWidget(this);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHeaderLabels({text(kTextPath)});
    m_list->setAccessibleName(caption);
    // 400 pixels at the usual font; it grows with the font.
    const int listWidth = 400 * m_list->fontMetrics().averageCharWidth() / 8;
    m_list->setColumnWidth(0, listWidth);
    m_list->setMinimumWidth(listWidth + 8);
    auto* removeButton = button(this, kIdRemove, "&Remove");
    removeButton->setAutoDefault(false);
    auto* clearButton = button(this, kIdClear, "&Clear");
    clearButton->setAutoDefault(false);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    for (QAbstractButton* each : buttons->buttons()) {
        static_cast<QPushButton*>(each)->setAutoDefault(false);
    }
    // OK and Cancel get control numbers 1 and 2, like the other controls, so the translation and
    // naming passes below can find them.
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(buttons->button(QDialogButtonBox::Cancel), 2);

    layout->addWidget(m_path, 0, 0);
    layout->addWidget(browseButton, 0, 1);
    layout->addWidget(addButton, 0, 2);
    // The list spans rows 1 to 3 of the first two columns; Remove and Clear sit beside it, and row
    // 3 takes all extra height so those buttons stay at the top.
    layout->addWidget(m_list, 1, 0, 3, 2);
    layout->addWidget(removeButton, 1, 2);
    layout->addWidget(clearButton, 2, 2);
    layout->addWidget(buttons, 4, 0, 1, 3);
    layout->setRowStretch(3, 1);
    layout->setColumnStretch(0, 1);

    // Starting rows keep their given order and are not checked or case-folded.
    for (const QString& path : paths) {
        auto* row = new QTreeWidgetItem(m_list, {path});
        row->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    }

    connect(browseButton, &QPushButton::clicked, this, &CDlgPathes::browse);
    connect(addButton, &QPushButton::clicked, this, &CDlgPathes::add);
    connect(removeButton, &QPushButton::clicked, this, &CDlgPathes::removeSelected);
    connect(clearButton, &QPushButton::clicked, this, &CDlgPathes::clear);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    TranslateControls(this);
    nameControlsByText(this);
    // Set again after nameControlsByText, which names controls after their shown text, and the
    // browse button shows only "...".
    browseButton->setAccessibleName(text(kTextBrowse));
    m_path->setFocus();
}

// Rows are read top to bottom, which is the order edit() joins on OK.
QStringList CDlgPathes::paths() const {
    QStringList listed;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        listed << m_list->topLevelItem(i)->text(0);
    }
    return listed;
}

void CDlgPathes::browse() {
    const QString picked =
        QFileDialog::getExistingDirectory(this, windowTitle(), m_path->text().trimmed());
    if (!picked.isEmpty()) {
        m_path->setText(picked);
    }
}

void CDlgPathes::add() {
    // The text is trimmed before the check; an empty field is refused by refusalOf because it does
    // not start with "/".
    QString path = m_path->text().trimmed();
    if (const QString refusal = refusalOf(path); !refusal.isEmpty()) {
        showMessage(this, MessageKind::Error, refusal);
        return;
    }
    // "/data/" and "/data" are one folder; the root keeps its only slash.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    // Comparisons use the case-folded forms; the new row keeps the text as typed, apart from the
    // dropped slashes.
    const std::string folded = foldCase(path.toStdString());
    const std::string foldedWithSlash = withSlash(folded);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        const std::string entry = foldCase(row->text(0).toStdString());
        // An entry that is already listed clears the field with no message. The slash form also
        // matches a row stored with a trailing slash, such as a row "/Data/" against a typed
        // "/data".
        if (entry == folded || withSlash(entry) == foldedWithSlash) {
            m_path->clear();
            return;
        }
        // Prefix tests with a trailing slash. Typed "/data/x" against the row "/data" gives
        // kTextParentInList; typed "/data" against the row "/data/x" gives kTextSubfolderInList.
        // "/database" against "/data" matches neither, because "/data/" is not a prefix. A row "/"
        // is a parent of every folder.
        const int nesting = folded.rfind(withSlash(entry), 0) == 0 ? kTextParentInList
                            : entry.rfind(foldedWithSlash, 0) == 0 ? kTextSubfolderInList
                                                                   : 0;
        if (nesting != 0) {
            // The clashing row is selected and the field keeps its text, so the person can see
            // both before choosing.
            m_list->setCurrentItem(row);
            showMessage(this, MessageKind::Information, text(nesting));
            return;
        }
    }
    // Only reached when no row clashed; the new row goes to the end.
    auto* row = new QTreeWidgetItem(m_list, {path});
    row->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    m_path->clear();
}

void CDlgPathes::removeSelected() {
    // The list allows single selection only, so at most the first item matters; deleting the item
    // also removes it from the tree.
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) {
        showMessage(this, MessageKind::Information, text(kTextNothingSelected));
        return;
    }
    delete selected.front();
}

void CDlgPathes::clear() {
    // Empties the list at once, with no confirmation.
    m_list->clear();
}

std::optional<QString> CDlgPathes::edit(QWidget* parent, const QString& caption,
                                        const QString& joined) {
    // Split once, so the hook and the dialog start from the same list.
    const QStringList paths = splitFolderList(joined);
    if (editHook()) {
        const std::optional<QStringList> answered = editHook()(caption, paths);
        // A hook answer of nothing passes through as a cancel; a list is joined exactly as the
        // dialog's OK would join it.
        return answered ? std::optional<QString>(joinFolderList(*answered)) : std::nullopt;
    }
    CDlgPathes dialog(caption, paths, parent);
    // Any result other than Accepted, including closing the window, counts as a cancel.
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return joinFolderList(dialog.paths());
}

void CDlgPathes::setEditHookForTesting(EditHookForTesting hook) {
    editHook() = std::move(hook);
}

} // namespace tdv
