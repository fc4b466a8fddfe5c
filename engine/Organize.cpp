#include "engine/Organize.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CaseFold.h"
#include "platform/FileTime.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/SafeCopy.h"

namespace tdv {
namespace {

constexpr int kFreeNameAttempts = 500;

struct SPreset {
    const char* name;
    std::int32_t threshold;
    const char* leaf;
    std::vector<const char*> extensions;
};

const std::vector<SPreset>& presets() {
    static const std::vector<SPreset> table{
        {"Code", 40, "code", {"cpp", "h", "c", "php", "vcproj", "obj", "rc", "sln", "js"}},
        {"Music", 60, "music", {"mp3"}},
        {"Images", 60, "images", {"jpg", "png", "gif"}},
        {"Programs", 40, "programs", {"exe", "msi", "dll", "sys"}},
    };
    return table;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// share >= threshold %, in whole numbers: a share like 29 of 100 must not fall short of 29 %
// through rounding.
bool reachesThreshold(std::uint64_t count, std::uint64_t files, std::int32_t threshold) {
    if (threshold <= 0) {
        return true;
    }
    return count * 100 >= static_cast<std::uint64_t>(threshold) * files;
}

std::string folderPath(const std::string& root, const std::string& relative) {
    return relative.empty() ? root : joinPath(root, relative);
}

std::string childRelative(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
}

// renameat2 that never replaces anything at the target (EEXIST instead), both entries resolved
// beneath their roots. The folders are noted as changed for their roots' batched sync.
int renameNoReplace(RootedFolder& fromRoot, const std::string& source, RootedFolder& toRoot,
                    const std::string& target) {
    Descriptor from;
    Descriptor to;
    std::string fromName;
    std::string toName;
    if (const int error = fromRoot.openParent(source, from, fromName); error != 0) {
        return error;
    }
    if (const int error = toRoot.openParent(target, to, toName); error != 0) {
        return error;
    }
    if (::renameat2(from.get(), fromName.c_str(), to.get(), toName.c_str(), RENAME_NOREPLACE) !=
        0) {
        const int error = errno;
        if (error != EINVAL && error != ENOSYS) {
            return error;
        }
        // A file system without the flag: test, then rename. (EINVAL also means "into itself",
        // which the plain rename reports again.)
        struct stat info {};
        if (::fstatat(to.get(), toName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            return EEXIST;
        }
        if (::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) != 0) {
            return errno;
        }
    }
    toRoot.noteChanged(to.get());
    fromRoot.noteChanged(from.get());
    return 0;
}

// Both paths name the same file-system object (a move onto itself).
bool sameObject(const RootedFolder& firstRoot, const std::string& first,
                const RootedFolder& secondRoot, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return firstRoot.statusOf(first, a) == 0 && secondRoot.statusOf(second, b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool isWithin(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path[folder.size()] == '/' &&
                              path.compare(0, folder.size(), folder) == 0);
}

std::string temporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return std::string(kTemporaryPrefix) +
           formatString("%016llx", static_cast<unsigned long long>(random())) +
           std::string(kTemporarySuffix);
}

// 0 when nothing is at the path, EEXIST when something is, else why it cannot be told (a link
// in the way): a path that cannot be seen is never taken for a free one.
int nameState(const RootedFolder& root, const std::string& path) {
    struct stat info {};
    const int error = root.statusOf(path, info);
    return error == 0 ? EEXIST : error == ENOENT ? 0 : error;
}

// A free name for a file in folder: name_<hex time>.ext, then with 0 to 499 before the
// extension. Returns 0, EEXIST when every candidate is taken, or why the folder cannot be seen.
int freeFileName(const RootedFolder& root, const std::string& folder, const std::string& name,
                 std::string& path) {
    const auto dot = name.find('.', 1);
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string suffix =
        formatString("_%llX", static_cast<unsigned long long>(std::time(nullptr)));
    path = joinPath(folder, base + suffix + extension);
    for (int n = 0;; ++n) {
        const int state = nameState(root, path);
        if (state != EEXIST) {
            return state;
        }
        if (n == kFreeNameAttempts) {
            return EEXIST;
        }
        path = joinPath(folder, base + suffix + std::to_string(n) + extension);
    }
}

// The modification time of a folder beneath root, the root itself included.
void setFolderTime(RootedFolder& root, const std::string& path, const timespec& time) {
    if (path != root.path()) {
        [[maybe_unused]] const int error = root.setModifiedTime(path, time);
        return;
    }
    Descriptor holder;
    std::string pinned;
    if (root.pin(path, holder, pinned) == 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, time};
        ::utimensat(AT_FDCWD, pinned.c_str(), times, 0);
    }
}

} // namespace

std::string organizeExtension(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    const std::string_view extension = name.substr(dot + 1);
    if (characterCount(extension) > kMaxExtensionLength) {
        return {};
    }
    return std::string(extension);
}

std::string presetTargetFolder(std::string_view leaf) {
    return homeFolder() + "/dest/" + std::string(leaf);
}

COrganize::COrganize(FileSystem& fileSystem) : CEnumFiles(fileSystem) {}

COrganize::~COrganize() = default;

void COrganize::registerExtension(std::string_view extension, std::int32_t threshold,
                                  const std::string& categoryName,
                                  const std::string& targetFolder) {
    std::lock_guard guard(m_categoryLock);
    std::int32_t id = kNoCategory;
    for (const SCategory& category : m_categories) {
        if (category.name == categoryName) {
            id = category.id;
            break;
        }
    }
    if (id == kNoCategory) {
        id = static_cast<std::int32_t>(m_categories.size());
        m_categories.push_back(SCategory{id, categoryName, targetFolder, threshold});
    }
    m_extensions.emplace(foldCase(extension), id);
}

void COrganize::registerPresets() {
    for (const SPreset& preset : presets()) {
        const std::string target = presetTargetFolder(preset.leaf);
        for (const char* extension : preset.extensions) {
            registerExtension(extension, preset.threshold, preset.name, target);
        }
    }
}

std::vector<SCategory> COrganize::categories() const {
    std::lock_guard guard(m_categoryLock);
    return m_categories;
}

std::int32_t COrganize::categoryOfExtension(std::string_view extension) const {
    std::lock_guard guard(m_categoryLock);
    const auto found = m_extensions.find(foldCase(extension));
    return found == m_extensions.end() ? kNoCategory : found->second;
}

std::unique_ptr<CItem> COrganize::NewFileItem() {
    return std::make_unique<COrganizeItem>();
}

std::unique_ptr<CItem> COrganize::NewFolderItem() {
    return std::make_unique<COrganizeItem>();
}

bool COrganize::BeginCommand(SWorkerCommand& command) {
    if (command.type == kEnumerateLeft) {
        ClearTrees();
    }
    return true;
}

void COrganize::Run(SWorkerCommand& command) {
    if (command.tree == nullptr) {
        command.tree = &m_tree;
    }
    if (command.type == kEnumerateLeft) {
        // The move pass works on the folder's entries, never on the folder itself.
        command.keepRoot = false;
        Enumerate(command);
    } else {
        MoveTree(command);
    }
}

void COrganize::EndCommand(SWorkerCommand& /*command*/) {
    ClassifyTree();
}

void COrganize::OnCreateFolder(const std::string& /*path*/, bool /*done*/) {}
void COrganize::OnBytesCopied(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
void COrganize::OnMoveFile(const std::string& /*source*/, const std::string& /*target*/,
                           bool /*done*/) {}
void COrganize::OnMoveFolder(const std::string& /*source*/, const std::string& /*target*/,
                             bool /*done*/) {}
void COrganize::OnSkipped(const std::string& /*path*/) {}

// Classification.

void COrganize::ClassifyTree() {
    std::lock_guard guard(m_categoryLock);
    std::vector<std::uint64_t> topCounts(m_categories.size(), 0);
    for (auto& entry : m_tree.items) {
        COrganizeItem& item = asOrganize(*entry);
        if (item.isFolder()) {
            std::vector<std::uint64_t> counts;
            classifyFolder(item, counts);
        } else {
            classifyFile(item, topCounts);
        }
    }
}

void COrganize::classifyFile(COrganizeItem& file, std::vector<std::uint64_t>& counts) {
    const std::string extension = organizeExtension(file.name);
    if (extension.empty()) {
        return;
    }
    const auto found = m_extensions.find(foldCase(extension));
    if (found == m_extensions.end()) {
        return;
    }
    const SCategory& category = m_categories[static_cast<std::size_t>(found->second)];
    file.category = category.id;
    file.targetFolder = category.targetFolder;
    ++counts[static_cast<std::size_t>(category.id)];
}

void COrganize::classifyFolder(COrganizeItem& folder, std::vector<std::uint64_t>& counts) {
    counts.assign(m_categories.size(), 0);
    if (folder.entries) {
        std::vector<std::uint64_t> subCounts;
        for (auto& entry : *folder.entries) {
            COrganizeItem& item = asOrganize(*entry);
            if (item.isFolder()) {
                classifyFolder(item, subCounts);
                for (std::size_t id = 0; id < counts.size(); ++id) {
                    counts[id] += subCounts[id];
                }
            } else {
                classifyFile(item, counts);
            }
        }
    }
    std::uint64_t categorized = 0;
    for (const std::uint64_t count : counts) {
        categorized += count;
    }
    if (categorized == 0) {
        return;
    }
    const std::uint64_t files = std::max(folder.fileCount, categorized);
    for (const SCategory& category : m_categories) {
        if (reachesThreshold(counts[static_cast<std::size_t>(category.id)], files,
                             category.threshold)) {
            folder.category = category.id;
            folder.targetFolder = category.targetFolder;
            return;
        }
    }
    if (!folder.targetFolder.empty()) {
        return;
    }
    std::size_t best = 0;
    for (std::size_t id = 1; id < counts.size(); ++id) {
        if (counts[id] > counts[best]) {
            best = id;
        }
    }
    folder.category = m_categories[best].id;
    folder.targetFolder = m_categories[best].targetFolder;
}

// The move pass.

bool COrganize::MoveTree(SWorkerCommand& command) {
    CItemTree& tree = command.tree != nullptr ? *command.tree : m_tree;
    // The organized folder may itself be a link; nothing below it is followed.
    if (const int error = m_sourceRoot.open(command.rootPath); error != 0) {
        OnError(command.rootPath, error);
        return true;
    }
    const bool going = movePass(command, command.rootPath, {}, &tree.items, nullptr);
    endPass();
    return going;
}

void COrganize::endPass() {
    if (const int error = m_sourceRoot.syncTouchedFolders(); error != 0) {
        OnError(m_sourceRoot.path(), error);
    }
    for (auto& [folder, root] : m_targetRoots) {
        if (const int error = root.syncTouchedFolders(); error != 0) {
            OnError(folder, error);
        }
    }
    m_targetRoots.clear();
    m_sourceRoot = RootedFolder();
}

bool COrganize::movePass(SWorkerCommand& command, const std::string& sourceFolder,
                         const std::string& relative, CItemList* entries,
                         const SPlacement* inherited) {
    if (entries == nullptr) {
        return true;
    }
    for (auto& entry : *entries) {
        if (m_stop.isSet()) {
            command.result = kResultStopped;
            return false;
        }
        COrganizeItem& item = asOrganize(*entry);
        const SPlacement placement =
            inherited != nullptr ? *inherited : SPlacement{item.category, &item.targetFolder};
        // A category without an absolute target folder has nowhere to move to.
        if (placement.category == kNoCategory || placement.targetFolder->empty() ||
            placement.targetFolder->front() != '/') {
            continue;
        }
        const bool going = item.isFolder()
                               ? moveFolder(command, sourceFolder, relative, item, placement)
                               : moveFile(command, sourceFolder, relative, item, placement);
        if (!going) {
            return false;
        }
    }
    return true;
}

RootedFolder* COrganize::makeTargetFolder(const std::string& categoryFolder,
                                          const std::string& relative,
                                          const std::string& timeSource) {
    // The category's own folder may be a link the user made; it is resolved once per pass and
    // stays pinned. Every level below it is resolved beneath it, never through a link.
    auto opened = m_targetRoots.find(categoryFolder);
    RootedFolder* root = opened != m_targetRoots.end() ? &opened->second : nullptr;
    bool missing = false;
    if (root == nullptr) {
        struct stat info {};
        if (::stat(categoryFolder.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                OnError(categoryFolder, errno);
                return nullptr;
            }
            missing = true;
        } else if (!S_ISDIR(info.st_mode)) {
            OnError(categoryFolder, ENOTDIR);
            return nullptr;
        } else if (const int error = m_targetRoots[categoryFolder].open(categoryFolder);
                   error != 0) {
            m_targetRoots.erase(categoryFolder);
            OnError(categoryFolder, error);
            return nullptr;
        } else {
            root = &m_targetRoots[categoryFolder];
        }
    }
    std::string level = categoryFolder;
    for (std::size_t start = 0; !missing && start < relative.size();) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        level = joinPath(level, relative.substr(start, slash - start));
        start = slash + 1;
        struct stat info {};
        if (const int error = root->statusOf(level, info); error == ENOENT) {
            missing = true;
        } else if (error != 0) {
            OnError(level, error);
            return nullptr;
        } else if (!S_ISDIR(info.st_mode)) {
            OnError(level, S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR);
            return nullptr;
        }
    }
    if (!missing) {
        return root;
    }
    const std::string path = folderPath(categoryFolder, relative);
    OnCreateFolder(path, false);
    if (root == nullptr) {
        // With its missing parents: a fresh home has no "dest" folder yet.
        int error = makeFolders(categoryFolder, 0777);
        if (error == 0) {
            error = m_targetRoots[categoryFolder].open(categoryFolder);
        }
        if (error != 0) {
            m_targetRoots.erase(categoryFolder);
            OnError(path, error);
            return nullptr;
        }
        root = &m_targetRoots[categoryFolder];
    }
    level = categoryFolder;
    for (std::size_t start = 0; start < relative.size();) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        level = joinPath(level, relative.substr(start, slash - start));
        start = slash + 1;
        if (const int error = root->makeFolder(level); error != 0 && error != EEXIST) {
            OnError(path, error);
            return nullptr;
        }
    }
    if (struct stat info{}; m_sourceRoot.statusOf(timeSource, info) == 0) {
        setFolderTime(*root, path, info.st_mtim);
    }
    OnCreateFolder(path, true);
    return root;
}

