/*
 * Keeps the settings (tasks with their settings, exceptions and schedules, the global options,
 * four path histories and the labels) in an SQLite file through CStorageSQLite, using column specs
 * built from the schema names. Logins never go into the file: they are stored in the
 * CredentialVault and only a reference prefix plus key is written. Most public methods take m_lock
 * and then call a *Locked helper, and openLocked opens the file on demand after setting aside a
 * stray journal and refusing a damaged file. LoadAll reads everything in one read transaction,
 * tolerating tables and settings that older files lack, and rewrites an older task table through
 * saveAllLocked. Writes of several rows run in a transaction that finishTransactionLocked commits
 * or rolls back, mapping StorageResult to SettingsResult.
 */
#include "persistence/SettingsStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "persistence/SettingsSchema.h"
#include "platform/Paths.h"
#include "platform/Utf.h"

namespace tdv {
namespace {

using namespace settings_schema;

// Builds one StorageColumn. value points at the variable the storage reads from or fills; the
// table definitions leave it null and give only name and type. index is the column's position for
// reads by position, as the history load reads index 1, the path after the row id.
StorageColumn column(std::string spec, StorageType type, void* value = nullptr, int index = 0) {
    return StorageColumn{index, std::move(spec), type, value};
}

// A fixed text used as a value (setting names, option names).
void* text(const char* value) {
    // The column holds a non-const pointer, so the constant text is cast; it is only passed as a
    // condition value or as the option name of a row.
    return const_cast<char*>(value);
}

// "j,key,auto": the auto-numbered key column. The options table uses a named key of its own
// instead.
std::string rowIdSpec() {
    return std::string(kRowId) + ",key,auto";
}

// The task number column of a task's rows; the reference text stands in the schema as it always
// has, nothing checks it.
std::string taskNumberSpec(const char* name) {
    // For example, taskNumberSpec("p") gives "p,fk,TasksMain(No)".
    return std::string(name) + ",fk,TasksMain(No)";
}

// In the order they are created.
const char* const kTables[] = {tasks::kTable,
                               task_settings::kIntegerTable,
                               task_settings::kTextTable,
                               exceptions::kTable,
                               schedule::kTable,
                               options::kTable,
                               histories::kSyncLeftTable,
                               histories::kSyncRightTable,
                               histories::kBackupSourceTable,
                               histories::kBackupDestinationTable,
                               labels::kTable};
// In the order of SettingsStore's history numbers.
const char* const kHistoryTables[] = {histories::kSyncLeftTable, histories::kSyncRightTable,
                                      histories::kBackupSourceTable,
                                      histories::kBackupDestinationTable};
// In the order of credentialField.
const char* const kCredentialColumns[] = {tasks::kLeftCredential1, tasks::kLeftCredential2,
                                          tasks::kRightCredential1, tasks::kRightCredential2};

// The CREATE TABLE columns of each name in kTables. Any name not matched by a test falls to the
// last return, the history layout; for "g" that is "j,key,auto" and a wide path column "k".
StorageColumns tableColumns(const std::string& table) {
    if (table == tasks::kTable) {
        using namespace tasks;
        // Fifteen columns. The credential columns are narrow strings because they hold vault
        // references, while names, paths, folder ids and the label are wide strings.
        return {column(rowIdSpec(), Int64),
                column(kName, WideString),
                column(kLeftPath, WideString),
                column(kRightPath, WideString),
                column(kKind, Int8),
                column(kLastRun, Int64),
                column(kLeftLocationKind, Int8),
                column(kRightLocationKind, Int8),
                column(kLeftCredential1, NarrowString),
                column(kLeftCredential2, NarrowString),
                column(kRightCredential1, NarrowString),
                column(kRightCredential2, NarrowString),
                column(kLeftFolderId, WideString),
                column(kRightFolderId, WideString),
                column(kLabel, WideString)};
    }
    // Both setting tables share task number, name and value; only the value's type differs, wide
    // text in "af" and Int32 in "b".
    if (table == task_settings::kIntegerTable || table == task_settings::kTextTable) {
        using namespace task_settings;
        return {column(rowIdSpec(), Int64), column(taskNumberSpec(kTaskNumber), Int64),
                column(kName, WideString),
                column(kValue, table == kTextTable ? WideString : Int32)};
    }
    if (table == exceptions::kTable) {
        using namespace exceptions;
        return {column(rowIdSpec(), Int64), column(taskNumberSpec(kTaskNumber), Int64),
                column(kPattern, Blob), column(kIsRegex, Bool)};
    }
    if (table == schedule::kTable) {
        using namespace schedule;
        return {column(rowIdSpec(), Int64), column(taskNumberSpec(kTaskNumber), Int64),
                column(kDay, Int8),         column(kFromHour, Int8),
                column(kFromMinute, Int8),  column(kToHour, Int8),
                column(kToMinute, Int8),    column(kInterval, Int32)};
    }
    // No row id here: the option's name column carries the key marker, and load and save find each
    // option by that name.
    if (table == options::kTable) {
        return {column(std::string(options::kName) + ",key", WideString),
                column(options::kValue, Int32)};
    }
    if (table == labels::kTable) {
        return {column(rowIdSpec(), Int64), column(labels::kName, WideString),
                column(labels::kPosition, Int32)};
    }
    // The four history tables: a row id that is the entry's position and the path.
    return {column(rowIdSpec(), Int64), column(histories::kPath, WideString)};
}

// The integer settings of a task, in the order they are loaded, with their table.
struct SettingField {
    const char* name;
    bool text; // "af" instead of "b"
    std::function<std::int32_t(const STaskRecord&)> get;
    std::function<void(STaskRecord&, std::int32_t)> set;
    std::function<std::string&(STaskRecord&)> textField;
    // Settings added after files were first written: while they all keep their defaults they are
    // not added to a task that lacks them, so saving an unchanged task leaves another
    // installation's rows as they were.
    std::optional<std::int32_t> addedWithDefault;
};

// Written as 1 or 0; read back true only for exactly 1, so a stored 2 reads as false.
SettingField boolField(const char* name, bool STaskRecord::*field) {
    return {name,
            false,
            [field](const STaskRecord& t) { return t.*field ? 1 : 0; },
            [field](STaskRecord& t, std::int32_t v) { t.*field = v == 1; },
            nullptr,
            std::nullopt};
}

// Byte settings are stored sign-extended and read back as the low 8 bits.
std::int32_t storedByte(std::uint8_t value) {
    // Worked example: 200 is cast to int8 -56, so -56 is stored; byteField's set takes -56 & 0xFF
    // and gets 200 back.
    return static_cast<std::int32_t>(static_cast<std::int8_t>(value));
}

// A one-byte record field kept in the integer table, sign-extended through storedByte on write and
// masked to its low 8 bits on read.
SettingField byteField(const char* name, std::uint8_t STaskRecord::*field) {
    return {
        name,
        false,
        [field](const STaskRecord& t) { return storedByte(t.*field); },
        [field](STaskRecord& t, std::int32_t v) { t.*field = static_cast<std::uint8_t>(v & 0xFF); },
        nullptr,
        std::nullopt};
}

SettingField intField(const char* name, std::int32_t STaskRecord::*field) {
    return {name,
            false,
            [field](const STaskRecord& t) { return t.*field; },
            [field](STaskRecord& t, std::int32_t v) { t.*field = v; },
            nullptr,
            std::nullopt};
}

// Text settings hand out a reference to the record's string instead of get and set, so get is null
// here. writeSettings only calls get on fields with addedWithDefault, which is never a text field.
SettingField textField(const char* name, std::string STaskRecord::*field) {
    return {name,
            true,
            nullptr,
            nullptr,
            [field](STaskRecord& t) -> std::string& {
                return t.*field; },
            std::nullopt};
}

// Every setting of a task of that kind, in the order they are written.
std::vector<SettingField> writeOrder(const STaskRecord& task) {
    // Three settings shared by every kind, then the kind's own settings, then logging and the
    // commands, then the three added later.
    std::vector<SettingField> fields = {boolField("CopyACL", &STaskRecord::CopyACL),
                                        byteField("Trigger", &STaskRecord::Trigger),
                                        boolField("EmptyFolders", &STaskRecord::EmptyFolders)};
    // Backup tasks have their compression and folder settings; the other kinds have the newer and
    // only-on-one-side rules, the delete type, CRC checks and time tolerance.
    if (task.kind == kTaskBackup) {
        fields.push_back(boolField("Compress", &STaskRecord::Compress));
        fields.push_back(boolField("NewFolders", &STaskRecord::NewFolders));
    } else {
        fields.push_back(byteField("RuleNewerLeft", &STaskRecord::RuleNewerLeft));
        fields.push_back(byteField("RuleNewerRight", &STaskRecord::RuleNewerRight));
        fields.push_back(byteField("RuleOnlyLeft", &STaskRecord::RuleOnlyLeft));
        fields.push_back(byteField("RuleOnlyRight", &STaskRecord::RuleOnlyRight));
        fields.push_back(byteField("DeleteType", &STaskRecord::DeleteType));
        fields.push_back(boolField("MoveToOld", &STaskRecord::MoveToOld));
        fields.push_back(boolField("CompareCRC", &STaskRecord::CompareCRC));
        fields.push_back(boolField("VerifyCRC", &STaskRecord::VerifyCRC));
        fields.push_back(boolField("TolerateTimeDiff", &STaskRecord::TolerateTimeDiff));
        fields.push_back(intField("TimeTolerance", &STaskRecord::TimeTolerance));
    }
    fields.push_back(boolField("UseLog", &STaskRecord::UseLog));
    fields.push_back(intField("MaxLogSize", &STaskRecord::MaxLogSize));
    fields.push_back(intField("RealTimeDelay", &STaskRecord::RealTimeDelay));
    fields.push_back(textField("LogPath", &STaskRecord::LogPath));
    fields.push_back(textField("CmdAfter", &STaskRecord::CmdAfter));
    fields.push_back(textField("CmdBefore", &STaskRecord::CmdBefore));
    // Added later: last, so that a file without them loads everything before them and keeps the
    // defaults for them, and other versions, which read settings by name, pass them by.
    if (task.kind != kTaskBackup) {
        // A default-constructed record; each added setting's default is what its get returns on
        // it.
        const STaskRecord defaults;
        const std::size_t first = fields.size();
        fields.push_back(boolField("AllowEmptySource", &STaskRecord::AllowEmptySource));
        fields.push_back(intField("MaxDelete", &STaskRecord::MaxDelete));
        fields.push_back(boolField("MaxDeletePercent", &STaskRecord::MaxDeletePercent));
        // Marks only the fields pushed since first, the three added settings.
        for (std::size_t i = first; i < fields.size(); ++i) {
            fields[i].addedWithDefault = fields[i].get(defaults);
        }
    }
    return fields;
}

// The same settings in the order they are loaded: "EmptyFolders" before "Trigger", and
// "DeleteType" before the rules.
std::vector<SettingField> loadOrder(const STaskRecord& task) {
    // Worked example: write order begins CopyACL, Trigger, EmptyFolders and becomes CopyACL,
    // EmptyFolders, Trigger. Since loading stops at the first missing setting, this order decides
    // which settings an older file still supplies.
    std::vector<SettingField> fields = writeOrder(task);
    const auto at = [&fields](const char* name) {
        return std::find_if(fields.begin(), fields.end(), [name](const SettingField& field) {
            return std::string_view(field.name) == name;
        });
    };
    // Both names are always present, so neither iterator is the end.
    std::iter_swap(at("Trigger"), at("EmptyFolders"));
    if (task.kind != kTaskBackup) {
        const auto deleteType = at("DeleteType");
        // rotate moves the range RuleNewerLeft … DeleteType so DeleteType comes first: DeleteType,
        // RuleNewerLeft, RuleNewerRight, RuleOnlyLeft, RuleOnlyRight.
        std::rotate(at("RuleNewerLeft"), deleteType, deleteType + 1);
    }
    return fields;
}

// The vault key of one login: task 7 and field 2 give "task-7-t1r". It depends on the task number,
// so it changes when a task is renumbered.
std::string credentialKey(std::int64_t taskNumber, int field) {
    return "task-" + std::to_string(taskNumber) + "-" + kCredentialColumns[field];
}

// Fields 0 to 3 in the order of kCredentialColumns; any other value maps to the second right
// credential.
std::string* credentialField(STaskRecord& task, int field) {
    switch (field) {
    case 0:
        return &task.leftCredential1;
    case 1:
        return &task.leftCredential2;
    case 2:
        return &task.rightCredential1;
    default:
        return &task.rightCredential2;
    }
}

// Patterns are stored as UTF-16LE code units, at most 2 047 of them.
constexpr std::size_t kPatternBlobCapacity = 4096;

// Worked example: the cap is (4096 - 1) / 2 = 2047 units. A pattern of 3000 units whose unit at
// index 2046 is a high surrogate keeps only 2046 units. Each unit goes out low byte first, so "A"
// becomes 0x41 0x00.
std::string patternToBlob(const std::string& pattern) {
    std::u16string units = utf8ToUtf16(pattern);
    std::size_t keep = std::min<std::size_t>(units.size(), (kPatternBlobCapacity - 1) / 2);
    if (keep > 0 && keep < units.size() && units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) {
        --keep; // never half a surrogate pair
    }
    std::string bytes;
    for (std::size_t i = 0; i < keep; ++i) {
        bytes += static_cast<char>(units[i] & 0xFF);
        bytes += static_cast<char>(units[i] >> 8);
    }
    return bytes;
}

// Reads byte pairs little-endian; a trailing odd byte is ignored because the loop needs i + 1 <
// length.
std::string patternFromBlob(const std::uint8_t* bytes, std::uint32_t length) {
    std::u16string units;
    for (std::uint32_t i = 0; i + 1 < length; i += 2) {
        units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return utf16ToUtf8(units);
}

constexpr const char* kUnreadableText = "the settings file cannot be read";
constexpr const char* kNotWrittenText = "the settings could not be written to the file";
constexpr const char* kTaskGoneText = "the task is no longer in the settings file";
constexpr const char* kVaultRefusedText = "a login could not be kept in the credential vault";

// EBUSY with the shared locked text, for both reads and writes that find the file locked.
SettingsResult lockedResult() {
    return {EBUSY, kSettingsLockedText};
}

// The errno with its system message.
SettingsResult systemFailure(int error) {
    return {error, std::strerror(error)};
}

// Whether the database file's header says it is in WAL mode (read and write versions 2). A
// missing, empty or short file is not.
bool headerSaysWal(const std::string& path) {
    // Reads the first 20 bytes of the SQLite header; bytes 18 and 19 are the file format write and
    // read versions, and 2 in both means WAL.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char header[20] = {};
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof header) && header[18] == 2 && header[19] == 2;
}

// SQLite replays a "-wal" file it finds beside a database, whatever the database's header says
// and whichever database wrote the journal. The settings file is kept in rollback-journal mode, so
// a "-wal" beside it holds no transaction of its own: it is renamed aside, unread, before the file
// is opened. The notice tells the person where it went; an error means it could not be moved, and
// the file must not be opened. A file in WAL mode (written by some other tool) keeps its journal.
SettingsResult setAsideStrayWal(const std::string& path, std::string& notice) {
    // lstat, so a "-wal" that is a symbolic link is set aside too.
    const std::string wal = path + "-wal";
    struct stat info {};
    // Nothing to do when no journal exists, or when the database itself is in WAL mode and the
    // journal is its own.
    if (::lstat(wal.c_str(), &info) != 0 || headerSaysWal(path)) {
        return {};
    }
    // Tries "<path>-wal.stray", then ".stray-2" up to ".stray-99". RENAME_NOREPLACE means an
    // earlier stray file is never overwritten; EEXIST moves on to the next name.
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string aside =
            wal + ".stray" + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, wal.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            notice = wal +
                     " does not belong to the settings file (which keeps no such journal); "
                     "it was set aside unread as " +
                     aside;
            return {};
        }
        // The journal vanished between lstat and rename.
        if (errno == ENOENT) {
            return {}; // another process of ours set it aside first
        }
        // Any error other than an existing target ends the tries; running through all 99 names
        // ends with errno still EEXIST.
        if (errno != EEXIST) {
            break;
        }
    }
    // errno is saved before building the message, which may change it.
    const int error = errno;
    return {error, wal + " does not belong to the settings file and could not be set aside (" +
                       std::strerror(error) + "); the settings file was not opened"};
}

