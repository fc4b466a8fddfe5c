// CBackup: a backup task. It reads one or more local source folders into one tree (each source
// a top item named after its folder), marks the excluded entries, and copies every other entry
// into each destination in turn: as plain folders, into a new time-stamped folder, or into one
// ZIP archive per destination. Nothing is compared with what a destination holds; files there
// are replaced.
//
// The hooks do nothing here; a front end implements them. They run on the worker thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "engine/EnumFiles.h"
#include "engine/ZipWriter.h"
#include "model/TaskRecord.h"
#include "platform/RootedFolder.h"

namespace tdv {

class CBackupItem : public CItem {
public:
    bool done = false;
    bool excluded = false;
    std::uint64_t sourceIndex = 0;
};

// "_12-5-2026_3-07-09_PM": the suffix of a new backup folder for a run started at that time.
[[nodiscard]] std::string backupFolderSuffix(std::time_t runTime);

// The sources or destinations of a task: its path text split at "|", blanks around each removed,
// empty parts dropped.
[[nodiscard]] std::vector<std::string> splitPathList(const std::string& text);

class CBackup : public CEnumFiles {
public:
    // The record is not owned and must outlive the task.
    explicit CBackup(const STaskRecord& record, FileSystem& fileSystem = localFileSystem());
    ~CBackup() override;

    // Set by the front end before a run.
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    std::uint64_t sourceIndex = 0;
    std::uint64_t destinationIndex = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t excludedBytes = 0;

    // Marks the excluded entries of the tree (after the last source was read).
    void MarkExclusions();
    // Closes the open archive and clears the done marks (after the last destination, and after
    // a stop). A stopped or failed archive is dropped, never left half written.
    void FinishCopying(bool complete);

    virtual void OnCreateFolder(const std::string& path, bool done);
    virtual void OnCreateArchive(const std::string& path, bool done);
    virtual void OnBytesCopied(std::uint64_t done, std::uint64_t total);
    virtual void OnCopy(const std::string& source, const std::string& target, bool done);
    virtual void OnCompress(const std::string& source, const std::string& entryName, bool done);
    virtual void OnSkipped(const std::string& path);

protected:
    void Run(SWorkerCommand& command) override;
    std::unique_ptr<CItem> NewFileItem() override;
    std::unique_ptr<CItem> NewFolderItem() override;
    void ClearTrees() override;

    // The copy stage to destinations[destinationIndex]; false when stopped.
    bool CopyStage(SWorkerCommand& command);

    const STaskRecord& m_record;

private:
    bool copyFolder(SWorkerCommand& command, CBackupItem& folder, const std::string& sourcePath,
                    const std::string& relative);
    bool copyFile(SWorkerCommand& command, CBackupItem& file, const std::string& sourcePath,
                  const std::string& relativeFolder);
    bool createFolders(const std::string& path, const std::string& source);
    // Removes the partial archives that interrupted backups left in the archive's folder.
    void removeStalePartialArchives(const std::string& archive);
    // Removes the temporary files that killed backups left in a destination folder, once per
    // folder and stage.
    void removeStaleCopies(const std::string& folder);
    // The destination of the current stage, opened as the root that every write stays beneath
    // (made first when create is set). Closed when it does not exist.
    RootedFolder& destinationRoot(bool create);
    // Syncs the folders the stage changed and lets the roots go.
    void endStage();
    void markExcluded(CBackupItem& item, const std::string& parentPath);
    void clearDone(CItemList& items);

    ZipWriter m_archive;
    std::string m_destination; // of the current copy stage, with its suffixes
    RootedFolder m_destinationRoot;
    RootedFolder m_sourceRoot; // the source being copied
    bool m_lastDestination = false;
    std::set<std::string> m_cleanedFolders; // of the current copy stage
    ExclusionTest m_exclusions;
};

} // namespace tdv
