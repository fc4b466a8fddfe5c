// Writes PKZIP archives front to back: each entry's local header with placeholders, its data,
// then its CRC-32 and sizes patched into the local header by seeking back, so no data
// descriptors are needed. close() appends the central directory and the end records. ZIP64
// fields appear only where a 32-bit (or, for the entry count, 16-bit) field would overflow.
#include "engine/ZipWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <zlib.h>

#include "platform/LocalFiles.h"
#include "platform/RootedFolder.h"
#include "platform/Utf.h"

namespace tdv {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint16_t kTimestampTag = 0x5455;
constexpr std::uint8_t kTimestampFlags = 7; // modification, access and creation time
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kUtf8Names = 0x0800; // general-purpose bit 11
constexpr int kDeflateLevel = 8;
// A 32-bit field holding this value means "see the ZIP64 field"; so it is where ZIP64 begins.
constexpr std::uint64_t kLimit32 = 0xFFFFFFFF;
constexpr std::uint64_t kLimit16 = 0xFFFF;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLocalCrcOffset = 14; // CRC-32, compressed size, size follow
constexpr std::size_t kChunk = 1u << 20;
constexpr std::uint32_t kFolderAttributes = 0x41C00010; // drwx------ and the DOS folder bit
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosHidden = 0x02;
constexpr std::uint32_t kDosArchive = 0x20;

static_assert(sizeof(uLong) >= sizeof(std::uint64_t), "deflateBound must take 64-bit sizes");

// Readers take a name without the UTF-8 flag as code page 437 and show other bytes garbled;
// plain ASCII reads the same either way. A name that is not valid UTF-8 (a file system's own
// bytes) stays unflagged: a reader that trusts the flag would refuse it.
std::uint16_t nameFlags(const std::string& name) {
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    return !ascii && isValidUtf8(name) ? kUtf8Names : 0;
}

void put16(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint64_t value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}

void put64(std::string& out, std::uint64_t value) {
    put32(out, value & 0xFFFFFFFF);
    put32(out, value >> 32);
}

std::uint64_t clamp32(std::uint64_t value) {
    return std::min(value, kLimit32);
}

// DOS time counts two-second steps in the years 1980 to 2107; times outside are clamped.
std::uint32_t dosDateTime(std::time_t time) {
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr || local.tm_year < 80) {
        return (1u << 5 | 1u) << 16;
    }
    if (local.tm_year > 207) {
        return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
    }
    const auto date = static_cast<std::uint32_t>((local.tm_year - 80) << 9 |
                                                 (local.tm_mon + 1) << 5 | local.tm_mday);
    const auto clock = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 |
                                                  std::min(local.tm_sec, 59) / 2);
    return date << 16 | clock;
}

// The extended timestamp holds signed 32-bit seconds since 1970.
std::uint32_t unixTime32(std::time_t time) {
    using Limits = std::numeric_limits<std::int32_t>;
    const auto clamped = std::clamp<std::time_t>(time, Limits::min(), Limits::max());
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
}

std::string lastComponent(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// DOS bits in the low byte, the Unix mode in the high half: owner read and write, or read only.
std::uint32_t fileAttributes(const std::string& name, mode_t mode) {
    const bool readOnly = (mode & S_IWUSR) == 0;
    const std::uint32_t unixMode = S_IFREG | (readOnly ? 0400 : 0600);
    std::uint32_t dos = kDosArchive;
    if (readOnly) {
        dos |= kDosReadOnly;
    }
    if (lastComponent(name).starts_with('.')) {
        dos |= kDosHidden;
    }
    return unixMode << 16 | dos;
}

int checkName(const std::string& name) {
    if (name.empty() || name == "/" || name.find('\0') != std::string::npos) {
        return EINVAL;
    }
    return name.size() > kLimit16 ? ENAMETOOLONG : 0;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string temporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return std::string(kTemporaryPrefix) + suffix + std::string(kTemporarySuffix);
}

// The archive's folder, opened for reading where permitted so that it can be synced.
int openFolder(const std::string& path, Descriptor& folder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        return errno;
    }
    folder.reset(fd);
    return 0;
}

