#include "persistence/SettingsStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/Utf.h"

namespace tdv {
namespace {

StorageColumn column(const char* spec, StorageType type, void* value = nullptr, int index = 0) {
    return StorageColumn{index, spec, type, value};
}

// A fixed text used as a value (setting names, option names).
void* text(const char* value) {
    return const_cast<char*>(value);
}

const char* const kTables[] = {"a", "b", "af", "d", "c", "e", "f", "g", "h", "i", "labels"};
const char* const kHistoryTables[] = {"f", "g", "h", "i"};
const char* const kCredentialColumns[] = {"t1l", "t2l", "t1r", "t2r"};

StorageColumns tableColumns(const std::string& table) {
    if (table == "a") {
        return {
            column("j,key,auto", Int64), column("k", WideString),     column("l", WideString),
            column("m", WideString),     column("n", Int8),           column("o", Int64),
            column("ptl", Int8),         column("ptr", Int8),         column("t1l", NarrowString),
            column("t2l", NarrowString), column("t1r", NarrowString), column("t2r", NarrowString),
            column("fidl", WideString),  column("fidr", WideString),  column("lbl", WideString)};
    }
    if (table == "b") {
        return {column("j,key,auto", Int64), column("p,fk,TasksMain(No)", Int64),
                column("k", WideString), column("q", Int32)};
    }
    if (table == "af") {
        return {column("j,key,auto", Int64), column("p,fk,TasksMain(No)", Int64),
                column("k", WideString), column("q", WideString)};
    }
    if (table == "d") {
        return {column("j,key,auto", Int64), column("r,fk,TasksMain(No)", Int64), column("q", Blob),
                column("s", Bool)};
    }
    if (table == "c") {
        return {column("j,key,auto", Int64), column("p,fk,TasksMain(No)", Int64),
                column("t", Int8),           column("u", Int8),
                column("w", Int8),           column("v", Int8),
                column("x", Int8),           column("y", Int32)};
    }
    if (table == "e") {
        return {column("z,key", WideString), column("aq", Int32)};
    }
    if (table == "labels") {
        return {column("j,key,auto", Int64), column("k", WideString), column("aq", Int32)};
    }
    return {column("j,key,auto", Int64), column("k", WideString)};
}

// The integer settings of a task, in the order they are loaded, with their table.
struct SettingField {
    const char* name;
    bool text; // "af" instead of "b"
    std::function<std::int32_t(const STaskRecord&)> get;
    std::function<void(STaskRecord&, std::int32_t)> set;
    std::function<std::string&(STaskRecord&)> textField;
};

SettingField boolField(const char* name, bool STaskRecord::*field) {
    return {name, false, [field](const STaskRecord& t) { return t.*field ? 1 : 0; },
            [field](STaskRecord& t, std::int32_t v) { t.*field = v == 1; }, nullptr};
}

SettingField byteField(const char* name, std::uint8_t STaskRecord::*field) {
    // Stored sign-extended, read back as the low 8 bits.
    return {
        name, false,
        [field](const STaskRecord& t) {
            return static_cast<std::int32_t>(static_cast<std::int8_t>(t.*field));
        },
        [field](STaskRecord& t, std::int32_t v) { t.*field = static_cast<std::uint8_t>(v & 0xFF); },
        nullptr};
}

SettingField intField(const char* name, std::int32_t STaskRecord::*field) {
    return {name, false, [field](const STaskRecord& t) { return t.*field; },
            [field](STaskRecord& t, std::int32_t v) { t.*field = v; }, nullptr};
}

SettingField textField(const char* name, std::string STaskRecord::*field) {
    return {name, true, nullptr, nullptr, [field](STaskRecord& t) -> std::string& {
                return t.*field;
            }};
}

// Every setting of a task of that kind, in the order they are written.
std::vector<SettingField> writeOrder(const STaskRecord& task) {
    std::vector<SettingField> fields = {boolField("CopyACL", &STaskRecord::CopyACL),
                                        byteField("Trigger", &STaskRecord::Trigger),
                                        boolField("EmptyFolders", &STaskRecord::EmptyFolders)};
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
    return fields;
}

// The same settings in the order they are loaded: "EmptyFolders" before "Trigger", and
// "DeleteType" before the rules.
std::vector<SettingField> loadOrder(const STaskRecord& task) {
    std::vector<SettingField> fields = writeOrder(task);
    const auto at = [&fields](const char* name) {
        return std::find_if(fields.begin(), fields.end(), [name](const SettingField& field) {
            return std::string_view(field.name) == name;
        });
    };
    std::iter_swap(at("Trigger"), at("EmptyFolders"));
    if (task.kind != kTaskBackup) {
        const auto deleteType = at("DeleteType");
        std::rotate(at("RuleNewerLeft"), deleteType, deleteType + 1);
    }
    return fields;
}

std::string credentialKey(std::int64_t taskNumber, int field) {
    return "task-" + std::to_string(taskNumber) + "-" + kCredentialColumns[field];
}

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

std::string patternFromBlob(const std::uint8_t* bytes, std::uint32_t length) {
    std::u16string units;
    for (std::uint32_t i = 0; i + 1 < length; i += 2) {
        units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return utf16ToUtf8(units);
}

} // namespace

SettingsStore::SettingsStore(std::string path, CredentialVault* vault)
    : m_path(std::move(path)), m_vault(vault) {}

SettingsStore::~SettingsStore() = default;

std::string SettingsStore::settingsFilePath() {
    return userConfigFolder() + "/settings.dat";
}

std::string SettingsStore::runLockPath(std::int64_t taskNumber) const {
    const std::size_t slash = m_path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : m_path.substr(0, slash);
    const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    return folder + "/run-locks/" + name + ".task-" + std::to_string(taskNumber) + ".lock";
}

bool SettingsStore::openLocked() {
    if (m_storage.IsOpen()) {
        return true;
    }
    const auto slash = m_path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        [[maybe_unused]] const int error = makeFolders(m_path.substr(0, slash), 0700);
    }
    if (m_storage.Open(m_path) != StorageOk) {
        m_lastError = errno != 0 ? errno : EIO;
        m_lastErrorText = std::strerror(m_lastError);
        return false;
    }
    // Opening reads nothing yet. A damaged file is refused before anything is read from or
    // written to it: writing would spread the damage and erase its evidence.
    const CStorageSQLite::Integrity integrity = m_storage.CheckIntegrity();
    if (integrity != CStorageSQLite::Integrity::Sound) {
        m_storage.Close();
        switch (integrity) {
        case CStorageSQLite::Integrity::Locked:
            m_lastError = EBUSY;
            m_lastErrorText = kSettingsLockedText;
            break;
        case CStorageSQLite::Integrity::Damaged:
            m_lastError = EINVAL;
            m_lastErrorText =
                "the file is damaged or not a settings database; it was left as it is";
            break;
        default:
            m_lastError = EIO;
            m_lastErrorText = "the settings file cannot be read";
            break;
        }
        return false;
    }
    // Task names, folders and servers are nobody else's business.
    struct stat info {};
    if (::stat(m_path.c_str(), &info) == 0 && info.st_uid == ::getuid() &&
        (info.st_mode & 077) != 0) {
        ::chmod(m_path.c_str(), 0600);
    }
    return true;
}

bool SettingsStore::OpenDatabase() {
    std::lock_guard guard(m_lock);
    return openLocked();
}

void SettingsStore::createTablesLocked() {
    for (const char* table : kTables) {
        m_storage.CreateTable(table, tableColumns(table));
    }
}

void SettingsStore::CreateTables() {
    std::lock_guard guard(m_lock);
    createTablesLocked();
}

void SettingsStore::ClearTasks() {
    m_tasks.clear();
}

bool SettingsStore::LoadAll(std::vector<std::string>& labels) {
    std::lock_guard guard(m_lock);
    ClearTasks();
    if (!m_storage.IsOpen()) {
        const auto slash = m_path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            [[maybe_unused]] const int error = makeFolders(m_path.substr(0, slash), 0700);
        }
        struct stat info {};
        const bool exists =
            ::stat(m_path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
        if (exists) {
            const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                m_lastError = errno;
                m_lastErrorText = std::strerror(m_lastError);
                return false;
            }
            struct stat opened {};
            const bool empty = ::fstat(fd, &opened) == 0 && opened.st_size == 0;
            ::close(fd);
            if (empty) {
                ::unlink(m_path.c_str());
            }
            if (!openLocked()) {
                return false;
            }
        } else {
            const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                m_lastError = errno;
                m_lastErrorText = std::strerror(m_lastError);
                return false;
            }
            ::close(fd);
            ::unlink(m_path.c_str());
            return true;
        }
    }

    // One read transaction for the whole load: once it holds the file, no other process can
    // change or lock it away in the middle (a task table that cannot be read is otherwise taken
    // for a first start).
    struct ReadTransaction {
        CStorageSQLite& storage;
        bool open = false;
        ~ReadTransaction() { end(); }
        void end() {
            if (open) {
                storage.RollbackTransaction();
                open = false;
            }
        }
    } reading{m_storage};
    std::int64_t tableCount = 0;
    reading.open = m_storage.BeginTransaction() == StorageOk;
    if (const int held = m_storage.Count("sqlite_master", nullptr, tableCount, "name");
        !reading.open || held != StorageOk) {
        m_lastError = held == StorageBusy ? EBUSY : EIO;
        m_lastErrorText =
            held == StorageBusy ? kSettingsLockedText : "the settings file cannot be read";
        return false;
    }

    // Options: a missing row keeps the default.
    const std::pair<const char*, bool*> boolOptions[] = {{"AutoStart", &m_options.AutoStart},
                                                         {"TrayIcon", &m_options.TrayIcon},
                                                         {"MinToTray", &m_options.MinToTray},
                                                         {"ShowBalloon", &m_options.ShowBalloon},
                                                         {"24h", &m_options.TwentyFourHour}};
    for (const auto& [name, field] : boolOptions) {
        bool value = *field;
        const StorageColumns conditions{column("z", WideText, text(name))};
        if (m_storage.SelectFirst("e", {column("aq", Bool, &value)}, &conditions) == StorageOk) {
            *field = value;
        }
    }
    const std::pair<const char*, std::int32_t*> intOptions[] = {{"Lang", &m_options.Lang},
                                                                {"Disp", &m_options.Disp}};
    for (const auto& [name, field] : intOptions) {
        std::int32_t value = *field;
        const StorageColumns conditions{column("z", WideText, text(name))};
        if (m_storage.SelectFirst("e", {column("aq", Int32, &value)}, &conditions) == StorageOk) {
            *field = value;
        }
    }
    m_storage.Finalize();

    for (int list = 0; list < 4; ++list) {
        m_histories[list].clear();
        int result = m_storage.SelectTable(kHistoryTables[list]);
        while (result == StorageOk) {
            std::string entry;
            m_storage.ReadColumn(column("k", WideString, &entry, 1));
            m_histories[list].push_back(entry);
            result = m_storage.Step();
        }
        m_storage.Finalize();
    }

    // Tasks.
    std::int64_t number = 0;
    std::string name, left, right, leftId, rightId, label;
    std::string credentials[4];
    std::int8_t kind = 0, leftKind = 0, rightKind = 0;
    std::int64_t lastRun = 0;
    StorageColumns row = {column("j", Int64, &number, 0),
                          column("k", WideString, &name, 1),
                          column("l", WideString, &left, 2),
                          column("m", WideString, &right, 3),
                          column("n", Int8, &kind, 4),
                          column("o", Int64, &lastRun, 5),
                          column("ptl", Int8, &leftKind, 6),
                          column("ptr", Int8, &rightKind, 7),
                          column("t1l", NarrowString, &credentials[0], 8),
                          column("t2l", NarrowString, &credentials[1], 9),
                          column("t1r", NarrowString, &credentials[2], 10),
                          column("t2r", NarrowString, &credentials[3], 11),
                          column("fidl", WideString, &leftId, 12),
                          column("fidr", WideString, &rightId, 13),
                          column("lbl", WideString, &label, 14)};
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
    int result = m_storage.SelectFirst("a", row, nullptr);
    if (result == StorageBadStatement) {
        // An older file: table "a" has only j, k, l, m, n, o.
        row.resize(6);
        result = m_storage.SelectFirst("a", row, nullptr);
        if (result != StorageOk && result != StorageNoRow) {
            m_storage.Finalize();
            return true;
        }
        upgrade = true;
    }
    if (result != StorageOk && result != StorageNoRow) {
        m_storage.Finalize();
        return true; // no task table: a file without tables behaves like a first start
    }
    while (result == StorageOk) {
        auto task = std::make_unique<STaskRecord>();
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

    for (auto& task : m_tasks) {
        loadTaskSettings(*task);
        loadSchedule(*task);
        loadExceptions(*task);
        loadCredentials(*task);
    }

    std::string labelName;
    std::int32_t position = 0;
    const StorageColumns labelRow{column("k", WideString, &labelName, 0),
                                  column("aq", Int32, &position, 1)};
    for (int found = m_storage.SelectFirst("labels", labelRow, nullptr); found == StorageOk;
         found = m_storage.SelectNext(labelRow)) {
        labels.push_back(labelName);
    }
    m_storage.Finalize();
    reading.end();

    if (upgrade) {
        for (auto& task : m_tasks) {
            forgetCredentials(task->number);
        }
        // A failed upgrade leaves the older file as it was; it is tried again at the next start.
        (void)saveAllLocked(labels, true);
    }
    return true;
}