// A read of the load that failed: the file is locked or cannot be read, never a first start.
SettingsResult readFailure(StorageResult result) {
    // Anything but a lock is reported as an unreadable file with EIO.
    return result == StorageBusy ? lockedResult() : SettingsResult{EIO, kUnreadableText};
}

// StorageOk maps to an empty, successful result. NoRow comes from an update whose conditions match
// no row, so it is reported as the task being gone.
SettingsResult writeFailure(StorageResult result) {
    switch (result) {
    case StorageOk:
        return {};
    case StorageBusy:
        return lockedResult();
    case StorageNoRow:
        return {ENOENT, kTaskGoneText};
    default:
        return {EIO, kNotWrittenText};
    }
}

// A first select that found nothing: no row, or no such table or column (a file written by an
// older version). Anything else is a failure of the read.
bool foundNothing(StorageResult result) {
    // A missing table or column makes the statement fail to prepare, which arrives as
    // StorageBadStatement.
    return result == StorageNoRow || result == StorageBadStatement;
}

} // namespace

// The vault may be null; the store keeps the raw pointer and does not delete it.
SettingsStore::SettingsStore(std::string path, CredentialVault* vault)
    : m_path(std::move(path)), m_vault(vault) {}

SettingsStore::~SettingsStore() = default;

