// CSync: a synchronization task (two-way, one-way or custom rules). It reads the left and the
// right tree, compares them and leaves the action plan in both trees: every item gets a
// comparison state and an action, every folder the differences and bytes inside it, and the
// task the totals. The apply passes carry the plan out.
//
// The hooks (On...) do nothing here; a front end derives from CSync and implements them. They
// run on the worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/EnumFiles.h"
#include "model/TaskRecord.h"
#include "platform/FileSystem.h"
#include "providers/Cloud.h"

namespace tdv {

enum ComparisonState : std::int8_t {
    kStateUnset = -1,
    kStateOnlyHere = 0,
    kStateNewerLeft = 1,
    kStateOlderLeft = 2,
    kStateEqual = 3,
    kStateConflictFolderOnRight = 4, // a file on the left, a folder on the right
    kStateConflictFileOnRight = 5,   // a folder on the left, a file on the right
    kStateBiggerOnRight = 6,
    kStateSmallerOnRight = 7,
    kStateFolderPair = 8,
    kStateChecksumDifferent = 9,
};

enum Side : std::uint8_t {
    kSideRight = 0,
    kSideLeft = 1,
    kSideUnset = 0xFF,
};

// Modified times closer than this (100-ns units, just under a second) count as equal.
inline constexpr std::int64_t kTimeEqualUnits = 9999999;

class CSyncItem : public CItem {
public:
    std::int8_t state = kStateUnset;
    std::uint8_t side = kSideUnset;
    bool done = false;
    std::uint8_t action = kActionNone;
    std::int8_t savedAction = -1;
    // The item's other side could not be read: plan nothing for it.
    bool blocked = false;
    CSyncItem* partner = nullptr;
    // Folders:
    std::uint64_t differences = 0;
    std::uint64_t bytesToSend = 0;
    std::uint64_t exceptedBytes = 0;
    std::uint64_t exceptedCount = 0;

    [[nodiscard]] bool isLeft() const { return side == kSideLeft; }
};

[[nodiscard]] inline CSyncItem& asSync(CItem& item) {
    return static_cast<CSyncItem&>(item);
}

struct SSyncCounters {
    std::uint64_t differences = 0;
    std::uint64_t bytesToWriteLeft = 0;
    std::uint64_t bytesToWriteRight = 0;
    std::uint64_t leftTotal = 0;
    std::uint64_t rightTotal = 0;
    std::array<std::uint64_t, 6> view{}; // kept for the comparison list
};

class CSync : public CEnumFiles {
public:
    // The record is not owned and must outlive the task.
    explicit CSync(const STaskRecord& record, FileSystem& fileSystem = localFileSystem());
    ~CSync() override;

    [[nodiscard]] CItemTree& leftTree() { return m_tree; }
    [[nodiscard]] CItemTree& rightTree() { return m_rightTree; }
    [[nodiscard]] const SSyncCounters& counters() const { return m_counters; }
    [[nodiscard]] const STaskRecord& record() const { return m_record; }
    // The folder (or server path) a side's tree was read from in the last analysis; read it
    // between stages only.
    [[nodiscard]] const std::string& rootOf(bool leftSide) const {
        return leftSide ? m_leftRoot : m_rightRoot;
    }

    // Compares both trees (left against right, then right against left) and plans the actions.
    // False when stopped.
    bool CompareTrees();

