// Statement texts built from column lists. Every value becomes a "?" bound later; the texts
// otherwise keep the exact shape the settings file has always been written with.
#include "persistence/Storage.h"

#include <string_view>

namespace tdv {
namespace {

// Markers count only after the first comma, so a column name never reads as a marker.
std::string_view markers(const std::string& spec) {
    // Returns the spec from its first comma on, so "Name,c,key" gives ",c,key". A spec with no
    // comma has no markers and gives an empty view. The view points into the caller's string.
    const auto comma = spec.find(',');
    if (comma == std::string::npos) {
        return {};
    }
    return std::string_view(spec).substr(comma);
}

// A plain substring search within the marker section, so a marker matches wherever its text
// appears after the first comma.
bool hasMarker(const std::string& spec, std::string_view marker) {
    return markers(spec).find(marker) != std::string_view::npos;
}

// With no comma, find gives npos and substr keeps the whole spec as the name.
std::string columnName(const std::string& spec) {
    return spec.substr(0, spec.find(','));
}

bool isBlob(std::int32_t type) {
    return type == Blob || type == Blob2;
}

// Known types are the enum values from WideString to Int64 inclusive, so this check depends on
// that order of the enum.
bool isKnownType(std::int32_t type) {
    return type >= WideString && type <= Int64;
}

// Types from WideString to NarrowText are declared STRING, or BLOB for the two blob codes. The
// remaining known types are declared INTEGER, and an unknown type gets no declared type at all.
const char* declaredType(std::int32_t type) {
    if (type >= WideString && type <= NarrowText) {
        return isBlob(type) ? " BLOB" : " STRING";
    }
    return isKnownType(type) ? " INTEGER" : "";
}

// The two-character operators are tested first so that "<=" is not taken for "<".
const char* comparison(const std::string& spec) {
    // For ",c,<=" the search returns "<=". If "<" were tested first it would match that spec too.
    // A spec with no operator marker compares with "=".
    for (const char* op : {"<=", ">=", "!=", "<", ">"}) {
        if (hasMarker(spec, op)) {
            return op;
        }
    }
    return "=";
}

// A column's literal: "?" taking the column's value, or nothing for a type the layer does not know.
void appendLiteral(StorageStatement& statement, const StorageColumn& column) {
    // Only the column's address is kept, so the columns must outlive the statement until its
    // parameters are bound. The parameters line up with the "?"s in the order they were appended.
    if (!isKnownType(column.type)) {
        return;
    }
    statement.text += '?';
    statement.parameters.push_back(&column);
}

// A null conditions list adds no WHERE clause. Columns with no value and blob columns are never
// used as conditions. With conditionOnly set, only columns marked ",c" are used.
void appendWhere(StorageStatement& statement, const StorageColumns* conditions,
                 bool conditionOnly) {
    if (conditions == nullptr) {
        return;
    }
    statement.text += " WHERE ";
    bool first = true;
    for (const auto& column : *conditions) {
        if (column.value == nullptr || isBlob(column.type)) {
            continue;
        }
        if (conditionOnly && !hasMarker(column.spec, ",c")) {
            continue;
        }
        if (!first) {
            statement.text += " AND ";
        }
        first = false;
        statement.text += columnName(column.spec);
        statement.text += comparison(column.spec);
        appendLiteral(statement, column);
    }
}

std::string joinedNames(const StorageColumns& columns) {
    std::string names;
    for (const auto& column : columns) {
        if (!names.empty()) {
            names += ", ";
        }
        names += columnName(column.spec);
    }
    return names;
}

} // namespace

StorageStatement buildSelect(const std::string& table, const StorageColumns& columns,
                             const StorageColumns* conditions) {
    StorageStatement statement;
    // An empty column list selects every column.
    statement.text =
        "SELECT " + (columns.empty() ? std::string("* ") : joinedNames(columns)) + " FROM " + table;
    appendWhere(statement, conditions, false);
    statement.text += ';';
    return statement;
}

StorageStatement buildSelectAll(const std::string& table, const StorageColumns* conditions,
                                bool conditionOnly) {
    StorageStatement statement;
    statement.text = "SELECT * FROM " + table;
    appendWhere(statement, conditions, conditionOnly);
    statement.text += ';';
    return statement;
}

StorageStatement buildCount(const std::string& table, const StorageColumns* conditions,
                            const std::string& columnSpec) {
    StorageStatement statement;
    // Counts the non-null values of the named column in the rows that match the conditions.
    statement.text = "SELECT COUNT(" + columnName(columnSpec) + ") " + " FROM " + table;
    appendWhere(statement, conditions, false);
    statement.text += ';';
    return statement;
}

StorageStatement buildInsert(const std::string& table, const StorageColumns& columns) {
    StorageStatement statement;
    // Every column is named and bound here, whatever its value pointer holds, and in list order,
    // so names and values stay paired.
    statement.text = "INSERT INTO " + table + " (" + joinedNames(columns) + ") VALUES (";
    bool first = true;
    for (const auto& column : columns) {
        if (!first) {
            statement.text += ", ";
        }
        first = false;
        appendLiteral(statement, column);
    }
    statement.text += ");";
    return statement;
}

StorageStatement buildUpdate(const std::string& table, const StorageColumns& assignments,
                             const StorageColumns* conditions) {
    StorageStatement statement;
    statement.text = "UPDATE " + table + " SET ";
    bool first = true;
    for (const auto& column : assignments) {
        // Columns marked ",c" are left out of SET. The same list can then serve as both
        // assignments and conditions, with the key in WHERE and the other fields assigned.
        if (column.value == nullptr || hasMarker(column.spec, ",c")) {
            continue;
        }
        if (!first) {
            statement.text += ", ";
        }
        first = false;
        statement.text += columnName(column.spec) + "=";
        appendLiteral(statement, column);
    }
    appendWhere(statement, conditions, false);
    statement.text += ';';
    return statement;
}

StorageStatement buildDelete(const std::string& table, const StorageColumns* conditions) {
    StorageStatement statement;
    statement.text = "DELETE FROM " + table;
    appendWhere(statement, conditions, false);
    statement.text += ';';
    return statement;
}

std::string buildCreateTable(const std::string& table, const StorageColumns& columns) {
    std::string definitions;
    std::string foreignKey; // only the last "fk" column's reference stands
    // Markers are added in a fixed order: type, key, auto, unique. An Int64 spec "Id,key,auto"
    // becomes "Id INTEGER PRIMARY KEY AUTOINCREMENT".
    for (const auto& column : columns) {
        if (!definitions.empty()) {
            definitions += ", ";
        }
        const std::string name = columnName(column.spec);
        definitions += name;
        definitions += declaredType(column.type);
        if (hasMarker(column.spec, "key")) {
            definitions += " PRIMARY KEY";
        }
        if (hasMarker(column.spec, "auto")) {
            definitions += " AUTOINCREMENT";
        }
        if (hasMarker(column.spec, "unique")) {
            definitions += " UNIQUE";
        }
        const auto section = markers(column.spec);
        if (const auto fk = section.find("fk"); fk != std::string_view::npos) {
            // The reference starts after "fk," and runs to the end of the spec.
            const auto reference = fk + 3 <= section.size() ? section.substr(fk + 3) : "";
            foreignKey = ", FOREIGN KEY(" + name + ") REFERENCES " + std::string(reference);
        }
    }
    // The foreign-key clause follows all the column definitions, since SQLite wants table
    // constraints after the columns.
    return "CREATE TABLE " + table + " (" + definitions + foreignKey + ");";
}

std::string buildCreateIndex(const std::string& table, const std::string& columnSpec,
                             const std::string& indexName) {
    // The index is named by the caller and covers only the column's name part of the spec.
    return "CREATE INDEX " + indexName + " ON " + table + "(" + columnName(columnSpec) + ");";
}

} // namespace tdv