void SettingsStore::loadTaskSettings(STaskRecord& task) {
    std::int64_t number = task.number;
    for (const SettingField& field : loadOrder(task)) {
        const StorageColumns conditions{column("p", Int64, &number),
                                        column("k", WideText, text(field.name))};
        if (field.text) {
            std::string value = field.textField(task);
            if (m_storage.SelectFirst("af", {column("q", WideString, &value)}, &conditions) !=
                StorageOk) {
                break;
            }
            field.textField(task) = value;
        } else {
            std::int32_t value = field.get(task);
            if (m_storage.SelectFirst("b", {column("q", Int32, &value)}, &conditions) !=
                StorageOk) {
                break;
            }
            field.set(task, value);
        }
    }
    m_storage.Finalize();
}

void SettingsStore::loadExceptions(STaskRecord& task) {
    task.exceptions.clear();
    std::int64_t number = task.number;
    std::uint8_t bytes[kPatternBlobCapacity] = {};
    BlobBuffer pattern{bytes, kPatternBlobCapacity, 0};
    bool isRegex = false;
    const StorageColumns row{column("q", Blob, &pattern, 0), column("s", Bool, &isRegex, 1)};
    const StorageColumns conditions{column("r", Int64, &number)};
    for (int found = m_storage.SelectFirst("d", row, &conditions); found == StorageOk;
         found = m_storage.SelectNext(row)) {
        task.exceptions.push_back({patternFromBlob(pattern.bytes, pattern.length), isRegex});
        isRegex = false;
    }
    m_storage.Finalize();
}

