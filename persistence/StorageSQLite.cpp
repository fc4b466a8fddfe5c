// CStorageSQLite over the SQLite C API. Statement texts come from the builders of Storage.cpp; the
// values of their "?" are bound here. Text is stored as UTF-16 code units (the database's
// encoding): UTF-8 strings are converted, 8-bit strings give one code unit per byte, so any bytes
// come back unchanged.
#include "persistence/StorageSQLite.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sqlite3.h>
#include <string_view>

#include "platform/Utf.h"

namespace tdv {
namespace {

// Converts the UTF-8 text to UTF-16 and binds it with its length in bytes, two per code unit.
// SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the converted string is
// destroyed when this function returns.
int bindWide(sqlite3_stmt* statement, int index, std::string_view text) {
    const std::u16string units = utf8ToUtf16(text);
    return sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(units.data()),
                               units.size() * sizeof(char16_t), SQLITE_TRANSIENT, SQLITE_UTF16);
}

int bindNarrow(sqlite3_stmt* statement, int index, std::string_view bytes) {
    // Each byte becomes one code unit of the same value, for example byte 0xE9 becomes U+00E9.
    // Going through unsigned char stops a negative char from being sign-extended to 0xFFE9.
    // ReadColumn's NarrowString case undoes this with unit & 0xFF.
    std::u16string units(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), units.begin(), [](char byte) {
        return static_cast<char16_t>(static_cast<unsigned char>(byte));
    });
    return sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(units.data()),
                               units.size() * sizeof(char16_t), SQLITE_TRANSIENT, SQLITE_UTF16);
}

// Another connection holds the file (extended result codes are on).
bool isBusy(int stepResult) {
    // With extended result codes on, the low byte finds every extended form of SQLITE_BUSY.
    // SQLITE_IOERR_BLOCKED is an I/O error code, so it has to be matched as a whole.
    return (stepResult & 0xFF) == SQLITE_BUSY || stepResult == SQLITE_IOERR_BLOCKED;
}

// A column left unbound reads as NULL in the statement.
int bindValue(sqlite3_stmt* statement, int index, const StorageColumn& column, bool bindBlobs) {
    const void* value = column.value;
    // A null value and a blob skipped because bindBlobs is false both leave the parameter unbound.
    // Its "?" then stands for NULL, so an Insert or Update without blobs writes NULL wherever such
    // a placeholder appears.
    if (value == nullptr) {
        return SQLITE_OK;
    }
    switch (column.type) {
    case WideString:
        return bindWide(statement, index, *static_cast<const std::string*>(value));
    case WideStringRef: {
        // The value is a pointer to a pointer. A null inner pointer binds as empty text rather
        // than NULL.
        const std::string* text = *static_cast<const std::string* const*>(value);
        return bindWide(statement, index, text != nullptr ? std::string_view(*text) : "");
    }
    case WideText:
        return bindWide(statement, index, static_cast<const char*>(value));
    case NarrowString:
        return bindNarrow(statement, index, *static_cast<const std::string*>(value));
    case NarrowText:
        return bindNarrow(statement, index, static_cast<const char*>(value));
    case Blob:
    case Blob2: {
        if (!bindBlobs) {
            return SQLITE_OK;
        }
        const auto* buffer = static_cast<const BlobBuffer*>(value);
        return sqlite3_bind_blob64(statement, index, buffer->bytes, buffer->length,
                                   SQLITE_TRANSIENT);
    }
    // Int64 always gets the full width, and the narrower types are widened first, so every integer
    // is bound as a 64-bit value.
    case Bool:
        // Read as a byte: any non-zero byte is true.
        return sqlite3_bind_int64(statement, index,
                                  *static_cast<const unsigned char*>(value) != 0 ? 1 : 0);
    case Int16:
        return sqlite3_bind_int64(statement, index, *static_cast<const std::int16_t*>(value));
    case UInt16:
        return sqlite3_bind_int64(statement, index, *static_cast<const std::uint16_t*>(value));
    case Int8:
        return sqlite3_bind_int64(statement, index, *static_cast<const std::int8_t*>(value));
    case Int32:
        return sqlite3_bind_int64(statement, index, *static_cast<const std::int32_t*>(value));
    case Int64:
        return sqlite3_bind_int64(statement, index, *static_cast<const std::int64_t*>(value));
    default:
        return SQLITE_OK;
    }
}

