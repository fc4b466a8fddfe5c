// The comparison list over real analyses of small folder pairs: cells, filters and their counts,
// the person's changes and what the apply then does with them.
#include "views/ComparisonModel.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

#include <QFileIconProvider>
#include <QIcon>
#include <QtTest>

#include "engine/SyncRun.h"
#include "platform/FileTime.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"
#include "text/Formats.h"

// Lets std::vector<std::string> be held in a QVariant.
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace tdv {
namespace {

// Discards every log line, so the runs print nothing.
class NullSink : public LogSink {
public:
    void appendToPane(const std::string& /*text*/, LogStyle /*style*/) override {}
};

// Sets both access and modification times to the given second, changing a link itself and not its
// target. A failing QVERIFY returns only from this helper.
void setTime(const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// A pair of folders with one of everything, analysed with the two-way rules.
struct Analysis {
    // Contents and times choose each state. newer.txt is 8 bytes on the left, 500 seconds newer,
    // against 3 on the right. onlyleft.txt is 10 bytes, and rightdir holds 1 + 2 + 3 = 6 bytes.
    // mixed holds one file per side, and deep/inner matches except for a left-only dup.txt.
    // dup.txt also lies at the top, so the name appears twice.
    Analysis() {
        write("left/same.txt", "same", 1600000000);
        write("right/same.txt", "same", 1600000000);
        write("left/newer.txt", "new text", 1600000500);
        write("right/newer.txt", "old", 1600000000);
        write("left/onlyleft.txt", "0123456789", 1600000000);
        write("right/onlyright.txt", "abc", 1600000000);
        write("right/rightdir/a", "1", 1600000000);
        write("right/rightdir/b", "22", 1600000000);
        write("right/rightdir/c", "333", 1600000000);
        std::filesystem::create_directories(dir / "left/emptydir");
        write("left/mixed/l.txt", "left", 1600000000);
        write("right/mixed/r.txt", "right", 1600000000);
        write("left/deep/inner/x.txt", "x", 1600000000);
        write("right/deep/inner/x.txt", "x", 1600000000);
        write("left/deep/inner/dup.txt", "d", 1600000000);
        write("left/dup.txt", "d", 1600000000);
        record.kind = kTaskTwoWay;
        record.applyRulePreset();
        // Set after the preset, so this delete choice holds whatever the preset chose.
        record.DeleteType = kDeleteForGood;
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
    }

    void write(const std::string& path, const std::string& bytes, std::time_t time) {
        dir.writeFile(path, bytes);
        setTime(dir / path, time);
    }

    // Runs the analysis through the run driver and shows it in model.
    bool analyse(CComparisonModel& model, bool bothRemote = false, bool checksums = false) {
        // Each call replaces the previous run. The model shows this run, which later tests also
        // apply through analysis.run.
        run = std::make_unique<CSyncRun>(record, &sink);
        // Both stages must end Done before the model is given the analysis; otherwise the call
        // reports false.
        if (run->start(SRunOptions{}) != StageResult::Done || run->analyse() != StageResult::Done) {
            return false;
        }
        model.setAnalysis(*run, bothRemote, checksums);
        return true;
    }

    test::TempDir dir;
    STaskRecord record;
    NullSink sink;
    std::unique_ptr<CSyncRun> run;
};

// The row at a path of shown names ("deep/inner/x.txt"), expanding folders on the way.
QModelIndex find(CComparisonModel& model, const QString& path) {
    QModelIndex parent;
    for (const QString& name : path.split('/')) {
        if (model.canFetchMore(parent)) {
            model.fetchMore(parent);
        }
        QModelIndex found;
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex at = model.index(row, 0, parent);
            if (at.data().toString() == name) {
                found = at;
                break;
            }
        }
        if (!found.isValid()) {
            return {};
        }
        parent = found;
    }
    return parent;
}

QString cell(CComparisonModel& model, const QString& path, int column) {
    const QModelIndex at = find(model, path);
    return at.isValid() ? at.siblingAtColumn(column).data().toString() : QStringLiteral("<none>");
}

bool bold(CComparisonModel& model, const QString& path) {
    return find(model, path).data(Qt::FontRole).value<QFont>().bold();
}

QStringList topNames(CComparisonModel& model) {
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row) {
        names << model.index(row, 0).data().toString();
    }
    names.sort(); // within folders and files, the order the folders were read in
    return names;
}

// Trees made by hand, compared directly: the right side can tell names apart only by more than
// case, as a FAT drive or a case-folding folder does.
class HandSync : public CSync {
public:
    explicit HandSync(const STaskRecord& record) : CSync(record) {
        m_leftRoot = "/left";
        m_rightRoot = "/right";
        rightTree().rootTraits.foldsCase = true;
    }
    // "a/b/" adds folders, "a/b/c.txt" a file below them; folders on the right fold case.
    void add(bool left, const std::string& path) {
        // Each part before a "/" is a folder, reused when its exact name is already in the list.
        // The part after the last "/" is a file. "a/b/c.txt" makes a, b and the file c.txt;
        // "deep/inner/" makes only folders, because the loop ends at the trailing slash.
        CItemList* list = &(left ? leftTree() : rightTree()).items;
        std::size_t start = 0;
        while (start < path.size()) {
            const std::size_t slash = path.find('/', start);
            const std::string name = path.substr(start, slash - start);
            const bool folder = slash != std::string::npos;
            auto found = std::find_if(list->begin(), list->end(),
                                      [&name](const auto& item) { return item->name == name; });
            if (found == list->end()) {
                auto item = std::make_unique<CSyncItem>();
                item->name = name;
                // Every item gets the same time, so only presence and names set the comparison.
                item->modified = fileTimeFromUnixSeconds(1600000000);
                item->attributes = folder ? kAttrFolder : kAttrNormal;
                if (folder) {
                    item->entries = std::make_unique<CItemList>();
                    // Only right-side folders fold case, like the right root.
                    item->traits.foldsCase = !left;
                }
                list->push_back(std::move(item));
                found = std::prev(list->end());
            }
            if (!folder) {
                return;
            }
            list = (*found)->entries.get();
            start = slash + 1;
        }
    }
};

} // namespace