std::string SettingsStore::settingsFilePath() {
    // The file inside the user's configuration folder.
    return userConfigFolder() + "/settings.dat";
}

// Worked example: for "/cfg/settings.dat" and task 3 the path is
// "/cfg/run-locks/settings.dat.task-3.lock"; a path without a slash uses "./run-locks/...".
std::string SettingsStore::runLockPath(std::int64_t taskNumber) const {
    const std::size_t slash = m_path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : m_path.substr(0, slash);
    const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    return folder + "/run-locks/" + name + ".task-" + std::to_string(taskNumber) + ".lock";
}

// Returns at once when already open. Otherwise, in this order: makes the folder, sets aside a
// stray journal, opens, checks integrity, tightens permissions.
SettingsResult SettingsStore::openLocked() {
    if (m_storage.IsOpen()) {
        return {};
    }
    const auto slash = m_path.rfind('/');
    // slash > 0: a file directly under "/" has no folder to make.
    if (slash != std::string::npos && slash > 0) {
        // A folder that cannot be made surfaces as the open's failure.
        [[maybe_unused]] const int error = makeFolders(m_path.substr(0, slash), 0700);
    }
    std::string notice;
    // Must come before Open, because SQLite would replay a journal it finds on opening.
    if (SettingsResult setAside = setAsideStrayWal(m_path, notice); !setAside) {
        return setAside;
    }
    if (!notice.empty()) {
        m_notices.push_back(std::move(notice));
    }
    // Cleared so a failed open that leaves errno alone is reported as EIO instead of a stale
    // error.
    errno = 0;
    if (m_storage.Open(m_path) != StorageOk) {
        return systemFailure(errno != 0 ? errno : EIO);
    }
    // Opening reads nothing yet. A damaged file is refused before anything is read from or
    // written to it: writing would spread the damage and erase its evidence.
    const CStorageSQLite::Integrity integrity = m_storage.CheckIntegrity();
    // Every result other than Sound closes the file, so the next call tries to open it again from
    // scratch.
    if (integrity != CStorageSQLite::Integrity::Sound) {
        m_storage.Close();
        switch (integrity) {
        case CStorageSQLite::Integrity::Locked:
            return lockedResult();
        case CStorageSQLite::Integrity::Damaged:
            return {EINVAL, "the file is damaged or not a settings database; it was left as it is"};
        default:
            return {EIO, kUnreadableText};
        }
    }
    // Task names, folders and servers are nobody else's business.
    struct stat info {};
    // Only a file the user owns is changed, and only when group or other have any permission bit.
    if (::stat(m_path.c_str(), &info) == 0 && info.st_uid == ::getuid() &&
        (info.st_mode & 077) != 0) {
        ::chmod(m_path.c_str(), 0600);
    }
    return {};
}

// Hands out the notices collected so far and leaves the list empty.
std::vector<std::string> SettingsStore::takeNotices() {
    std::lock_guard guard(m_lock);
    return std::exchange(m_notices, {});
}

// Opens the file without reading or creating tables.
SettingsResult SettingsStore::OpenDatabase() {
    std::lock_guard guard(m_lock);
    return openLocked();
}

// Creates every table in kTables; a failure other than StorageBadStatement stops and is returned.
StorageResult SettingsStore::createTablesLocked() {
    for (const char* table : kTables) {
        const StorageResult result = m_storage.CreateTable(table, tableColumns(table));
        // A table that exists already does not prepare; it stays as it is.
        if (result != StorageOk && result != StorageBadStatement) {
            return result;
        }
    }
    return StorageOk;
}

// Opens if needed and makes any table the file lacks, each created on its own without a
// transaction.
SettingsResult SettingsStore::CreateTables() {
    std::lock_guard guard(m_lock);
    if (SettingsResult opened = openLocked(); !opened) {
        return opened;
    }
    return writeFailure(createTablesLocked());
}

// Takes no lock; LoadAll calls it while holding m_lock.
void SettingsStore::ClearTasks() {
    m_tasks.clear();
}

// Labels are appended to the caller's list, and only when the whole load succeeds. A missing file
// is a first start and loads nothing.
SettingsResult SettingsStore::LoadAll(std::vector<std::string>& labels) {
    std::lock_guard guard(m_lock);
    ClearTasks();
    if (!m_storage.IsOpen()) {
        const auto slash = m_path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            [[maybe_unused]] const int error = makeFolders(m_path.substr(0, slash), 0700);
        }
        struct stat info {};
        // A stat that fails for a reason other than ENOENT or ENOTDIR, such as EACCES, counts as
        // an existing file, so the open below reports the real error instead of taking it for a
        // first start.
        const bool exists =
            ::stat(m_path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
        if (!exists) {
            // A first start: the folder must take a file, but the database is made only by the
            // first task or label.
            const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                return systemFailure(errno);
            }
            ::close(fd);
            ::unlink(m_path.c_str());
            return {};
        }
        // Opening read-write reports a file the user cannot write before SQLite is given it.
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return systemFailure(errno);
        }
        struct stat opened {};
        const bool empty = ::fstat(fd, &opened) == 0 && opened.st_size == 0;
        ::close(fd);
        // A zero-length file is removed, so openLocked treats it like no file.
        if (empty) {
            ::unlink(m_path.c_str());
        }
        if (SettingsResult result = openLocked(); !result) {
            return result;
        }
    }
    std::vector<std::string> loadedLabels;
    // Loaded into a local list so a failed load adds nothing to the caller's labels.
    SettingsResult loaded = loadLocked(loadedLabels);
    if (!loaded) {
        ClearTasks(); // never half a task list
        return loaded;
    }
    labels.insert(labels.end(), loadedLabels.begin(), loadedLabels.end());
    return {};
}

