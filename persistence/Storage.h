// The table storage layer: rows described as lists of column descriptors, turned into SQL
// statements and run through SQLite, so that the settings code keeps rows without writing SQL.
// Every value travels as a bound statement parameter: the statement texts keep their shape with
// "?" where a literal would stand, and no value can change what a statement does.
//
// Results are small codes, never exceptions or messages; the one implementation is CStorageSQLite
// (StorageSQLite.h). One object is used by one thread at a time (the settings store serializes its
// users).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tdv {

// Every operation's outcome; a caller that drops one hides a failed write or a busy file.
enum [[nodiscard]] StorageResult : int{
    StorageOk = 0,
    StorageFailed = 2,       // no database, an execution error, or not supported
    StorageBadStatement = 3, // the statement did not prepare (also unexpected step results)
    StorageNoRow = 4,        // no (further) row; an update that changed nothing
    StorageBusy = 7,         // the database was busy or locked
};

// Value types; the value of a descriptor points at the caller's variable of that type.
enum StorageType : std::int32_t {
    WideString = 1,    // std::string (UTF-8), stored as text
    NarrowString = 2,  // std::string of bytes, stored as text with one character per byte
    Blob = 3,          // BlobBuffer
    Blob2 = 4,         // BlobBuffer
    WideStringRef = 5, // const std::string* const* (a handle to the text); written only
    WideText = 6,      // const char* (UTF-8, zero-terminated); written only
    NarrowText = 7,    // const char* (bytes, zero-terminated); written only
    Bool = 8,          // bool
    Int16 = 9,         // std::int16_t
    UInt16 = 10,       // std::uint16_t
    Int8 = 11,         // std::int8_t
    Int32 = 12,        // std::int32_t
    Int64 = 13,        // std::int64_t
};

struct BlobBuffer {
    std::uint8_t* bytes = nullptr; // caller-owned area
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
};

// A column: its position in a result row (when read), its column-spec string (the name, then
// comma-separated markers: "key", "auto", "unique", "fk,Table(Col)", "c", and a comparison
// operator "<=", ">=", "!=", "<", ">" for conditions), its value type and the caller's variable
// (null: no value). For WideText and NarrowText the value is the text pointer itself (cast).
struct StorageColumn {
    std::int32_t index = 0;
    std::string spec;
    std::int32_t type = 0;
    void* value = nullptr;
};

using StorageColumns = std::vector<StorageColumn>;

// A statement as built: the text, and for each "?" in order the column whose value it takes.
struct StorageStatement {
    std::string text;
    std::vector<const StorageColumn*> parameters;
};

// Statement builders (exposed for tests of the statement shapes). An absent condition list
// (null) adds no WHERE clause; conditionOnly keeps only ",c" columns in it.
[[nodiscard]] StorageStatement buildSelect(const std::string& table, const StorageColumns& columns,
                                           const StorageColumns* conditions);
[[nodiscard]] StorageStatement buildSelectAll(const std::string& table,
                                              const StorageColumns* conditions,
                                              bool conditionOnly = false);
[[nodiscard]] StorageStatement buildCount(const std::string& table,
                                          const StorageColumns* conditions,
                                          const std::string& columnSpec);
[[nodiscard]] StorageStatement buildInsert(const std::string& table, const StorageColumns& columns);
[[nodiscard]] StorageStatement buildUpdate(const std::string& table,
                                           const StorageColumns& assignments,
                                           const StorageColumns* conditions);
[[nodiscard]] StorageStatement buildDelete(const std::string& table,
                                           const StorageColumns* conditions);
[[nodiscard]] std::string buildCreateTable(const std::string& table, const StorageColumns& columns);
[[nodiscard]] std::string buildCreateIndex(const std::string& table, const std::string& columnSpec,
                                           const std::string& indexName);

} // namespace tdv