// The column's text as UTF-16 code units; empty for NULL.
std::u16string_view columnUnits(sqlite3_stmt* statement, int index) {
    // The text is fetched before its byte count, because sqlite3_column_text16 may convert the
    // stored text. The bytes16 count taken afterwards then describes the converted buffer.
    const auto* units = static_cast<const char16_t*>(sqlite3_column_text16(statement, index));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(statement, index));
    if (units == nullptr) {
        return {};
    }
    // A UTF-16 buffer of 10 bytes gives a view of 5 code units. The view stays valid only until
    // the statement is stepped or finalized.
    return {units, bytes / sizeof(char16_t)};
}

void readBlob(sqlite3_stmt* statement, int index, bool isNull, BlobBuffer& buffer) {
    // An earlier read's bytes are wiped across the whole capacity first. This way a NULL or a
    // shorter value never leaves old data behind.
    if (buffer.length != 0) {
        if (buffer.bytes != nullptr) {
            std::memset(buffer.bytes, 0, buffer.capacity);
        }
        buffer.length = 0;
    }
    if (isNull || buffer.bytes == nullptr || buffer.capacity == 0) {
        return;
    }
    const void* bytes = sqlite3_column_blob(statement, index);
    const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(statement, index));
    // One byte of the area always stays free, as the settings file's readers expect.
    const std::uint32_t copied = bytes != nullptr ? std::min(size, buffer.capacity - 1) : 0;
    if (copied != 0) {
        std::memcpy(buffer.bytes, bytes, copied);
    }
    buffer.length = copied;
}

// This process-wide override is read by the constructor. A value of 0 or below selects
// kDefaultBusyTimeoutMs.
std::atomic<int> g_defaultBusyTimeoutMs{0};

} // namespace

CStorageSQLite::CStorageSQLite() {
    const int forTesting = g_defaultBusyTimeoutMs.load();
    // The timeout is only stored here. Open hands it to the connection.
    m_busyTimeoutMs = forTesting > 0 ? forTesting : kDefaultBusyTimeoutMs;
}

CStorageSQLite::~CStorageSQLite() {
    // Close finalizes any open statement before it closes the connection.
    Close();
}

StorageResult CStorageSQLite::Execute(const std::string& text) {
    if (const StorageResult result = Prepare(text); result != StorageOk) {
        return result;
    }
    return StepAndFinish();
}