// Order: begin the read transaction, list the tables, then options, histories, tasks, each task's
// settings, schedule, exceptions and logins, then labels; the transaction ends before any upgrade
// writes.
SettingsResult SettingsStore::loadLocked(std::vector<std::string>& labels) {
    // One read transaction for the whole load: once it holds the file, no other process can
    // change it in the middle.
    struct ReadTransaction {
        CStorageSQLite& storage;
        bool open = false;
        ~ReadTransaction() { end(); }
        void end() {
            if (open) {
                // Nothing was written; a rollback that fails leaves nothing behind either.
                (void)storage.RollbackTransaction();
                open = false;
            }
        }
    } reading{m_storage};
    // A transaction that cannot begin, for example because of a lock, fails the whole load.
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return readFailure(begun);
    }
    reading.open = true;

    // The tables the file has; the first read takes the file's read lock. A table that is missing
    // reads as empty (a file written by an older version, or one without tables at all); a read
    // of a table that is there must succeed.
    std::vector<std::string> present;
    {
        // sqlite_master rows whose type is "table"; each name is read into the local variable.
        std::string name;
        const StorageColumns row{column("name", WideString, &name)};
        const StorageColumns conditions{column("type", WideText, text("table"))};
        StorageResult found = m_storage.SelectFirst("sqlite_master", row, &conditions);
        for (; found == StorageOk; found = m_storage.SelectNext(row)) {
            present.push_back(name);
        }
        // Only running out of rows ends the listing well.
        if (found != StorageNoRow) {
            return readFailure(found);
        }
    }
    const auto has = [&present](const char* table) {
        return std::find(present.begin(), present.end(), table) != present.end();
    };

    // Options: a missing row keeps the default.
    if (has(options::kTable)) {
        // Reads into a copy so m_options changes only once every option is read; a failure leaves
        // the previous options.
        SOptions loaded = m_options;
        const std::pair<const char*, bool*> boolOptions[] = {{"AutoStart", &loaded.AutoStart},
                                                             {"TrayIcon", &loaded.TrayIcon},
                                                             {"MinToTray", &loaded.MinToTray},
                                                             {"ShowBalloon", &loaded.ShowBalloon},
                                                             {"24h", &loaded.TwentyFourHour}};
        const std::pair<const char*, std::int32_t*> intOptions[] = {{"Lang", &loaded.Lang},
                                                                    {"Disp", &loaded.Disp}};
        // The value column points at the field, so a found row overwrites it, and a missing row or
        // column leaves its current value.
        const auto read = [this](const char* name, const StorageColumn& value) {
            const StorageColumns conditions{column(options::kName, WideText, text(name))};
            const StorageResult result =
                m_storage.SelectFirst(options::kTable, {value}, &conditions);
            return foundNothing(result) ? StorageOk : result;
        };
        for (const auto& [name, field] : boolOptions) {
            if (const StorageResult result = read(name, column(options::kValue, Bool, field));
                result != StorageOk) {
                return readFailure(result);
            }
        }
        for (const auto& [name, field] : intOptions) {
            if (const StorageResult result = read(name, column(options::kValue, Int32, field));
                result != StorageOk) {
                return readFailure(result);
            }
        }
        // Releases the last option statement before the history selects start.
        m_storage.Finalize();
        m_options = loaded;
    }

    // Each history is cleared even when its table is missing, so an older file yields empty lists.
    for (int list = 0; list < 4; ++list) {
        m_histories[list].clear();
        if (!has(kHistoryTables[list])) {
            continue;
        }
        StorageResult result = m_storage.SelectTable(kHistoryTables[list]);
        while (result == StorageOk) {
            std::string entry;
            // Index 1 reads the path, the second column after the row id; rows come in table
            // order.
            result = m_storage.ReadColumn(column(histories::kPath, WideString, &entry, 1));
            if (result != StorageOk) {
                break;
            }
            m_histories[list].push_back(entry);
            result = m_storage.Step();
        }
        m_storage.Finalize();
        // Only running out of rows ends a history well.
        if (result != StorageNoRow) {
            return readFailure(result);
        }
    }

    if (!has(tasks::kTable)) {
        return {}; // a file without tables behaves like a first start
    }
    // Every column of a row is read into these locals and copied into a new record for each row.
    std::int64_t number = 0;
    std::string name, left, right, leftId, rightId, label;
    std::string credentials[4];
    std::int8_t kind = 0, leftKind = 0, rightKind = 0;
    std::int64_t lastRun = 0;
    StorageColumns row = {column(tasks::kNumber, Int64, &number, 0),
                          column(tasks::kName, WideString, &name, 1),
                          column(tasks::kLeftPath, WideString, &left, 2),
                          column(tasks::kRightPath, WideString, &right, 3),
                          column(tasks::kKind, Int8, &kind, 4),
                          column(tasks::kLastRun, Int64, &lastRun, 5),
                          column(tasks::kLeftLocationKind, Int8, &leftKind, 6),
                          column(tasks::kRightLocationKind, Int8, &rightKind, 7),
                          column(tasks::kLeftCredential1, NarrowString, &credentials[0], 8),
                          column(tasks::kLeftCredential2, NarrowString, &credentials[1], 9),
                          column(tasks::kRightCredential1, NarrowString, &credentials[2], 10),
                          column(tasks::kRightCredential2, NarrowString, &credentials[3], 11),
                          column(tasks::kLeftFolderId, WideString, &leftId, 12),
                          column(tasks::kRightFolderId, WideString, &rightId, 13),
                          column(tasks::kLabel, WideString, &label, 14)};
    // Clears the buffers before the first row and between rows, so each record starts from zero
    // and empty values.
    const auto resetRow = [&] {
        number = lastRun = 0;
        name.clear(), left.clear(), right.clear(), leftId.clear(), rightId.clear(), label.clear();
        for (auto& credential : credentials) {
            credential.clear();
        }
        kind = leftKind = rightKind = 0;
    };
    resetRow();
    bool upgrade = false;
    StorageResult result = m_storage.SelectFirst(tasks::kTable, row, nullptr);
    // StorageBadStatement here means a named column is missing: the select is retried with fewer
    // columns and the file is then rewritten.
    if (result == StorageBadStatement) {
        // An older file: the task table has only the six columns up to the last run.
        row.resize(6);
        result = m_storage.SelectFirst(tasks::kTable, row, nullptr);
        if (result == StorageBadStatement) {
            return {}; // a layout this version does not know: nothing to load from it
        }
        upgrade = true;
    }
    while (result == StorageOk) {
        auto task = std::make_unique<STaskRecord>();
        // The kind is set and its rule preset applied before the stored settings load, so settings
        // missing from the file keep what the preset chose.
        task->kind = static_cast<std::uint8_t>(kind);
        task->applyRulePreset();
        task->number = number;
        task->name = name;
        task->leftPath = left;
        task->rightPath = right;
        task->lastRun = lastRun;
        task->leftKind = static_cast<std::uint8_t>(leftKind);
        task->rightKind = static_cast<std::uint8_t>(rightKind);
        task->leftCredential1 = credentials[0];
        task->leftCredential2 = credentials[1];
        task->rightCredential1 = credentials[2];
        task->rightCredential2 = credentials[3];
        task->leftFolderId = leftId;
        task->rightFolderId = rightId;
        task->label = label;
        m_tasks.push_back(std::move(task));
        resetRow();
        result = m_storage.SelectNext(row);
    }
    m_storage.Finalize();
    if (result != StorageNoRow) {
        return readFailure(result);
    }

    // The first failing part of any task fails the whole load, and LoadAll then drops every task.
    for (auto& task : m_tasks) {
        for (const StorageResult part :
             {loadTaskSettings(*task), loadSchedule(*task), loadExceptions(*task)}) {
            if (part != StorageOk) {
                return readFailure(part);
            }
        }
        // A login the vault cannot give becomes empty without failing the load.
        loadCredentials(*task);
    }

    // Only names are kept; their order is the row order, and the position read is not used.
    if (has(labels::kTable)) {
        std::string labelName;
        std::int32_t position = 0;
        const StorageColumns labelRow{column(labels::kName, WideString, &labelName, 0),
                                      column(labels::kPosition, Int32, &position, 1)};
        StorageResult found = m_storage.SelectFirst(labels::kTable, labelRow, nullptr);
        for (; found == StorageOk; found = m_storage.SelectNext(labelRow)) {
            labels.push_back(labelName);
        }
        m_storage.Finalize();
        if (found != StorageNoRow) {
            return readFailure(found);
        }
    }
    // Must end before the upgrade, which begins a transaction of its own.
    reading.end();

    if (upgrade) {
        for (auto& task : m_tasks) {
            // Vault entries under the tasks' present numbers are removed before the tables are
            // rewritten with new numbers.
            forgetCredentials(task->number);
        }
        // A failed upgrade leaves the older file as it was; it is tried again at the next start.
        return saveAllLocked(labels, true);
    }
    return {};
}