    // Hooks. "done" is false when a step begins and true when it succeeded; a failed step calls
    // OnError instead of the second call. reason: the text number of the item's state or -1.
    virtual bool OnLoginRequired(SWorkerCommand& command);
    virtual void OnConnecting(const std::string& location, bool done);
    virtual void OnCreateFolder(const std::string& path, bool done);
    virtual void OnRemoveFolder(const std::string& path, int reason, bool done);
    virtual void OnDeleteFile(const std::string& path, int reason, bool done);
    // In place of OnDeleteFile(path, reason, true) when the task deletes to the trash but the
    // file was on a server, which has none: it is gone for good.
    virtual void OnDeletedWithoutTrash(const std::string& path, int reason);
    virtual void OnBytesCopied(std::uint64_t done, std::uint64_t total);
    virtual void OnCopy(const std::string& source, const std::string& target, int reason,
                        bool done);
    virtual void OnMove(const std::string& source, const std::string& target, int reason,
                        bool done);
    virtual void OnRenameFile(const std::string& path, int reason, bool done);
    virtual void OnRenameFolder(const std::string& path, int reason, bool done);
    virtual void OnProcessingFolder(const std::string& path, SWorkerCommand& command, bool done);
    virtual void OnSkipped(const std::string& path);
    // A line for the log that is neither an operation nor a problem.
    virtual void OnNotice(const std::string& text);

protected:
    void Run(SWorkerCommand& command) override;
    bool BeginCommand(SWorkerCommand& command) override;
    void EndCommand(SWorkerCommand& command) override;
    std::unique_ptr<CItem> NewFileItem() override;
    std::unique_ptr<CItem> NewFolderItem() override;
    void ClearTrees() override;

    // The apply pass of Run for command types 1 and 3; false when stopped.
    bool ApplyTree(SWorkerCommand& command);

    // Single local operations, shared by the apply passes. They report through the hooks and go
    // on after a failure; localFileCopy returns false only when the task was stopped.
    bool localFileCopy(const std::string& source, const std::string& destinationFolder,
                       CSyncItem& item, int reason, SWorkerCommand& command);
    // A small copy waits in a batch (stageSmallCopy), complete beside its target; the batch is
    // put in place by flushPendingCopies: the data of all synced at once, then each checked
    // against the analysis and renamed, then the changed folders synced, and only then each
    // reported done. So a copy reported done has its data and its entry on disk, at the cost of
    // a few syncs per batch instead of one per file.
    bool stageSmallCopy(const std::string& source, const std::string& destinationFolder,
                        CSyncItem& item, int reason, SWorkerCommand& command);
    void flushPendingCopies();
    // The hooks of a copy that did not finish (false when the task was stopped) and of a done
    // one.
    bool reportUnfinishedCopy(const TreeCopyOutcome& copied, const std::string& source,
                              SWorkerCommand& command);
    void reportCopied(const std::string& source, const std::string& destinationFolder,
                      const CSyncItem& item, int reason, const TreeCopyOutcome& copied);
    // The name a copy of item writes on the other side: its partner's existing name where the
    // pair's names differ in case (a side that folds case), else its own.
    [[nodiscard]] static const std::string& targetNameOf(const CSyncItem& item);
    // Every rule copies one way or not at all: a one-way run, after which the target takes the
    // source's spelling of a name.
    [[nodiscard]] bool copiesOneWay() const;
    // Gives a copied target the source's spelling (one-way runs); a warning when it cannot.
    void matchSpelling(const std::string& folder, const std::string& targetName,
                       const std::string& sourceName);
    // seen: what the analysis saw at that path; the file is deleted only while it still matches
    // (null: the caller has just listed it).
    void deleteLocalFile(const std::string& folder, const std::string& name, int reason,
                         const CItem* seen = nullptr);
    bool createLocalFolder(const std::string& path, const std::string& source);
    void removePlannedFolder(const std::string& path);
    // seen: the folder as the analysis saw it; entries that differ from it are left in place
    // (null: everything found is removed).
    bool removeLocalTree(const std::string& path, int reason, SWorkerCommand& command,
                         const CItem* seen = nullptr);
    bool renameAside(const std::string& folder, const std::string& name, bool isFolder, int reason);
    // A free name in folder: name + "_<hex time>" + extension, then with 0 to 499 before the
    // extension. False when every candidate is taken.
    bool freeName(const std::string& folder, const std::string& name, const std::string& extension,
                  std::string& path, std::string& freeNameOut);
    int moveLocalFile(const std::string& source, const std::string& target);
    // Moves the file at target into the "~fr_old" folder beside it; oldPath receives where it
    // went. False (reported) when it could not be set aside; the file is then untouched.
    bool setAsideInOldFolder(const std::string& destinationFolder, const std::string& target,
                             const std::string& name, int reason, std::string& oldPath);

