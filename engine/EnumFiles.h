// CEnumFiles: the part of every task kind that reads a folder (local or remote) into an item
// tree. Its enumeration lists each folder completely before entering its subfolders, keeps one
// item per entry, filters nothing (exclusions are marked later), and counts entries across both
// halves of an analysis.
//
// A folder that exists but cannot be listed is marked unreadable and reported through OnError;
// it is never taken for an empty folder. A missing folder has no entries and is no error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/Exclusions.h"
#include "engine/Task.h"
#include "platform/FileSystem.h"

namespace tdv {

// One entry as a listing reports it; remote providers fill the same record.
struct SEntryData {
    std::string_view name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    // The identifier marker: the text passed with the entry is its provider identifier.
    bool identifierMarker = false;
    std::string_view linkTarget; // local symbolic links: the link's text
};

// The folder beside a replaced file where "MoveToOld" keeps the old version.
inline constexpr std::string_view kOldFolderName = "~fr_old";

// Block size of checksum reads.
inline constexpr std::size_t kChecksumBlockSize = 20480;

class CEnumFiles : public CTask {
public:
    explicit CEnumFiles(FileSystem& fileSystem = localFileSystem());

    // Skips the file being transferred; transfers reset it before they start.
    void skipCurrentFile() { m_skip.set(); }

    [[nodiscard]] std::uint64_t entryCount() const { return m_entryCount.load(); }
    [[nodiscard]] CItemTree& tree() { return m_tree; }

    // CRC-32 (the PKZIP one) of a local file; false when it cannot be read or the task stops.
    [[nodiscard]] bool checksumOfFile(const std::string& path, std::uint32_t& checksum);

protected:
    void Cancel() override {}

    virtual std::unique_ptr<CItem> NewFileItem();
    virtual std::unique_ptr<CItem> NewFolderItem();
    // Called once per listed entry with the running count; false stops the enumeration.
    virtual bool OnEntryCounted(std::uint64_t count);
    virtual void ClearTrees();
    // Single-item failures: the text names the item, the code is the errno value (0 when none).
    virtual void OnError(const std::string& text, int code);
    // Something done only in part, or worth the user's attention; not an error.
    virtual void OnWarning(const std::string& text);

    // Lists a remote folder for an enumeration command: calls onEntry (entry data, text) for
    // each entry and returns 0, or nonzero when the listing failed (the provider reports why):
    // kCloudUnreadable, and kCloudFailed unless the run is stopping, mark the folder unreadable
    // and the walk goes on; any other ends it.
    virtual int
    ListRemoteFolder(SWorkerCommand& command, const std::string& path,
                     const std::string& identifier,
                     const std::function<bool(const SEntryData&, const std::string&)>& onEntry);

    // The enumeration of Run for command type 0 (and 2 for synchronizations).
    void Enumerate(SWorkerCommand& command);

    FileSystem& m_fileSystem;
    // Synchronizations leave "~fr_old" folders out of their trees: they hold the user's safety
    // net, which no mirror may delete and no two-way run copy back.
    bool m_leaveOutOldFolders = false;
    std::atomic<std::uint64_t> m_entryCount{0};
    CItemTree m_tree; // the primary tree
    CXEvent m_skip;

private:
    bool walk(SWorkerCommand& command, CItem& folder, const std::string& path,
              const std::string& identifier, bool isRoot);
    bool addEntry(SWorkerCommand& command, CItem& folder, const SEntryData& entry,
                  const std::string& text, bool local);
};

} // namespace tdv