// Looks up each setting by task number and name in load order. value starts from the record's
// current value, so the record changes only when a row is found. Worked example: a file that stops
// at CmdBefore loads every setting up to it, then stops at AllowEmptySource and leaves MaxDelete
// unread even if present.
StorageResult SettingsStore::loadTaskSettings(STaskRecord& task) {
    std::int64_t number = task.number;
    StorageResult result = StorageOk;
    for (const SettingField& field : loadOrder(task)) {
        const StorageColumns conditions{column(task_settings::kTaskNumber, Int64, &number),
                                        column(task_settings::kName, WideText, text(field.name))};
        if (field.text) {
            std::string value = field.textField(task);
            result = m_storage.SelectFirst(task_settings::kTextTable,
                                           {column(task_settings::kValue, WideString, &value)},
                                           &conditions);
            if (result == StorageOk) {
                field.textField(task) = value;
            }
        } else {
            std::int32_t value = field.get(task);
            result =
                m_storage.SelectFirst(task_settings::kIntegerTable,
                                      {column(task_settings::kValue, Int32, &value)}, &conditions);
            if (result == StorageOk) {
                field.set(task, value);
            }
        }
        if (result != StorageOk) {
            break; // the first setting without a row ends the loading: a file of an older version
        }
    }
    // Releases the last select; a missing row or table counts as success, any other failure is
    // returned.
    m_storage.Finalize();
    return foundNothing(result) ? StorageOk : result;
}

// The pattern buffer holds kPatternBlobCapacity bytes on the stack; each row's blob length comes
// back in pattern.length.
StorageResult SettingsStore::loadExceptions(STaskRecord& task) {
    task.exceptions.clear();
    std::int64_t number = task.number;
    std::uint8_t bytes[kPatternBlobCapacity] = {};
    BlobBuffer pattern{bytes, kPatternBlobCapacity, 0};
    bool isRegex = false;
    const StorageColumns row{column(exceptions::kPattern, Blob, &pattern, 0),
                             column(exceptions::kIsRegex, Bool, &isRegex, 1)};
    const StorageColumns conditions{column(exceptions::kTaskNumber, Int64, &number)};
    StorageResult found = m_storage.SelectFirst(exceptions::kTable, row, &conditions);
    // Only a missing table is taken as empty here; other failures reach the loop's end check.
    if (found == StorageBadStatement) {
        return StorageOk; // no such table
    }
    for (; found == StorageOk; found = m_storage.SelectNext(row)) {
        task.exceptions.push_back({patternFromBlob(pattern.bytes, pattern.length), isRegex});
        // Reset so each row starts from false.
        isRegex = false;
    }
    m_storage.Finalize();
    return found == StorageNoRow ? StorageOk : found;
}

// Rows go into the list of their day, where -1 is every day, in row order.
StorageResult SettingsStore::loadSchedule(STaskRecord& task) {
    task.schedule.days.clear();
    std::int64_t number = task.number;
    std::int8_t day = 0, fromHour = 0, fromMinute = 0, toHour = 0, toMinute = 0;
    std::int32_t interval = 0;
    const StorageColumns row{column(schedule::kDay, Int8, &day, 0),
                             column(schedule::kFromHour, Int8, &fromHour, 1),
                             column(schedule::kFromMinute, Int8, &fromMinute, 2),
                             column(schedule::kToHour, Int8, &toHour, 3),
                             column(schedule::kToMinute, Int8, &toMinute, 4),
                             column(schedule::kInterval, Int32, &interval, 5)};
    const StorageColumns conditions{column(schedule::kTaskNumber, Int64, &number)};
    StorageResult found = m_storage.SelectFirst(schedule::kTable, row, &conditions);
    if (found == StorageBadStatement) {
        return StorageOk; // no such table
    }
    for (; found == StorageOk; found = m_storage.SelectNext(row)) {
        SDurInter entry;
        entry.fromHour = fromHour;
        entry.toHour = toHour;
        entry.fromMinute = fromMinute;
        entry.toMinute = toMinute;
        entry.interval = interval;
        task.schedule.days[day].push_back(entry);
    }
    m_storage.Finalize();
    return found == StorageNoRow ? StorageOk : found;
}

// A value of the reference prefix followed by a key is replaced by the vault's secret for that
// key; with no vault or no secret it becomes empty.
void SettingsStore::loadCredentials(STaskRecord& task) {
    for (int field = 0; field < 4; ++field) {
        std::string& value = *credentialField(task, field);
        // rfind at position 0 tests whether the value begins with the prefix.
        if (value.rfind(kVaultReferencePrefix, 0) != 0) {
            continue; // empty, or a plain credential written elsewhere: it moves at the next save
        }
        const std::string key = value.substr(std::string(kVaultReferencePrefix).size());
        std::optional<std::string> secret = m_vault != nullptr ? m_vault->load(key) : std::nullopt;
        value = secret ? *secret : std::string();
    }
}

// Fills the four columns to write and keeps the vault in step with the record: an empty secret
// removes its entry and leaves the column empty, a stored secret gets a reference. A refused store
// does not stop the other fields but makes the result false. The keys use task.number, so the task
// must already have its number.
bool SettingsStore::credentialColumns(STaskRecord& task, std::string (&columns)[4]) {
    bool kept = true;
    for (int field = 0; field < 4; ++field) {
        const std::string& secret = *credentialField(task, field);
        const std::string key = credentialKey(task.number, field);
        columns[field].clear();
        if (m_vault == nullptr) {
            continue; // without a vault a secret stays in memory only, never in the file
        }
        if (secret.empty()) {
            m_vault->remove(key);
        } else if (m_vault->store(key, secret)) {
            columns[field] = kVaultReferencePrefix + key;
        } else {
            kept = false;
        }
    }
    return kept;
}