class ComparisonModelTest : public QObject {
    Q_OBJECT

private slots:
    void cells_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        const int diffs = CComparisonModel::ColDiffs;
        const int sizes = CComparisonModel::ColSizes;
        const int counts = CComparisonModel::ColFileCount;
        const int state = CComparisonModel::ColState;
        const int action = CComparisonModel::ColAction;
        // Two-sided cells read "left | right", with "-" for a side that has nothing. rightdir
        // counts its 3 files of 6 bytes, and the empty left-only folder counts as one difference.
        QTest::newRow("right-only folder counts its files") << "rightdir" << diffs << "3";
        QTest::newRow("right-only folder size") << "rightdir" << sizes << "- | 6 B";
        QTest::newRow("right-only folder file count") << "rightdir" << counts << "- | 3";
        QTest::newRow("right-only folder state") << "rightdir" << state << "Right only";
        QTest::newRow("empty left-only folder counts one") << "emptydir" << diffs << "1";
        QTest::newRow("file inside a one-sided folder") << "rightdir/b" << state << "Right only";
        QTest::newRow("copy inside a one-sided folder") << "rightdir/b" << action << "- | \u00AB";
        QTest::newRow("left only") << "onlyleft.txt" << state << "Left only";
        QTest::newRow("left only copies right") << "onlyleft.txt" << action << "\u00BB | -";
        QTest::newRow("sizes of a pair") << "newer.txt" << sizes << "8 B | 3 B";
        QTest::newRow("newer on left") << "newer.txt" << state << "Newer on left";
        QTest::newRow("no change") << "same.txt" << state << "No change";
        QTest::newRow("no change does nothing") << "same.txt" << action << "-";
        QTest::newRow("files have no diffs") << "same.txt" << diffs << "";
        QTest::newRow("different folder pair") << "mixed" << state << "Different";
        QTest::newRow("folder pair counts both sides") << "mixed" << diffs << "2";
        QTest::newRow("right-only file in a pair") << "mixed/r.txt" << state << "Right only";
        QTest::newRow("time of a one-sided file")
            << "onlyleft.txt" << int(CComparisonModel::ColModified)
            << QString::fromStdString(dateTimeText(1600000000) + " | -");
    }

    void cells() {
        QFETCH(QString, path);
        QFETCH(int, column);
        QFETCH(QString, text);
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        QCOMPARE(cell(model, path, column), text);
    }

    void boldRows_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("bold");
        QTest::newRow("copy") << "onlyleft.txt" << true;
        QTest::newRow("no change") << "same.txt" << false;
        QTest::newRow("folder with differences") << "mixed" << true;
        QTest::newRow("right-only folder") << "rightdir" << true;
        QTest::newRow("unchanged folder") << "deep/inner/x.txt" << false;
    }

    void boldRows() {
        QFETCH(QString, path);
        QFETCH(bool, bold);
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        QCOMPARE(tdv::bold(model, path), bold);
    }

    void namesShowFileAndFolderIcons() {
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        const auto image = [&model](const QString& path, int column) {
            const QVariant icon =
                find(model, path).siblingAtColumn(column).data(Qt::DecorationRole);
            return icon.value<QIcon>().pixmap(16).toImage();
        };
        // Compares 16-pixel images, because two icons cannot be compared directly. Only the name
        // column carries an icon.
        const QFileIconProvider icons;
        QCOMPARE(image("mixed", CComparisonModel::ColName),
                 icons.icon(QFileIconProvider::Folder).pixmap(16).toImage());
        QCOMPARE(image("same.txt", CComparisonModel::ColName),
                 icons.icon(QFileIconProvider::File).pixmap(16).toImage());
        QVERIFY(image("mixed", CComparisonModel::ColState).isNull());
    }

    void rowsAreMadeOnlyWhenShown() {
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        const QModelIndex deep = find(model, "deep");
        QVERIFY(model.hasChildren(deep));
        // deep reports children but has no rows until fetched. Fetching makes its one row, inner,
        // whose parent is deep.
        QCOMPARE(model.rowCount(deep), 0);
        QVERIFY(model.canFetchMore(deep));
        model.fetchMore(deep);
        QCOMPARE(model.rowCount(deep), 1);
        QVERIFY(!model.canFetchMore(deep));
        QCOMPARE(model.parent(model.index(0, 0, deep)), deep);
    }

    void foldersComeBeforeFiles() {
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        const QStringList names = topNames(model);
        // Four folders (deep, emptydir, mixed, rightdir) and five files. The loop checks the
        // model's own rows: the first four are folders.
        QCOMPARE(names.size(), 9);
        for (int row = 0; row < names.size(); ++row) {
            const bool folder = model.nodeAt(model.index(row, 0))->isFolder();
            QCOMPARE(folder, row < 4);
        }
    }

    // Entries given as "left/..." or "right/..." (a trailing "/" makes a folder); the names
    // shown under folder, in row order.
    void rowsAreOrderedByName_data() {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("expected");
        // Names compare without case, so "Apple" and "apple2" come before "banana".
        QTest::newRow("case does not part names")
            << QStringList{"left/banana", "left/Apple", "left/cherry", "left/apple2",
                           "left/BANANA2"}
            << "" << QStringList{"Apple", "apple2", "banana", "BANANA2", "cherry"};
        // Digits compare one character at a time, so "b10" comes before "b2", and "9" and "_x"
        // come before letters.
        QTest::newRow("digits character by character, punctuation before letters")
            << QStringList{"left/b10", "left/b2", "left/b1", "left/a", "left/_x", "left/9"} << ""
            << QStringList{"9", "_x", "a", "b1", "b10", "b2"};
        QTest::newRow("dot files first")
            << QStringList{"left/Zeta", "left/.hidden", "left/alpha", "left/.Config"} << ""
            << QStringList{".Config", ".hidden", "alpha", "Zeta"};
        QTest::newRow("folders first, each part by name")
            << QStringList{"left/b.txt", "left/zdir/", "left/A.txt", "left/Adir/", "left/c/"} << ""
            << QStringList{"Adir", "c", "zdir", "A.txt", "b.txt"};
        QTest::newRow("both sides in one order")
            << QStringList{"left/b", "right/A", "left/d", "right/c", "left/shared", "right/shared"}
            << "" << QStringList{"A", "b", "c", "d", "shared"};
        // Inside an expanded folder, its folder comes first, then its files by name from both
        // sides.
        QTest::newRow("an expanded folder's rows too")
            << QStringList{"left/top/Two", "left/top/one", "right/top/three", "left/top/sub/",
                           "right/top/Abc"}
            << "top" << QStringList{"sub", "Abc", "one", "three", "Two"};
    }

    void rowsAreOrderedByName() {
        QFETCH(QStringList, entries);
        QFETCH(QString, folder);
        QFETCH(QStringList, expected);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "left");
        std::filesystem::create_directories(dir / "right");
        for (const QString& entry : entries) {
            if (entry.endsWith('/')) {
                std::filesystem::create_directories(dir / entry.toStdString());
            } else {
                dir.writeFile(entry.toStdString(), "x");
            }
        }
        STaskRecord record;
        record.kind = kTaskTwoWay;
        record.applyRulePreset();
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
        NullSink sink;
        // The same run driver as Analysis, over folders built by this row.
        CSyncRun run(record, &sink);
        QCOMPARE(run.start(SRunOptions{}), StageResult::Done);
        QCOMPARE(run.analyse(), StageResult::Done);
        CComparisonModel model;
        model.setAnalysis(run, false, false);
        const QModelIndex parent = folder.isEmpty() ? QModelIndex() : find(model, folder);
        QVERIFY(folder.isEmpty() || parent.isValid());
        if (model.canFetchMore(parent)) {
            model.fetchMore(parent);
        }
        QStringList shown;
        for (int row = 0; row < model.rowCount(parent); ++row) {
            shown << model.index(row, 0, parent).data().toString();
        }
        QCOMPARE(shown, expected);
        model.clear();
    }

    void nameTipsSayWhereTheRowLies() {
        STaskRecord record;
        record.kind = kTaskTwoWay;
        record.applyRulePreset();
        // Left and right differ only by case in Docs and Report.TXT. deep/inner/new.txt exists
        // only on the left, and the right has only its folders. same/x matches exactly.
        HandSync sync(record);
        for (const char* path :
             {"Docs/Report.TXT", "Docs/plain.txt", "deep/inner/new.txt", "same/x"}) {
            sync.add(true, path);
        }
        for (const char* path : {"docs/report.txt", "docs/plain.txt", "deep/inner/", "same/x"}) {
            sync.add(false, path);
        }
        QVERIFY(sync.CompareTrees());
        CComparisonModel model;
        model.setAnalysis(sync, false, false);
        const auto tip = [&model](const QString& path, int column = CComparisonModel::ColName) {
            const QModelIndex at = find(model, path);
            return at.isValid() ? at.siblingAtColumn(column).data(Qt::ToolTipRole).toString()
                                : QStringLiteral("<none>");
        };
        // When both sides give the same path, the tip is that path. When they differ, even only in
        // case, it gives the left and right paths on separate lines.
        QCOMPARE(tip("same/x"), QStringLiteral("same/x"));
        // A folder's case alone makes the two paths differ.
        QCOMPARE(tip("Docs/plain.txt"), QStringLiteral("L: Docs/plain.txt\nR: docs/plain.txt"));
        QCOMPARE(tip("Docs/Report.TXT"), QStringLiteral("L: Docs/Report.TXT\nR: docs/report.txt"));
        QCOMPARE(tip("Docs"), QStringLiteral("L: Docs\nR: docs"));
        QCOMPARE(tip("deep/inner/new.txt"), QStringLiteral("deep/inner/new.txt"));
        // A one-sided file has no size tip.
        QCOMPARE(tip("deep/inner/new.txt", CComparisonModel::ColSizes), QString());
        // A filter lifts the copy out of its folders; the row and its tip still say where it
        // lies.
        model.setFilter(kFilterCopyToRight);
        // The filter shows the copy as a top row named by its whole path.
        QCOMPARE(topNames(model), QStringList{"deep/inner/new.txt"});
        QCOMPARE(model.index(0, CComparisonModel::ColName).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("deep/inner/new.txt"));
        model.clear();
    }

    void filters_data() {
        QTest::addColumn<int>("filter");
        QTest::addColumn<QStringList>("top");
        QTest::addColumn<qulonglong>("count");
        // The all view counts 0. Differences count 5 copies each way plus the empty folder: 5 + 5
        // + 1 = 11.
        QTest::newRow("all") << int(kFilterAll)
                             << QStringList{"deep",          "dup.txt",   "emptydir",
                                            "mixed",         "newer.txt", "onlyleft.txt",
                                            "onlyright.txt", "rightdir",  "same.txt"}
                             << qulonglong(0);
        QTest::newRow("differences hide what is equal")
            << int(kFilterDifferences)
            << QStringList{"deep",      "dup.txt",      "emptydir",      "mixed",
                           "newer.txt", "onlyleft.txt", "onlyright.txt", "rightdir"}
            << qulonglong(11);
        // Folder pairs copy nothing themselves: their content takes their place.
        // A lifted row shows the folders it lies in, which no row above it shows.
        QTest::newRow("copy to right hoists")
            << int(kFilterCopyToRight)
            << QStringList{"deep/inner/dup.txt", "dup.txt",   "emptydir",
                           "mixed/l.txt",        "newer.txt", "onlyleft.txt"}
            << qulonglong(5);
        // Copies to the left count rightdir's 3 files plus mixed/r.txt and onlyright.txt: 5.
        QTest::newRow("copy to left")
            << int(kFilterCopyToLeft) << QStringList{"mixed/r.txt", "onlyright.txt", "rightdir"}
            << qulonglong(5);
        QTest::newRow("nothing to delete")
            << int(kFilterDeleteLeft) << QStringList{} << qulonglong(0);
        QTest::newRow("no exceptions") << int(kFilterExceptions) << QStringList{} << qulonglong(0);
    }

    void filters() {
        QFETCH(int, filter);
        QFETCH(QStringList, top);
        QFETCH(qulonglong, count);
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        model.setFilter(filter);
        QCOMPARE(topNames(model), top);
        QCOMPARE(model.filterCount(filter), count);
        model.setFilter(kFilterAll);
        QCOMPARE(topNames(model).size(), 9);
    }

    void filterEntryShowsItsCount() {
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        // Filter entries get their count in parentheses, even 0; the all entry gets none.
        QCOMPARE(model.filterEntryText(kFilterCopyToRight, "Copy &Left to Right"),
                 QStringLiteral("Copy &Left to Right (5)"));
        QCOMPARE(model.filterEntryText(kFilterDeleteLeft, "&Delete Left"),
                 QStringLiteral("&Delete Left (0)"));
        QCOMPARE(model.filterEntryText(kFilterAll, "&All"), QStringLiteral("&All"));
    }

    void overrides_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("action"); // -1: use current settings after deleting left
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("delete both reaches one-sided files on their side")
            << "mixed" << int(kActionDeleteBoth)
            << QStringList{"mixed", "mixed/l.txt", "mixed/r.txt"}
            << QStringList{"x | x", "x | -", "- | x"};
        QTest::newRow("copy to right leaves right-only items alone")
            << "mixed" << int(kActionCopyLeftToRight) << QStringList{"mixed/l.txt", "mixed/r.txt"}
            << QStringList{"\u00BB | -", "-"};
        QTest::newRow("copy to left leaves left-only items alone")
            << "mixed" << int(kActionCopyRightToLeft) << QStringList{"mixed/l.txt", "mixed/r.txt"}
            << QStringList{"-", "- | \u00AB"};
        QTest::newRow("delete right on a file and its partner")
            << "newer.txt" << int(kActionDeleteRight) << QStringList{"newer.txt"}
            << QStringList{"- | x"};
        QTest::newRow("exclude a folder marks everything below")
            << "deep" << int(kActionExcluded)
            << QStringList{"deep", "deep/inner", "deep/inner/x.txt", "deep/inner/dup.txt"}
            << QStringList{"Exception", "Exception", "Exception", "Exception"};
        QTest::newRow("use current settings brings the plan back")
            << "mixed" << -1 << QStringList{"mixed/l.txt", "mixed/r.txt"}
            << QStringList{"\u00BB | -", "- | \u00AB"};
        QTest::newRow("inside a one-sided folder")
            << "rightdir/a" << int(kActionDeleteRight) << QStringList{"rightdir/a", "rightdir/b"}
            << QStringList{"- | x", "- | \u00AB"};
    }

    void overrides() {
        QFETCH(QString, path);
        QFETCH(int, action);
        QFETCH(QStringList, checked);
        QFETCH(QStringList, texts);
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        for (const QString& row : checked) {
            find(model, row); // expanded before the change, so the shown rows must follow it
        }
        // Every change must tell attached views through dataChanged.
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        const QModelIndex at = find(model, path);
        if (action < 0) {
            // First deletes on the left for mixed: l.txt is marked and the right-only r.txt is
            // untouched. Then returns mixed to the planned actions.
            model.overrideAction(at, kActionDeleteLeft);
            QCOMPARE(cell(model, "mixed/l.txt", CComparisonModel::ColAction),
                     QStringLiteral("x | -"));
            QCOMPARE(cell(model, "mixed/r.txt", CComparisonModel::ColAction), QStringLiteral("-"));
            model.useCurrentSettings(at);
        } else if (action == kActionExcluded) {
            model.exclude(at);
        } else {
            model.overrideAction(at, static_cast<std::uint8_t>(action));
        }
        QVERIFY(!changes.isEmpty());
        for (int i = 0; i < checked.size(); ++i) {
            QCOMPARE(cell(model, checked[i], CComparisonModel::ColAction), texts[i]);
        }
        if (action == kActionExcluded) {
            QVERIFY(!bold(model, path));
            // An excluded folder loses its bold, and two exceptions are counted below deep.
            QCOMPARE(model.counters().exceptions, 2u);
        }
    }

    void differencesHideAFolderWhoseDifferencesAreAllExceptions() {
        Analysis analysis;
        analysis.write("left/scratch/a.tmp", "a", 1600000000);
        analysis.write("left/scratch/b.tmp", "b", 1600000000);
        // Both left-only .tmp files match the exception, so scratch's only differences are
        // exceptions.
        analysis.record.exceptions = {{".tmp", false}};
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        QVERIFY(find(model, "scratch").isValid());
        QCOMPARE(cell(model, "scratch/a.tmp", CComparisonModel::ColAction),
                 QStringLiteral("Exception"));
        QCOMPARE(model.counters().exceptions, 2u);
        model.setFilter(kFilterDifferences);
        // The differences view hides scratch but keeps mixed, whose differences are real.
        QVERIFY(!find(model, "scratch").isValid());
        QVERIFY(find(model, "mixed").isValid());
        model.setFilter(kFilterExceptions);
        QCOMPARE(topNames(model), (QStringList{"scratch/a.tmp", "scratch/b.tmp"}));
    }

    void checksumColumn() {
        Analysis analysis;
        analysis.record.CompareCRC = true;
        CComparisonModel model;
        // The checksum column is added only when the model is asked for checksums: 8 columns here,
        // 7 for the plain model below.
        QVERIFY(analysis.analyse(model, false, true));
        QCOMPARE(model.columnCount(), 8);
        QCOMPARE(model.headerData(CComparisonModel::ColChecksum, Qt::Horizontal).toString(),
                 QStringLiteral("CRC (L : R)"));
        // CRC-32 of "same".
        QCOMPARE(cell(model, "same.txt", CComparisonModel::ColChecksum),
                 QStringLiteral("FC50F144 | FC50F144"));
        QCOMPARE(cell(model, "mixed", CComparisonModel::ColChecksum), QString());
        CComparisonModel plain;
        QVERIFY(analysis.analyse(plain));
        QCOMPARE(plain.columnCount(), 7);
    }

    void excludeAllMarksEveryNodeOfThatName() {
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        QCOMPARE(model.counters().copyToRight, 5u);
        // Looks up the name in either case.
        model.excludeAll(find(model, "DUP.txt").isValid() ? find(model, "DUP.txt")
                                                          : find(model, "dup.txt"));
        QCOMPARE(cell(model, "dup.txt", CComparisonModel::ColAction), QStringLiteral("Exception"));
        QCOMPARE(cell(model, "deep/inner/dup.txt", CComparisonModel::ColAction),
                 QStringLiteral("Exception"));
        QVERIFY(!bold(model, "deep/inner/dup.txt"));
        QCOMPARE(model.counters().exceptions, 2u);
        // Both dup.txt files were planned copies to the right, so copies drop from 5 to 3 and
        // exceptions rise to 2.
        QCOMPARE(model.counters().copyToRight, 3u);
        model.setFilter(kFilterExceptions);
        QCOMPARE(topNames(model), (QStringList{"deep/inner/dup.txt", "dup.txt"}));
    }

    void byteCounters_data() {
        QTest::addColumn<bool>("bothRemote");
        QTest::addColumn<qulonglong>("toRight");
        QTest::addColumn<qulonglong>("toLeft");
        // To the right: onlyleft 10, newer 8, l.txt 4, dup 1, inner/dup 1; to the left:
        // onlyright 3, rightdir 6, r.txt 5.
        QTest::newRow("local") << false << qulonglong(24) << qulonglong(14);
        // With both sides remote, each byte is counted twice: 24 and 14 become 48 and 28.
        QTest::newRow("both remote pass through here twice")
            << true << qulonglong(48) << qulonglong(28);
    }

    void byteCounters() {
        QFETCH(bool, bothRemote);
        QFETCH(qulonglong, toRight);
        QFETCH(qulonglong, toLeft);
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model, bothRemote));
        const SComparisonCounters& counters = model.counters();
        QCOMPARE(counters.transferLeftToRight, toRight);
        QCOMPARE(counters.transferRightToLeft, toLeft);
        // The replaced right copy of newer.txt (3 bytes) frees its room.
        QCOMPARE(counters.requiredRight, std::int64_t(24 - 3));
        QCOMPARE(counters.requiredLeft, std::int64_t(14));
        QCOMPARE(counters.copyToRight, 5u);
        QCOMPARE(counters.copyToLeft, 5u);
        // The summary shows 11 differences and Required as left 14 B, right 24 - 3 = 21 B.
        QVERIFY(
            model.summaryText().startsWith("Differences: 11  |  Required (L : R)   14 B : 21 B"));
        QVERIFY(model.summaryText().endsWith(" -- View: all"));
    }

    // A plan that frees room on a side requires nothing there, not a negative size.
    void requiredIsNeverBelowZero() {
        test::TempDir dir;
        dir.writeFile("left/a.txt", "1");
        dir.writeFile("right/old.txt", "12345");
        STaskRecord record;
        // One-way rules copy a.txt (1 byte) to the right and delete old.txt (5 bytes) there, so
        // the right needs 1 - 5 = -4. The summary shows 0 B for it, with 2 differences.
        record.kind = kTaskOneWay;
        record.applyRulePreset();
        record.DeleteType = kDeleteForGood;
        record.leftPath = dir / "left";
        record.rightPath = dir / "right";
        NullSink sink;
        CSyncRun run(record, &sink);
        QCOMPARE(run.start(SRunOptions{}), StageResult::Done);
        QCOMPARE(run.analyse(), StageResult::Done);
        CComparisonModel model;
        model.setAnalysis(run, false, false);
        QCOMPARE(model.counters().requiredRight, std::int64_t(1 - 5));
        QVERIFY2(model.summaryText().startsWith("Differences: 2  |  Required (L : R)   0 B : 0 B"),
                 qPrintable(model.summaryText()));
        model.clear();
    }

    // What the rows say is what the apply does.
    void appliedPlanIsWhatTheRowsSaid() {
        Analysis analysis;
        CComparisonModel model;
        QVERIFY(analysis.analyse(model));
        // Marks right-only onlyright.txt for deletion on the right, and sets mixed to copy right
        // to left, which leaves the left-only l.txt with nothing to do.
        model.overrideAction(find(model, "onlyright.txt"), kActionDeleteRight);
        model.overrideAction(find(model, "mixed"), kActionCopyRightToLeft);
        QCOMPARE(cell(model, "onlyright.txt", CComparisonModel::ColAction),
                 QStringLiteral("- | x"));
        QCOMPARE(cell(model, "mixed/l.txt", CComparisonModel::ColAction), QStringLiteral("-"));
        model.clear();
        QCOMPARE(analysis.run->apply(), StageResult::Done);
        namespace fs = std::filesystem;
        const std::string left = analysis.dir / "left";
        const std::string right = analysis.dir / "right";
        // onlyright.txt is deleted on the right and not copied left; mixed/r.txt reaches the left;
        // l.txt stays only on the left.
        QVERIFY(!fs::exists(right + "/onlyright.txt"));
        QVERIFY(!fs::exists(left + "/onlyright.txt"));
        QVERIFY(fs::exists(left + "/mixed/r.txt"));
        QVERIFY(!fs::exists(right + "/mixed/l.txt"));
        QVERIFY(fs::exists(left + "/mixed/l.txt"));
        // The rows the person did not touch went as planned.
        QVERIFY(fs::exists(right + "/onlyleft.txt"));
        QVERIFY(fs::exists(left + "/rightdir/c"));
    }
};

} // namespace tdv

int main(int argc, char** argv) {
    // Made before QApplication and kept alive for the whole test run.
    const tdv::test::PrivateUserFolders folders;
    QApplication app(argc, argv);
    tdv::ComparisonModelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ComparisonModelTest.moc"