int writeAllAt(int fd, const std::string& data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

// The process's umask, read without changing it (umask(2) can only be read by setting it, which
// would race with the other threads' file creation).
mode_t currentUmask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re"); status != nullptr) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) {
            return static_cast<mode_t>(mask);
        }
    }
    return 022;
}

} // namespace

struct ZipWriter::State {
    struct Entry {
        std::string name;
        std::uint16_t method = kStored;
        std::uint32_t dosTime = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0; // of the local header
        std::uint32_t attributes = 0;
        std::uint32_t modified = 0;
        std::uint32_t accessed = 0;
        std::uint32_t created = 0;
        bool localZip64 = false; // the local header carries a ZIP64 field for the sizes

        [[nodiscard]] bool centralZip64() const {
            return size >= kLimit32 || compressedSize >= kLimit32 || offset >= kLimit32;
        }
        [[nodiscard]] std::uint16_t version() const {
            return localZip64 || centralZip64() ? kVersionZip64 : kVersionDeflate;
        }
    };

    std::string path;
    // The folder that receives the archive, resolved once at open(): the temporary file, its
    // rename and its removal all happen in it, even if its path leads elsewhere meanwhile.
    Descriptor folder;
    std::string archiveName; // in that folder
    std::string temporary;   // name of the file being written in that folder
    int fd = -1;
    std::uint64_t offset = 0; // where the next byte goes
    int failure = 0; // of a write that could not be undone: the file no longer fits entries
    std::vector<Entry> entries;
    std::unordered_set<std::string> folders;
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    z_stream stream{};
    bool streamReady = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (streamReady) {
            ::deflateEnd(&stream);
        }
    }

    void reset() {
        fd = -1;
        folder.reset();
        archiveName.clear();
        temporary.clear();
        offset = 0;
        failure = 0;
        entries.clear();
        folders.clear();
    }

    int append(const void* data, std::size_t size) {
        if (const int error =
                writeAll(fd, std::string_view(static_cast<const char*>(data), size))) {
            return error;
        }
        offset += size;
        return 0;
    }
    int append(const std::string& bytes) { return append(bytes.data(), bytes.size()); }

    // Cuts the archive back to where a failed entry began; when that fails only abandon() is
    // left, as the file no longer matches the entries.
    void rollback(std::uint64_t to) {
        if (::ftruncate(fd, static_cast<off_t>(to)) != 0 ||
            ::lseek(fd, static_cast<off_t>(to), SEEK_SET) < 0) {
            failure = errno;
            return;
        }
        offset = to;
    }

    int startDeflate() {
        if (streamReady) {
            return ::deflateReset(&stream) == Z_OK ? 0 : EIO;
        }
        if (::deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            return ENOMEM;
        }
        streamReady = true;
        return 0;
    }

    static std::string localHeader(const Entry& entry) {
        std::string extra;
        if (entry.localZip64) {
            put16(extra, kZip64Tag);
            put16(extra, 16);
            put64(extra, 0); // size and compressed size, patched after the data
            put64(extra, 0);
        }
        put16(extra, kTimestampTag);
        put16(extra, 13);
        extra.push_back(static_cast<char>(kTimestampFlags));
        put32(extra, entry.modified);
        put32(extra, entry.accessed);
        put32(extra, entry.created);

        std::string header;
        put32(header, kLocalHeaderSignature);
        put16(header, entry.version());
        // Sizes are in this header (no data descriptor).
        put16(header, nameFlags(entry.name));
        put16(header, entry.method);
        put32(header, entry.dosTime);
        put32(header, 0); // CRC-32 and sizes, patched after the data
        put32(header, entry.localZip64 ? kLimit32 : 0);
        put32(header, entry.localZip64 ? kLimit32 : 0);
        put16(header, entry.name.size());
        put16(header, extra.size());
        return header + entry.name + extra;
    }

    int patchLocalHeader(const Entry& entry) const {
        std::string fields;
        put32(fields, entry.crc);
        put32(fields, entry.localZip64 ? kLimit32 : entry.compressedSize);
        put32(fields, entry.localZip64 ? kLimit32 : entry.size);
        if (const int error = writeAllAt(fd, fields, entry.offset + kLocalCrcOffset)) {
            return error;
        }
        if (!entry.localZip64) {
            return 0;
        }
        std::string sizes;
        put64(sizes, entry.size);
        put64(sizes, entry.compressedSize);
        return writeAllAt(fd, sizes, entry.offset + kLocalHeaderSize + entry.name.size() + 4);
    }

    static std::string centralHeader(const Entry& entry) {
        std::string extra;
        if (entry.centralZip64()) {
            std::string fields;
            if (entry.size >= kLimit32) {
                put64(fields, entry.size);
            }
            if (entry.compressedSize >= kLimit32) {
                put64(fields, entry.compressedSize);
            }
            if (entry.offset >= kLimit32) {
                put64(fields, entry.offset);
            }
            put16(extra, kZip64Tag);
            put16(extra, fields.size());
            extra += fields;
        }
        put16(extra, kTimestampTag);
        put16(extra, 5);
        extra.push_back(static_cast<char>(kTimestampFlags));
        put32(extra, entry.modified);

        std::string header;
        put32(header, kCentralHeaderSignature);
        put16(header, kMadeByUnix | entry.version());
        put16(header, entry.version());
        put16(header, nameFlags(entry.name));
        put16(header, entry.method);
        put32(header, entry.dosTime);
        put32(header, entry.crc);
        put32(header, clamp32(entry.compressedSize));
        put32(header, clamp32(entry.size));
        put16(header, entry.name.size());
        put16(header, extra.size());
        put16(header, 0); // comment
        put16(header, 0); // disk
        put16(header, 0); // internal attributes
        put32(header, entry.attributes);
        put32(header, clamp32(entry.offset));
        return header + entry.name + extra;
    }

    int deflateChunk(unsigned char* data, std::size_t size, bool finish, std::uint64_t& written) {
        stream.next_in = data;
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            if (::deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
                return EIO;
            }
            const std::size_t produced = output.size() - stream.avail_out;
            if (const int error = append(output.data(), produced)) {
                return error;
            }
            written += produced;
        } while (stream.avail_out == 0);
        return 0;
    }

    // Reads the source up to total bytes (less if it shrank) and writes its data.
    int copyData(int in, std::uint64_t total, Entry& entry, const CopyProgress& progress) {
        input.resize(kChunk);
        output.resize(kChunk);
        uLong crc = ::crc32_z(0, nullptr, 0);
        for (;;) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - entry.size));
            ssize_t got = 0;
            if (wanted > 0) {
                got = ::read(in, input.data(), wanted);
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return errno;
                }
            }
            const auto length = static_cast<std::size_t>(got);
            crc = ::crc32_z(crc, input.data(), length);
            int error = 0;
            if (entry.method == kDeflated) {
                error = deflateChunk(input.data(), length, length == 0, entry.compressedSize);
            } else {
                error = append(input.data(), length);
                entry.compressedSize += length;
            }
            if (error != 0) {
                return error;
            }
            if (length == 0) {
                break;
            }
            entry.size += length;
            if (progress && !progress(entry.size, total)) {
                return ECANCELED;
            }
        }
        entry.crc = static_cast<std::uint32_t>(crc);
        return 0;
    }

    int addFileEntry(int in, const struct stat& info, const std::string& name,
                     const CopyProgress& progress) {
        Entry entry;
        entry.name = name;
        entry.method = ZipWriter::isStoredName(name) ? kStored : kDeflated;
        entry.dosTime = dosDateTime(info.st_mtim.tv_sec);
        entry.modified = unixTime32(info.st_mtim.tv_sec);
        entry.accessed = unixTime32(info.st_atim.tv_sec);
        entry.created = unixTime32(info.st_ctim.tv_sec);
        entry.attributes = fileAttributes(name, info.st_mode);
        entry.offset = offset;
        const auto total = static_cast<std::uint64_t>(info.st_size);
        if (entry.method == kDeflated) {
            if (const int error = startDeflate()) {
                return error;
            }
        }
        // The data never exceeds total (reading stops there) and deflate never exceeds zlib's
        // bound for it, so this tells before the data whether the sizes can overflow.
        const std::uint64_t largest =
            entry.method == kDeflated ? ::deflateBound(&stream, total) : total;
        entry.localZip64 = std::max(total, largest) >= kLimit32;

        int error = append(localHeader(entry));
        if (error == 0) {
            error = copyData(in, total, entry, progress);
        }
        if (error == 0 && !entry.localZip64 &&
            (entry.size >= kLimit32 || entry.compressedSize >= kLimit32)) {
            error = EFBIG; // beyond zlib's bound: never expected, but never written wrong
        }
        if (error == 0) {
            error = patchLocalHeader(entry);
        }
        if (error != 0) {
            rollback(entry.offset);
            return error;
        }
        entries.push_back(std::move(entry));
        return 0;
    }

    int writeEnd() {
        const std::uint64_t directoryOffset = offset;
        std::string buffer;
        for (const Entry& entry : entries) {
            buffer += centralHeader(entry);
            if (buffer.size() >= kChunk) {
                if (const int error = append(buffer)) {
                    return error;
                }
                buffer.clear();
            }
        }
        const std::uint64_t directorySize = offset + buffer.size() - directoryOffset;
        const std::uint64_t count = entries.size();
        if (count >= kLimit16 || directoryOffset >= kLimit32 || directorySize >= kLimit32) {
            const std::uint64_t recordOffset = offset + buffer.size();
            put32(buffer, kZip64EndSignature);
            put64(buffer, 44); // size of the rest of this record
            put16(buffer, kMadeByUnix | kVersionZip64);
            put16(buffer, kVersionZip64);
            put32(buffer, 0); // this disk
            put32(buffer, 0); // disk of the central directory
            put64(buffer, count);
            put64(buffer, count);
            put64(buffer, directorySize);
            put64(buffer, directoryOffset);
            put32(buffer, kZip64LocatorSignature);
            put32(buffer, 0);
            put64(buffer, recordOffset);
            put32(buffer, 1); // disks in all
        }
        put32(buffer, kEndSignature);
        put16(buffer, 0);
        put16(buffer, 0);
        put16(buffer, std::min(count, kLimit16));
        put16(buffer, std::min(count, kLimit16));
        put32(buffer, clamp32(directorySize));
        put32(buffer, clamp32(directoryOffset));
        put16(buffer, 0); // comment
        return append(buffer);
    }

    // The temporary file is made private while it is written; the archive then gets the mode of
    // the one it replaces, or that of a file the user makes (0666 less the umask), as copies do.
    int takeModeOfOlderArchive() const {
        struct stat older {};
        if (::fstatat(folder.get(), archiveName.c_str(), &older, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(older.st_mode)) {
            return ::fchmod(fd, 0666 & ~currentUmask()) == 0 ? 0 : errno;
        }
        return ::fchmod(fd, older.st_mode & 07777) == 0 ? 0 : errno;
    }
};