bool COrganize::moveFile(SWorkerCommand& command, const std::string& sourceFolder,
                         const std::string& relative, COrganizeItem& item,
                         const SPlacement& placement) {
    const std::string source = joinPath(sourceFolder, item.name);
    const std::string targetFolder = folderPath(*placement.targetFolder, relative);
    RootedFolder* root = makeTargetFolder(*placement.targetFolder, relative, source);
    if (root == nullptr) {
        return true;
    }
    std::string target = joinPath(targetFolder, item.name);
    if (sameObject(m_sourceRoot, source, *root, target)) {
        return true; // already in its place
    }
    if (int state = nameState(*root, target); state != 0) {
        if (state == EEXIST) {
            state = freeFileName(*root, targetFolder, item.name, target);
        }
        if (state != 0) {
            // EEXIST: every free name is taken, and going on would replace one of them.
            OnError(source, state);
            return true;
        }
    }
    m_skip.reset();
    OnMoveFile(source, target, false);
    int error = renameNoReplace(m_sourceRoot, source, *root, target);
    if (error == EXDEV) {
        error = moveAcrossFileSystems(command, source, *root, target);
    }
    if (error < 0) {
        if (command.result == kResultStopped) {
            return false;
        }
        OnSkipped(source);
        command.result = kResultOk;
        return true;
    }
    if (error != 0) {
        OnError(source, error);
        return true;
    }
    OnMoveFile(source, target, true);
    return true;
}