void SettingsStore::loadSchedule(STaskRecord& task) {
    task.schedule.days.clear();
    std::int64_t number = task.number;
    std::int8_t day = 0, fromHour = 0, fromMinute = 0, toHour = 0, toMinute = 0;
    std::int32_t interval = 0;
    const StorageColumns row{column("t", Int8, &day, 0),        column("u", Int8, &fromHour, 1),
                             column("w", Int8, &fromMinute, 2), column("v", Int8, &toHour, 3),
                             column("x", Int8, &toMinute, 4),   column("y", Int32, &interval, 5)};
    const StorageColumns conditions{column("p", Int64, &number)};
    for (int found = m_storage.SelectFirst("c", row, &conditions); found == StorageOk;
         found = m_storage.SelectNext(row)) {
        SDurInter entry;
        entry.fromHour = fromHour;
        entry.toHour = toHour;
        entry.fromMinute = fromMinute;
        entry.toMinute = toMinute;
        entry.interval = interval;
        task.schedule.days[day].push_back(entry);
    }
    m_storage.Finalize();
}

void SettingsStore::loadCredentials(STaskRecord& task) {
    for (int field = 0; field < 4; ++field) {
        std::string& value = *credentialField(task, field);
        if (value.rfind(kVaultReferencePrefix, 0) != 0) {
            continue; // empty, or a plain credential written elsewhere: it moves at the next save
        }
        const std::string key = value.substr(std::string(kVaultReferencePrefix).size());
        std::optional<std::string> secret = m_vault != nullptr ? m_vault->load(key) : std::nullopt;
        value = secret ? *secret : std::string();
    }
}

