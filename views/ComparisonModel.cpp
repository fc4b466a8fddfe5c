/*
 * Presents a two-sided comparison (CSync) as a Qt tree model in which each row points to one
 * CSyncItem from either the left or the right tree, and that item's partner supplies the other
 * side's cells. setAnalysis and rebuild fill the top level at once; deeper levels are built
 * lazily, through canFetchMore and fetchMore, when a folder is expanded. The current filter
 * decides which items become rows, and with hoisting the shown items inside hidden folders are
 * lifted into the level above, their folder path kept in m_hoistedFrom for the Name cell. recount
 * walks both trees to produce the counters behind the filter entries and the summary line. The
 * edit methods change the plan through engine functions, then changed() recounts and repaints
 * every row built so far without rebuilding.
 */
#include "views/ComparisonModel.h"

#include <algorithm>

#include <QFileIconProvider>
#include <QFont>

#include "engine/PlanEdits.h"
#include "platform/CaseFold.h"
#include "platform/FileTime.h"
#include "platform/Format.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Base column count; columnCount adds an eighth, the checksum column, when checksums are shown,
// which is why kHeaders in headerData holds eight ids.
constexpr int kColumns = 7;
constexpr const char* kDash = "-";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Picks which items may become rows: every left item, but a right item only when it is only here,
// stands in a conflict on the right, or is excluded with no partner; other right items appear only
// as the partner of a left row.
bool eligible(const CSyncItem& item) {
    if (item.isLeft()) {
        return true;
    }
    return item.state == kStateOnlyHere || item.state == kStateConflictFolderOnRight ||
           item.state == kStateConflictFileOnRight ||
           (item.partner == nullptr && item.action == kActionExcluded);
}

// The names from the top of list down to target, or false when target is not in it.
bool findPath(const CItemList& list, const CItem* target, std::vector<const CItem*>& chain) {
    // Depth-first search. Each entry is pushed before it is tested and popped when neither it nor
    // its subtree holds target, so on success chain runs from the top level down to target
    // inclusive, e.g. [a, b, c] for a/b/c.
    for (const auto& entry : list) {
        chain.push_back(entry.get());
        if (entry.get() == target || (entry->entries && findPath(*entry->entries, target, chain))) {
            return true;
        }
        chain.pop_back();
    }
    return false;
}

// False on a null item, a missing list or an empty one.
bool hasEntries(const CItem* item) {
    return item != nullptr && item->entries && !item->entries->empty();
}

// The folder's difference count as its row shows it: a folder that has something to do but
// nothing inside counts one.
std::uint64_t shownDifferences(const CSyncItem& item) {
    // Example: a folder with a copy action, no entries and zero differences shows 1; an excluded
    // folder, or one with no action, shows its count unchanged.
    if (item.action != kActionNone && item.action != kActionExcluded && !hasEntries(&item) &&
        item.differences == 0) {
        return 1;
    }
    return item.differences;
}

// A row a stopped apply has been through, with nothing left to do on any side. A folder is
// carried out once the apply has been through all of it on every side it has.
bool carriedOut(const CSyncItem& item) {
    // Rows the apply never reached are never carried out, whatever their flags say.
    if (!reachedByApply(item)) {
        return false;
    }
    if (item.isFolder()) {
        return item.done && (item.partner == nullptr || item.partner->done);
    }
    return !leftToDo(item) && (item.partner == nullptr || !leftToDo(*item.partner));
}

