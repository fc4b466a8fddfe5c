/*
 * Drives a TestSync through an analysis and an apply on a CTaskWorker thread, and records what the
 * run reported so tests can inspect it. analyse and apply each clear the m_finished signal, start
 * a worker, and post the first command. EndCommand then chains the second side's command, and
 * waits up to 30 seconds for the last command to set m_finished. On a timeout the run is stopped,
 * and the worker is always joined before returning. addFixture builds the fake folders beforehand,
 * while plan and find read the item trees afterwards.
 */
#include "tests/engine/SyncHarness.h"

#include <chrono>
#include <functional>

namespace tdv::test {

// The entry's path suffix picks the kind: "x/" adds folder x, "x@" adds link x with the entry's
// content handed to addLink, and anything else adds a file. The time is the converted seconds plus
// extraUnits on the converted scale.
void addFixture(FakeFileSystem& fileSystem, const std::string& root,
                const std::vector<FixtureEntry>& entries) {
    fileSystem.addFolder(root);
    for (const FixtureEntry& entry : entries) {
        const std::int64_t time = fileTimeFromUnixSeconds(entry.seconds) + entry.extraUnits;
        if (!entry.path.empty() && entry.path.back() == '/') {
            fileSystem.addFolder(root + "/" + entry.path.substr(0, entry.path.size() - 1), time);
        } else if (!entry.path.empty() && entry.path.back() == '@') {
            fileSystem.addLink(root + "/" + entry.path.substr(0, entry.path.size() - 1),
                               entry.content, time);
        } else {
            fileSystem.addFile(root + "/" + entry.path, entry.content, time);
        }
    }
}

bool TestSync::analyse(const std::string& leftRoot, const std::string& rightRoot) {
    // Cleared before the worker starts, so a signal or stop left from an earlier call does not end
    // this wait. A lastResult of -1 means no final command has reported yet.
    m_finished.reset();
    resetStop();
    lastResult = -1;
    // Kept for EndCommand, which builds the right-side command only after the left enumeration
    // succeeds.
    m_pendingRight = rightRoot;
    auto command = std::make_unique<SWorkerCommand>();
    command->type = kEnumerateLeft;
    command->rootPath = leftRoot;
    command->tree = &leftTree();
    // Checksums on both sides whenever either option asks for them, so that a verifying
    // analysis has something to verify against.
    command->checksumFlag = (record().CompareCRC || record().VerifyCRC) ? 0 : kNoChecksums;
    CTaskWorker worker(*this);
    worker.start();
    postReplacing(std::move(command));
    const bool finished = m_finished.waitFor(std::chrono::seconds(30));
    if (!finished) {
        stop();
    }
    worker.endAndWait();
    return finished;
}

bool TestSync::apply() {
    m_finished.reset();
    lastResult = -1;
    auto command = std::make_unique<SWorkerCommand>();
    command->type = kApplyLeftTree;
    CTaskWorker worker(*this);
    worker.start();
    append(std::move(command));
    const bool finished = m_finished.waitFor(std::chrono::seconds(30));
    if (!finished) {
        stop();
    }
    worker.endAndWait();
    return finished;
}

void TestSync::EndCommand(SWorkerCommand& command) {
    CSync::EndCommand(command);
    // Only a successful left step chains the right one and returns without signalling. A failed
    // left step, or the right step, stores its result and wakes the waiting caller. So a failing
    // left apply never applies the right tree.
    if (command.type == kApplyLeftTree && command.result == kResultOk) {
        auto right = std::make_unique<SWorkerCommand>();
        right->type = kApplyRightTree;
        append(std::move(right));
        return;
    }
    if (command.type == kEnumerateLeft && command.result == kResultOk) {
        auto right = std::make_unique<SWorkerCommand>();
        right->type = kEnumerateRightAndCompare;
        right->rootPath = m_pendingRight;
        right->tree = &rightTree();
        right->checksumFlag = (record().CompareCRC || record().VerifyCRC) ? 0 : kNoChecksums;
        append(std::move(right));
        return;
    }
    lastResult = command.result;
    m_finished.set();
}

// Callbacks also arrive with finished false; only completed steps are recorded.
void TestSync::noteDone(bool finished, const std::string& step) {
    if (finished) {
        std::lock_guard guard(m_errorLock);
        done.push_back(step);
    }
}

void TestSync::OnCreateFolder(const std::string& path, bool finished) {
    noteDone(finished, "mkdir " + path);
}

void TestSync::OnRemoveFolder(const std::string& path, int /*reason*/, bool finished) {
    noteDone(finished, "rmdir " + path);
}

void TestSync::OnDeleteFile(const std::string& path, int /*reason*/, bool finished) {
    noteDone(finished, "delete " + path);
}

// Copies are recorded by their target, while moves are recorded by their source.
void TestSync::OnCopy(const std::string& /*source*/, const std::string& target, int /*reason*/,
                      bool finished) {
    noteDone(finished, "copy " + target);
}

void TestSync::OnMove(const std::string& source, const std::string& /*target*/, int /*reason*/,
                      bool finished) {
    noteDone(finished, "move " + source);
}

void TestSync::OnRenameFile(const std::string& path, int /*reason*/, bool finished) {
    noteDone(finished, "rename " + path);
}

void TestSync::OnRenameFolder(const std::string& path, int /*reason*/, bool finished) {
    noteDone(finished, "rename " + path);
}

void TestSync::OnError(const std::string& text, int code) {
    std::lock_guard guard(m_errorLock);
    errors.emplace_back(text, code);
}

void TestSync::OnWarning(const std::string& text) {
    std::lock_guard guard(m_errorLock);
    warnings.push_back(text);
}

void TestSync::OnNotice(const std::string& text) {
    std::lock_guard guard(m_errorLock);
    notices.push_back(text);
}

// Keys are "L:" or "R:" followed by the slash-joined path, such as "L:a/b.txt" for b.txt inside
// folder a. Values are the numeric state and action joined by "/". The std::function lets the
// lambda call itself for sub-folders.
std::map<std::string, std::string> TestSync::plan() {
    std::map<std::string, std::string> out;
    std::function<void(const CItemList&, const std::string&, const std::string&)> collect =
        [&](const CItemList& list, const std::string& prefix, const std::string& side) {
            for (const auto& entry : list) {
                // Assumes every item in both trees is a CSyncItem.
                const auto& item = static_cast<const CSyncItem&>(*entry);
                const std::string path = prefix.empty() ? item.name : prefix + "/" + item.name;
                out[side + path] = std::to_string(item.state) + "/" + std::to_string(item.action);
                if (item.entries) {
                    collect(*item.entries, path, side);
                }
            }
        };
    collect(leftTree().items, "", "L:");
    collect(rightTree().items, "", "R:");
    return out;
}

// Walks one name per "/" segment and takes the first item with that name at each level. It returns
// null when a segment is missing, or when a segment before the last has no entries to descend
// into.
CSyncItem* TestSync::find(bool left, const std::string& relativePath) {
    CItemList* list = &(left ? leftTree() : rightTree()).items;
    std::string rest = relativePath;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        CItem* found = nullptr;
        for (auto& item : *list) {
            if (item->name == name) {
                found = item.get();
                break;
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        // The last segment has been matched, so its item is the result.
        if (slash == std::string::npos) {
            return &asSync(*found);
        }
        if (!found->entries) {
            return nullptr;
        }
        list = found->entries.get();
        rest = rest.substr(slash + 1);
    }
}

} // namespace tdv::test