void SettingsStore::credentialColumns(STaskRecord& task, std::string (&columns)[4]) {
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
        }
    }
}

void SettingsStore::forgetCredentials(std::int64_t taskNumber) {
    if (m_vault == nullptr) {
        return;
    }
    for (int field = 0; field < 4; ++field) {
        m_vault->remove(credentialKey(taskNumber, field));
    }
}

bool SettingsStore::addTaskLocked(STaskRecord& task, bool inBatch) {
    if (!inBatch) {
        if (!openLocked()) {
            return false;
        }
        if (const int begun = m_storage.BeginTransaction(); begun != StorageOk) {
            noteWriteFailure(begun);
            return false;
        }
        createTablesLocked();
    }
    auto kind = static_cast<std::int8_t>(task.kind);
    auto leftKind = static_cast<std::int8_t>(task.leftKind);
    auto rightKind = static_cast<std::int8_t>(task.rightKind);
    std::string noCredential;
    // Credentials are written once the task has its number (their vault keys need it).
    const StorageColumns columns{column("k", WideString, &task.name),
                                 column("l", WideString, &task.leftPath),
                                 column("m", WideString, &task.rightPath),
                                 column("n", Int8, &kind),
                                 column("o", Int64, &task.lastRun),
                                 column("ptl", Int8, &leftKind),
                                 column("ptr", Int8, &rightKind),
                                 column("t1l", NarrowString, &noCredential),
                                 column("t2l", NarrowString, &noCredential),
                                 column("t1r", NarrowString, &noCredential),
                                 column("t2r", NarrowString, &noCredential),
                                 column("fidl", WideString, &task.leftFolderId),
                                 column("fidr", WideString, &task.rightFolderId),
                                 column("lbl", WideString, &task.label)};
    int result = m_storage.Insert("a", columns);
    if (result == StorageOk) {
        m_storage.LastInsertId(task.number);
        std::string credentials[4];
        credentialColumns(task, credentials);
        if (!credentials[0].empty() || !credentials[1].empty() || !credentials[2].empty() ||
            !credentials[3].empty()) {
            const StorageColumns assignments{column("t1l", NarrowString, &credentials[0]),
                                             column("t2l", NarrowString, &credentials[1]),
                                             column("t1r", NarrowString, &credentials[2]),
                                             column("t2r", NarrowString, &credentials[3])};
            const StorageColumns conditions{column("j", Int64, &task.number)};
            result = m_storage.Update("a", assignments, &conditions);
        }
    }
    if (result == StorageOk) {
        result = writeSettings(task, true);
    }
    if (result == StorageOk) {
        result = writeExceptions(task);
    }
    if (result == StorageOk) {
        result = writeSchedule(task);
    }
    const bool stored = inBatch ? result == StorageOk : finishTransactionLocked(result);
    if (!stored) {
        if (inBatch) {
            noteWriteFailure(result);
        }
        task.number = 0; // its row, if any, is rolled back
    }
    return stored;
}