// The Action cell of a file row the apply has been through: only what the rest of the apply
// will do, which the person can no longer change.
QString leftOverText(const CSyncItem& item) {
    // The row may stand for either side; the partner fills the other, and either pointer may be
    // null.
    const CSyncItem* left = item.isLeft() ? &item : item.partner;
    const CSyncItem* right = item.isLeft() ? item.partner : &item;
    const bool onLeft = left != nullptr && leftToDo(*left);
    const bool onRight = right != nullptr && leftToDo(*right);
    // Copies are checked before deletions, so a side still due to copy shows the arrow even if the
    // other side also has work; "-" means nothing is left on either side.
    if (onLeft && left->action == kActionCopyLeftToRight) {
        return QStringLiteral("\u00BB | -");
    }
    if (onRight && right->action == kActionCopyRightToLeft) {
        return QStringLiteral("- | \u00AB");
    }
    if (onLeft && onRight) {
        return QStringLiteral("x | x");
    }
    if (onLeft || onRight) {
        return onLeft ? QStringLiteral("x | -") : QStringLiteral("- | x");
    }
    return QStringLiteral("-");
}

// Bold marks rows with something still to do. A row the apply reached stays bold until it is
// carried out. A folder is bold with at least one shown difference and no exclusion, or with none
// but an action while not every file is excepted. A file is bold when its state is set, not equal
// and not excluded, or whenever it has an action.
bool isBold(const CSyncItem& item) {
    if (reachedByApply(item)) {
        return !carriedOut(item);
    }
    const bool acts = item.action != kActionNone && item.action != kActionExcluded;
    if (item.isFolder()) {
        const std::uint64_t differences = shownDifferences(item);
        return (differences >= 1 && item.action != kActionExcluded) ||
               (differences == 0 && acts && item.exceptedCount != item.fileCount);
    }
    return (item.state != kStateUnset && item.state != kStateEqual &&
            item.action != kActionExcluded) ||
           acts;
}

// Unset shows an empty cell; the special cases get their own texts, and any other state indexes a
// per-side text table by adding the state to a side base id, so state values must line up with
// that table.
QString stateText(const CSyncItem& item) {
    if (item.state == kStateUnset) {
        return {};
    }
    if (!item.isFolder() && item.state == kStateChecksumDifferent) {
        return qs(LookupText(kTextChecksumDifferent));
    }
    if (item.isFolder() && item.state == kStateFolderPair && shownDifferences(item) > 0) {
        return qs(LookupText(kTextDifferent));
    }
    if (item.state == kStateConflictFolderOnRight) {
        return qs(LookupText(kTextConflictFolderOnRight));
    }
    if (item.state == kStateConflictFileOnRight) {
        return qs(LookupText(kTextConflictFileOnRight));
    }
    return qs(LookupText((item.isLeft() ? kTextStateLeftBase : kTextStateRightBase) + item.state));
}

// A carried-out folder shows a blank cell, and a file the apply reached shows only what is left
// over; otherwise the item's own planned action decides.
QString actionText(const CSyncItem& item) {
    if (item.isFolder() && carriedOut(item)) {
        return QStringLiteral(" ");
    }
    if (!item.isFolder() && reachedByApply(item)) {
        return leftOverText(item);
    }
    // -1 stands for no partner and matches none of the action cases.
    const int partnerAction = item.partner != nullptr ? item.partner->action : -1;
    switch (item.action) {
    case kActionNone:
        if (item.isFolder()) {
            return QStringLiteral(" ");
        }
        // A left file with no action still shows the pull its right partner plans, so the arrow
        // appears whichever side carries it.
        return partnerAction == kActionCopyRightToLeft ? QStringLiteral("- | \u00AB")
                                                       : QStringLiteral("-");
    case kActionCopyLeftToRight:
        return QStringLiteral("\u00BB | -");
    case kActionCopyRightToLeft:
        return QStringLiteral("- | \u00AB");
    case kActionDeleteLeft:
        // Shows both deletions when the partner deletes the other side.
        return partnerAction == kActionDeleteRight ? QStringLiteral("x | x")
                                                   : QStringLiteral("x | -");
    case kActionDeleteRight:
        return partnerAction == kActionDeleteLeft ? QStringLiteral("x | x")
                                                  : QStringLiteral("- | x");
    case kActionDeleteBoth:
        return QStringLiteral("x | x");
    // Any other action, excluded included, shows the exception text.
    default:
        return qs(LookupText(kTextException));
    }
}

