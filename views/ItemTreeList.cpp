/*
 * Shows one engine item tree as a QTreeWidget filled only as far as it is opened. showTree puts a
 * root row above the tree's top level. fillRow stores each item's address in its row and gives a
 * folder with entries one placeholder child. expandRow, hooked to itemExpanded, swaps that
 * placeholder for the folder's real rows the first time it opens. The rows hold bare pointers into
 * the tree, so clearTree must run before the tree changes.
 */
#include "views/ItemTreeList.h"

#include <QFileIconProvider>
#include <QHeaderView>

#include "platform/FileTime.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Each real row keeps its CItem's address under this role. Root and placeholder rows keep none,
// which itemOf reads as null.
constexpr int kItemRole = Qt::UserRole + 1;
constexpr const char* kPlaceholder = ".";

const CItem* itemOf(const QTreeWidgetItem* row) {
    return static_cast<const CItem*>(row->data(0, kItemRole).value<const void*>());
}

QString modifiedText(const CItem& item) {
    // Zero or negative times show as not available. Others are shifted by kFileTimeEpochOffset and
    // divided down to whole seconds before formatting.
    if (item.modified <= 0) {
        return QString::fromStdString(LookupText(kTextNotAvailable));
    }
    return QString::fromStdString(
        dateTimeText((item.modified - kFileTimeEpochOffset) / kFileTimeUnitsPerSecond));
}

void collect(QTreeWidgetItem* row, QStringList& out, const QString& indent) {
    row->setExpanded(true); // fills a folder's rows
    QStringList cells;
    for (int column = 0; column < row->columnCount(); ++column) {
        cells << row->text(column);
    }
    // One line per row: the cells joined by '|', indented two spaces for each level below the top.
    out << indent + cells.join(QLatin1Char('|'));
    for (int i = 0; i < row->childCount(); ++i) {
        collect(row->child(i), out, indent + QStringLiteral("  "));
    }
}

} // namespace

CItemTreeList::CItemTreeList(const QStringList& columns, const QList<int>& widths,
                             LastColumn lastColumn, QWidget* parent)
    : QTreeWidget(parent), m_lastColumn(std::move(lastColumn)) {
    setHeaderLabels(columns);
    for (int column = 0; column < widths.size(); ++column) {
        setColumnWidth(column, widths[column]);
    }
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    setDragEnabled(false);
    // Expanding a row, by the user or by setExpanded, fills it on its first opening.
    connect(this, &QTreeWidget::itemExpanded, this, &CItemTreeList::expandRow);
}

void CItemTreeList::showTree(const QString& rootText, const CItemList& items) {
    clear();
    auto* root = new QTreeWidgetItem(this, QStringList{rootText});
    root->setIcon(ColName, QFileIconProvider().icon(QFileIconProvider::Folder));
    // The root row names whole folder lists: it has the row's width to itself.
    root->setFirstColumnSpanned(true);
    root->setToolTip(ColName, rootText);
    addRows(root, items);
    setCurrentItem(root);
    // The root row carries no item, so this expand only opens it; its children were added just
    // above.
    root->setExpanded(true);
}

void CItemTreeList::clearTree() {
    clear();
}

void CItemTreeList::addRows(QTreeWidgetItem* parent, const CItemList& items) {
    // Folders first, files after, each in the tree's order.
    for (const bool folders : {true, false}) {
        for (const std::unique_ptr<CItem>& item : items) {
            // Null entries are skipped.
            if (item && item->isFolder() == folders) {
                fillRow(new QTreeWidgetItem(parent), *item);
            }
        }
    }
}

void CItemTreeList::fillRow(QTreeWidgetItem* row, const CItem& item) {
    // One icon provider, shared by every call.
    static const QFileIconProvider icons;
    row->setData(0, kItemRole, QVariant::fromValue(static_cast<const void*>(&item)));
    row->setText(ColName, QString::fromStdString(item.name));
    row->setIcon(ColName,
                 icons.icon(item.isFolder() ? QFileIconProvider::Folder : QFileIconProvider::File));
    row->setText(ColSize, QString::fromStdString(sizeText(static_cast<std::int64_t>(item.size))));
    row->setText(ColModified, modifiedText(item));
    row->setText(ColLast, m_lastColumn(item));
    if (item.isFolder()) {
        row->setText(ColFileCount, QString::number(item.fileCount));
        // A folder with no entries gets no placeholder, so it shows no expand arrow.
        if (item.entries && !item.entries->empty()) {
            new QTreeWidgetItem(row, QStringList{QString::fromLatin1(kPlaceholder)});
        }
    }
}

void CItemTreeList::expandRow(QTreeWidgetItem* row) {
    const CItem* item = itemOf(row);
    // A folder filled earlier with exactly one real row also has a single child, which is why that
    // child's item is tested too.
    if (item == nullptr || row->childCount() != 1 || itemOf(row->child(0)) != nullptr) {
        return; // the root row, or filled already
    }
    delete row->takeChild(0);
    if (item->entries) {
        addRows(row, *item->entries);
    }
}

QStringList CItemTreeList::rowsForTesting() {
    QStringList rows;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        collect(topLevelItem(i), rows, QString());
    }
    return rows;
}

} // namespace tdv