ZipWriter::ZipWriter() : m_state(std::make_unique<State>()) {}

ZipWriter::~ZipWriter() {
    abandon();
}

int ZipWriter::open(const std::string& path) {
    State& state = *m_state;
    if (state.fd >= 0) {
        return EBUSY;
    }
    state.path = path;
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return EINVAL;
    }
    Descriptor folder;
    if (const int error = openFolder(folderOf(path), folder); error != 0) {
        return error;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = temporaryName();
        const int fd = ::openat(folder.get(), temporary.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return errno;
        }
        // Held until the file is closed: a later run can tell it from a crashed writer's file.
        ::flock(fd, LOCK_EX);
        state.reset();
        state.fd = fd;
        state.folder = std::move(folder);
        state.archiveName = name;
        state.temporary = temporary;
        return 0;
    }
    return EEXIST;
}

bool ZipWriter::isOpen() const {
    return m_state->fd >= 0;
}

const std::string& ZipWriter::path() const {
    return m_state->path;
}

int ZipWriter::addFolder(const std::string& name, std::time_t addedAt) {
    State& state = *m_state;
    if (state.fd < 0) {
        return EBADF;
    }
    if (state.failure != 0) {
        return state.failure;
    }
    const std::string entryName = name.ends_with('/') ? name : name + "/";
    if (const int error = checkName(entryName)) {
        return error;
    }
    if (state.folders.contains(entryName)) {
        return 0;
    }
    State::Entry entry;
    entry.name = entryName;
    entry.dosTime = dosDateTime(addedAt);
    entry.modified = entry.accessed = entry.created = unixTime32(addedAt);
    entry.attributes = kFolderAttributes;
    entry.offset = state.offset;
    if (const int error = state.append(State::localHeader(entry))) {
        state.rollback(entry.offset);
        return error;
    }
    state.entries.push_back(std::move(entry));
    state.folders.insert(entryName);
    return 0;
}