// Removes the four vault keys of the task number; nothing happens without a vault.
void SettingsStore::forgetCredentials(std::int64_t taskNumber) {
    if (m_vault == nullptr) {
        return;
    }
    for (int field = 0; field < 4; ++field) {
        m_vault->remove(credentialKey(taskNumber, field));
    }
}

// With inBatch the caller has opened the file, begun the transaction and made the tables, and
// finishes the transaction. Steps: insert the row with empty credential columns, take the new
// number, store logins and write their references, then the settings, exceptions and schedule. On
// failure the record gets its old number back.
SettingsResult SettingsStore::addTaskLocked(STaskRecord& task, bool inBatch) {
    if (!inBatch) {
        if (SettingsResult opened = openLocked(); !opened) {
            return opened;
        }
        if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
            return writeFailure(begun);
        }
    }
    // Tables are made inside this transaction, so a failed add leaves no new table either.
    StorageResult result = inBatch ? StorageOk : createTablesLocked();
    auto kind = static_cast<std::int8_t>(task.kind);
    auto leftKind = static_cast<std::int8_t>(task.leftKind);
    auto rightKind = static_cast<std::int8_t>(task.rightKind);
    // All four credential columns bind to the same empty string.
    std::string noCredential;
    // Credentials are written once the task has its number (their vault keys need it).
    const StorageColumns columns{column(tasks::kName, WideString, &task.name),
                                 column(tasks::kLeftPath, WideString, &task.leftPath),
                                 column(tasks::kRightPath, WideString, &task.rightPath),
                                 column(tasks::kKind, Int8, &kind),
                                 column(tasks::kLastRun, Int64, &task.lastRun),
                                 column(tasks::kLeftLocationKind, Int8, &leftKind),
                                 column(tasks::kRightLocationKind, Int8, &rightKind),
                                 column(tasks::kLeftCredential1, NarrowString, &noCredential),
                                 column(tasks::kLeftCredential2, NarrowString, &noCredential),
                                 column(tasks::kRightCredential1, NarrowString, &noCredential),
                                 column(tasks::kRightCredential2, NarrowString, &noCredential),
                                 column(tasks::kLeftFolderId, WideString, &task.leftFolderId),
                                 column(tasks::kRightFolderId, WideString, &task.rightFolderId),
                                 column(tasks::kLabel, WideString, &task.label)};
    if (result == StorageOk) {
        result = m_storage.Insert(tasks::kTable, columns);
    }
    const std::int64_t numberBefore = task.number;
    if (result == StorageOk) {
        // The new row id becomes the task's number, which the credential keys and child rows need.
        result = m_storage.LastInsertId(task.number);
    }
    bool vaultRefused = false;
    if (result == StorageOk) {
        std::string credentials[4];
        // A refusal is turned into StorageFailed so the transaction rolls back; its message
        // replaces the generic one below.
        vaultRefused = !credentialColumns(task, credentials);
        if (vaultRefused) {
            result = StorageFailed;
        } else if (!credentials[0].empty() || !credentials[1].empty() || !credentials[2].empty() ||
                   !credentials[3].empty()) {
            const StorageColumns assignments{
                column(tasks::kLeftCredential1, NarrowString, &credentials[0]),
                column(tasks::kLeftCredential2, NarrowString, &credentials[1]),
                column(tasks::kRightCredential1, NarrowString, &credentials[2]),
                column(tasks::kRightCredential2, NarrowString, &credentials[3])};
            const StorageColumns conditions{column(tasks::kNumber, Int64, &task.number)};
            result = m_storage.Update(tasks::kTable, assignments, &conditions);
        }
    }
    if (result == StorageOk) {
        // insertMode true: a new task has no setting rows, so each is inserted without trying an
        // update first.
        result = writeSettings(task, true);
    }
    if (result == StorageOk) {
        result = writeExceptions(task);
    }
    if (result == StorageOk) {
        result = writeSchedule(task);
    }
    // In a batch only the result is mapped; saveAllLocked commits or rolls back.
    SettingsResult stored = inBatch ? writeFailure(result) : finishTransactionLocked(result);
    if (vaultRefused) {
        stored = {EIO, kVaultRefusedText};
    }
    if (!stored) {
        task.number = numberBefore; // its row, if any, is rolled back
    }
    return stored;
}

// A failed commit is rolled back too and reported as the commit's own result.
SettingsResult SettingsStore::finishTransactionLocked(StorageResult result) {
    if (result == StorageOk) {
        result = m_storage.CommitTransaction();
    }
    if (result == StorageOk) {
        return {};
    }
    // The failure that ended the transaction is the one to report.
    (void)m_storage.RollbackTransaction();
    return writeFailure(result);
}

// Locks and adds the task; the new number is written into the record.
SettingsResult SettingsStore::AddTask(STaskRecord& task, bool inBatch) {
    std::lock_guard guard(m_lock);
    return addTaskLocked(task, inBatch);
}

// Rewrites the task row, its settings, exceptions and schedule in one transaction; the last run is
// not written here. Logins go to the vault first, and a refusal rolls back before the row is
// touched.
SettingsResult SettingsStore::UpdateTask(STaskRecord& task) {
    std::lock_guard guard(m_lock);
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return writeFailure(begun);
    }
    auto kind = static_cast<std::int8_t>(task.kind);
    auto leftKind = static_cast<std::int8_t>(task.leftKind);
    auto rightKind = static_cast<std::int8_t>(task.rightKind);
    std::string credentials[4];
    if (!credentialColumns(task, credentials)) {
        (void)m_storage.RollbackTransaction();
        return {EIO, kVaultRefusedText};
    }
    const StorageColumns assignments{
        column(tasks::kName, WideString, &task.name),
        column(tasks::kLeftPath, WideString, &task.leftPath),
        column(tasks::kRightPath, WideString, &task.rightPath),
        column(tasks::kKind, Int8, &kind),
        column(tasks::kLeftLocationKind, Int8, &leftKind),
        column(tasks::kRightLocationKind, Int8, &rightKind),
        column(tasks::kLeftCredential1, NarrowString, &credentials[0]),
        column(tasks::kLeftCredential2, NarrowString, &credentials[1]),
        column(tasks::kRightCredential1, NarrowString, &credentials[2]),
        column(tasks::kRightCredential2, NarrowString, &credentials[3]),
        column(tasks::kLeftFolderId, WideString, &task.leftFolderId),
        column(tasks::kRightFolderId, WideString, &task.rightFolderId),
        column(tasks::kLabel, WideString, &task.label)};
    const StorageColumns conditions{column(tasks::kNumber, Int64, &task.number)};
    // An update that matches no row ends as StorageNoRow, reported as the task gone.
    StorageResult result = m_storage.Update(tasks::kTable, assignments, &conditions);
    if (result == StorageOk) {
        // insertMode false: each setting is updated in place and inserted only where its row is
        // missing.
        result = writeSettings(task, false);
    }
    if (result == StorageOk) {
        result = writeExceptions(task);
    }
    if (result == StorageOk) {
        result = writeSchedule(task);
    }
    return finishTransactionLocked(result);
}

