/*
 * Reads a local folder or a provider's remote folder into a tree of CItem records for a worker
 * command. Enumerate makes a root folder item and calls walk. walk lists one folder completely,
 * through the file system or ListRemoteFolder, and hands each entry to addEntry, which creates and
 * sizes its item. Only then does walk recurse into the subfolders it just created, adding their
 * sizes and file counts to the parent. The stop event m_stop or a refusing OnEntryCounted can end
 * the walk at any entry; the command's result then becomes kResultStopped. When the command asks
 * for it, temporary files and stale uploads found while listing are removed after the listing.
 */
#include "engine/EnumFiles.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <vector>
#include <zlib.h>

#include "platform/FileTime.h"
#include "platform/SafeCopy.h"
#include "providers/Cloud.h"

namespace tdv {
namespace {

// Same units as entry modification times, so it is subtracted from the current file time directly.
constexpr std::int64_t kStaleUploadAge = 3600 * kFileTimeUnitsPerSecond;

// Removes the temporary uploads of a listed folder that a killed run left behind.
void removeStaleUploads(CCloud& provider, const std::string& folder,
                        const std::vector<SCloudEntry>& temporaries, const StopToken& stop) {
    // A server keeps no lock for a writer, so only age tells an upload that a killed run left
    // behind from one in progress; an hour is far beyond any pause between two chunks.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t staleBefore = fileTimeFromTimespec(now) - kStaleUploadAge;
    for (const SCloudEntry& temporary : temporaries) {
        // Folders and entries with no known time (0) are never removed, nor are any modified
        // within the last hour.
        if ((temporary.attributes & kAttrFolder) != 0 || temporary.modified == 0 ||
            temporary.modified >= staleBefore) {
            continue;
        }
        std::string path = folder;
        provider.JoinPath(path, temporary.name);
        // Not the user's data: a failure to remove it is no error of the run either.
        auto onError = std::move(provider.onError);
        // The handler is moved aside only for this delete and put back afterwards, so later
        // listings on the same provider still report through it.
        provider.onError = nullptr;
        (void)provider.Delete(nullptr, path, false, stop);
        provider.onError = std::move(onError);
    }
}

} // namespace

CEnumFiles::CEnumFiles(FileSystem& fileSystem) : m_fileSystem(fileSystem) {}

// Both factories make a bare CItem here; task kinds override them to build their larger records.
std::unique_ptr<CItem> CEnumFiles::NewFileItem() {
    return std::make_unique<CItem>();
}

std::unique_ptr<CItem> CEnumFiles::NewFolderItem() {
    return std::make_unique<CItem>();
}

// The base accepts every count, so only the stop event or an error ends its walks.
bool CEnumFiles::OnEntryCounted(std::uint64_t /*count*/) {
    return true;
}

void CEnumFiles::ClearTrees() {
    m_tree.clear();
}

// The base class drops errors and warnings; task kinds override these to report them.
void CEnumFiles::OnError(const std::string& /*text*/, int /*code*/) {}

void CEnumFiles::OnWarning(const std::string& /*text*/) {}

int CEnumFiles::ListRemoteFolder(
    SWorkerCommand& command, const std::string& path, const std::string& identifier,
    const std::function<bool(const SEntryData&, const std::string&)>& onEntry) {
    CCloud* provider = command.provider;
    // Without a provider nothing is listed; the error is reported and returned like a failed
    // listing, and walk treats it by its value.
    if (provider == nullptr) {
        OnError(path, ENOSYS);
        return ENOSYS;
    }
    // For entries listed by identifier, the provider's name becomes the entry name and text is the
    // identifier; otherwise text is the name. The views point into listed and text, so they are
    // valid only during the call, which is why addEntry copies the name.
    provider->onEntry = [&onEntry](const std::string& text, const SCloudEntry& listed) {
        SEntryData entry;
        entry.name = listed.byIdentifier ? std::string_view(listed.name) : std::string_view(text);
        entry.attributes = listed.attributes;
        entry.size = listed.size;
        entry.modified = listed.modified;
        entry.identifierMarker = listed.byIdentifier;
        return onEntry(entry, text);
    };
    // Temporaries are collected only when the command asks for their removal; otherwise the vector
    // stays empty and nothing is deleted.
    std::vector<SCloudEntry> temporaries;
    if (command.removeStaleTemporaries) {
        provider->onTemporary = [&temporaries](const SCloudEntry& listed) {
            temporaries.push_back(listed);
        };
    }
    const StopToken stop(m_stop);
    const int result = provider->List(identifier.empty() ? path : identifier, stop);
    // Both callbacks capture locals of this call, so they are cleared before returning; leaving
    // them set would leave the provider with references to destroyed objects.
    provider->onEntry = nullptr;
    provider->onTemporary = nullptr;
    // Stale uploads are removed only after a successful listing, so a failed or stopped listing
    // deletes nothing.
    if (result == 0) {
        removeStaleUploads(*provider, path, temporaries, stop);
    }
    return result;
}

// Feeds the file to zlib's crc32 in blocks of kChecksumBlockSize bytes and checks the stop event
// before each block. A stop returns false like a read error and leaves checksum unchanged.
bool CEnumFiles::checksumOfFile(const std::string& path, std::uint32_t& checksum) {
    // crc32 with a null buffer returns the starting value of the CRC.
    uLong crc = crc32(0L, Z_NULL, 0);
    bool stopped = false;
    const int error =
        m_fileSystem.readFile(path, kChecksumBlockSize, [&](const char* data, std::size_t size) {
            if (m_stop.isSet()) {
                stopped = true;
                return false;
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
            return true;
        });
    if (error != 0 || stopped) {
        return false;
    }
    checksum = static_cast<std::uint32_t>(crc);
    return true;
}

void CEnumFiles::Enumerate(SWorkerCommand& command) {
    // Only the left half resets the count, so a right-half enumeration keeps counting from the
    // left half's total.
    if (command.type == kEnumerateLeft) {
        m_entryCount = 0;
    }
    command.task = this;
    CItemTree& tree = *command.tree;
    // locationKind 0 is the local file system; any other value lists through command.provider.
    const bool local = command.locationKind == 0;
    try {
        std::unique_ptr<CItem> root = NewFolderItem();
        root->attributes = kAttrFolder;
        root->name = command.rootPath;
        // The root's time is read only for a kept local root; a failed status leaves it 0.
        if (command.keepRoot && local) {
            std::uint32_t attributes = 0;
            std::uint64_t size = 0;
            std::int64_t modified = 0;
            if (m_fileSystem.status(command.rootPath, true, attributes, size, modified) == 0) {
                root->modified = modified;
            }
        }
        // A stopped walk still keeps what it read: the partial tree is stored below either way,
        // and only the result marks it stopped.
        const bool complete = walk(command, *root, command.rootPath, command.rootId, true);
        if (!complete) {
            command.result = kResultStopped;
        }
        if (command.keepRoot) {
            // The item is named after the folder; the file-system root keeps its whole path.
            std::string& name = root->name;
            // Example: "/home/u/docs//" loses its trailing slashes, and the text after the last
            // slash leaves the name "docs". "/" and "///" both end as "/" because the loop keeps
            // one character.
            while (name.size() > 1 && name.back() == '/') {
                name.pop_back();
            }
            const auto slash = name.rfind('/');
            if (name != "/" && slash != std::string::npos) {
                name.erase(0, slash + 1);
            }
            tree.items.push_back(std::move(root));
        } else {
            // Without a kept root, the root's entries become the top-level items and its
            // readability and traits move to the tree. The flag is or-ed, so an unreadable mark
            // already on the tree stays.
            tree.rootUnreadable = tree.rootUnreadable || root->unreadable;
            tree.rootTraits = root->traits;
            if (root->entries) {
                for (auto& item : *root->entries) {
                    tree.items.push_back(std::move(item));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // The partial root is freed as the exception leaves the try block; running out of memory
        // ends the enumeration like a stop.
        command.result = kResultStopped;
    }
}

bool CEnumFiles::addEntry(SWorkerCommand& command, CItem& folder, const SEntryData& entry,
                          const std::string& text, bool local) {
    const bool isFolder = (entry.attributes & kAttrFolder) != 0;
    // Left out before counting, so these folders add nothing to the entry count.
    if (m_leaveOutOldFolders && isFolder && entry.name == kOldFolderName) {
        return true;
    }
    if (m_stop.isSet()) {
        command.result = kResultStopped;
        return false;
    }
    const std::uint64_t count = ++m_entryCount;
    if (!OnEntryCounted(count)) {
        command.result = kResultStopped;
        return false;
    }
    // The list is created on the first entry, so a folder without entries keeps a null list.
    if (!folder.entries) {
        folder.entries = std::make_unique<CItemList>();
    }
    std::unique_ptr<CItem> item = isFolder ? NewFolderItem() : NewFileItem();
    item->name.assign(entry.name);
    item->attributes = entry.attributes;
    item->modified = entry.modified;
    // Only marked entries carry an identifier in text; for local entries text is a path and is not
    // stored.
    if (entry.identifierMarker) {
        item->setIdentifier(text);
    }
    if (!isFolder) {
        item->size = entry.size;
        // Example: a local link whose text is "a/b" gets the CRC-32 of those three bytes, even
        // when checksumFlag is kNoChecksums.
        if ((entry.attributes & kAttrSymbolicLink) != 0 && local) {
            // A link's content is its text: links compare by it whatever the checksum options.
            item->checksum = static_cast<std::uint32_t>(
                crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entry.linkTarget.data()),
                      static_cast<uInt>(entry.linkTarget.size())));
            item->checksumComputed = true;
        } else if (command.checksumFlag != kNoChecksums && local) {
            std::uint32_t checksum = 0;
            // A file that cannot be read keeps checksumComputed false; the walk goes on.
            if (checksumOfFile(text, checksum)) {
                item->checksum = checksum;
                item->checksumComputed = true;
            }
        }
        // Only the folder's own files are counted here; walk adds the subfolder totals after
        // recursing into them.
        folder.size += entry.size;
        folder.fileCount += 1;
    }
    folder.entries->push_back(std::move(item));
    return true;
}

bool CEnumFiles::walk(SWorkerCommand& command, CItem& folder, const std::string& path,
                      const std::string& identifier, bool isRoot) {
    // Not restored on return, so after the walk it points at the last folder visited.
    command.currentFolder = &folder;
    bool complete = true;
    int error = 0;
    if (command.locationKind != 0) {
        error = ListRemoteFolder(command, path, identifier,
                                 [&](const SEntryData& entry, const std::string& text) {
                                     complete = addEntry(command, folder, entry, text, false);
                                     return complete;
                                 });
        // As a local folder that cannot be listed: its entries are unknown, not absent, and the
        // provider has reported why. Only a stop ends the walk.
        if (error == kCloudUnreadable || (error == kCloudFailed && !m_stop.isSet())) {
            folder.unreadable = true;
        } else if (error != 0) {
            // Any other remote error ends this walk and, through the return values, the walks of
            // all its ancestors.
            return false;
        }
    } else {
        const bool wantChecksums = command.checksumFlag != kNoChecksums;
        std::string text;
        std::vector<std::string> temporaries;
        error = m_fileSystem.listFolder(path, isRoot, [&](const DirEntry& listed) {
            // A copy in progress (or left by a crash) is not the user's data.
            if (isTemporaryName(listed.name)) {
                temporaries.emplace_back(listed.name);
                return true;
            }
            if (listed.special) {
                // Reading a FIFO would block and a device yields endless data: not an item.
                OnError(joinPath(path, std::string(listed.name)) +
                            ": not a file, folder or link (a FIFO, socket or device); skipped",
                        0);
                return true;
            }
            SEntryData entry;
            entry.name = listed.name;
            entry.attributes = listed.attributes;
            entry.size = listed.size;
            entry.modified = listed.modified;
            entry.linkTarget = listed.linkTarget;
            // The full path is needed only to read the file's content.
            if (wantChecksums && (listed.attributes & kAttrFolder) == 0) {
                // For other entries, text may still hold an earlier file's path; addEntry reads it
                // only for a local non-link file's checksum, and for those it is always set here
                // first.
                text = joinPath(path, std::string(listed.name));
            }
            complete = addEntry(command, folder, entry, text, true);
            return complete;
        });
        // ENOENT and ENOTDIR mean the folder is gone or is not a folder: it has no entries, and no
        // error is reported.
        if (error != 0 && error != ENOENT && error != ENOTDIR) {
            folder.unreadable = true;
            OnError(path, error);
        }
        // Temporary files are removed after the listing has ended rather than while the folder is
        // being read.
        if (command.removeStaleTemporaries) {
            for (const std::string& name : temporaries) {
                removeStaleTemporaryFile(joinPath(path, name));
            }
        }
        // Traits are read only after a full listing; otherwise they keep their defaults.
        if (error == 0) {
            folder.traits = m_fileSystem.folderTraits(path, isRoot);
        }
    }
    // A stop during the listing returns before any subfolder is entered.
    if (!complete) {
        return false;
    }
    if (!folder.entries) {
        return true;
    }
    // Indexes, not iterators: the recursion appends to other lists only, but stays safe.
    for (std::size_t i = 0; i < folder.entries->size(); ++i) {
        CItem& sub = *(*folder.entries)[i];
        if (!sub.isFolder()) {
            continue;
        }
        std::string subPath = path;
        // Remote paths are joined by the provider's own rule; local ones with joinPath.
        if (command.locationKind != 0 && command.provider != nullptr) {
            command.provider->JoinFolder(subPath, sub.name);
        } else {
            subPath = joinPath(path, sub.name);
        }
        // sub.identifier() is empty for local items; ListRemoteFolder then lists by path.
        if (!walk(command, sub, subPath, sub.identifier(), false)) {
            return false;
        }
        // Example: a folder with one 10-byte file and a subfolder of two 5-byte files ends with
        // size 20 and fileCount 3.
        folder.size += sub.size;
        folder.fileCount += sub.fileCount;
    }
    return true;
}

} // namespace tdv