std::string timeText(const CSyncItem* item) {
    // Zero and any time at or before the epoch offset show a dash; otherwise subtracting the
    // offset and dividing by the units per second gives the seconds that dateTimeText takes.
    if (item == nullptr || item->modified <= kFileTimeEpochOffset) {
        return kDash;
    }
    return dateTimeText((item->modified - kFileTimeEpochOffset) / kFileTimeUnitsPerSecond);
}

QString pairText(const std::string& left, const std::string& right) {
    return qs(left + " | " + right);
}

// By name without regard to case; names that differ only in case keep one order whatever order
// the folders were read in.
void sortByName(std::vector<CSyncItem*>& items) {
    // Fewer than two items need no sort.
    if (items.size() < 2) {
        return;
    }
    // Each name is folded once here, not on every comparison.
    std::vector<std::pair<std::string, CSyncItem*>> keyed;
    keyed.reserve(items.size());
    for (CSyncItem* item : items) {
        keyed.emplace_back(foldCase(item->name), item);
    }
    // Ties on the folded key fall back to byte order of the raw names, e.g. "Readme" before
    // "readme" because 'R' sorts before 'r'; only exact duplicates keep their read order through
    // stable_sort.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (const int order = a.first.compare(b.first); order != 0) {
            return order < 0;
        }
        return a.second->name < b.second->name;
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i] = keyed[i].second;
    }
}

// sign is +1 or -1; the byte count is cast to signed, so a counter may go negative, which
// summaryText clamps to zero.
void addTo(std::int64_t& counter, std::uint64_t bytes, int sign) {
    counter += sign * static_cast<std::int64_t>(bytes);
}

} // namespace

CComparisonModel::CComparisonModel(QObject* parent) : QAbstractItemModel(parent) {
    // One Row exists per shown item, so its size bounds the memory of large listings.
    static_assert(sizeof(Row) <= 32, "a shown row must stay small");
    // The root counts as fetched so Qt never asks to fetch it; its children come only from
    // setAnalysis and rebuild.
    m_root.fetched = true;
}

CComparisonModel::~CComparisonModel() = default;

void CComparisonModel::setAnalysis(CSync& sync, bool bothRemote, bool showChecksums) {
    beginResetModel();
    m_sync = &sync;
    m_bothRemote = bothRemote;
    m_showChecksums = showChecksums;
    // The inherited plan is settled before recount so the counters and the rows built below
    // reflect it.
    settleInheritedPlan(sync);
    recount();
    m_root.children.reset();
    m_hoistedFrom.clear();
    // The first fill never hoists; setFilter hoists when it rebuilds.
    fill(m_root, &sync.leftTree().items, &sync.rightTree().items, false);
    endResetModel();
    emit countersChanged();
}

void CComparisonModel::clear() {
    beginResetModel();
    // With m_sync null, setFilter only stores the filter and recount would yield zeros.
    m_sync = nullptr;
    m_root.children.reset();
    m_hoistedFrom.clear();
    m_counters = {};
    endResetModel();
    emit countersChanged();
}

void CComparisonModel::setFilter(int filter) {
    // A filter outside the known range falls back to all.
    m_filter = filter < kFilterAll || filter > kFilterExceptions ? kFilterAll : filter;
    if (m_sync != nullptr) {
        // Rebuilding with hoisting lets matches inside folders the filter hides still appear at
        // the top level.
        rebuild(true);
    }
}

// Requires m_sync to be set; every row and index built before is dropped by the reset.
void CComparisonModel::rebuild(bool hoist) {
    beginResetModel();
    m_root.children.reset();
    m_hoistedFrom.clear();
    fill(m_root, &m_sync->leftTree().items, &m_sync->rightTree().items, hoist);
    endResetModel();
}

