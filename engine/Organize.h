// COrganize: the organize task. It reads one local folder into a tree, gives every file with a
// registered extension that extension's category and every folder the category that dominates
// the categorized files below it, and then moves each categorized file and folder into its
// category's target folder, keeping its position relative to the organized folder.
//
// What the move pass guarantees:
// - Nothing is ever replaced. A file whose name is taken at the target arrives under a free
//   name (name_<hex time>.ext, then numbered); when all of those are taken it stays, with an
//   error. A folder whose name is taken at the target stays, with the error EEXIST.
// - Within one file system a file or folder moves by rename(2) and keeps its identity. Across
//   file systems each file is copied (platform/SafeCopy.h), flushed to disk and only then
//   removed at its source, so a failed, skipped or stopped copy leaves the source as it was and
//   no partial file at the target; the emptied source folders are removed afterwards.
// - Nothing follows a symbolic link: a link is classified by its own name and moved as a link.
// - Nothing is read, written, moved or removed outside the organized folder and the category
//   folders, whatever happens to the trees meanwhile: every path is resolved beneath one of
//   those roots (platform/RootedFolder.h), each opened once per pass, and a folder below a root
//   that turns into a link fails the item with ELOOP.
//
// Threads: registerExtension and registerPresets may be called from any thread; classification
// and the move pass run on the worker thread. All of them take the category lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EnumFiles.h"
#include "platform/RootedFolder.h"

namespace tdv {

inline constexpr std::int32_t kNoCategory = -1;

struct SCategory {
    std::int32_t id = 0; // given in creation order from 0
    std::string name;
    std::string targetFolder;   // empty: the category classifies but moves nothing
    std::int32_t threshold = 0; // percent of the files below a folder
};

class COrganizeItem : public CItem {
public:
    std::string targetFolder;
    std::int32_t category = kNoCategory;
};

[[nodiscard]] inline COrganizeItem& asOrganize(CItem& item) {
    return static_cast<COrganizeItem&>(item);
}
[[nodiscard]] inline const COrganizeItem& asOrganize(const CItem& item) {
    return static_cast<const COrganizeItem&>(item);
}

// Longest extension that counts, in characters.
inline constexpr std::size_t kMaxExtensionLength = 5;

// The extension that classifies a name: the text after its first ".", when that text has at most
// five characters; empty otherwise. Its case is kept. ("photo.b.jpg" gives "b.jpg", which no
// category has; "archive.tar.gz" gives nothing.)
[[nodiscard]] std::string organizeExtension(std::string_view name);

// Where the preset categories put their files: "dest/<leaf>" in the user's home folder ($HOME).
[[nodiscard]] std::string presetTargetFolder(std::string_view leaf);

class COrganize : public CEnumFiles {
public:
    explicit COrganize(FileSystem& fileSystem = localFileSystem());
    ~COrganize() override;

    // Registers an extension (without the dot; any case) for the category of that name. The
    // first registration of a name creates the category with the threshold and the target folder
    // (empty for none); later ones under that name only add extensions. An extension that is
    // already registered keeps its category.
    void registerExtension(std::string_view extension, std::int32_t threshold,
                           const std::string& categoryName, const std::string& targetFolder);
    // The presets Code (40 %), Music (60 %), Images (60 %) and Programs (40 %), with their
    // extensions and target folders below $HOME/dest, in that order.
    void registerPresets();

    // Copies taken under the lock.
    [[nodiscard]] std::vector<SCategory> categories() const;
    // The category of an extension (any case), or kNoCategory.
    [[nodiscard]] std::int32_t categoryOfExtension(std::string_view extension) const;

    // Classifies every item of the tree, bottom-up, under the lock. Items keep what an earlier
    // classification gave them unless this one gives them something else.
    void ClassifyTree();

    // Hooks; they do nothing here and run on the worker thread. "done" is false when a step
    // begins and true when it succeeded; a failed step calls OnError (from CEnumFiles) instead.
    virtual void OnCreateFolder(const std::string& path, bool done);
    virtual void OnBytesCopied(std::uint64_t done, std::uint64_t total);
    virtual void OnMoveFile(const std::string& source, const std::string& target, bool done);
    virtual void OnMoveFolder(const std::string& source, const std::string& target, bool done);
    virtual void OnSkipped(const std::string& path);

protected:
    // Type 0 reads the folder (without keep-root); every other type runs the move pass.
    void Run(SWorkerCommand& command) override;
    bool BeginCommand(SWorkerCommand& command) override;
    // Classifies the tree after every stage.
    void EndCommand(SWorkerCommand& command) override;
    std::unique_ptr<CItem> NewFileItem() override;
    std::unique_ptr<CItem> NewFolderItem() override;

    // The move pass over the tree, with the command's root path as the organized folder. False
    // when stopped (the command result is then 1).
    bool MoveTree(SWorkerCommand& command);

private:
    // The category that moves an item: its own, or the one of the folder it moves with.
    struct SPlacement {
        std::int32_t category = kNoCategory;
        const std::string* targetFolder = nullptr;
    };

    void classifyFolder(COrganizeItem& folder, std::vector<std::uint64_t>& counts);
    void classifyFile(COrganizeItem& file, std::vector<std::uint64_t>& counts);

    bool movePass(SWorkerCommand& command, const std::string& sourceFolder,
                  const std::string& relative, CItemList* entries, const SPlacement* inherited);
    bool moveFile(SWorkerCommand& command, const std::string& sourceFolder,
                  const std::string& relative, COrganizeItem& item, const SPlacement& placement);
    bool moveFolder(SWorkerCommand& command, const std::string& sourceFolder,
                    const std::string& relative, COrganizeItem& item, const SPlacement& placement);
    // Moves a folder's entries one by one into target (a folder on another file system), then
    // removes the emptied source. False when stopped.
    bool moveFolderContents(SWorkerCommand& command, const std::string& source,
                            const std::string& target, const std::string& relative,
                            COrganizeItem& item, const SPlacement& placement);
    // Copy, flush, then remove the source. Returns 0, an errno code, or -1 when the copy was
    // stopped or skipped (command.result tells which).
    int moveAcrossFileSystems(SWorkerCommand& command, const std::string& source,
                              RootedFolder& targetRoot, const std::string& target);
    // Makes categoryFolder/relative (and its missing parents) when it does not exist yet; a new
    // folder takes the modification time of timeSource. Returns the category folder's root, or
    // null (after OnError) when the folder cannot be made or a level of it is no folder.
    RootedFolder* makeTargetFolder(const std::string& categoryFolder, const std::string& relative,
                                   const std::string& timeSource);
    // Syncs the folders the pass changed and lets the roots go.
    void endPass();

    mutable std::mutex m_categoryLock;                // guards the two tables
    std::vector<SCategory> m_categories;              // ordered by identifier
    std::map<std::string, std::int32_t> m_extensions; // case-folded extension -> identifier

    // Of the move pass (worker thread only): the organized folder and each category folder,
    // opened when the pass first needs it.
    RootedFolder m_sourceRoot;
    std::map<std::string, RootedFolder> m_targetRoots;
};

} // namespace tdv
