// The comparison list over an analysis of 1 000 000 items (two trees of 500 000): the model ready
// after the analysis, the switch to "Differences" and back, the first expansion of a folder of
// 100 000 entries (listed in no order), and what the list costs in memory per item. Each step must
// take at most half a second, and the list at most 32 bytes per item.
#include <algorithm>
#include <cstdio>
#include <random>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "bench/BenchSync.h"
#include "platform/FileTime.h"
#include "views/ComparisonModel.h"

namespace tdv::bench {
namespace {

constexpr std::size_t kFolders = 427;
constexpr std::size_t kFilesPerFolder = 1000;
constexpr std::size_t kBigFolder = 100000;

std::unique_ptr<CItem> makeFile(const std::string& name, std::uint64_t size, std::int64_t time) {
    auto item = std::make_unique<CSyncItem>();
    item->name = name;
    item->size = size;
    item->modified = time;
    item->attributes = kAttrNormal;
    return item;
}

std::unique_ptr<CItem> makeFolder(const std::string& name) {
    auto item = std::make_unique<CSyncItem>();
    item->name = name;
    item->attributes = kAttrFolder;
    item->entries = std::make_unique<CItemList>();
    return item;
}

// Per side: 427 folders of 1 000 files and one folder of 100 000; of the files 70 % equal pairs,
// 10 % newer on each side, 5 % only on each side.
void fillFolder(CItem& left, CItem& right, std::size_t files) {
    const std::int64_t base = fileTimeFromUnixSeconds(1700000000);
    char name[32];
    for (std::size_t i = 0; i < files; ++i) {
        std::snprintf(name, sizeof name, "file_%06zu.txt", i);
        const std::size_t kind = i % 20;
        const std::uint64_t size = 1000 + i;
        if (kind < 19) {
            left.entries->push_back(
                makeFile(name, size, base + (kind == 14 || kind == 15 ? 50000000 : 0)));
            left.fileCount += 1;
            left.size += size;
        }
        if (kind != 18) {
            right.entries->push_back(
                makeFile(name, size, base + (kind == 16 || kind == 17 ? 50000000 : 0)));
            right.fileCount += 1;
            right.size += size;
        }
    }
}

std::size_t g_items = 0;

BenchSync& analysed() {
    static STaskRecord record;
    static BenchSync* sync = [] {
        auto* made = new BenchSync(record);
        made->setRoots("/left", "/right");
        char name[32];
        for (std::size_t folder = 0; folder <= kFolders; ++folder) {
            std::snprintf(name, sizeof name, "folder_%05zu", folder);
            auto left = makeFolder(folder == kFolders ? "big" : name);
            auto right = makeFolder(folder == kFolders ? "big" : name);
            fillFolder(*left, *right, folder == kFolders ? kBigFolder : kFilesPerFolder);
            if (folder == kFolders) {
                // A listing comes in the file system's order, not by name; the list sorts it.
                std::shuffle(left->entries->begin(), left->entries->end(), std::mt19937(1));
                std::shuffle(right->entries->begin(), right->entries->end(), std::mt19937(2));
            }
            g_items += 2 + left->entries->size() + right->entries->size();
            made->leftTree().items.push_back(std::move(left));
            made->rightTree().items.push_back(std::move(right));
        }
        made->CompareTrees();
        return made;
    }();
    return *sync;
}

QModelIndex bigRow(const CComparisonModel& model) {
    for (int row = model.rowCount() - 1; row >= 0; --row) {
        const QModelIndex index = model.index(row, 0);
        if (model.nodeAt(index)->name == "big") {
            return index;
        }
    }
    return {};
}

void BM_ModelReady(benchmark::State& state) {
    BenchSync& sync = analysed();
    CComparisonModel model;
    for (auto _ : state) {
        model.setAnalysis(sync, false, false);
    }
    state.counters["items"] = static_cast<double>(g_items);
    state.counters["top_rows"] = model.rowCount();
}

void BM_DifferencesAndBack(benchmark::State& state) {
    BenchSync& sync = analysed();
    CComparisonModel model;
    model.setAnalysis(sync, false, false);
    for (auto _ : state) {
        model.setFilter(kFilterDifferences);
        model.setFilter(kFilterAll);
    }
}

// Folder pairs copy nothing themselves, so under "Copy Left to Right" every folder lends its
// place to its content: the whole trees are walked and every copy gets a top-level row.
void BM_CopyToRightAndBack(benchmark::State& state) {
    BenchSync& sync = analysed();
    CComparisonModel model;
    model.setAnalysis(sync, false, false);
    int rows = 0;
    for (auto _ : state) {
        model.setFilter(kFilterCopyToRight);
        rows = model.rowCount();
        model.setFilter(kFilterAll);
    }
    state.counters["rows"] = rows;
}

void BM_ExpandBigFolder(benchmark::State& state) {
    BenchSync& sync = analysed();
    CComparisonModel model;
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        model.setAnalysis(sync, false, false);
        const QModelIndex big = bigRow(model);
        state.ResumeTiming();
        model.fetchMore(big);
        rows = model.rowCount(big);
    }
    state.counters["rows"] = rows;
}

// The heap the list holds once it is ready and its biggest folder is open, over every item of
// the trees.
void BM_MemoryPerItem(benchmark::State& state) {
    BenchSync& sync = analysed();
    double bytesPerItem = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto model = std::make_unique<CComparisonModel>();
        model->setAnalysis(sync, false, false);
        model->fetchMore(bigRow(*model));
        bytesPerItem = static_cast<double>(heapInUse() - before) / static_cast<double>(g_items);
        model.reset();
    }
    state.counters["bytes_per_item"] = bytesPerItem;
}

BENCHMARK(BM_ModelReady)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DifferencesAndBack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyToRightAndBack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExpandBigFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemoryPerItem)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace tdv::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