int ZipWriter::addFile(const std::string& sourcePath, const std::string& name,
                       const CopyProgress& progress) {
    if (const int error = refusalOfFile(name)) {
        return error;
    }
    // Non-blocking only so that a FIFO in place of the file cannot hang the open.
    const Descriptor in(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!in.valid()) {
        return errno;
    }
    return addOpenedFile(in.get(), name, progress);
}

int ZipWriter::addFile(const RootedFolder& sourceRoot, const std::string& sourcePath,
                       const std::string& name, const CopyProgress& progress) {
    if (const int error = refusalOfFile(name)) {
        return error;
    }
    Descriptor in;
    if (const int error = sourceRoot.openBeneath(sourcePath, O_RDONLY | O_NONBLOCK, in);
        error != 0) {
        return error;
    }
    return addOpenedFile(in.get(), name, progress);
}

int ZipWriter::refusalOfFile(const std::string& name) const {
    const State& state = *m_state;
    if (state.fd < 0) {
        return EBADF;
    }
    if (state.failure != 0) {
        return state.failure;
    }
    if (const int error = checkName(name)) {
        return error;
    }
    return name.ends_with('/') ? EINVAL : 0;
}

int ZipWriter::addOpenedFile(int in, const std::string& name, const CopyProgress& progress) {
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        return errno;
    }
    if (!S_ISREG(info.st_mode)) {
        return EINVAL;
    }
    return m_state->addFileEntry(in, info, name, progress);
}