void SettingsStore::noteWriteFailure(int result) {
    if (result == StorageBusy) {
        m_lastError = EBUSY;
        m_lastErrorText = kSettingsLockedText;
    } else if (result == StorageNoRow) {
        m_lastError = ENOENT;
        m_lastErrorText = "the task is no longer in the settings file";
    } else {
        m_lastError = EIO;
        m_lastErrorText = "the settings could not be written to the file";
    }
}

bool SettingsStore::finishTransactionLocked(int result) {
    if (result == StorageOk) {
        result = m_storage.CommitTransaction();
    }
    if (result == StorageOk) {
        return true;
    }
    m_storage.RollbackTransaction();
    noteWriteFailure(result);
    return false;
}

bool SettingsStore::AddTask(STaskRecord& task, bool inBatch) {
    std::lock_guard guard(m_lock);
    return addTaskLocked(task, inBatch);
}

bool SettingsStore::UpdateTask(STaskRecord& task) {
    std::lock_guard guard(m_lock);
    if (const int begun = m_storage.BeginTransaction(); begun != StorageOk) {
        noteWriteFailure(begun);
        return false;
    }
    auto kind = static_cast<std::int8_t>(task.kind);
    auto leftKind = static_cast<std::int8_t>(task.leftKind);
    auto rightKind = static_cast<std::int8_t>(task.rightKind);
    std::string credentials[4];
    credentialColumns(task, credentials);
    const StorageColumns assignments{column("k", WideString, &task.name),
                                     column("l", WideString, &task.leftPath),
                                     column("m", WideString, &task.rightPath),
                                     column("n", Int8, &kind),
                                     column("ptl", Int8, &leftKind),
                                     column("ptr", Int8, &rightKind),
                                     column("t1l", NarrowString, &credentials[0]),
                                     column("t2l", NarrowString, &credentials[1]),
                                     column("t1r", NarrowString, &credentials[2]),
                                     column("t2r", NarrowString, &credentials[3]),
                                     column("fidl", WideString, &task.leftFolderId),
                                     column("fidr", WideString, &task.rightFolderId),
                                     column("lbl", WideString, &task.label)};
    const StorageColumns conditions{column("j", Int64, &task.number)};
    int result = m_storage.Update("a", assignments, &conditions);
    if (result == StorageOk) {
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

bool SettingsStore::UpdateTaskRow(STaskRecord& task) {
    std::lock_guard guard(m_lock);
    m_storage.BeginTransaction();
    auto kind = static_cast<std::int8_t>(task.kind);
    auto leftKind = static_cast<std::int8_t>(task.leftKind);
    auto rightKind = static_cast<std::int8_t>(task.rightKind);
    std::string credentials[4];
    credentialColumns(task, credentials);
    const StorageColumns assignments{column("k", WideString, &task.name),
                                     column("l", WideString, &task.leftPath),
                                     column("m", WideString, &task.rightPath),
                                     column("n", Int8, &kind),
                                     column("o", Int64, &task.lastRun),
                                     column("t1l", NarrowString, &credentials[0]),
                                     column("t2l", NarrowString, &credentials[1]),
                                     column("t1r", NarrowString, &credentials[2]),
                                     column("t2r", NarrowString, &credentials[3]),
                                     column("ptl", Int8, &leftKind),
                                     column("ptr", Int8, &rightKind),
                                     column("fidl", WideString, &task.leftFolderId),
                                     column("fidr", WideString, &task.rightFolderId),
                                     column("lbl", WideString, &task.label)};
    const StorageColumns conditions{column("j", Int64, &task.number)};
    const int result = m_storage.Update("a", assignments, &conditions);
    std::int32_t trigger = static_cast<std::int8_t>(task.Trigger);
    const StorageColumns triggerValue{column("q", Int32, &trigger)};
    const StorageColumns triggerRow{column("p", Int64, &task.number),
                                    column("k", WideText, text("Trigger"))};
    if (m_storage.Update("b", triggerValue, &triggerRow) == StorageNoRow) {
        m_storage.Insert("b",
                         {column("p", Int64, &task.number), column("k", WideText, text("Trigger")),
                          column("q", Int32, &trigger)});
    }
    m_storage.CommitTransaction();
    return result == StorageOk;
}

bool SettingsStore::UpdateLastRun(std::int64_t taskNumber, std::int64_t lastRun) {
    std::lock_guard guard(m_lock);
    const StorageColumns assignments{column("o", Int64, &lastRun)};
    const StorageColumns conditions{column("j", Int64, &taskNumber)};
    return m_storage.Update("a", assignments, &conditions) == StorageOk;
}

int SettingsStore::writeSettings(STaskRecord& task, bool insertMode) {
    for (const SettingField& field : writeOrder(task)) {
        const char* table = field.text ? "af" : "b";
        std::int32_t number = 0;
        std::string textValue;
        StorageColumn value;
        if (field.text) {
            textValue = field.textField(task);
            value = column("q", WideString, &textValue);
        } else {
            number = field.get(task);
            value = column("q", Int32, &number);
        }
        const StorageColumns keyColumns{column("p", Int64, &task.number),
                                        column("k", WideText, text(field.name))};
        int result = StorageNoRow;
        if (!insertMode) {
            result = m_storage.Update(table, {value}, &keyColumns);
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

int SettingsStore::writeExceptions(STaskRecord& task) {
    const StorageColumns owner{column("r", Int64, &task.number)};
    if (const int result = m_storage.Delete("d", &owner); result != StorageOk) {
        return result;
    }
    for (const SException& exception : task.exceptions) {
        std::string bytes = patternToBlob(exception.pattern);
        BlobBuffer pattern{reinterpret_cast<std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(kPatternBlobCapacity),
                           static_cast<std::uint32_t>(bytes.size())};
        bool isRegex = exception.isRegex;
        if (const int result = m_storage.InsertWithBlobs("d", {column("r", Int64, &task.number),
                                                               column("q", Blob, &pattern),
                                                               column("s", Bool, &isRegex)});
            result != StorageOk) {
            return result;
        }
    }
    return StorageOk;
}

int SettingsStore::writeSchedule(STaskRecord& task) {
    const StorageColumns owner{column("p", Int64, &task.number)};
    if (const int result = m_storage.Delete("c", &owner); result != StorageOk) {
        return result;
    }
    for (auto& [day, entries] : task.schedule.days) {
        for (SDurInter& entry : entries) {
            std::int8_t dayValue = day;
            auto interval = static_cast<std::int32_t>(entry.interval);
            if (const int result = m_storage.Insert(
                    "c", {column("p", Int64, &task.number), column("t", Int8, &dayValue),
                          column("u", Int8, &entry.fromHour), column("w", Int8, &entry.fromMinute),
                          column("v", Int8, &entry.toHour), column("x", Int8, &entry.toMinute),
                          column("y", Int32, &interval)});
                result != StorageOk) {
                return result;
            }
        }
    }
    return StorageOk;
}

bool SettingsStore::DeleteTask(std::size_t index) {
    std::lock_guard guard(m_lock);
    if (index >= m_tasks.size()) {
        return false;
    }
    std::int64_t number = m_tasks[index]->number;
    if (const int begun = m_storage.BeginTransaction(); begun != StorageOk) {
        noteWriteFailure(begun);
        return false;
    }
    const StorageColumns byJ{column("j", Int64, &number)};
    const StorageColumns byP{column("p", Int64, &number)};
    const StorageColumns byR{column("r", Int64, &number)};
    int result = m_storage.Delete("a", &byJ);
    for (const auto& [table, conditions] :
         {std::pair{"b", &byP}, {"af", &byP}, {"c", &byP}, {"d", &byR}}) {
        if (result == StorageOk) {
            result = m_storage.Delete(table, conditions);
        }
    }
    if (!finishTransactionLocked(result)) {
        return false;
    }
    forgetCredentials(number);
    m_tasks.erase(m_tasks.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

void SettingsStore::saveOptionsLocked(bool inBatch) {
    if (!inBatch) {
        m_storage.BeginTransaction();
    }
    const std::pair<const char*, bool*> boolOptions[] = {{"AutoStart", &m_options.AutoStart},
                                                         {"TrayIcon", &m_options.TrayIcon},
                                                         {"MinToTray", &m_options.MinToTray},
                                                         {"ShowBalloon", &m_options.ShowBalloon},
                                                         {"24h", &m_options.TwentyFourHour}};
    const auto save = [&](const char* name, StorageColumn value) {
        if (m_storage.Insert("e", {column("z", WideText, text(name)), value}) != StorageOk) {
            const StorageColumns conditions{column("z", WideText, text(name))};
            m_storage.Update("e", {value}, &conditions);
        }
    };
    for (const auto& [name, field] : boolOptions) {
        save(name, column("aq", Bool, field));
    }
    save("Lang", column("aq", Int32, &m_options.Lang));
    save("Disp", column("aq", Int32, &m_options.Disp));
    if (!inBatch) {
        m_storage.CommitTransaction();
    }
}

void SettingsStore::SaveOptions(bool inBatch) {
    std::lock_guard guard(m_lock);
    saveOptionsLocked(inBatch);
}

bool SettingsStore::AddLabel(const std::string& name, std::int32_t position) {
    std::lock_guard guard(m_lock);
    if (!m_storage.IsOpen()) {
        if (!openLocked()) {
            return false;
        }
        createTablesLocked();
    }
    std::string label = name;
    const StorageColumns row{column("k", WideString, &label), column("aq", Int32, &position)};
    int result = m_storage.Insert("labels", row);
    if (result == StorageBadStatement) {
        // An open file without tables (one that was empty): make them, as a new file gets them.
        createTablesLocked();
        result = m_storage.Insert("labels", row);
    }
    if (result != StorageOk) {
        noteWriteFailure(result);
    }
    return result == StorageOk;
}

bool SettingsStore::DeleteLabel(const std::string& name) {
    std::lock_guard guard(m_lock);
    std::string label = name;
    const StorageColumns conditions{column("k", WideString, &label)};
    const int result = m_storage.Delete("labels", &conditions);
    if (result != StorageOk) {
        noteWriteFailure(result);
    }
    return result == StorageOk;
}

void SettingsStore::SaveHistories() {
    std::lock_guard guard(m_lock);
    m_storage.BeginTransaction();
    for (int list = 0; list < 4; ++list) {
        std::int64_t n = 1;
        for (std::string& entry : m_histories[list]) {
            const StorageColumns conditions{column("j", Int64, &n)};
            if (m_storage.Update(kHistoryTables[list], {column("k", WideString, &entry)},
                                 &conditions) != StorageOk) {
                m_storage.Insert(kHistoryTables[list], {column("k", WideString, &entry)});
            }
            ++n;
        }
    }
    m_storage.CommitTransaction();
}

bool SettingsStore::saveAllLocked(const std::vector<std::string>& labels, bool replaceOldTables) {
    if (!openLocked()) {
        return false;
    }
    if (const int begun = m_storage.BeginTransaction(); begun != StorageOk) {
        noteWriteFailure(begun);
        return false;
    }
    int result = StorageOk;
    if (replaceOldTables) {
        // The tasks are numbered anew: rows of the old numbering would otherwise be taken by
        // whichever task receives that number. The labels are written again with the tasks.
        result = m_storage.DropTable("a");
        for (const char* table : {"b", "af", "c", "d", "labels"}) {
            if (result == StorageOk) {
                result = m_storage.Delete(table, nullptr);
            }
        }
    }
    createTablesLocked();
    saveOptionsLocked(true);
    for (auto& task : m_tasks) {
        if (result == StorageOk && !addTaskLocked(*task, true)) {
            result = m_lastError == EBUSY ? StorageBusy : StorageFailed;
        }
    }
    for (std::size_t n = 0; n < labels.size() && result == StorageOk; ++n) {
        auto position = static_cast<std::int32_t>(n);
        std::string label = labels[n];
        result = m_storage.Insert(
            "labels", {column("k", WideString, &label), column("aq", Int32, &position)});
    }
    return finishTransactionLocked(result);
}

bool SettingsStore::SaveAll(const std::vector<std::string>& labels) {
    std::lock_guard guard(m_lock);
    return saveAllLocked(labels, false);
}

} // namespace tdv
