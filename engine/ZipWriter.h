// The ZIP archive a backup writes: PKZIP format, written front to back and finished with the
// central directory. Entries and archives past 4 GiB use the ZIP64 extensions. The archive is
// written under a temporary name in its folder and appears under its own name only when it is
// closed complete, so a stopped or failed backup never leaves a damaged archive there (an older
// archive of that name stays until it is replaced whole).
//
// One object is used by one thread at a time. Calls that need an open archive return EBADF
// without one. A write that fails and cannot be undone leaves the archive fit only to be dropped:
// later calls return that failure's errno code.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/RootedFolder.h"
#include "platform/SafeCopy.h"

namespace tdv {

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter(); // abandons an archive that was not closed
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts a new archive that will replace path when closed. Its data goes to a temporary
    // file (kTemporaryPrefix ... kTemporarySuffix) in path's folder, locked while it is written.
    // That folder is resolved here, once: the archive appears in it (a link at path's last
    // component is replaced, never followed) even if its path leads elsewhere by then.
    // Returns 0, EBUSY when an archive is already open, or the errno code of the failure.
    [[nodiscard]] int open(const std::string& path);
    [[nodiscard]] bool isOpen() const;
    // The path given to the last open().
    [[nodiscard]] const std::string& path() const;

    // Adds a folder entry (name without the trailing "/", "/"-separated, UTF-8), dated addedAt.
    // A folder already in the archive is not added again, as the backup adds a file's folder
    // before each of its files. Returns 0 or an errno code.
    [[nodiscard]] int addFolder(const std::string& name, std::time_t addedAt);
    // Adds the regular file at sourcePath (a symbolic link there is refused, not read through)
    // under name, with its data up to the size the file had when the entry began. progress(done,
    // total) is called after every chunk read; when it returns false the entry is dropped and
    // ECANCELED returned. After ECANCELED or any other failure the partial entry is removed and the
    // archive stays usable: more entries may follow, and close() or abandon() end it.
    // Returns 0 or an errno code (EINVAL when the source is not a regular file).
    [[nodiscard]] int addFile(const std::string& sourcePath, const std::string& name,
                              const CopyProgress& progress);
    // The same for a file resolved beneath sourceRoot without following any link below it
    // (ELOOP when one is in the way).
    [[nodiscard]] int addFile(const RootedFolder& sourceRoot, const std::string& sourcePath,
                              const std::string& name, const CopyProgress& progress);

    // Writes the central directory, syncs the file and renames it over path. A new archive is
    // private to its owner (mode 0600); one that replaces an older archive takes the older one's
    // mode. Returns 0 or an errno code; on failure the temporary file is removed and any older
    // archive stays. The writer is closed either way.
    [[nodiscard]] int close();
    // Drops the archive being written; nothing appears under its name. Does nothing when no
    // archive is open.
    void abandon();

    // Whether a file of this name is stored rather than deflated (".zip", ".gz" and their kin).
    [[nodiscard]] static bool isStoredName(const std::string& name);

private:
    // Why a file entry of that name cannot be added now (checked before its source is opened),
    // or 0.
    [[nodiscard]] int refusalOfFile(const std::string& name) const;
    [[nodiscard]] int addOpenedFile(int in, const std::string& name, const CopyProgress& progress);

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tdv
