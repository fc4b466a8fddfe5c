// Runs a synchronization's analysis on the worker thread as a front end would, and reads the
// resulting plan back as text for comparison in tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Sync.h"
#include "platform/FakeFileSystem.h"
#include "platform/FileTime.h"

namespace tdv::test {

// One fixture entry: a path relative to the root ("sub/" is a folder, "name@" a symbolic link
// named "name" whose text is the content), its content and its modification time in seconds since
// 1970 (plus 100-ns units, for sub-second cases).
struct FixtureEntry {
    FixtureEntry(std::string entryPath, std::string entryContent = {},
                 std::int64_t entrySeconds = 1700000000, std::int64_t entryExtraUnits = 0)
        : path(std::move(entryPath)), content(std::move(entryContent)), seconds(entrySeconds),
          extraUnits(entryExtraUnits) {}

    std::string path;
    std::string content;
    std::int64_t seconds;
    std::int64_t extraUnits;
};

void addFixture(FakeFileSystem& fileSystem, const std::string& root,
                const std::vector<FixtureEntry>& entries);

class TestSync : public CSync {
public:
    using CSync::CSync;

    // Reads both trees and compares them; false when it did not finish in time.
    bool analyse(const std::string& leftRoot, const std::string& rightRoot);
    // Carries the plan of the last analysis out (the left pass, then the right one); false when
    // it did not finish in time.
    bool apply();

    int lastResult = -1;
    std::vector<std::pair<std::string, int>> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> notices;
    // Every step reported done, as "copy TARGET", "delete PATH", "mkdir PATH", "rmdir PATH",
    // "move SOURCE", "rename PATH".
    std::vector<std::string> done;

    void OnCreateFolder(const std::string& path, bool finished) override;
    void OnRemoveFolder(const std::string& path, int reason, bool finished) override;
    void OnDeleteFile(const std::string& path, int reason, bool finished) override;
    void OnCopy(const std::string& source, const std::string& target, int reason,
                bool finished) override;
    void OnMove(const std::string& source, const std::string& target, int reason,
                bool finished) override;
    void OnRenameFile(const std::string& path, int reason, bool finished) override;
    void OnRenameFolder(const std::string& path, int reason, bool finished) override;

    // "L:sub/a.txt" / "R:sub/a.txt" -> "state/action" for every item of both trees.
    std::map<std::string, std::string> plan();
    CSyncItem* find(bool left, const std::string& relativePath);

protected:
    void EndCommand(SWorkerCommand& command) override;
    void OnError(const std::string& text, int code) override;
    void OnWarning(const std::string& text) override;
    void OnNotice(const std::string& text) override;

private:
    void noteDone(bool finished, const std::string& step);

    std::string m_pendingRight;
    CXEvent m_finished;
    std::mutex m_errorLock;
};

} // namespace tdv::test
