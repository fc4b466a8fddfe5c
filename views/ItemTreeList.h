// CItemTreeList: the results list of the backup and organize views, one tree read by the engine.
// Folders come first, then files; a folder with entries gets a placeholder row until it is
// expanded, so rows are made only for what is shown. The rows point into the engine's tree: the
// view clears the list before a stage may change the tree again. GUI thread only.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>
#include <QTreeWidget>

#include "engine/Item.h"

namespace tdv {

class CItemTreeList : public QTreeWidget {
    Q_OBJECT

public:
    // The text of the last column for an item (the backup's "More Info", the organize "Type").
    using LastColumn = std::function<QString(const CItem&)>;

    enum Column { ColName, ColSize, ColFileCount, ColModified, ColLast };

    // columns: the five header texts; widths: their widths at 96 dpi.
    CItemTreeList(const QStringList& columns, const QList<int>& widths, LastColumn lastColumn,
                  QWidget* parent = nullptr);

    // One root row (folder icon, selected and expanded) holding the tree's top level.
    void showTree(const QString& rootText, const CItemList& items);
    // Rows of the tree before it may change; the root row's text stays for the next run.
    void clearTree();
    [[nodiscard]] QTreeWidgetItem* rootRow() const { return topLevelItem(0); }
    // The rows of the tree as text, for tests: "name|size|count|modified|last" with children in
    // parentheses, every folder expanded first.
    [[nodiscard]] QStringList rowsForTesting();

private:
    void addRows(QTreeWidgetItem* parent, const CItemList& items);
    void fillRow(QTreeWidgetItem* row, const CItem& item);
    void expandRow(QTreeWidgetItem* row);

    LastColumn m_lastColumn;
};

} // namespace tdv