StorageResult CStorageSQLite::finishWrite(int stepResult) {
    // SQLITE_OK is accepted alongside SQLITE_DONE, so a statement that produced no step result
    // also counts as done.
    if (stepResult == SQLITE_DONE || stepResult == SQLITE_OK) {
        return StorageOk;
    }
    if (isBusy(stepResult)) {
        // The caller's transaction cannot be completed as a whole any more.
        if (sqlite3_get_autocommit(m_db) == 0) {
            // This calls sqlite3_exec directly and not exec, so the fault injection of
            // failStepForTesting never counts the rollback. In autocommit mode there is no
            // transaction to end, and none is issued.
            sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        return StorageBusy;
    }
    return StorageFailed;
}

StorageResult CStorageSQLite::StepAndFinish() {
    if (m_statement == nullptr) {
        return StorageFailed;
    }
    const int stepResult = step(m_statement);
    // Finalizing before finishWrite means the ROLLBACK it may issue runs with no statement of this
    // object still pending.
    Finalize();
    return finishWrite(stepResult);
}

StorageResult CStorageSQLite::ExecuteCounted(const std::string& text) {
    if (const StorageResult result = Prepare(text); result != StorageOk) {
        return result;
    }
    return StepCounted();
}

StorageResult CStorageSQLite::StepCounted() {
    if (m_statement == nullptr) {
        return StorageFailed;
    }
    const int stepResult = step(m_statement);
    Finalize();
    if (stepResult == SQLITE_DONE || stepResult == SQLITE_OK) {
        // sqlite3_changes belongs to the connection, so it is still valid after Finalize. It
        // counts the rows changed by the last INSERT, UPDATE or DELETE. An update that matched
        // nothing gives StorageNoRow.
        return sqlite3_changes(m_db) > 0 ? StorageOk : StorageNoRow;
    }
    // Unlike finishWrite, a busy result here issues no rollback, so an open transaction stays
    // open.
    return isBusy(stepResult) ? StorageBusy : StorageFailed;
}

StorageResult CStorageSQLite::Prepare(const std::string& text) {
    // The previous statement is dropped even when the connection is closed. Every Prepare
    // therefore leaves at most the new statement.
    Finalize();
    if (m_db == nullptr) {
        return StorageFailed;
    }
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in the text is prepared, and any tail is ignored. Text that is
    // empty or only a comment prepares to a null statement, which is reported as
    // StorageBadStatement.
    const int result = sqlite3_prepare_v2(m_db, text.c_str(), -1, &statement, nullptr);
    if (result != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        // Preparing reads the schema, which another connection's lock can keep away.
        return isBusy(result) ? StorageBusy : StorageBadStatement;
    }
    m_statement = statement;
    return StorageOk;
}

StorageResult CStorageSQLite::prepareBound(const StorageStatement& statement, bool bindBlobs) {
    if (m_db == nullptr) {
        return StorageFailed;
    }
    if (const StorageResult prepared = Prepare(statement.text); prepared != StorageOk) {
        return prepared;
    }
    for (std::size_t i = 0; i < statement.parameters.size(); ++i) {
        // SQLite numbers parameters from 1, so the i-th entry of parameters fills the (i+1)-th
        // "?".
        const int index = static_cast<int>(i) + 1;
        if (bindValue(m_statement, index, *statement.parameters[i], bindBlobs) != SQLITE_OK) {
            // The statement is finalized so that no partly bound statement is left for a later
            // Step.
            Finalize();
            return StorageFailed;
        }
    }
    return StorageOk;
}

StorageResult CStorageSQLite::ReadRow(const StorageColumns& columns) {
    if (m_statement == nullptr) {
        return StorageFailed;
    }
    for (const auto& column : columns) {
        // Reading stops at the first failing column, and the columns before it have already been
        // written.
        if (const StorageResult result = ReadColumn(column); result != StorageOk) {
            return result;
        }
    }
    return StorageOk;
}

StorageResult CStorageSQLite::Open(const std::string& path) {
    Close();
    // A path containing an embedded NUL byte is rejected, because the C string passed to SQLite
    // would end at that byte and name a different file.
    if (sqlite3_initialize() != SQLITE_OK || path.find('\0') != std::string::npos) {
        return StorageFailed;
    }
    sqlite3* db = nullptr;
    int result = SQLITE_OK;
    if (isValidUtf8(path)) {
        // sqlite3_open16 opens read-write and creates a missing file, the same flags the other
        // branch passes explicitly.
        result = sqlite3_open16(utf8ToUtf16(path).c_str(), &db);
    } else {
        // The UTF-16 form cannot hold these bytes; open the file by its name unchanged.
        result =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    if (result != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails. Closing it here releases that
        // handle, and closing a null handle does nothing.
        sqlite3_close_v2(db);
        return StorageFailed;
    }
    m_db = db;
    // Extended codes are switched on so that isBusy and CheckIntegrity can tell busy, corrupt and
    // not-a-database apart by their full values.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
    // The encoding pragma only decides for a new, empty file; an existing file keeps its own.
    if (sqlite3_exec(m_db, "PRAGMA encoding='UTF-16le';", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(m_db, "PRAGMA count_changes=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Close();
        return StorageFailed;
    }
    return StorageOk;
}

bool CStorageSQLite::IsOpen() const {
    return m_db != nullptr;
}

void CStorageSQLite::Close() {
    Finalize();
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

StorageResult CStorageSQLite::CreateIndex(const std::string& table, const std::string& columnSpec,
                                          const std::string& indexName) {
    return Execute(buildCreateIndex(table, columnSpec, indexName));
}

StorageResult CStorageSQLite::SelectFirst(const std::string& table, const StorageColumns& columns,
                                          const StorageColumns* conditions) {
    // Blob values in the conditions are not bound. A condition on a blob therefore compares with
    // NULL.
    if (const StorageResult result = prepareBound(buildSelect(table, columns, conditions), false);
        result != StorageOk) {
        return result;
    }
    const int stepResult = step(m_statement);
    if (stepResult == SQLITE_ROW) {
        // On a row the statement stays prepared, so SelectNext can continue it. Any other outcome
        // finalizes it.
        return ReadRow(columns);
    }
    Finalize();
    if (stepResult == SQLITE_DONE) {
        return StorageNoRow;
    }
    return isBusy(stepResult) ? StorageBusy : StorageFailed;
}

StorageResult CStorageSQLite::SelectNext(const StorageColumns& columns) {
    if (m_statement == nullptr) {
        return StorageFailed;
    }
    const int stepResult = step(m_statement);
    if (stepResult == SQLITE_ROW) {
        return ReadRow(columns);
    }
    Finalize();
    if (stepResult == SQLITE_DONE) {
        return StorageNoRow;
    }
    // Unexpected step errors give StorageBadStatement here, but StorageFailed in SelectFirst.
    return isBusy(stepResult) ? StorageBusy : StorageBadStatement;
}

StorageResult CStorageSQLite::SelectOne(const std::string& table, const StorageColumns& columns,
                                        const StorageColumns* conditions) {
    // Each column's index picks a position in the row produced by buildSelectAll's statement. Only
    // the first row is read.
    if (const StorageResult result = prepareBound(buildSelectAll(table, conditions), false);
        result != StorageOk) {
        return result;
    }
    const int stepResult = step(m_statement);
    StorageResult result = StorageFailed;
    if (stepResult == SQLITE_ROW) {
        result = ReadRow(columns);
    } else if (stepResult == SQLITE_DONE) {
        result = StorageNoRow;
    } else if (isBusy(stepResult)) {
        result = StorageBusy;
    }
    // The statement is finalized whatever the outcome, so SelectNext cannot follow SelectOne.
    Finalize();
    return result;
}

bool CStorageSQLite::HasStatement() const {
    return m_statement != nullptr;
}

StorageResult CStorageSQLite::RowExists(const std::string& table, const StorageColumns* conditions,
                                        bool conditionOnly) {
    if (const StorageResult result =
            prepareBound(buildSelectAll(table, conditions, conditionOnly), false);
        result != StorageOk) {
        return result;
    }
    // The statement is left prepared on StorageOk, so the caller can read the row with ReadColumn
    // and must Finalize it or let the next Prepare do so.
    return Step();
}

StorageResult CStorageSQLite::SelectTable(const std::string& table) {
    if (const StorageResult result = prepareBound(buildSelectAll(table, nullptr), false);
        result != StorageOk) {
        return result;
    }
    // This returns StorageNoRow for an empty table and leaves the statement on the first row
    // otherwise.
    return Step();
}

StorageResult CStorageSQLite::Step() {
    if (m_statement == nullptr) {
        return StorageBadStatement;
    }
    const int stepResult = step(m_statement);
    if (stepResult == SQLITE_ROW) {
        return StorageOk;
    }
    if (stepResult == SQLITE_DONE) {
        return StorageNoRow;
    }
    return isBusy(stepResult) ? StorageBusy : StorageBadStatement;
}

StorageResult CStorageSQLite::ReadColumn(const StorageColumn& column) {
    if (m_statement == nullptr) {
        return StorageFailed;
    }
    if (column.value == nullptr) {
        return StorageOk;
    }
    const int index = column.index;
    // An index outside the current row (or no current row) reads as NULL.
    const bool inRow = index >= 0 && index < sqlite3_data_count(m_statement);
    const bool isNull = !inRow || sqlite3_column_type(m_statement, index) == SQLITE_NULL;
    // Only integer types read the integer, so a text column is never converted.
    const auto integer = [&]() -> std::int64_t {
        return isNull ? 0 : sqlite3_column_int64(m_statement, index);
    };
    // On NULL the string targets keep their old contents, the integer targets get 0, Bool gets
    // false and a blob is cleared.
    switch (column.type) {
    case WideString:
        if (!isNull) {
            *static_cast<std::string*>(column.value) = utf16ToUtf8(columnUnits(m_statement, index));
        }
        break;
    case NarrowString:
        if (!isNull) {
            const std::u16string_view units = columnUnits(m_statement, index);
            std::string bytes(units.size(), '\0');
            // Only the low byte of each code unit is kept, for example U+20AC becomes byte 0xAC,
            // so text not written as NarrowString loses its high bytes.
            std::transform(units.begin(), units.end(), bytes.begin(),
                           [](char16_t unit) { return static_cast<char>(unit & 0xFF); });
            *static_cast<std::string*>(column.value) = std::move(bytes);
        }
        break;
    case Blob:
    case Blob2:
        readBlob(m_statement, index, isNull, *static_cast<BlobBuffer*>(column.value));
        break;
    // Only a stored 1 reads as true, so a stored 2 reads as false. Writes only ever store 0 or 1.
    case Bool:
        *static_cast<bool*>(column.value) = integer() == 1;
        break;
    case Int16:
        *static_cast<std::int16_t*>(column.value) = static_cast<std::int16_t>(integer());
        break;
    case UInt16:
        *static_cast<std::uint16_t*>(column.value) = static_cast<std::uint16_t>(integer());
        break;
    case Int8:
        *static_cast<std::int8_t*>(column.value) = static_cast<std::int8_t>(integer());
        break;
    case Int32:
        *static_cast<std::int32_t*>(column.value) = static_cast<std::int32_t>(integer());
        break;
    case Int64:
        *static_cast<std::int64_t*>(column.value) = integer();
        break;
    default:
        break;
    }
    return StorageOk;
}

StorageResult CStorageSQLite::Count(const std::string& table, const StorageColumns* conditions,
                                    std::int64_t& count, const std::string& columnSpec) {
    if (m_db == nullptr) {
        return StorageFailed;
    }
    // count is zeroed before anything can fail, so every failure leaves it at 0.
    count = 0;
    if (const StorageResult result = prepareBound(buildCount(table, conditions, columnSpec), false);
        result != StorageOk) {
        return result;
    }
    const int stepResult = step(m_statement);
    StorageResult result = StorageFailed;
    if (stepResult == SQLITE_ROW || stepResult == SQLITE_DONE) {
        // A count query that yields no row at all is reported as a count of 0.
        count = stepResult == SQLITE_ROW ? sqlite3_column_int64(m_statement, 0) : 0;
        result = StorageOk;
    } else if (isBusy(stepResult)) {
        result = StorageBusy;
    }
    Finalize();
    return result;
}

StorageResult CStorageSQLite::BeginTransaction() {
    if (m_db == nullptr) {
        return StorageFailed;
    }
    // The statement runs through exec, so failStepForTesting counts it as a step.
    const int result = exec("BEGIN TRANSACTION;");
    if (result == SQLITE_OK) {
        return StorageOk;
    }
    return isBusy(result) ? StorageBusy : StorageFailed;
}

StorageResult CStorageSQLite::CommitTransaction() {
    if (m_db == nullptr) {
        return StorageFailed;
    }
    const int result = exec("COMMIT TRANSACTION;");
    if (result == SQLITE_OK) {
        return StorageOk;
    }
    // A commit that fails as busy keeps the transaction open in SQLite. The caller can retry it or
    // call RollbackTransaction.
    return isBusy(result) ? StorageBusy : StorageFailed;
}

StorageResult CStorageSQLite::RollbackTransaction() {
    // Pending statements are finalized first so that they do not stand in the way of the rollback.
    Finalize();
    if (m_db == nullptr) {
        return StorageFailed;
    }
    if (sqlite3_get_autocommit(m_db) != 0) {
        return StorageOk;
    }
    return sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK ? StorageOk
                                                                                   : StorageFailed;
}

CStorageSQLite::Integrity CStorageSQLite::CheckIntegrity() {
    Finalize();
    if (m_db == nullptr) {
        return Integrity::Failed;
    }
    // Preparing reads the schema, so a file that is no database already fails here.
    sqlite3_stmt* statement = nullptr;
    // A prepare failure leaves its code in result, and the checks after the loop classify it the
    // same way as a step failure. Finalizing a null statement does nothing.
    int result = sqlite3_prepare_v2(m_db, "PRAGMA quick_check;", -1, &statement, nullptr);
    bool sound = true;
    if (result == SQLITE_OK) {
        // A sound file gives the one row "ok"; a damaged one a row per problem found.
        int rows = 0;
        while ((result = step(statement)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            // After the first row, any further row makes sound false, as does a first row that is
            // not exactly "ok". The rows == 1 test below also rejects an empty result.
            sound = sound && ++rows == 1 && text != nullptr && std::strcmp(text, "ok") == 0;
        }
        sound = sound && rows == 1;
    }
    sqlite3_finalize(statement);
    if (result == SQLITE_DONE) {
        return sound ? Integrity::Sound : Integrity::Damaged;
    }
    if (isBusy(result)) {
        return Integrity::Locked;
    }
    // The mask matches the extended forms of both codes as well.
    if ((result & 0xFF) == SQLITE_CORRUPT || (result & 0xFF) == SQLITE_NOTADB) {
        return Integrity::Damaged;
    }
    return Integrity::Failed;
}

void CStorageSQLite::Finalize() {
    // Finalize is safe to call repeatedly, because the pointer is cleared after the first call.
    if (m_statement != nullptr) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
}

StorageResult CStorageSQLite::CreateTable(const std::string& table, const StorageColumns& columns) {
    return Execute(buildCreateTable(table, columns));
}

StorageResult CStorageSQLite::Insert(const std::string& table, const StorageColumns& columns) {
    // Blob columns are left unbound and so are written as NULL. InsertWithBlobs binds them.
    if (const StorageResult result = prepareBound(buildInsert(table, columns), false);
        result != StorageOk) {
        return result;
    }
    return StepAndFinish();
}

StorageResult CStorageSQLite::InsertWithBlobs(const std::string& table,
                                              const StorageColumns& columns) {
    if (const StorageResult result = prepareBound(buildInsert(table, columns), true);
        result != StorageOk) {
        return result;
    }
    return StepAndFinish();
}

StorageResult CStorageSQLite::Update(const std::string& table, const StorageColumns& assignments,
                                     const StorageColumns* conditions) {
    if (const StorageResult result =
            prepareBound(buildUpdate(table, assignments, conditions), false);
        result != StorageOk) {
        return result;
    }
    // An update that matched no row gives StorageNoRow, where Insert and Delete give StorageOk.
    return StepCounted();
}

StorageResult CStorageSQLite::UpdateWithBlobs(const std::string& table,
                                              const StorageColumns& assignments,
                                              const StorageColumns* conditions) {
    if (const StorageResult result =
            prepareBound(buildUpdate(table, assignments, conditions), true);
        result != StorageOk) {
        return result;
    }
    return StepCounted();
}

StorageResult CStorageSQLite::LastInsertId(std::int64_t& id) {
    if (m_db == nullptr) {
        return StorageFailed;
    }
    // This is the rowid of the connection's most recent successful insert, whichever statement
    // made it. It is 0 when there has been none.
    id = sqlite3_last_insert_rowid(m_db);
    return StorageOk;
}

StorageResult CStorageSQLite::Delete(const std::string& table, const StorageColumns* conditions) {
    if (const StorageResult result = prepareBound(buildDelete(table, conditions), false);
        result != StorageOk) {
        return result;
    }
    // A delete that matched nothing still gives StorageOk.
    return StepAndFinish();
}

StorageResult CStorageSQLite::DropTable(const std::string& table) {
    // The table name becomes part of the statement text, because SQLite parameters can only stand
    // for values.
    return Execute("DROP TABLE " + table + ";");
}

int CStorageSQLite::step(sqlite3_stmt* statement) {
    // The counter is shared with exec and reaches 0 only once, so the failure fires one time. For
    // example, with nth 2 the first call steps normally and the second returns m_failResult
    // without running the statement.
    if (m_failStep > 0 && --m_failStep == 0) {
        m_failedStep = true;
        return m_failResult;
    }
    return sqlite3_step(statement);
}

int CStorageSQLite::exec(const char* text) {
    if (m_failStep > 0 && --m_failStep == 0) {
        m_failedStep = true;
        return m_failResult;
    }
    return sqlite3_exec(m_db, text, nullptr, nullptr, nullptr);
}

void CStorageSQLite::failStepForTesting(int nth, StorageResult failure) {
    m_failStep = nth;
    // Any failure other than StorageBusy maps to SQLITE_IOERR_WRITE, which isBusy rejects, so it
    // is handled as StorageFailed.
    m_failResult = failure == StorageBusy ? SQLITE_BUSY : SQLITE_IOERR_WRITE;
    m_failedStep = false;
}

void CStorageSQLite::setDefaultBusyTimeoutForTesting(int milliseconds) {
    // The value is atomic, so a store made in one thread is seen by constructors running in any
    // other.
    g_defaultBusyTimeoutMs = milliseconds;
}

void CStorageSQLite::setBusyTimeoutForTesting(int milliseconds) {
    // The value is stored so that a later Open applies it as well.
    m_busyTimeoutMs = milliseconds;
    if (m_db != nullptr) {
        sqlite3_busy_timeout(m_db, milliseconds);
    }
}

} // namespace tdv