bool CComparisonModel::shows(const CSyncItem& item) const {
    // Under the differences filter a folder shows when it has differences that are not all
    // excepted and is not excluded; a file shows when its state is not equal and it is not
    // excluded.
    switch (m_filter) {
    case kFilterAll:
        return true;
    case kFilterDifferences:
        if (item.isFolder()) {
            return item.differences != 0 && item.differences != item.exceptedCount &&
                   item.action != kActionExcluded;
        }
        return item.state != kStateEqual && item.action != kActionExcluded;
    default:
        // Each later filter selects one action: its id minus kFilterDifferences must equal the
        // action code, so filter ids must follow the action order.
        return item.action == m_filter - kFilterDifferences;
    }
}

// Shown items are collected without descending into them, since their children come later through
// fetchMore. A hidden folder is searched only when hoisting, both its own entries and its partner
// folder's, with above growing by its name; e.g. hidden a, hidden b inside it and shown file x
// inside b record "a/b" for x, whose Name cell then reads "a/b/x".
void CComparisonModel::offer(CItemList* list, bool hoist, const std::string& above,
                             std::vector<CSyncItem*>& folders, std::vector<CSyncItem*>& files) {
    if (list == nullptr) {
        return;
    }
    for (auto& entry : *list) {
        CSyncItem& item = asSync(*entry);
        if (!eligible(item)) {
            continue;
        }
        if (shows(item)) {
            (item.isFolder() ? folders : files).push_back(&item);
            if (!above.empty()) {
                m_hoistedFrom.emplace(&item, qs(above));
            }
        } else if (hoist && item.isFolder()) {
            const std::string inside = above.empty() ? item.name : joinPath(above, item.name);
            offer(item.entries.get(), true, inside, folders, files);
            if (item.partner != nullptr && item.partner->isFolder()) {
                offer(item.partner->entries.get(), true, inside, folders, files);
            }
        }
    }
}

// Folders come first and files after, each group sorted by name; every child records its parent
// Row and its own position so index() and parent() can find it.
void CComparisonModel::fill(Row& row, CItemList* first, CItemList* second, bool hoist) {
    std::vector<CSyncItem*> folders;
    std::vector<CSyncItem*> files;
    offer(first, hoist, {}, folders, files);
    offer(second, hoist, {}, folders, files);
    // Directory listings come in no useful order on most file systems; people look for names.
    sortByName(folders);
    sortByName(files);
    // The vector gets its final size here and is never resized, so Row addresses used as index
    // internal pointers stay valid until the next reset or relink.
    auto children = std::make_unique<std::vector<Row>>(folders.size() + files.size());
    std::uint32_t at = 0;
    for (const auto* list : {&folders, &files}) {
        for (CSyncItem* node : *list) {
            Row& child = (*children)[at];
            child.node = node;
            child.parent = &row;
            child.index = at++;
        }
    }
    row.children = std::move(children);
    row.fetched = true;
}

// An invalid index means the root. An index's internal pointer holds its parent Row, not the row
// itself; the row is found by taking index.row() in the parent's children.
CComparisonModel::Row* CComparisonModel::rowOf(const QModelIndex& index) const {
    if (!index.isValid()) {
        return const_cast<Row*>(&m_root);
    }
    auto* parent = static_cast<Row*>(index.internalPointer());
    return &(*parent->children)[static_cast<std::size_t>(index.row())];
}

CSyncItem* CComparisonModel::nodeAt(const QModelIndex& index) const {
    return index.isValid() ? rowOf(index)->node : nullptr;
}

// Null for an invalid index, or when the other side has no partner.
CSyncItem* CComparisonModel::nodeOnSide(const QModelIndex& index, bool left) const {
    CSyncItem* node = nodeAt(index);
    if (node == nullptr) {
        return nullptr;
    }
    // A row stands for its own node's side; the other side is its partner.
    return node->isLeft() == left ? node : node->partner;
}

