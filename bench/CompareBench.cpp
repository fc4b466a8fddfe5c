// Comparison of two in-memory trees of N item pairs with mixed states. The time must grow
// linearly with N (ten times the pairs at most twelve times the time), and a million pairs must
// compare in well under two seconds.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/BenchSync.h"
#include "platform/FileTime.h"

namespace tdv::bench {
namespace {

constexpr std::size_t kFilesPerFolder = 1000;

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

// Folders of 1 000 files: 70 % equal pairs, 10 % newer on the left, 10 % newer on the right,
// 5 % only on the left, 5 % only on the right.
void buildTrees(BenchSync& sync, std::size_t pairs) {
    sync.clear();
    const std::int64_t base = fileTimeFromUnixSeconds(1700000000);
    char name[32];
    for (std::size_t folder = 0; folder * kFilesPerFolder < pairs; ++folder) {
        std::snprintf(name, sizeof name, "folder_%05zu", folder);
        auto left = makeFolder(name);
        auto right = makeFolder(name);
        for (std::size_t i = 0; i < kFilesPerFolder && folder * kFilesPerFolder + i < pairs; ++i) {
            std::snprintf(name, sizeof name, "file_%06zu.txt", i);
            const std::size_t kind = i % 20;
            const std::uint64_t size = 1000 + i;
            if (kind < 19) {
                left->entries->push_back(
                    makeFile(name, size, base + (kind == 14 || kind == 15 ? 50000000 : 0)));
            }
            if (kind != 18) {
                right->entries->push_back(
                    makeFile(name, size, base + (kind == 16 || kind == 17 ? 50000000 : 0)));
            }
            left->fileCount += 1;
            right->fileCount += 1;
        }
        sync.leftTree().items.push_back(std::move(left));
        sync.rightTree().items.push_back(std::move(right));
    }
}

void BM_CompareTrees(benchmark::State& state) {
    const auto pairs = static_cast<std::size_t>(state.range(0));
    STaskRecord record;
    BenchSync sync(record);
    sync.setRoots("/left", "/right");
    double bytesPerItem = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sync.clear();
        const std::size_t before = heapInUse();
        buildTrees(sync, pairs);
        bytesPerItem = static_cast<double>(heapInUse() - before) / static_cast<double>(2 * pairs);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sync.CompareTrees());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs));
    state.counters["bytes_per_item"] = bytesPerItem;
    state.counters["differences"] = static_cast<double>(sync.counters().differences);
}

BENCHMARK(BM_CompareTrees)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace tdv::bench

BENCHMARK_MAIN();