    // Files changed behind the run's back are not replaced or deleted. The local entry at path
    // still has the type, size and modification time the analysis saw in seen, or, with seen
    // null, there is still nothing there.
    [[nodiscard]] bool unchangedSinceAnalysis(const std::string& path, const CItem* seen);
    // The same for an entry found as now (null: nothing there), as a copy replacing it sees it.
    [[nodiscard]] static bool matchesAnalysis(const LocalStatus* now, const CItem* seen);
    // What the analysis saw where a copy of item goes: its partner in a file pair, else nothing.
    [[nodiscard]] static const CSyncItem* targetSeenByAnalysis(const CSyncItem& item);
    // The error entry of an item skipped because its file changed since the analysis.
    void reportChangedSinceAnalysis(const std::string& path);

    // The local operations of the apply passes, all through the file-system interface the task
    // was given. They shadow the path functions of platform/LocalFiles.h on purpose: every local
    // path is resolved beneath the task root that holds it (or the private transfer folder)
    // without following a symbolic link, so nothing done here reaches outside the task's
    // folders, whatever happens to the tree meanwhile. A path beneath no root fails with EBADF.
    [[nodiscard]] RootedTree& rootedFor(const std::string& path);
    // tree, opened at root unless it already is.
    [[nodiscard]] RootedTree& openedTree(std::unique_ptr<RootedTree>& tree,
                                         const std::string& root);
    [[nodiscard]] int localStatus(const std::string& path, LocalStatus& status);
    [[nodiscard]] bool localPathTaken(const std::string& path);
    [[nodiscard]] int makeLocalFolder(const std::string& path);
    [[nodiscard]] int removeLocalFolder(const std::string& path);
    [[nodiscard]] int removeLocalFile(const std::string& path);
    [[nodiscard]] int renameLocal(const std::string& source, const std::string& target);
    [[nodiscard]] int setLocalMode(const std::string& path, unsigned mode);
    [[nodiscard]] int copyModificationTime(const std::string& source, const std::string& target);
    [[nodiscard]] int moveLocalToTrash(const std::string& path);
    // Makes the pass's changes durable (each changed folder fsynced once) and lets the roots go,
    // so the next pass resolves them afresh. A failure is an error entry.
    void endLocalPass();

    // Remote sides: the folder of a relative path, the path of an entry in a folder, and the
    // operations that work on either kind of side. Paths of local sides are plain paths.
    [[nodiscard]] CCloud* providerOf(bool leftSide) const {
        return (leftSide ? m_leftProvider : m_rightProvider).load();
    }
    [[nodiscard]] std::string folderOnSide(bool leftSide, const std::string& relative) const;
    [[nodiscard]] std::string pathOnSide(bool leftSide, const std::string& folder,
                                         const std::string& name) const;
    bool copyToOtherSide(bool fromLeft, const std::string& thisFolder,
                         const std::string& otherFolder, CSyncItem& item, int reason,
                         SWorkerCommand& command);
    void deleteOnSide(bool leftSide, const std::string& folder, CSyncItem& item, int reason);
    bool createFolderOnSide(bool leftSide, const std::string& path, const std::string& source);
    void removeFolderOnSide(bool leftSide, const std::string& path, const std::string& identifier);
    bool upload(const std::string& source, const std::string& remoteFolder, CSyncItem& item,
                int reason, SWorkerCommand& command, CCloud& provider);
    bool download(const std::string& remotePath, const std::string& localFolder, CSyncItem& item,
                  int reason, SWorkerCommand& command, CCloud& provider);
    // Ends a transfer's progress: false stops it (the task stops, or the file is skipped).
    bool transferProgress(std::uint64_t total, std::uint64_t done);
    // A private folder for remote-to-remote copies, made on first use.
    const std::string& transferFolder();