int COrganize::moveAcrossFileSystems(SWorkerCommand& command, const std::string& source,
                                     RootedFolder& targetRoot, const std::string& target) {
    // Both folders are resolved once and held until the move is over: one swapped for a link
    // meanwhile cannot redirect the copy or the removal.
    Descriptor sourceFolder;
    Descriptor targetFolder;
    std::string sourceName;
    std::string targetName;
    if (const int error = m_sourceRoot.openParent(source, sourceFolder, sourceName); error != 0) {
        return error;
    }
    if (const int error = targetRoot.openParent(target, targetFolder, targetName); error != 0) {
        return error;
    }
    struct stat info {};
    if (::fstatat(sourceFolder.get(), sourceName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    // Reading a pipe or a device would block or never end; such entries stay.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        return EOPNOTSUPP;
    }
    // The copy is finished (and on disk) under a temporary name and only then given the
    // target's name, which it takes only if nobody has taken it meanwhile.
    const std::string temporary = temporaryName();
    int error = 0;
    const CopyResult copied = copyFileSafely(
        FolderEntry{sourceFolder.get(), sourceName}, FolderEntry{targetFolder.get(), temporary},
        [&](std::uint64_t done, std::uint64_t total) {
            if (m_stop.isSet()) {
                command.result = kResultStopped;
                return false;
            }
            if (m_skip.isSet()) {
                command.result = kResultSkipped;
                return false;
            }
            OnBytesCopied(done, total);
            return true;
        },
        error);
    if (copied == CopyResult::Stopped) {
        return -1;
    }
    if (copied != CopyResult::Done) {
        return error;
    }
    if (::renameat2(targetFolder.get(), temporary.c_str(), targetFolder.get(), targetName.c_str(),
                    RENAME_NOREPLACE) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            struct stat taken {};
            error =
                ::fstatat(targetFolder.get(), targetName.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0
                    ? EEXIST
                : ::renameat(targetFolder.get(), temporary.c_str(), targetFolder.get(),
                             targetName.c_str()) == 0
                    ? 0
                    : errno;
        }
    }
    if (error != 0) {
        ::unlinkat(targetFolder.get(), temporary.c_str(), 0);
        return error;
    }
    // The source goes only once the new name is on disk as well.
    ::fsync(targetFolder.get());
    if (::unlinkat(sourceFolder.get(), sourceName.c_str(), 0) != 0) {
        error = errno;
        // The source cannot go: take the copy back, so that the file stays in one place.
        ::unlinkat(targetFolder.get(), targetName.c_str(), 0);
        return error;
    }
    m_sourceRoot.noteChanged(sourceFolder.get());
    return 0;
}

bool COrganize::moveFolder(SWorkerCommand& command, const std::string& sourceFolder,
                           const std::string& relative, COrganizeItem& item,
                           const SPlacement& placement) {
    if (item.unreadable) {
        return true; // its content is unknown; the enumeration has reported it
    }
    const std::string source = joinPath(sourceFolder, item.name);
    const std::string targetFolder = folderPath(*placement.targetFolder, relative);
    RootedFolder* root = makeTargetFolder(*placement.targetFolder, relative, source);
    if (root == nullptr) {
        return true;
    }
    const std::string target = joinPath(targetFolder, item.name);
    if (sameObject(m_sourceRoot, source, *root, target)) {
        return true; // already in its place
    }
    const std::string sourceCanonical = canonical(source);
    if (isWithin(joinPath(canonical(targetFolder), item.name), sourceCanonical)) {
        OnError(source, EINVAL); // a folder cannot go into itself
        return true;
    }
    struct stat sourceInfo {};
    struct stat targetInfo {};
    if (const int error = m_sourceRoot.statusOf(source, sourceInfo); error != 0) {
        OnError(source, error);
        return true;
    }
    if (const int error = root->statusOf(targetFolder, targetInfo); error != 0) {
        OnError(targetFolder, error);
        return true;
    }
    const std::string subRelative = childRelative(relative, item.name);
    if (sourceInfo.st_dev != targetInfo.st_dev) {
        return moveFolderContents(command, source, target, subRelative, item, placement);
    }
    OnMoveFolder(source, target, false);
    const int error = renameNoReplace(m_sourceRoot, source, *root, target);
    if (error == EXDEV) {
        // Two mounts of one file system: move it the way of different ones.
        return moveFolderContents(command, source, target, subRelative, item, placement);
    }
    if (error != 0) {
        OnError(source, error);
    } else {
        OnMoveFolder(source, target, true);
    }
    return true;
}

bool COrganize::moveFolderContents(SWorkerCommand& command, const std::string& source,
                                   const std::string& target, const std::string& relative,
                                   COrganizeItem& item, const SPlacement& placement) {
    // The folder itself first, so that an empty folder arrives as well.
    RootedFolder* root = makeTargetFolder(*placement.targetFolder, relative, source);
    if (root == nullptr) {
        return true;
    }
    if (!movePass(command, source, relative, item.entries.get(), &placement)) {
        return false;
    }
    // The moves changed both folders' times; the target takes the one the source had, as a
    // rename would have kept it.
    [[maybe_unused]] const int timeError =
        root->setModifiedTime(target, timespecFromFileTime(item.modified));
    // What stayed inside (a skipped or failed file, reported already) keeps the folder.
    const int error = m_sourceRoot.removeFolder(source);
    if (error != 0 && error != ENOTEMPTY && error != EEXIST) {
        OnError(source, error);
    }
    return true;
}

} // namespace tdv