// Rewrites the task row including the last run, and of the settings only Trigger; the other
// settings, exceptions and schedule stay as they are in the file.
SettingsResult SettingsStore::UpdateTaskRow(STaskRecord& task) {
    std::lock_guard guard(m_lock);
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return writeFailure(begun);
    }
    auto kind = static_cast<std::int8_t>(task.kind);
    auto leftKind = static_cast<std::int8_t>(task.leftKind);
    auto rightKind = static_cast<std::int8_t>(task.rightKind);
    std::string credentials[4];
    if (!credentialColumns(task, credentials)) {
        (void)m_storage.RollbackTransaction();
        return {EIO, kVaultRefusedText};
    }
    const StorageColumns assignments{
        column(tasks::kName, WideString, &task.name),
        column(tasks::kLeftPath, WideString, &task.leftPath),
        column(tasks::kRightPath, WideString, &task.rightPath),
        column(tasks::kKind, Int8, &kind),
        column(tasks::kLastRun, Int64, &task.lastRun),
        column(tasks::kLeftCredential1, NarrowString, &credentials[0]),
        column(tasks::kLeftCredential2, NarrowString, &credentials[1]),
        column(tasks::kRightCredential1, NarrowString, &credentials[2]),
        column(tasks::kRightCredential2, NarrowString, &credentials[3]),
        column(tasks::kLeftLocationKind, Int8, &leftKind),
        column(tasks::kRightLocationKind, Int8, &rightKind),
        column(tasks::kLeftFolderId, WideString, &task.leftFolderId),
        column(tasks::kRightFolderId, WideString, &task.rightFolderId),
        column(tasks::kLabel, WideString, &task.label)};
    const StorageColumns conditions{column(tasks::kNumber, Int64, &task.number)};
    StorageResult result = m_storage.Update(tasks::kTable, assignments, &conditions);
    if (result == StorageOk) {
        // Stored sign-extended, the same way writeSettings writes the byte setting.
        std::int32_t trigger = storedByte(task.Trigger);
        const StorageColumn value = column(task_settings::kValue, Int32, &trigger);
        const StorageColumns triggerRow{column(task_settings::kTaskNumber, Int64, &task.number),
                                        column(task_settings::kName, WideText, text("Trigger"))};
        result = m_storage.Update(task_settings::kIntegerTable, {value}, &triggerRow);
        // A task without a Trigger row gets one.
        if (result == StorageNoRow) {
            StorageColumns row = triggerRow;
            row.push_back(value);
            result = m_storage.Insert(task_settings::kIntegerTable, row);
        }
    }
    return finishTransactionLocked(result);
}

// A single update without a transaction; an unknown task number reports the task gone.
SettingsResult SettingsStore::UpdateLastRun(std::int64_t taskNumber, std::int64_t lastRun) {
    std::lock_guard guard(m_lock);
    const StorageColumns assignments{column(tasks::kLastRun, Int64, &lastRun)};
    const StorageColumns conditions{column(tasks::kNumber, Int64, &taskNumber)};
    return writeFailure(m_storage.Update(tasks::kTable, assignments, &conditions));
}

// Worked example: when AllowEmptySource, MaxDelete and MaxDeletePercent all hold their defaults,
// an update changes only those of them that already have rows and skips the rest; once any one
// differs, all three are updated or inserted.
StorageResult SettingsStore::writeSettings(STaskRecord& task, bool insertMode) {
    const std::vector<SettingField> fields = writeOrder(task);
    // Loading stops at the first missing setting, so the added ones are left out all together or
    // written all together.
    const bool addedAtDefaults =
        std::all_of(fields.begin(), fields.end(), [&task](const SettingField& field) {
            // get is only called on fields with addedWithDefault, which are integer fields, so no
            // null get is called.
            return !field.addedWithDefault || field.get(task) == *field.addedWithDefault;
        });
    for (const SettingField& field : fields) {
        const char* table = field.text ? task_settings::kTextTable : task_settings::kIntegerTable;
        std::int32_t number = 0;
        std::string textValue;
        // The column points at number or textValue, which live until the end of this iteration.
        StorageColumn value;
        if (field.text) {
            textValue = field.textField(task);
            value = column(task_settings::kValue, WideString, &textValue);
        } else {
            number = field.get(task);
            value = column(task_settings::kValue, Int32, &number);
        }
        const StorageColumns keyColumns{column(task_settings::kTaskNumber, Int64, &task.number),
                                        column(task_settings::kName, WideText, text(field.name))};
        StorageResult result = StorageNoRow;
        // In insert mode result stays StorageNoRow, so every setting goes to an insert.
        if (!insertMode) {
            result = m_storage.Update(table, {value}, &keyColumns);
        }
        // Only the added settings are skipped, and only while all three keep their defaults.
        if (result == StorageNoRow && addedAtDefaults && field.addedWithDefault) {
            continue;
        }
        if (result == StorageNoRow) {
            StorageColumns row = keyColumns;
            row.push_back(value);
            result = m_storage.Insert(table, row);
        }
        if (result != StorageOk) {
            return result;
        }
    }
    return StorageOk;
}

// Replaces every exception row of the task: deletes them, then inserts the list in order, so row
// order is list order.
StorageResult SettingsStore::writeExceptions(STaskRecord& task) {
    const StorageColumns owner{column(exceptions::kTaskNumber, Int64, &task.number)};
    if (const StorageResult result = m_storage.Delete(exceptions::kTable, &owner);
        result != StorageOk) {
        return result;
    }
    for (const SException& exception : task.exceptions) {
        std::string bytes = patternToBlob(exception.pattern);
        // The buffer reports the full capacity and the pattern's real byte count, at most 4094
        // because of patternToBlob's cap.
        BlobBuffer pattern{reinterpret_cast<std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(kPatternBlobCapacity),
                           static_cast<std::uint32_t>(bytes.size())};
        bool isRegex = exception.isRegex;
        if (const StorageResult result = m_storage.InsertWithBlobs(
                exceptions::kTable, {column(exceptions::kTaskNumber, Int64, &task.number),
                                     column(exceptions::kPattern, Blob, &pattern),
                                     column(exceptions::kIsRegex, Bool, &isRegex)});
            result != StorageOk) {
            return result;
        }
    }
    return StorageOk;
}

// Replaces every schedule row of the task: deletes them, then inserts one row per time window of
// each day.
StorageResult SettingsStore::writeSchedule(STaskRecord& task) {
    const StorageColumns owner{column(schedule::kTaskNumber, Int64, &task.number)};
    if (const StorageResult result = m_storage.Delete(schedule::kTable, &owner);
        result != StorageOk) {
        return result;
    }
    for (auto& [day, entries] : task.schedule.days) {
        for (SDurInter& entry : entries) {
            // The day key is copied into an 8-bit local to match the Int8 column.
            std::int8_t dayValue = day;
            auto interval = static_cast<std::int32_t>(entry.interval);
            if (const StorageResult result = m_storage.Insert(
                    schedule::kTable, {column(schedule::kTaskNumber, Int64, &task.number),
                                       column(schedule::kDay, Int8, &dayValue),
                                       column(schedule::kFromHour, Int8, &entry.fromHour),
                                       column(schedule::kFromMinute, Int8, &entry.fromMinute),
                                       column(schedule::kToHour, Int8, &entry.toHour),
                                       column(schedule::kToMinute, Int8, &entry.toMinute),
                                       column(schedule::kInterval, Int32, &interval)});
                result != StorageOk) {
                return result;
            }
        }
    }
    return StorageOk;
}