    const STaskRecord& m_record;
    std::atomic<CCloud*> m_leftProvider{nullptr};
    std::atomic<CCloud*> m_rightProvider{nullptr};
    std::string m_transferFolder;
    CItemTree m_rightTree;
    SSyncCounters m_counters;
    std::string m_leftRoot;
    std::string m_rightRoot;
    // Opened on first use in a pass, let go at its end.
    std::unique_ptr<RootedTree> m_leftFolder;
    std::unique_ptr<RootedTree> m_rightFolder;
    std::unique_ptr<RootedTree> m_transferRoot;
    std::unique_ptr<RootedTree> m_noRoot; // never open
    struct PendingCopy {
        std::unique_ptr<StagedFile> staged;
        RootedTree* tree = nullptr; // the target's
        std::string source;
        std::string destinationFolder;
        CSyncItem* item = nullptr;
        int reason = -1;
    };
    // Files up to this size wait in a batch of at most kBatchedCopies files or kBatchedBytes.
    static constexpr std::uint64_t kBatchedCopyBytes = 1u << 20;
    static constexpr std::size_t kBatchedCopies = 64;
    static constexpr std::uint64_t kBatchedBytes = 16u << 20;
    std::vector<PendingCopy> m_pendingCopies;
    std::uint64_t m_pendingBytes = 0;
    std::uint32_t m_errorCount = 0;
    // Set for an analysis that only checks the result of an apply: what the first analysis
    // reported (name clashes, future dates, the FAT time note) is not reported again.
    bool m_quietAnalysis = false;

private:
    // here: the traits of the folder being compared, there: those of its counterpart at
    // otherPath.
    bool compareLevel(const std::string& path, CItemList* entries, CItemList* others,
                      CSyncItem* parent, bool isLeft, bool frozen, const std::string& otherPath,
                      FolderTraits here, FolderTraits there);
    int compareItem(const std::string& path, CSyncItem& item, CSyncItem* match, CSyncItem* parent,
                    bool isLeft, bool frozen, FolderTraits there, bool coarseTimes);
    int compareFiles(CSyncItem& a, CSyncItem& b, CSyncItem* parent, bool isLeft, bool frozen,
                     bool coarseTimes);
    // Blocks and reports the entries of a case-sensitive folder whose names differ only in case,
    // when they would go to a folder that folds case: one would replace the other there.
    void blockCaseClashes(const std::string& path, CItemList& entries);
    void blockCaseClashesBelow(const std::string& path, CSyncItem& folder);
    void fileDecision(CSyncItem& file, CSyncItem* parent, bool frozen);
    void folderDecision(CSyncItem& folder, CSyncItem* parent, bool frozen);
    void markExcluded(const std::string& path, CSyncItem& folder);
    void linkSubtrees(CSyncItem& folder, CSyncItem& partner);
    void warnFutureTimes(const std::string& path, const CItemList& items, std::int64_t limit);

    // relative: the folder's path below this side's root; otherRelative: below the other root,
    // in the spelling of the names there.
    bool applyLevel(SWorkerCommand& command, CItemList* entries, CSyncItem* folder,
                    const std::string& relative, const std::string& otherRelative);
    bool applyFile(SWorkerCommand& command, CSyncItem& item, const std::string& thisFolder,
                   const std::string& otherFolder);
    bool applyConflict(SWorkerCommand& command, CSyncItem& item, CSyncItem* parent,
                       const std::string& thisFolder, const std::string& otherFolder,
                       const std::string& relative, const std::string& otherRelative);
    enum class ClearResult { Cleared, Failed, Stopped };
    ClearResult clearConflictTarget(const std::string& target, bool targetIsFolder, int reason,
                                    SWorkerCommand& command, const CItem* seen);
    // The entry of the other tree that a conflicting item faces, as the analysis saw it.
    [[nodiscard]] const CItem* conflictTargetSeen(const CSyncItem& item,
                                                  const CSyncItem* parent) const;

    ExclusionTest m_exclusions;
    bool m_coarseTimesNoted = false;
};

} // namespace tdv