int ZipWriter::close() {
    State& state = *m_state;
    if (state.fd < 0) {
        return EBADF;
    }
    int error = state.failure;
    if (error == 0) {
        error = state.writeEnd();
    }
    if (error == 0) {
        error = state.takeModeOfOlderArchive();
    }
    if (error == 0 && ::fsync(state.fd) != 0) {
        error = errno;
    }
    // Renamed while still locked, so that no cleaner of stale temporary files can take it.
    if (error == 0 && ::renameat(state.folder.get(), state.temporary.c_str(), state.folder.get(),
                                 state.archiveName.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(state.folder.get(), state.temporary.c_str(), 0);
    }
    // fsync has reported any failure to write; closing can no longer lose data.
    ::close(state.fd);
    if (error == 0) {
        // So that the new name, not only the data, survives a power failure.
        ::fsync(state.folder.get());
    }
    state.reset();
    return error;
}

void ZipWriter::abandon() {
    State& state = *m_state;
    if (state.fd < 0) {
        return;
    }
    ::unlinkat(state.folder.get(), state.temporary.c_str(), 0);
    ::close(state.fd);
    state.reset();
}

bool ZipWriter::isStoredName(const std::string& name) {
    // Already compressed formats; deflating them again only costs time.
    static constexpr std::array<std::string_view, 8> kStoredExtensions = {
        "z", "zip", "zoo", "arc", "lzh", "arj", "gz", "tgz"};
    const std::string file = lastComponent(name);
    const auto dot = file.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = file.substr(dot + 1);
    // ASCII folding is enough: no other letter folds onto the letters of these extensions.
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return std::find(kStoredExtensions.begin(), kStoredExtensions.end(), extension) !=
           kStoredExtensions.end();
}

} // namespace tdv