// An empty relative path stays empty rather than becoming the side's root; relative is empty
// whenever m_sync is null, so rootOf is called only with an analysis set.
std::string CComparisonModel::pathOnSide(const QModelIndex& index, bool left) const {
    const std::string relative = relativePathOnSide(index, left);
    return relative.empty() ? relative : joinPath(m_sync->rootOf(left), relative);
}

// The path is rebuilt by searching the side's tree from the top each time, so the cost grows with
// the tree's size.
std::string CComparisonModel::relativePathOnSide(const QModelIndex& index, bool left) const {
    const CSyncItem* node = nodeOnSide(index, left);
    if (node == nullptr || m_sync == nullptr) {
        return {};
    }
    std::vector<const CItem*> chain;
    if (!findPath((left ? m_sync->leftTree() : m_sync->rightTree()).items, node, chain)) {
        return {};
    }
    std::string path;
    for (const CItem* item : chain) {
        path = path.empty() ? item->name : joinPath(path, item->name);
    }
    return path;
}

// One path when only one side has the item or both paths match; otherwise two lines labelled with
// the side letters.
QString CComparisonModel::nameToolTip(const QModelIndex& index) const {
    const QString left = qs(relativePathOnSide(index, true));
    const QString right = qs(relativePathOnSide(index, false));
    if (left.isEmpty() || right.isEmpty() || left == right) {
        return left.isEmpty() ? right : left;
    }
    return QStringLiteral("%1: %2\n%3: %4")
        .arg(qs(LookupText(kTextLeftLetter)), left, qs(LookupText(kTextRightLetter)), right);
}

QModelIndex CComparisonModel::index(int row, int column, const QModelIndex& parent) const {
    const Row* owner = rowOf(parent);
    if (row < 0 || column < 0 || column >= columnCount() || !owner->children ||
        static_cast<std::size_t>(row) >= owner->children->size()) {
        return {};
    }
    // The owner, the parent Row, is stored as the internal pointer, matching what rowOf expects.
    return createIndex(row, column, const_cast<Row*>(owner));
}

QModelIndex CComparisonModel::parent(const QModelIndex& index) const {
    if (!index.isValid()) {
        return {};
    }
    // The stored owner is this index's parent row: the root's children have no parent index, and
    // any other owner is addressed by its own position under its own parent.
    auto* owner = static_cast<Row*>(index.internalPointer());
    if (owner == &m_root) {
        return {};
    }
    return createIndex(static_cast<int>(owner->index), 0, owner->parent);
}

int CComparisonModel::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children, as Qt expects.
    if (parent.column() > 0) {
        return 0;
    }
    const Row* row = rowOf(parent);
    return row->children ? static_cast<int>(row->children->size()) : 0;
}

int CComparisonModel::columnCount(const QModelIndex& /*parent*/) const {
    return m_showChecksums ? kColumns + 1 : kColumns;
}

bool CComparisonModel::hasChildren(const QModelIndex& parent) const {
    if (parent.column() > 0) {
        return false;
    }
    const Row* row = rowOf(parent);
    if (!row->fetched) {
        // Before fetching, the answer comes from either side's entries so the expander shows
        // without building rows; after fetching the filtered rows decide, so a folder whose
        // entries are all filtered out loses its expander.
        return row->node->isFolder() && (hasEntries(row->node) || hasEntries(row->node->partner));
    }
    return row->children && !row->children->empty();
}

bool CComparisonModel::canFetchMore(const QModelIndex& parent) const {
    // The root and rows already fetched never fetch again.
    return parent.isValid() && parent.column() == 0 && !rowOf(parent)->fetched &&
           hasChildren(parent);
}

void CComparisonModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) {
        return;
    }
    // Rows are built in a local Row first so the model changes only between beginInsertRows and
    // endInsertRows; a partner that is a file in a conflict contributes no entries.
    Row* row = rowOf(parent);
    CSyncItem* partner = row->node->partner;
    Row filled;
    fill(filled, row->node->entries.get(),
         partner != nullptr && partner->isFolder() ? partner->entries.get() : nullptr, false);
    // Marked fetched even when nothing was found, so Qt will not ask again.
    row->fetched = true;
    if (filled.children->empty()) {
        return;
    }
    beginInsertRows(parent, 0, static_cast<int>(filled.children->size()) - 1);
    row->children = std::move(filled.children);
    // The children were built with parent pointing at the local Row, and are relinked to the real
    // row before views see them.
    for (Row& child : *row->children) {
        child.parent = row;
    }
    endInsertRows();
}

QVariant CComparisonModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const CSyncItem& item = *rowOf(index)->node;
    if (role == Qt::FontRole) {
        if (!isBold(item)) {
            return {};
        }
        QFont font;
        font.setBold(true);
        return font;
    }
    if (role == Qt::DecorationRole) {
        if (index.column() != ColName) {
            return {};
        }
        // The same marks as the backup list's, so a folder is told from a file at a glance.
        static const QFileIconProvider icons;
        return icons.icon(item.isFolder() ? QFileIconProvider::Folder : QFileIconProvider::File);
    }
    if (role == Qt::ToolTipRole) {
        // A filter may lift a row out of its folders; the tip says where it lies.
        return index.column() == ColName ? nameToolTip(index) : QVariant();
    }
    if (role == Qt::TextAlignmentRole) {
        // Text columns align left, numbers and pairs align centred; headerData uses the same rule.
        const bool left = index.column() == ColName || index.column() == ColState ||
                          index.column() == ColChecksum;
        return QVariant::fromValue((left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    }
    // Accessible text reads the same as the display text.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) {
        return {};
    }
    const CSyncItem* left = item.isLeft() ? &item : item.partner;
    const CSyncItem* right = item.isLeft() ? item.partner : &item;
    switch (index.column()) {
    case ColName:
        // A hoisted row shows the path of the hidden folders it was lifted from before its name.
        if (const auto hoisted = m_hoistedFrom.find(&item); hoisted != m_hoistedFrom.end()) {
            return hoisted->second + QLatin1Char('/') + qs(item.name);
        }
        return qs(item.name);
    case ColDiffs:
        return item.isFolder() ? QString::number(shownDifferences(item)) : QString();
    case ColSizes: {
        auto size = [](const CSyncItem* one) {
            return one != nullptr ? sizeText(static_cast<std::int64_t>(one->size))
                                  : std::string(kDash);
        };
        return pairText(size(left), size(right));
    }
    case ColFileCount: {
        if (!item.isFolder()) {
            return QString();
        }
        auto count = [](const CSyncItem* one) {
            // A dash for a missing side or one that is a file, as in a conflict.
            return one != nullptr && one->isFolder() ? std::to_string(one->fileCount)
                                                     : std::string(kDash);
        };
        return pairText(count(left), count(right));
    }
    case ColModified:
        return pairText(timeText(left), timeText(right));
    case ColState:
        return stateText(item);
    case ColAction:
        return actionText(item);
    case ColChecksum: {
        // Blank for folders and for files with no checksum; each side prints its checksum in
        // uppercase hex, or a dash where missing.
        if (item.isFolder() || !item.checksumComputed) {
            return QString();
        }
        auto crc = [](const CSyncItem* one) {
            return one != nullptr && one->checksumComputed ? formatString("%X", one->checksum)
                                                           : std::string(kDash);
        };
        return pairText(crc(left), crc(right));
    }
    default:
        return {};
    }
}

