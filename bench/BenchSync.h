// A synchronization task whose trees the benchmarks fill and compare directly, on the calling
// thread, without the worker.
#pragma once

#include <malloc.h>

#include "engine/Sync.h"

namespace tdv::bench {

class BenchSync : public CSync {
public:
    using CSync::CSync;

    void setRoots(const std::string& left, const std::string& right) {
        m_leftRoot = left;
        m_rightRoot = right;
    }
    void clear() { ClearTrees(); }
    void enumerateLeft(const std::string& root) {
        SWorkerCommand command;
        command.type = kEnumerateLeft;
        command.rootPath = root;
        command.tree = &leftTree();
        Enumerate(command);
    }
};

// Bytes the heap hands out right now.
inline std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

} // namespace tdv::bench
