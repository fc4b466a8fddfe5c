// Enumeration of a 100 000-file tree on disk, beside `find DIR -printf '%s %T@\n' | wc -l` on the
// same tree. The tree is made once in $TANDREVEL_BENCH_TREE (default /tmp/tandrevel-bench-tree):
// 100 folders of 1 000 files.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/BenchSync.h"

namespace tdv::bench {
namespace {

// 100 × 1 000 = 100 000 files. After changing either constant, the .complete marker must be
// deleted, because makeTree reuses any tree that has one.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string treePath() {
    const char* configured = std::getenv("TANDREVEL_BENCH_TREE");
    return configured != nullptr ? configured : "/tmp/tandrevel-bench-tree";
}

// The marker is written last, so an interrupted build leaves none. The next call then wipes the
// partial tree and builds it again.
void makeTree(const std::string& root) {
    const std::string done = root + "/.complete";
    if (std::filesystem::exists(done)) {
        return;
    }
    std::filesystem::remove_all(root);
    for (int folder = 0; folder < kFolders; ++folder) {
        const std::string dir = root + "/folder_" + std::to_string(folder);
        std::filesystem::create_directories(dir);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const std::string path = dir + "/file_" + std::to_string(file) + ".dat";
            // File sizes cycle through 0 to 63 bytes (file % 64), so file_130.dat holds 2 bytes. A
            // file that cannot be opened is skipped without notice.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                const std::string content(static_cast<std::size_t>(file % 64), 'x');
                [[maybe_unused]] auto written = ::write(fd, content.data(), content.size());
                ::close(fd);
            }
        }
    }
    ::close(::open(done.c_str(), O_WRONLY | O_CREAT, 0644));
}

// Only enumerateLeft is timed. Clearing the trees and reading the heap happen with timing paused,
// so bytes_per_item is the heap growth of one enumeration divided by the entries it counted.
void BM_Enumerate(benchmark::State& state) {
    const std::string root = treePath();
    makeTree(root);
    STaskRecord record;
    BenchSync sync(record);
    double bytesPerItem = 0;
    std::uint64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sync.clear();
        const std::size_t before = heapInUse();
        state.ResumeTiming();
        sync.enumerateLeft(root);
        state.PauseTiming();
        items = sync.entryCount();
        bytesPerItem = static_cast<double>(heapInUse() - before) / static_cast<double>(items);
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(items);
    state.counters["bytes_per_item"] = bytesPerItem;
}

// The baseline walks the same tree through a shell. DoNotOptimize keeps the call's result in use.
void BM_FindPrintf(benchmark::State& state) {
    const std::string root = treePath();
    makeTree(root);
    const std::string command = "find '" + root + "' -printf '%s %T@\\n' | wc -l > /dev/null";
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::system(command.c_str()));
    }
}

// Each benchmark repeats for at least two seconds, and both build the tree before timing starts.
BENCHMARK(BM_Enumerate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace tdv::bench

BENCHMARK_MAIN();