// index is the task's position in the loaded list. The row and the rows it owns go in one
// transaction; only after the commit are the logins forgotten and the task dropped from memory, so
// a failed delete keeps it in both.
SettingsResult SettingsStore::DeleteTask(std::size_t index) {
    std::lock_guard guard(m_lock);
    if (index >= m_tasks.size()) {
        return {ENOENT, kTaskGoneText};
    }
    std::int64_t number = m_tasks[index]->number;
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return writeFailure(begun);
    }
    const StorageColumns byNumber{column(tasks::kNumber, Int64, &number)};
    const StorageColumns bySettingOwner{column(task_settings::kTaskNumber, Int64, &number)};
    const StorageColumns byScheduleOwner{column(schedule::kTaskNumber, Int64, &number)};
    const StorageColumns byExceptionOwner{column(exceptions::kTaskNumber, Int64, &number)};
    // The task row first; each later delete runs only while every earlier one succeeded.
    StorageResult result = m_storage.Delete(tasks::kTable, &byNumber);
    for (const auto& [table, conditions] :
         {std::pair{task_settings::kIntegerTable, &bySettingOwner},
          {task_settings::kTextTable, &bySettingOwner},
          {schedule::kTable, &byScheduleOwner},
          {exceptions::kTable, &byExceptionOwner}}) {
        if (result == StorageOk) {
            result = m_storage.Delete(table, conditions);
        }
    }
    if (SettingsResult deleted = finishTransactionLocked(result); !deleted) {
        return deleted;
    }
    forgetCredentials(number);
    m_tasks.erase(m_tasks.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

// Writes the five boolean and the two integer options, each updated in place or inserted; the
// first failure is returned.
StorageResult SettingsStore::saveOptionsLocked() {
    const std::pair<const char*, bool*> boolOptions[] = {{"AutoStart", &m_options.AutoStart},
                                                         {"TrayIcon", &m_options.TrayIcon},
                                                         {"MinToTray", &m_options.MinToTray},
                                                         {"ShowBalloon", &m_options.ShowBalloon},
                                                         {"24h", &m_options.TwentyFourHour}};
    // An option without its row gets one; a failed write is never taken for a row that exists.
    const auto save = [&](const char* name, const StorageColumn& value) {
        const StorageColumns key{column(options::kName, WideText, text(name))};
        StorageResult result = m_storage.Update(options::kTable, {value}, &key);
        if (result == StorageNoRow) {
            StorageColumns row = key;
            row.push_back(value);
            result = m_storage.Insert(options::kTable, row);
        }
        return result;
    };
    for (const auto& [name, field] : boolOptions) {
        if (const StorageResult result = save(name, column(options::kValue, Bool, field));
            result != StorageOk) {
            return result;
        }
    }
    if (const StorageResult result = save("Lang", column(options::kValue, Int32, &m_options.Lang));
        result != StorageOk) {
        return result;
    }
    return save("Disp", column(options::kValue, Int32, &m_options.Disp));
}

// With inBatch the caller holds the open file, the transaction and the tables, so only the rows
// are written.
SettingsResult SettingsStore::SaveOptions(bool inBatch) {
    std::lock_guard guard(m_lock);
    if (inBatch) {
        return writeFailure(saveOptionsLocked());
    }
    if (SettingsResult opened = openLocked(); !opened) {
        return opened;
    }
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return writeFailure(begun);
    }
    // Tables are made in the same transaction as the options.
    StorageResult result = createTablesLocked();
    if (result == StorageOk) {
        result = saveOptionsLocked();
    }
    return finishTransactionLocked(result);
}

// Opens and creates tables only when the file is not open yet. The insert runs without a
// transaction; the position is written but never read back.
SettingsResult SettingsStore::AddLabel(const std::string& name, std::int32_t position) {
    std::lock_guard guard(m_lock);
    if (!m_storage.IsOpen()) {
        if (SettingsResult opened = openLocked(); !opened) {
            return opened;
        }
        if (const StorageResult created = createTablesLocked(); created != StorageOk) {
            return writeFailure(created);
        }
    }
    std::string label = name;
    const StorageColumns row{column(labels::kName, WideString, &label),
                             column(labels::kPosition, Int32, &position)};
    StorageResult result = m_storage.Insert(labels::kTable, row);
    // An insert into a missing table fails to prepare; the tables are made and the insert is tried
    // once more.
    if (result == StorageBadStatement) {
        // An open file without tables (one that was empty): make them, as a new file gets them.
        result = createTablesLocked();
        if (result == StorageOk) {
            result = m_storage.Insert(labels::kTable, row);
        }
    }
    return writeFailure(result);
}

// Deletes every label row with this name.
SettingsResult SettingsStore::DeleteLabel(const std::string& name) {
    std::lock_guard guard(m_lock);
    std::string label = name;
    const StorageColumns conditions{column(labels::kName, WideString, &label)};
    return writeFailure(m_storage.Delete(labels::kTable, &conditions));
}

// Entry n of each list goes to row id n, updated in place or inserted when that row is missing.
SettingsResult SettingsStore::SaveHistories() {
    std::lock_guard guard(m_lock);
    if (SettingsResult opened = openLocked(); !opened) {
        return opened;
    }
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return writeFailure(begun);
    }
    StorageResult result = createTablesLocked();
    // The first failure stops every list, and the transaction is rolled back.
    for (int list = 0; list < 4 && result == StorageOk; ++list) {
        std::int64_t n = 1;
        for (std::string& entry : m_histories[list]) {
            const StorageColumns conditions{column(kRowId, Int64, &n)};
            const StorageColumns path{column(histories::kPath, WideString, &entry)};
            result = m_storage.Update(kHistoryTables[list], path, &conditions);
            if (result == StorageNoRow) {
                result = m_storage.Insert(kHistoryTables[list], path);
            }
            if (result != StorageOk) {
                break;
            }
            ++n;
        }
    }
    return finishTransactionLocked(result);
}

// Writes options, every task and the labels in one transaction. replaceOldTables drops the task
// table and empties the task-owned tables and the labels first; createTablesLocked then makes the
// task table again with the current columns.
SettingsResult SettingsStore::saveAllLocked(const std::vector<std::string>& labelList,
                                            bool replaceOldTables) {
    if (SettingsResult opened = openLocked(); !opened) {
        return opened;
    }
    if (const StorageResult begun = m_storage.BeginTransaction(); begun != StorageOk) {
        return writeFailure(begun);
    }
    StorageResult result = StorageOk;
    if (replaceOldTables) {
        // The tasks are numbered anew: rows of the old numbering would otherwise be taken by
        // whichever task receives that number. The labels are written again with the tasks.
        result = m_storage.DropTable(tasks::kTable);
        for (const char* table : {task_settings::kIntegerTable, task_settings::kTextTable,
                                  schedule::kTable, exceptions::kTable, labels::kTable}) {
            if (result == StorageOk) {
                result = m_storage.Delete(table, nullptr);
            }
        }
    }
    if (result == StorageOk) {
        result = createTablesLocked();
    }
    if (result == StorageOk) {
        result = saveOptionsLocked();
    }
    // On failure the records keep the numbers they had: nothing of the new ones stays in the file.
    std::vector<std::int64_t> numbers;
    for (const auto& task : m_tasks) {
        numbers.push_back(task->number);
    }
    SettingsResult taskFailure;
    for (auto& task : m_tasks) {
        if (result != StorageOk) {
            break;
        }
        // Each task is inserted anew and takes the number its insert gives.
        if (SettingsResult added = addTaskLocked(*task, true); !added) {
            taskFailure = added;
            result = StorageFailed;
        }
    }
    // Labels are written in list order with their index as position.
    for (std::size_t n = 0; n < labelList.size() && result == StorageOk; ++n) {
        auto position = static_cast<std::int32_t>(n);
        std::string label = labelList[n];
        result = m_storage.Insert(labels::kTable, {column(labels::kName, WideString, &label),
                                                   column(labels::kPosition, Int32, &position)});
    }
    SettingsResult saved = finishTransactionLocked(result);
    if (!saved) {
        for (std::size_t i = 0; i < m_tasks.size(); ++i) {
            m_tasks[i]->number = numbers[i];
        }
        // A task's own failure, such as a refused login, is reported instead of the generic write
        // failure.
        return taskFailure.ok() ? saved : taskFailure;
    }
    return {};
}

// Writes everything again without emptying the existing tables first.
SettingsResult SettingsStore::SaveAll(const std::vector<std::string>& labelList) {
    std::lock_guard guard(m_lock);
    return saveAllLocked(labelList, false);
}

} // namespace tdv