QVariant CComparisonModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        const bool left = section == ColName || section == ColState || section == ColChecksum;
        return QVariant::fromValue((left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    static constexpr int kHeaders[] = {kTextFileName,      kTextDiffs, kTextSizes,  kTextFileCounts,
                                       kTextModifiedTimes, kTextState, kTextAction, kTextChecksums};
    // Checking against columnCount keeps the eighth header out of use when checksums are hidden.
    if (section < 0 || section >= columnCount()) {
        return {};
    }
    return qs(LookupText(kHeaders[section]));
}

// kFilterAll and unknown filters count 0; filterEntryText shows the all entry without a count.
std::uint64_t CComparisonModel::filterCount(int filter) const {
    switch (filter) {
    case kFilterDifferences:
        return m_counters.differences;
    case kFilterCopyToRight:
        return m_counters.copyToRight;
    case kFilterCopyToLeft:
        return m_counters.copyToLeft;
    case kFilterDeleteLeft:
        return m_counters.deleteLeft;
    case kFilterDeleteRight:
        return m_counters.deleteRight;
    case kFilterDeleteBoth:
        return m_counters.deleteBoth;
    case kFilterExceptions:
        return m_counters.exceptions;
    default:
        return 0;
    }
}

QString CComparisonModel::filterEntryText(int filter, const QString& text) const {
    if (filter == kFilterAll) {
        return text;
    }
    return QStringLiteral("%1 (%2)").arg(text).arg(filterCount(filter));
}

QString CComparisonModel::summaryText() const {
    // A plan that frees room on a side needs none there.
    const auto required = [](std::int64_t bytes) {
        return sizeText(std::max<std::int64_t>(0, bytes));
    };
    // Filters from copy-to-right on map onto consecutive text ids starting at
    // kTextFilterCopyToRight, so both orders must match.
    const int name = m_filter == kFilterAll ? kTextFilterAll
                     : m_filter == kFilterDifferences
                         ? kTextFilterDifferences
                         : kTextFilterCopyToRight + m_filter - kFilterCopyToRight;
    const std::string text =
        formatString("%s: %llu  |  %s   %s : %s  |  %s   %s : %s -- %s: %s",
                     LookupText(kTextDifferences).c_str(),
                     static_cast<unsigned long long>(m_counters.differences),
                     LookupText(kTextRequired).c_str(), required(m_counters.requiredLeft).c_str(),
                     required(m_counters.requiredRight).c_str(), LookupText(kTextSizes).c_str(),
                     sizeText(static_cast<std::int64_t>(m_counters.leftTotal)).c_str(),
                     sizeText(static_cast<std::int64_t>(m_counters.rightTotal)).c_str(),
                     LookupText(kTextView).c_str(), LookupText(name).c_str());
    return qs(text);
}

// Walks both trees with an explicit stack instead of recursion; folders add nothing themselves,
// only their files do. Files a stopped apply carried out are left out, and the eligible, unequal
// ones among them are taken off the engine's difference count.
void CComparisonModel::recount() {
    SComparisonCounters counters;
    if (m_sync != nullptr) {
        const SSyncCounters& engine = m_sync->counters();
        counters.differences = engine.differences;
        counters.leftTotal = engine.leftTotal;
        counters.rightTotal = engine.rightTotal;
        // With both sides remote each copied byte counts twice in the transfer totals: a 10 MB
        // copy to the right adds 20 MB to transferLeftToRight but 10 MB to bytesToCopy.
        const std::uint64_t transferFactor = m_bothRemote ? 2 : 1;
        // Rows a stopped apply has carried out count no more.
        std::uint64_t carried = 0;
        std::vector<CItemList*> pending{&m_sync->leftTree().items, &m_sync->rightTree().items};
        while (!pending.empty()) {
            CItemList* list = pending.back();
            pending.pop_back();
            for (auto& entry : *list) {
                const CSyncItem& item = asSync(*entry);
                if (item.isFolder()) {
                    if (item.entries) {
                        pending.push_back(item.entries.get());
                    }
                    continue;
                }
                if (carriedOut(item)) {
                    if (eligible(item) && item.state != kStateEqual) {
                        ++carried;
                    }
                    continue;
                }
                const bool left = item.isLeft();
                switch (item.action) {
                // The source item counts the copy and adds its size to the room needed on the
                // destination; a destination item carrying the same action is overwritten, so it
                // subtracts its size. Example: 100 bytes over 60 need 40 more on the right.
                case kActionCopyLeftToRight:
                    if (left) {
                        ++counters.copyToRight;
                        addTo(counters.requiredRight, item.size, 1);
                        counters.transferLeftToRight += item.size * transferFactor;
                        counters.bytesToCopy += item.size;
                    } else {
                        addTo(counters.requiredRight, item.size, -1);
                    }
                    break;
                case kActionCopyRightToLeft:
                    if (left) {
                        addTo(counters.requiredLeft, item.size, -1);
                    } else {
                        ++counters.copyToLeft;
                        addTo(counters.requiredLeft, item.size, 1);
                        counters.transferRightToLeft += item.size * transferFactor;
                        counters.bytesToCopy += item.size;
                    }
                    break;
                case kActionDeleteLeft:
                    if (left) {
                        ++counters.deleteLeft;
                        addTo(counters.requiredLeft, item.size, -1);
                    }
                    break;
                case kActionDeleteRight:
                    if (!left) {
                        ++counters.deleteRight;
                        addTo(counters.requiredRight, item.size, -1);
                    }
                    break;
                case kActionDeleteBoth:
                    // Counted once, on the left item, while each side's item frees its own bytes.
                    if (left) {
                        ++counters.deleteBoth;
                        addTo(counters.requiredLeft, item.size, -1);
                    } else {
                        addTo(counters.requiredRight, item.size, -1);
                    }
                    break;
                case kActionExcluded:
                    // Counted once per pair, on the left item or on a right item with no partner.
                    if (left || item.partner == nullptr) {
                        ++counters.exceptions;
                    }
                    break;
                default:
                    break;
                }
            }
        }
        // Clamped so the subtraction never wraps below zero.
        counters.differences -= std::min(carried, counters.differences);
    }
    m_counters = counters;
}

// Marks every column of the row's children as changed, then recurses only into children already
// filled; unfetched levels are built fresh later.
void CComparisonModel::signalLoaded(Row& row, const QModelIndex& index) {
    if (!row.children || row.children->empty()) {
        return;
    }
    const int last = static_cast<int>(row.children->size()) - 1;
    emit dataChanged(this->index(0, 0, index), this->index(last, columnCount() - 1, index));
    for (Row& child : *row.children) {
        if (child.children) {
            // The child's index is made like index() makes it: its position and its parent Row as
            // internal pointer.
            signalLoaded(child, createIndex(static_cast<int>(child.index), 0, &row));
        }
    }
}

void CComparisonModel::changed() {
    // Rows are not rebuilt, so a row the filter would now hide stays until the next rebuild.
    recount();
    // A change reaches partners and whole subtrees, which may be shown anywhere: every row made
    // so far is told.
    signalLoaded(m_root, {});
    emit countersChanged();
}

// Each edit does nothing for an invalid index; otherwise it changes the plan through the engine
// and then refreshes counters and rows.
void CComparisonModel::overrideAction(const QModelIndex& index, std::uint8_t action) {
    if (CSyncItem* node = nodeAt(index)) {
        tdv::overrideAction(*node, action);
        changed();
    }
}

void CComparisonModel::useCurrentSettings(const QModelIndex& index) {
    if (CSyncItem* node = nodeAt(index)) {
        restorePlannedActions(*node);
        changed();
    }
}

void CComparisonModel::exclude(const QModelIndex& index) {
    if (CSyncItem* node = nodeAt(index)) {
        excludeItem(*node);
        changed();
    }
}

void CComparisonModel::excludeAll(const QModelIndex& index) {
    if (CSyncItem* node = nodeAt(index)) {
        // Applies across the whole analysis to every item bearing this name, not only the chosen
        // row.
        excludeAllNamed(*m_sync, node->name);
        changed();
    }
}

} // namespace tdv
