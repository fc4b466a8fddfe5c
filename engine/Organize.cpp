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
#include "platform/LocalFiles.h"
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

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// rename(2) that never replaces anything at the target (EEXIST instead).
int renameNoReplace(const std::string& source, const std::string& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // A file system without the flag: test, then rename. (EINVAL also means "into itself", which
    // the plain rename reports again.)
    if (localPathTaken(target)) {
        return EEXIST;
    }
    return renameLocal(source, target);
}

// Both paths name the same file-system object (a move onto itself).
bool sameObject(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool isWithin(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path[folder.size()] == '/' &&
                              path.compare(0, folder.size(), folder) == 0);
}

std::string temporaryPathIn(const std::string& folder) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return joinPath(folder, std::string(kTemporaryPrefix) +
                                formatString("%016llx", static_cast<unsigned long long>(random())) +
                                std::string(kTemporarySuffix));
}

int syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        return errno;
    }
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A free name for a file in folder: name_<hex time>.ext, then with 0 to 499 before the
// extension. False when every candidate is taken.
bool freeFileName(const std::string& folder, const std::string& name, std::string& path) {
    const auto dot = name.find('.', 1);
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string suffix =
        formatString("_%llX", static_cast<unsigned long long>(std::time(nullptr)));
    path = joinPath(folder, base + suffix + extension);
    for (int n = 0; localPathTaken(path); ++n) {
        if (n == kFreeNameAttempts) {
            return false;
        }
        path = joinPath(folder, base + suffix + std::to_string(n) + extension);
    }
    return true;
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
    return movePass(command, command.rootPath, {}, &tree.items, nullptr);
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

bool COrganize::makeTargetFolder(const std::string& categoryFolder, const std::string& relative,
                                 const std::string& timeSource) {
    // Every level that exists must be a folder. The category's own folder may be a link the user
    // made; a level below it that is a link is never followed.
    struct stat info {};
    bool missing = false;
    if (::stat(categoryFolder.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            OnError(categoryFolder, errno);
            return false;
        }
        missing = true;
    } else if (!S_ISDIR(info.st_mode)) {
        OnError(categoryFolder, ENOTDIR);
        return false;
    }
    std::string level = categoryFolder;
    for (std::size_t start = 0; !missing && start < relative.size();) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        level = joinPath(level, relative.substr(start, slash - start));
        start = slash + 1;
        if (::lstat(level.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                OnError(level, errno);
                return false;
            }
            missing = true;
        } else if (!S_ISDIR(info.st_mode)) {
            OnError(level, ENOTDIR);
            return false;
        }
    }
    if (!missing) {
        return true;
    }
    const std::string path = folderPath(categoryFolder, relative);
    OnCreateFolder(path, false);
    // With its missing parents: a fresh home has no "dest" folder yet.
    if (const int error = makeFolders(path, 0777); error != 0) {
        OnError(path, error);
        return false;
    }
    [[maybe_unused]] const int timeError = copyModificationTime(timeSource, path);
    OnCreateFolder(path, true);
    return true;
}

bool COrganize::moveFile(SWorkerCommand& command, const std::string& sourceFolder,
                         const std::string& relative, COrganizeItem& item,
                         const SPlacement& placement) {
    const std::string source = joinPath(sourceFolder, item.name);
    const std::string targetFolder = folderPath(*placement.targetFolder, relative);
    if (!makeTargetFolder(*placement.targetFolder, relative, source)) {
        return true;
    }
    std::string target = joinPath(targetFolder, item.name);
    if (sameObject(source, target)) {
        return true; // already in its place
    }
    if (localPathTaken(target) && !freeFileName(targetFolder, item.name, target)) {
        // Every free name is taken: going on would replace one of them.
        OnError(source, EEXIST);
        return true;
    }
    m_skip.reset();
    OnMoveFile(source, target, false);
    int error = renameNoReplace(source, target);
    if (error == EXDEV) {
        error = moveAcrossFileSystems(command, source, target);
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
                                     const std::string& target) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
        return errno;
    }
    // Reading a pipe or a device would block or never end; such entries stay.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        return EOPNOTSUPP;
    }
    // The copy is finished under a temporary name and only then given the target's name, which
    // it takes only if nobody has taken it meanwhile.
    const std::string temporary = temporaryPathIn(parentOf(target));
    int error = 0;
    const CopyResult copied = copyFileSafely(
        source, temporary,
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
    // The source goes only once the copy is on disk.
    if (!S_ISLNK(info.st_mode)) {
        error = syncPath(temporary, O_NOFOLLOW);
    }
    if (error == 0) {
        error = renameNoReplace(temporary, target);
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    [[maybe_unused]] const int folderError = syncPath(parentOf(target), O_DIRECTORY);
    error = removeLocalFile(source);
    if (error != 0) {
        // The source cannot go: take the copy back, so that the file stays in one place.
        ::unlink(target.c_str());
        return error;
    }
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
    if (!makeTargetFolder(*placement.targetFolder, relative, source)) {
        return true;
    }
    const std::string target = joinPath(targetFolder, item.name);
    if (sameObject(source, target)) {
        return true; // already in its place
    }
    const std::string sourceCanonical = canonical(source);
    if (isWithin(joinPath(canonical(targetFolder), item.name), sourceCanonical)) {
        OnError(source, EINVAL); // a folder cannot go into itself
        return true;
    }
    struct stat sourceInfo {};
    struct stat targetInfo {};
    if (::lstat(source.c_str(), &sourceInfo) != 0) {
        OnError(source, errno);
        return true;
    }
    if (::stat(targetFolder.c_str(), &targetInfo) != 0) {
        OnError(targetFolder, errno);
        return true;
    }
    const std::string subRelative = childRelative(relative, item.name);
    if (sourceInfo.st_dev != targetInfo.st_dev) {
        return moveFolderContents(command, source, target, subRelative, item, placement);
    }
    OnMoveFolder(source, target, false);
    const int error = renameNoReplace(source, target);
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
    if (!makeTargetFolder(*placement.targetFolder, relative, source)) {
        return true;
    }
    if (!movePass(command, source, relative, item.entries.get(), &placement)) {
        return false;
    }
    // The moves changed both folders' times; the target takes the one the source had, as a
    // rename would have kept it.
    const timespec times[2] = {{0, UTIME_OMIT}, timespecFromFileTime(item.modified)};
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    // What stayed inside (a skipped or failed file, reported already) keeps the folder.
    const int error = removeLocalFolder(source);
    if (error != 0 && error != ENOTEMPTY && error != EEXIST) {
        OnError(source, error);
    }
    return true;
}

} // namespace tdv
