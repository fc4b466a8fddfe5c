// The comparison list: one tree over both sides of an analysed synchronization, as a model over
// the engine's item trees. It is read on the GUI thread once a stage has ended (the engine does
// not touch the trees then). A row is made only when its parent is shown: the top level after an
// analysis, the rows of a folder when it is first expanded; each level lists its folders, then its
// files, each by name without regard to case. Filters and the person's changes act on the trees;
// the model signals what changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractItemModel>

#include "engine/Sync.h"

namespace tdv {

// The view filter commands, in menu order.
enum ViewFilter : int {
    kFilterAll = 32821,
    kFilterDifferences = 32822,
    kFilterCopyToRight = 32823,
    kFilterCopyToLeft = 32824,
    kFilterDeleteLeft = 32825,
    kFilterDeleteRight = 32826,
    kFilterDeleteBoth = 32827,
    kFilterExceptions = 32828,
};

struct SComparisonCounters {
    std::uint64_t differences = 0;
    std::uint64_t copyToRight = 0;
    std::uint64_t copyToLeft = 0;
    std::uint64_t deleteLeft = 0;
    std::uint64_t deleteRight = 0;
    std::uint64_t deleteBoth = 0;
    std::uint64_t exceptions = 0;
    // What the plan adds to (or frees on) each side; negative when it frees more than it writes
    // (the summary then shows that nothing is required).
    std::int64_t requiredLeft = 0;
    std::int64_t requiredRight = 0;
    std::uint64_t transferLeftToRight = 0;
    std::uint64_t transferRightToLeft = 0;
    // The bytes the plan's copies write, each once: what an apply's progress counts.
    std::uint64_t bytesToCopy = 0;
    std::uint64_t leftTotal = 0;
    std::uint64_t rightTotal = 0;
};

class CComparisonModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column {
        ColName,
        ColDiffs,
        ColSizes,
        ColFileCount,
        ColModified,
        ColState,
        ColAction,
        ColChecksum
    };

    explicit CComparisonModel(QObject* parent = nullptr);
    ~CComparisonModel() override;

    // After an analysis stage has ended. The trees are read (and changed by the overrides) until
    // clear() or the next call; sync must outlive that. bothRemote: a copy passes through this
    // machine, so it transfers its bytes twice. showChecksums: the "CRC (L : R)" column.
    void setAnalysis(CSync& sync, bool bothRemote, bool showChecksums);
    // Before a stage changes the trees again.
    void clear();
    [[nodiscard]] bool hasAnalysis() const { return m_sync != nullptr; }

    // Rebuilds the list under a filter (folders that do not show lend their place to their
    // content).
    void setFilter(int filter);
    [[nodiscard]] int filter() const { return m_filter; }
    // The counter the filter's menu entry shows (0 for "All").
    [[nodiscard]] std::uint64_t filterCount(int filter) const;
    // The menu entry: "text (count)", except for "All".
    [[nodiscard]] QString filterEntryText(int filter, const QString& text) const;
    [[nodiscard]] const SComparisonCounters& counters() const { return m_counters; }
    // The title strip's status line.
    [[nodiscard]] QString summaryText() const;

    [[nodiscard]] CSyncItem* nodeAt(const QModelIndex& index) const;
    // The row's item on one side: the row's own node or its partner; null when that side has
    // none.
    [[nodiscard]] CSyncItem* nodeOnSide(const QModelIndex& index, bool left) const;
    // Where the row's item lies on one side: the side's analysed root and the item's path in
    // that side's tree (not the rows above it, which a filter may have hoisted it out of, and
    // with that side's own spelling of the name). Empty when the side has no such item.
    [[nodiscard]] std::string pathOnSide(const QModelIndex& index, bool left) const;
    // The same below the side's root ("folder/name"); empty when the side has no such item.
    [[nodiscard]] std::string relativePathOnSide(const QModelIndex& index, bool left) const;

    // The person's changes; each recomputes the counters and signals the changed rows.
    void overrideAction(const QModelIndex& index, std::uint8_t action);
    void useCurrentSettings(const QModelIndex& index);
    void exclude(const QModelIndex& index);
    void excludeAll(const QModelIndex& index);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    void countersChanged();

private:
    // 32 bytes a shown row; the rows of a folder are made at once, in one block, and never move.
    struct Row {
        CSyncItem* node = nullptr;
        Row* parent = nullptr;
        std::unique_ptr<std::vector<Row>> children;
        std::uint32_t index = 0;
        bool fetched = false;
    };

    [[nodiscard]] Row* rowOf(const QModelIndex& index) const;
    // The row's full path below the roots; both sides' when their names differ in case.
    [[nodiscard]] QString nameToolTip(const QModelIndex& index) const;
    [[nodiscard]] bool shows(const CSyncItem& item) const;
    // above: the folders (below the roots) that hoisting has passed through to reach list.
    void offer(CItemList* list, bool hoist, const std::string& above,
               std::vector<CSyncItem*>& folders, std::vector<CSyncItem*>& files);
    void fill(Row& row, CItemList* first, CItemList* second, bool hoist);
    void rebuild(bool hoist);
    void recount();
    void changed();
    void signalLoaded(Row& row, const QModelIndex& index);

    CSync* m_sync = nullptr;
    bool m_bothRemote = false;
    bool m_showChecksums = false;
    int m_filter = kFilterAll;
    Row m_root;
    // The rows a filter lifted out of their folders, with those folders' path: such a row shows
    // where it lies ("sub/deeper/name"), since no folder row above it says so.
    std::unordered_map<const CSyncItem*, QString> m_hoistedFrom;
    SComparisonCounters m_counters;
};

} // namespace tdv
