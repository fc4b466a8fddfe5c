// The table storage layer: the statement texts its builders produce, and its behaviour on a real
// database file, checked where it matters through a second, raw SQLite connection.
#include "persistence/Storage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sqlite3.h>
#include <thread>

#include <gtest/gtest.h>

#include "persistence/StorageSQLite.h"
#include "platform/Utf.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

using namespace std::chrono_literals;

// Checks the table storage layer in two halves. The free builder functions turn a table name and a
// list of StorageColumn descriptors into SQL text plus the ordered list of columns whose values
// fill each "?". CStorageSQLite prepares, binds, steps and reads those statements on a database
// file in a temporary directory. Each descriptor carries a read index, a spec made of a name and
// comma-separated markers, a type code and an untyped pointer to the caller's variable, so reads
// land straight in test locals. Results are checked through a second raw SQLite connection that
// bypasses the layer, and a last group holds the file from that connection to drive the busy paths
// under short timeouts.
StorageColumn column(std::string spec, StorageType type, void* value, std::int32_t index = 0) {
    return StorageColumn{index, std::move(spec), type, value};
}

// WideText and NarrowText descriptors carry the text pointer itself.
void* textValue(const char* text) {
    // The const_cast only fits the void* field; the tests pass such pointers only as values to
    // bind, in conditions and inserts, never as targets to read into.
    return const_cast<char*>(text);
}

// ---------------------------------------------------------------------------------------------
// Statement texts

struct ShapeCase {
    // Label streamed into each failure message so the failing case can be found.
    const char* name;
    // The builder's output, produced when the case is built; both its text and its parameter list
    // are compared.
    StorageStatement statement;
    // Expected statement text, byte for byte, including any double spaces the builder writes.
    std::string text;
    // The columns whose values the "?" take, in order.
    std::vector<const StorageColumn*> parameters;
};

// Besides matching text and parameters, checks that the number of "?" marks equals the number of
// bound columns. A case like "k=;" for an unknown type passes only because it adds neither a mark
// nor a parameter. Parameters are compared as pointers, so they must point into the very
// StorageColumns vectors the case built.
void expectShapes(const std::vector<ShapeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.statement.text, c.text) << c.name;
        EXPECT_EQ(c.statement.parameters, c.parameters) << c.name;
        // Counting marks in the text works because no expected name contains a '?', and values are
        // bound, not written into the statement.
        const auto marks = std::count(c.statement.text.begin(), c.statement.text.end(), '?');
        EXPECT_EQ(static_cast<std::size_t>(marks), c.statement.parameters.size()) << c.name;
    }
}

// Spec grammar as these cases show it: the name runs to the first comma and each later field is a
// marker. In "p,fk,TasksMain(No)" the name is p; "c" marks a condition-only column, and an
// operator field such as "<=" replaces "=". The builder reads only names and type codes, never the
// values, so one shared number serves every column.
TEST(StorageStatements, WhereClauseTakesEligibleColumnsWithTheirOperators) {
    std::string text = "x";
    std::int64_t number = 1;
    BlobBuffer blob;
    const StorageColumns equal{column("z", WideText, textValue("Lang"))};
    const StorageColumns two{column("p,fk,TasksMain(No)", Int64, &number),
                             column("k", WideString, &text)};
    const StorageColumns operators{
        column("a,<=", Int64, &number), column("b,>=", Int64, &number),
        column("c,!=", Int64, &number), column("d,<", Int64, &number),
        column("e,>", Int64, &number),  column("f,c,<=", Int64, &number)};
    // Markers before the first comma are part of the name.
    const StorageColumns nameOnly{column("x<y", Int64, &number)};
    // Left out of WHERE: a null value pointer (m) and both blob types (q, r). s keeps its "?"
    // although its Int32 code points at an int64, because only the name and type code reach the
    // text.
    const StorageColumns skipped{column("m", WideString, nullptr), column("q", Blob, &blob),
                                 column("r", Blob2, &blob), column("s", Int32, &number)};
    // o,c has no value, so it is dropped in both modes; n,c,> shows that an operator may follow
    // the c marker.
    const StorageColumns mixed{column("p", Int64, &number), column("k,c", WideString, &text),
                               column("n,c,>", Int8, &number), column("o,c", Int64, nullptr)};
    // 99 is not a known type code: the builder still writes the name and operator but no
    // placeholder.
    const StorageColumns unknownType{column("k", static_cast<StorageType>(99), &number)};
    // Empty but present, unlike the nullptr list in the first case, and the two give different
    // texts.
    const StorageColumns empty;

    // The last two cases pin down uneven outputs: a null list omits WHERE, while an empty one
    // writes "WHERE " with nothing after it. An unknown type yields "k=" with no mark and no
    // parameter. With the flag true only the ",c" columns are used, so the plain p drops out.
    expectShapes({
        {"absent list", buildSelectAll("a", nullptr), "SELECT * FROM a;", {}},
        {"one condition", buildSelectAll("e", &equal), "SELECT * FROM e WHERE z=?;", {&equal[0]}},
        {"joined with AND",
         buildSelectAll("b", &two),
         "SELECT * FROM b WHERE p=? AND k=?;",
         {&two[0], &two[1]}},
        {"operators, two-character ones first",
         buildSelectAll("a", &operators),
         "SELECT * FROM a WHERE a<=? AND b>=? AND c!=? AND d<? AND e>? AND f<=?;",
         {&operators[0], &operators[1], &operators[2], &operators[3], &operators[4],
          &operators[5]}},
        {"operator inside the name",
         buildSelectAll("a", &nameOnly),
         "SELECT * FROM a WHERE x<y=?;",
         {&nameOnly[0]}},
        {"valueless and blob columns left out",
         buildSelectAll("a", &skipped),
         "SELECT * FROM a WHERE s=?;",
         {&skipped[3]}},
        {"all columns without condition-only",
         buildSelectAll("a", &mixed, false),
         "SELECT * FROM a WHERE p=? AND k=? AND n>?;",
         {&mixed[0], &mixed[1], &mixed[2]}},
        {"condition-only keeps ,c columns",
         buildSelectAll("a", &mixed, true),
         "SELECT * FROM a WHERE k=? AND n>?;",
         {&mixed[1], &mixed[2]}},
        {"unknown type has no literal",
         buildSelectAll("a", &unknownType),
         "SELECT * FROM a WHERE k=;",
         {}},
        {"empty list still writes WHERE",
         buildSelectAll("a", &empty),
         "SELECT * FROM a WHERE ;",
         {}},
    });
}

TEST(StorageStatements, SelectCountInsertUpdateDeleteTexts) {
    std::string text;
    std::int32_t number = 0;
    std::int64_t id = 3;
    bool flag = true;
    BlobBuffer blob;
    const StorageColumns aq{column("aq", Int32, &number)};
    // The key marker has no effect in a condition: the column still becomes z=?.
    const StorageColumns byName{column("z,key", WideText, textValue("Disp"))};
    const StorageColumns labels{column("k", WideString, &text), column("aq", Int32, &number)};
    const StorageColumns byTask{column("p,fk,TasksMain(No)", Int64, &id)};
    const StorageColumns setting{column("p,fk,TasksMain(No)", Int64, &id),
                                 column("k", WideText, textValue("Trigger")),
                                 column("q", Int32, &number)};
    const StorageColumns exception{column("r,fk,TasksMain(No)", Int64, &id),
                                   column("q", Blob, &blob), column("s", Bool, &flag)};
    // A null value pointer still gets a "?" and a parameter in INSERT, unlike in WHERE and SET.
    const StorageColumns valueless{column("k", WideString, nullptr)};
    // Type code 0 behaves like 99 above: x stays in the column list, but its VALUES slot is empty
    // and it is missing from the parameters. The result is one mark for two columns.
    const StorageColumns unknownType{column("k", WideString, &text),
                                     column("x", static_cast<StorageType>(0), &number)};
    // Valueless and ",c" columns stay out of SET; blobs take a "?" like any value.
    const StorageColumns assignments{column("k", WideString, &text),
                                     column("m", WideString, nullptr),
                                     column("z,c", WideString, &text),
                                     column("l", WideString, &text), column("q", Blob2, &blob)};
    // Condition columns for update and delete; their "?" come after every SET mark.
    const StorageColumns byId{column("j", Int64, &id)};
    const StorageColumns byException{column("r", Int64, &id)};

    // SELECT with an empty column list writes "*" followed by two spaces, and COUNT also leaves
    // two spaces before FROM, so the expected texts keep them. In the update case the parameters
    // are assignments[0], [3] and [4], then byId[0]: the skipped m and z,c leave gaps in the
    // indexes.
    expectShapes({
        {"select", buildSelect("e", aq, &byName), "SELECT aq FROM e WHERE z=?;", {&byName[0]}},
        {"select names joined",
         buildSelect("labels", labels, nullptr),
         "SELECT k, aq FROM labels;",
         {}},
        {"select with empty column list", buildSelect("a", {}, nullptr), "SELECT *  FROM a;", {}},
        {"count",
         buildCount("a", &byTask, "j,key,auto"),
         "SELECT COUNT(j)  FROM a WHERE p=?;",
         {&byTask[0]}},
        {"count without conditions", buildCount("b", nullptr, "q"), "SELECT COUNT(q)  FROM b;", {}},
        {"insert",
         buildInsert("b", setting),
         "INSERT INTO b (p, k, q) VALUES (?, ?, ?);",
         {&setting[0], &setting[1], &setting[2]}},
        {"insert with a blob",
         buildInsert("d", exception),
         "INSERT INTO d (r, q, s) VALUES (?, ?, ?);",
         {&exception[0], &exception[1], &exception[2]}},
        {"insert of a valueless column still binds",
         buildInsert("f", valueless),
         "INSERT INTO f (k) VALUES (?);",
         {&valueless[0]}},
        {"insert of an unknown type has no literal",
         buildInsert("f", unknownType),
         "INSERT INTO f (k, x) VALUES (?, );",
         {&unknownType[0]}},
        {"update",
         buildUpdate("a", assignments, &byId),
         "UPDATE a SET k=?, l=?, q=? WHERE j=?;",
         {&assignments[0], &assignments[3], &assignments[4], &byId[0]}},
        {"update without conditions",
         buildUpdate("e", aq, nullptr),
         "UPDATE e SET aq=?;",
         {&aq[0]}},
        {"delete", buildDelete("d", &byException), "DELETE FROM d WHERE r=?;", {&byException[0]}},
        {"delete all", buildDelete("a", nullptr), "DELETE FROM a;", {}},
    });
}

// Unlike WHERE and SET, every column appears in a table definition whether or not it has a value.
TEST(StorageStatements, CreateTableDeclaresTypesKeysAndTheLastForeignKey) {
    // Definitions do not need values: the declared type comes from the type code alone.
    struct Case {
        const char* name;
        StorageColumns columns;
        std::string text;
    };
    // Worked case: "j,unique,auto,key" gives PRIMARY KEY AUTOINCREMENT UNIQUE, so the clauses come
    // in a fixed order whatever order the markers are written in. Types 0 and 14 give a bare name.
    // "key" or "fk" before any comma is only a name. With two fk columns only r's FOREIGN KEY
    // clause is written.
    const Case cases[] = {
        {"the settings table b",
         {column("j,key,auto", Int64, nullptr), column("p,fk,TasksMain(No)", Int64, nullptr),
          column("k", WideString, nullptr), column("q", Int32, nullptr)},
         "CREATE TABLE b (j INTEGER PRIMARY KEY AUTOINCREMENT, p INTEGER, k STRING, q INTEGER, "
         "FOREIGN KEY(p) REFERENCES TasksMain(No));"},
        {"text key",
         {column("z,key", WideString, nullptr)},
         "CREATE TABLE b (z STRING PRIMARY KEY);"},
        {"unique",
         {column("k,unique", NarrowString, nullptr)},
         "CREATE TABLE b (k STRING UNIQUE);"},
        {"all markers in declaration order",
         {column("j,unique,auto,key", Int64, nullptr)},
         "CREATE TABLE b (j INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE);"},
        {"string types",
         {column("a", WideString, nullptr), column("b", NarrowString, nullptr),
          column("c", WideStringRef, nullptr), column("d", WideText, nullptr),
          column("e", NarrowText, nullptr)},
         "CREATE TABLE b (a STRING, b STRING, c STRING, d STRING, e STRING);"},
        {"blob types",
         {column("q", Blob, nullptr), column("r", Blob2, nullptr)},
         "CREATE TABLE b (q BLOB, r BLOB);"},
        {"integer types",
         {column("a", Bool, nullptr), column("b", Int16, nullptr), column("c", UInt16, nullptr),
          column("d", Int8, nullptr), column("e", Int32, nullptr), column("f", Int64, nullptr)},
         "CREATE TABLE b (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER, f INTEGER);"},
        {"unknown types declare nothing",
         {column("a", static_cast<StorageType>(0), nullptr),
          column("b", static_cast<StorageType>(14), nullptr)},
         "CREATE TABLE b (a, b);"},
        {"markers count only after the first comma",
         {column("key", Int64, nullptr), column("monkey,x", Int64, nullptr),
          column("fk", Int64, nullptr)},
         "CREATE TABLE b (key INTEGER, monkey INTEGER, fk INTEGER);"},
        {"only the last foreign key stands",
         {column("p,fk,TasksMain(No)", Int64, nullptr), column("r,fk,Labels(j)", Int64, nullptr)},
         "CREATE TABLE b (p INTEGER, r INTEGER, FOREIGN KEY(r) REFERENCES Labels(j));"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildCreateTable("b", c.columns), c.text) << c.name;
    }
}

TEST(StorageStatements, CreateIndexUsesTheColumnName) {
    // The index is built on the name before the first comma, so markers such as fk and its
    // reference never reach the statement.
    EXPECT_EQ(buildCreateIndex("b", "p,fk,TasksMain(No)", "bp"), "CREATE INDEX bp ON b(p);");
    EXPECT_EQ(buildCreateIndex("labels", "k", "lk"), "CREATE INDEX lk ON labels(k);");
}

// ---------------------------------------------------------------------------------------------
// CStorageSQLite on a database file

// A second connection to the same file, independent of the layer under test.
class RawDatabase {
public:
    // Opens read-write without SQLITE_OPEN_CREATE, so the file must already exist; the tests
    // construct this only after the layer has written the file. A failed open is recorded with
    // EXPECT, and the test goes on with its later queries failing.
    explicit RawDatabase(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK)
            << path;
    }
    // sqlite3_close_v2 accepts a null handle, so teardown after a failed open is harmless.
    ~RawDatabase() { sqlite3_close_v2(m_db); }
    // Copying would close the one handle twice.
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Returns the raw SQLite code so busy tests can compare it with SQLITE_BUSY. No busy timeout
    // is set on this connection, so a lock held elsewhere returns SQLITE_BUSY at once.
    int exec(const std::string& sql) {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }

    // The first column of each row, as UTF-8 text ("NULL" for a null value).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        // A failed prepare leaves statement null; the loop guard and sqlite3_finalize both accept
        // that, so the result is an empty list.
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(m_db);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            // The byte count is used instead of stopping at a zero byte, so values compare whole.
            // sqlite3_column_text returns UTF-8 even though the file is UTF-16le, which is why the
            // tests compare against UTF-8 literals.
            values.emplace_back(text == nullptr ? std::string("NULL")
                                                : std::string(reinterpret_cast<const char*>(text),
                                                              sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return values;
    }

    // Single-value query; "no row" stands for an empty result, so EXPECT_EQ shows it plainly
    // instead of reading an empty vector.
    std::string value(const std::string& sql) {
        const auto values = column(sql);
        return values.empty() ? std::string("no row") : values.front();
    }

private:
    sqlite3* m_db = nullptr;
};

// Each test gets a fresh temporary directory and a storage already opened on settings.dat inside
// it; a failed Open stops the test in SetUp.
class StorageSQLiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_dir / "settings.dat";
        ASSERT_EQ(m_storage.Open(m_path), StorageOk);
    }

    // Table "t": j,key,auto; k text; n integer; q blob.
    void createTable() {
        // The layout the helpers and read indexes below rely on: j is index 0 and numbered by
        // SQLite, k is 1, n is 2 and q is 3.
        ASSERT_EQ(m_storage.CreateTable(
                      "t", {column("j,key,auto", Int64, nullptr), column("k", WideString, nullptr),
                            column("n", Int64, nullptr), column("q", Blob, nullptr)}),
                  StorageOk);
    }

    void insert(const std::string& k, std::int64_t n) {
        // The descriptor needs a non-const pointer, so the text is copied into a local; n is a
        // by-value parameter and its address serves the same way. Both pointers live only until
        // this helper returns.
        std::string text = k;
        ASSERT_EQ(m_storage.Insert("t", {column("k", WideString, &text), column("n", Int64, &n)}),
                  StorageOk);
    }

    // Members are destroyed in reverse order of declaration, so m_storage is torn down before
    // m_dir.
    test::TempDir m_dir;
    // Set in SetUp; the tests reopen or inspect the same file through it.
    std::string m_path;
    CStorageSQLite m_storage;
};

// The text encoding recorded in the file header (offset 56, big-endian): 1 UTF-8, 2 UTF-16le.
std::uint32_t headerEncoding(const std::string& path) {
    // Reads the raw header without SQLite. A file shorter than 100 bytes leaves the rest of the
    // zeroed array, which gives 0.
    std::ifstream file(path, std::ios::binary);
    unsigned char header[100] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    // Worked example: bytes 00 00 00 02 at offsets 56 to 59 give 2.
    return (std::uint32_t{header[56]} << 24) | (std::uint32_t{header[57]} << 16) |
           (std::uint32_t{header[58]} << 8) | header[59];
}

TEST_F(StorageSQLiteTest, NewFileGetsTheUtf16LeEncoding) {
    createTable();
    EXPECT_TRUE(m_storage.IsOpen());
    EXPECT_EQ(headerEncoding(m_path), 2u);
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.value("PRAGMA encoding;"), "UTF-16le");
}

// Bytes 0xFF and 0xFE are not valid UTF-8. The layer must use the path as bytes, so that
// headerEncoding's ifstream finds the file under the same name.
TEST_F(StorageSQLiteTest, PathThatIsNotUtf8IsOpenedByItsBytes) {
    const std::string path = m_dir / "s\xFF\xFE.dat";
    CStorageSQLite other;
    ASSERT_EQ(other.Open(path), StorageOk);
    ASSERT_EQ(other.CreateTable("x", {column("k", WideString, nullptr)}), StorageOk);
    other.Close();
    EXPECT_EQ(headerEncoding(path), 2u);
}

// A parent directory that does not exist makes Open fail; afterwards the object must act as if it
// was never opened.
TEST_F(StorageSQLiteTest, OpenFailureLeavesTheObjectClosed) {
    CStorageSQLite other;
    EXPECT_EQ(other.Open(m_dir / "missing/folder/settings.dat"), StorageFailed);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.Execute("SELECT 1;"), StorageFailed);
}

// Creating a table that already exists fails at prepare and is reported as a bad statement. The
// stored schema text and the row are compared before and after.
TEST_F(StorageSQLiteTest, CreateTableOnAnExistingTableFailsAndChangesNothing) {
    createTable();
    insert("kept", 1);
    RawDatabase raw(m_path);
    const std::string schema = raw.value("SELECT sql FROM sqlite_master WHERE name='t';");

    EXPECT_EQ(m_storage.CreateTable("t", {column("other", Int64, nullptr)}), StorageBadStatement);
    EXPECT_FALSE(m_storage.HasStatement());
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name='t';"), schema);
    EXPECT_EQ(raw.column("SELECT k FROM t;"), std::vector<std::string>{"kept"});
}

TEST_F(StorageSQLiteTest, SchemaTextIsTheBuiltText) {
    const StorageColumns columns{column("j,key,auto", Int64, nullptr),
                                 column("p,fk,TasksMain(No)", Int64, nullptr),
                                 column("k", WideString, nullptr), column("q", Int32, nullptr)};
    ASSERT_EQ(m_storage.CreateTable("b", columns), StorageOk);
    RawDatabase raw(m_path);
    // sqlite_master keeps the CREATE text without its final semicolon, so one is appended before
    // comparing with the builder.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name='b';") + ";",
              buildCreateTable("b", columns));
}

// Keys start at 1 in a fresh AUTOINCREMENT table and rise by one per insert; LastInsertId reports
// each.
TEST_F(StorageSQLiteTest, LastInsertIdIsTheNewKey) {
    createTable();
    std::int64_t id = -1;
    insert("first", 1);
    ASSERT_EQ(m_storage.LastInsertId(id), StorageOk);
    EXPECT_EQ(id, 1);
    insert("second", 2);
    ASSERT_EQ(m_storage.LastInsertId(id), StorageOk);
    EXPECT_EQ(id, 2);
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.value("SELECT j FROM t WHERE k='second';"), "2");
}

TEST_F(StorageSQLiteTest, UpdateReportsWhetherARowChanged) {
    createTable();
    insert("a", 1);
    std::string text = "changed";
    std::int64_t missing = 99;
    std::int64_t present = 1;
    const StorageColumns set{column("k", WideString, &text)};
    const StorageColumns noMatch{column("j", Int64, &missing)};
    const StorageColumns match{column("j", Int64, &present)};

    // Update reports StorageNoRow when the WHERE matches nothing (j=99) and StorageOk when a row
    // changes; the statement is finalized either way.
    EXPECT_EQ(m_storage.Update("t", set, &noMatch), StorageNoRow);
    EXPECT_EQ(m_storage.Update("t", set, &match), StorageOk);
    EXPECT_FALSE(m_storage.HasStatement());
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT k FROM t;"), std::vector<std::string>{"changed"});
    // A delete reports success even when it removes nothing.
    EXPECT_EQ(m_storage.Delete("t", &noMatch), StorageOk);
    EXPECT_EQ(m_storage.Delete("t", &match), StorageOk);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM t;"), "0");
}

// Both variables keep their old values on a miss, so callers must check the result rather than the
// variables.
TEST_F(StorageSQLiteTest, SelectFirstOnAnEmptyTableLeavesTheVariables) {
    createTable();
    std::string text = "before";
    std::int64_t number = 7;
    EXPECT_EQ(
        m_storage.SelectFirst(
            "t", {column("k", WideString, &text, 0), column("n", Int64, &number, 1)}, nullptr),
        StorageNoRow);
    EXPECT_EQ(text, "before");
    EXPECT_EQ(number, 7);
    EXPECT_FALSE(m_storage.HasStatement());
}

TEST_F(StorageSQLiteTest, SelectFirstAndSelectNextWalkTheRows) {
    createTable();
    insert("one", 1);
    insert("two", 2);
    insert("three", 3);
    std::string text;
    std::int64_t number = 0;
    const StorageColumns columns{column("k", WideString, &text, 0), column("n", Int64, &number, 1)};

    // SelectFirst reads row one into the variables and keeps the statement open for SelectNext.
    ASSERT_EQ(m_storage.SelectFirst("t", columns, nullptr), StorageOk);
    EXPECT_EQ(text, "one");
    EXPECT_EQ(number, 1);
    EXPECT_TRUE(m_storage.HasStatement());
    ASSERT_EQ(m_storage.SelectNext(columns), StorageOk);
    EXPECT_EQ(text, "two");
    ASSERT_EQ(m_storage.SelectNext(columns), StorageOk);
    EXPECT_EQ(text, "three");
    EXPECT_EQ(number, 3);
    // Past the last row: StorageNoRow, the variables untouched and the statement finalized.
    EXPECT_EQ(m_storage.SelectNext(columns), StorageNoRow);
    EXPECT_EQ(text, "three");
    EXPECT_FALSE(m_storage.HasStatement());
    // With no statement left, SelectNext returns StorageFailed, not StorageBadStatement as Step
    // does.
    EXPECT_EQ(m_storage.SelectNext(columns), StorageFailed);
}

TEST_F(StorageSQLiteTest, ConditionsSelectTheMatchingRows) {
    createTable();
    // Rows n=1 to 5, with k "odd" for 1, 3 and 5 and "even" for 2 and 4.
    for (std::int64_t n = 1; n <= 5; ++n) {
        insert(n % 2 == 0 ? "even" : "odd", n);
    }
    std::int64_t number = 0;
    std::int64_t limit = 3;
    const StorageColumns columns{column("n", Int64, &number, 0)};
    // Means k='odd' AND n>=3: of 1, 3 and 5, only 3 and 5 pass.
    const StorageColumns conditions{column("k", WideText, textValue("odd")),
                                    column("n,>=", Int64, &limit)};
    std::vector<std::int64_t> found;
    // The usual read loop: SelectFirst, then SelectNext until a result other than StorageOk; the
    // final NoRow also finalizes the statement.
    for (int result = m_storage.SelectFirst("t", columns, &conditions); result == StorageOk;
         result = m_storage.SelectNext(columns)) {
        found.push_back(number);
    }
    EXPECT_EQ(found, (std::vector<std::int64_t>{3, 5}));
}

TEST_F(StorageSQLiteTest, TextValuesRoundTripAndNeverBecomeStatementText) {
    createTable();
    RawDatabase raw(m_path);
    // Captured before any insert, so the last check can show that no value altered the schema.
    const std::string schema = raw.value("SELECT group_concat(sql, ';') FROM sqlite_master;");
    // Quotes, text that reads like SQL, a lone '?', multi-byte UTF-8 and the empty string; each
    // must be stored and matched as a value.
    const std::string values[] = {
        "it's",
        "''",
        "x'); DROP TABLE t;--",
        "a' OR '1'='1",
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
        "?",
        "",
    };
    for (const auto& value : values) {
        insert(value, 1);
        std::int64_t id = 0;
        ASSERT_EQ(m_storage.LastInsertId(id), StorageOk);

        std::string read = "unset";
        std::int64_t readId = 0;
        // The same value is then used as a condition, so it passes through both INSERT and WHERE
        // binding; const_cast only fits the void* field.
        const StorageColumns condition{column("k", WideString, const_cast<std::string*>(&value))};
        ASSERT_EQ(m_storage.SelectFirst(
                      "t", {column("k", WideString, &read, 0), column("j", Int64, &readId, 1)},
                      &condition),
                  StorageOk)
            << value;
        EXPECT_EQ(read, value);
        EXPECT_EQ(readId, id) << value;
        EXPECT_EQ(raw.value("SELECT k FROM t WHERE j=" + std::to_string(id) + ";"), value);
        // typeof must be "text" for every value, the empty string included, so empty text is not
        // stored as NULL.
        EXPECT_EQ(raw.value("SELECT typeof(k) FROM t WHERE j=" + std::to_string(id) + ";"), "text");
    }
    // One row per value: no value produced extra rows or was lost.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM t;"), std::to_string(std::size(values)));
    EXPECT_EQ(raw.value("SELECT group_concat(sql, ';') FROM sqlite_master;"), schema);
}

TEST_F(StorageSQLiteTest, WideTextAndStringRefAreWritten) {
    createTable();
    const std::string name = "by reference";
    // WideStringRef takes the address of a pointer to the string, one level of indirection more
    // than WideString.
    const std::string* handle = &name;
    ASSERT_EQ(m_storage.Insert("t", {column("k", WideStringRef, &handle)}), StorageOk);
    ASSERT_EQ(m_storage.Insert("t", {column("k", WideText, textValue("by pointer"))}), StorageOk);
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT k FROM t ORDER BY j;"),
              (std::vector<std::string>{"by reference", "by pointer"}));
}

TEST_F(StorageSQLiteTest, NarrowStringsKeepEveryByte) {
    ASSERT_EQ(m_storage.CreateTable("n", {column("k", NarrowString, nullptr)}), StorageOk);
    std::string bytes;
    // Bytes 1 to 255; starting at 1 keeps a zero byte out of the value.
    for (int byte = 1; byte <= 0xFF; ++byte) {
        bytes += static_cast<char>(byte);
    }
    ASSERT_EQ(m_storage.Insert("n", {column("k", NarrowString, &bytes)}), StorageOk);
    // NarrowText takes the char pointer itself, as WideText does.
    ASSERT_EQ(m_storage.Insert("n", {column("k", NarrowText, textValue("\xE9t\xE9"))}), StorageOk);

    std::string read;
    const StorageColumns columns{column("k", NarrowString, &read, 0)};
    ASSERT_EQ(m_storage.SelectFirst("n", columns, nullptr), StorageOk);
    EXPECT_EQ(read, bytes);
    ASSERT_EQ(m_storage.SelectNext(columns), StorageOk);
    EXPECT_EQ(read, "\xE9t\xE9");
    // One character per byte: 0xE9 is stored as U+00E9.
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT length(k) FROM n;"), (std::vector<std::string>{"255", "3"}));
    // The raw connection reads UTF-8, where each of those characters takes two bytes.
    EXPECT_EQ(raw.value("SELECT k FROM n WHERE rowid=2;"), "\xC3\xA9t\xC3\xA9");
}

TEST_F(StorageSQLiteTest, NullColumnsLeaveTextAndReadIntegersAsZero) {
    createTable();
    std::int64_t one = 1;
    // n is inserted without a value and k and q are not named, so all three are stored NULL; j is
    // set to 1 explicitly.
    ASSERT_EQ(m_storage.Insert("t", {column("n", Int64, nullptr), column("j", Int64, &one)}),
              StorageOk);

    std::string wide = "wide";
    std::string narrow = "narrow";
    std::int64_t number = 5;
    bool flag = true;
    // Eight bytes of 9 with length 4: a buffer in use.
    std::uint8_t area[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    BlobBuffer blob{area, sizeof area, 4};
    // Giving two descriptors the same index reads one column twice, under different types.
    ASSERT_EQ(m_storage.SelectFirst("t",
                                    {column("k", WideString, &wide, 1),
                                     column("k", NarrowString, &narrow, 1),
                                     column("n", Int64, &number, 2), column("n", Bool, &flag, 2),
                                     column("q", Blob, &blob, 3)},
                                    nullptr),
              StorageOk);
    // A null read leaves string variables alone, while integers become 0 and Bool becomes false.
    EXPECT_EQ(wide, "wide");
    EXPECT_EQ(narrow, "narrow");
    EXPECT_EQ(number, 0);
    EXPECT_FALSE(flag);
    // A null blob sets length 0 and clears all 8 bytes of capacity, not only the 4 in use.
    EXPECT_EQ(blob.length, 0u);
    EXPECT_EQ(std::count(area, area + sizeof area, 0), 8);
}

TEST_F(StorageSQLiteTest, IndexOutsideTheRowReadsAsNull) {
    createTable();
    insert("text", 5);
    std::string text = "unchanged";
    std::int64_t past = 7;
    std::int32_t before = 8;
    // Opens a one-column statement on the row; its descriptor has no variable to fill.
    ASSERT_EQ(m_storage.SelectFirst("t", {column("k", WideString, nullptr, 0)}, nullptr),
              StorageOk);
    // Index 1 is past the only column, 4 is farther past and -1 is before it. All read as NULL, so
    // the text keeps its value and both integers become 0.
    EXPECT_EQ(m_storage.ReadRow({column("k", WideString, &text, 1), column("n", Int64, &past, 4),
                                 column("n", Int32, &before, -1)}),
              StorageOk);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(past, 0);
    EXPECT_EQ(before, 0);
}

TEST_F(StorageSQLiteTest, IntegersAreNarrowedToTheVariable) {
    ASSERT_EQ(m_storage.CreateTable("i", {column("v", Int64, nullptr)}), StorageOk);
    struct Case {
        std::int64_t stored;
        bool asBool;
        std::int8_t asInt8;
        std::int16_t asInt16;
        std::uint16_t asUInt16;
        std::int32_t asInt32;
    };
    // Worked values: 300 as Int8 is 300 - 256 = 44. 70000 as Int16 and UInt16 is 70000 - 65536 =
    // 4464, and as Int8 it is 70000 - 273*256 = 112. -1 as UInt16 is 65535. 0x100000001 keeps its
    // low bits, 1, in every narrow type. Bool is true only for exactly 1: 2, -1 and 0x100000001
    // all read false.
    const Case cases[] = {
        {1, true, 1, 1, 1, 1},
        {2, false, 2, 2, 2, 2},
        {-1, false, -1, -1, 65535, -1},
        {300, false, 44, 300, 300, 300},
        {70000, false, 112, 4464, 4464, 70000},
        {0x100000001LL, false, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        std::int64_t stored = c.stored;
        // Emptied first, so SelectOne sees only this case's row.
        ASSERT_EQ(m_storage.Execute("DELETE FROM i;"), StorageOk);
        ASSERT_EQ(m_storage.Insert("i", {column("v", Int64, &stored)}), StorageOk);
        // Bool starts opposite to the expected value, so a read that leaves it untouched fails.
        bool asBool = !c.asBool;
        std::int8_t asInt8 = 0;
        std::int16_t asInt16 = 0;
        std::uint16_t asUInt16 = 0;
        std::int32_t asInt32 = 0;
        std::int64_t asInt64 = 0;
        // All six descriptors keep the default index 0, so each reads the same column v.
        ASSERT_EQ(m_storage.SelectOne("i",
                                      {column("v", Bool, &asBool), column("v", Int8, &asInt8),
                                       column("v", Int16, &asInt16), column("v", UInt16, &asUInt16),
                                       column("v", Int32, &asInt32), column("v", Int64, &asInt64)},
                                      nullptr),
                  StorageOk);
        EXPECT_EQ(asBool, c.asBool) << c.stored;
        EXPECT_EQ(asInt8, c.asInt8) << c.stored;
        EXPECT_EQ(asInt16, c.asInt16) << c.stored;
        EXPECT_EQ(asUInt16, c.asUInt16) << c.stored;
        EXPECT_EQ(asInt32, c.asInt32) << c.stored;
        EXPECT_EQ(asInt64, c.stored);
    }
}

TEST_F(StorageSQLiteTest, IntegerTypesAreWrittenWithTheirSign) {
    ASSERT_EQ(m_storage.CreateTable("i", {column("v", Int64, nullptr)}), StorageOk);
    bool yes = true;
    std::int8_t int8 = -128;
    std::int16_t int16 = -32768;
    std::uint16_t uint16 = 65535;
    std::int32_t int32 = -2147483647 - 1;
    std::int64_t int64 = 9223372036854775807LL;
    // Each value is an extreme of its type. The expected text shows that the Int8, Int16 and Int32
    // minimums stay negative and the UInt16 maximum stays 65535 rather than -1.
    const std::pair<StorageType, void*> values[] = {{Bool, &yes},    {Int8, &int8},
                                                    {Int16, &int16}, {UInt16, &uint16},
                                                    {Int32, &int32}, {Int64, &int64}};
    for (const auto& [type, value] : values) {
        ASSERT_EQ(m_storage.Insert("i", {column("v", type, value)}), StorageOk);
    }
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT v FROM i ORDER BY rowid;"),
              (std::vector<std::string>{"1", "-128", "-32768", "65535", "-2147483648",
                                        "9223372036854775807"}));
}

TEST_F(StorageSQLiteTest, BlobsAreBoundOnlyWhenAskedAndReadToCapacityLessOne) {
    createTable();
    std::vector<std::uint8_t> stored(5000);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // A repeating pattern (i*7+1 cut to a byte), so a shifted or partial copy shows up in the
        // comparison.
        stored[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    BlobBuffer in{stored.data(), static_cast<std::uint32_t>(stored.size()),
                  static_cast<std::uint32_t>(stored.size())};
    // Plain Insert leaves the blob column NULL, and only InsertWithBlobs stores it, as the typeof
    // check shows.
    ASSERT_EQ(m_storage.Insert("t", {column("q", Blob, &in)}), StorageOk);
    ASSERT_EQ(m_storage.InsertWithBlobs("t", {column("q", Blob, &in)}), StorageOk);
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT typeof(q) FROM t ORDER BY j;"),
              (std::vector<std::string>{"null", "blob"}));

    // Capacity 4096 and length 0: a buffer not in use. Worked read: the 5000-byte value is cut to
    // 4096 - 1 = 4095 bytes.
    std::vector<std::uint8_t> area(4096, 0xAA);
    BlobBuffer out{area.data(), 4096, 0};
    std::int64_t second = 2;
    const StorageColumns bySecond{column("j", Int64, &second)};
    ASSERT_EQ(m_storage.SelectFirst("t", {column("q", Blob, &out)}, &bySecond), StorageOk);
    EXPECT_EQ(out.length, 4095u);
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + 4095, stored.begin()));
    // The buffer was not in use, so nothing cleared the last byte.
    EXPECT_EQ(area[4095], 0xAA);

    // A buffer in use is cleared whole before a shorter value is copied.
    const std::uint8_t shortValue[] = {1, 2, 3};
    // Length equals capacity 3: a three-byte value to write.
    BlobBuffer replacement{const_cast<std::uint8_t*>(shortValue), 3, 3};
    ASSERT_EQ(m_storage.UpdateWithBlobs("t", {column("q", Blob2, &replacement)}, &bySecond),
              StorageOk);
    // Index 3 is q. out still has length 4095 from the read above, so it now counts as in use.
    ASSERT_EQ(m_storage.SelectOne("t", {column("q", Blob2, &out, 3)}, &bySecond), StorageOk);
    EXPECT_EQ(out.length, 3u);
    EXPECT_EQ(area[0], 1);
    EXPECT_EQ(area[2], 3);
    // 4096 - 3 = 4093 zero bytes after the copied value: the whole capacity was cleared, including
    // the last byte that stayed 0xAA before.
    EXPECT_EQ(std::count(area.begin() + 3, area.end(), 0), 4093);
}

TEST_F(StorageSQLiteTest, BlobOfUtf16UnitsReadsAsText) {
    createTable();
    // A pattern stored as its UTF-16LE code units comes back as the same text.
    const std::string pattern = "*.t\xC3\xA9mp";
    const std::u16string units = utf8ToUtf16(pattern);
    std::vector<std::uint8_t> bytes;
    // Low byte first, then high byte, which is UTF-16LE order.
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    BlobBuffer blob{bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                    static_cast<std::uint32_t>(bytes.size())};
    ASSERT_EQ(m_storage.InsertWithBlobs("t", {column("q", Blob, &blob)}), StorageOk);
    std::string read;
    // Read as WideString, the blob's bytes are taken as UTF-16 code units and come back as the
    // UTF-8 pattern.
    ASSERT_EQ(m_storage.SelectFirst("t", {column("q", WideString, &read, 0)}, nullptr), StorageOk);
    EXPECT_EQ(read, pattern);
}

TEST_F(StorageSQLiteTest, EmptyColumnListSelectsEveryColumn) {
    createTable();
    insert("all", 12);
    // An empty column list selects *, leaving the statement open on the row for ReadRow.
    ASSERT_EQ(m_storage.SelectFirst("t", {}, nullptr), StorageOk);
    std::int64_t id = 0;
    std::string text;
    std::int64_t number = 0;
    // Indexes follow the table order j, k, n from createTable.
    EXPECT_EQ(m_storage.ReadRow({column("j", Int64, &id, 0), column("k", WideString, &text, 1),
                                 column("n", Int64, &number, 2)}),
              StorageOk);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(text, "all");
    EXPECT_EQ(number, 12);
}

TEST_F(StorageSQLiteTest, SelectTableAndStepReadEveryRow) {
    createTable();
    insert("x", 1);
    insert("y", 2);
    std::vector<std::string> texts;
    std::string text;
    // SelectTable opens the statement and stands on the first row, and Step advances. Neither
    // reads into variables, so ReadColumn reads each row.
    for (int result = m_storage.SelectTable("t"); result == StorageOk; result = m_storage.Step()) {
        ASSERT_EQ(m_storage.ReadColumn(column("k", WideString, &text, 1)), StorageOk);
        texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"x", "y"}));
    // Step never finalizes.
    EXPECT_TRUE(m_storage.HasStatement());
    m_storage.Finalize();
    EXPECT_FALSE(m_storage.HasStatement());
    // Without a statement Step reports StorageBadStatement, where SelectNext reports
    // StorageFailed.
    EXPECT_EQ(m_storage.Step(), StorageBadStatement);
    // A table that does not exist fails at prepare.
    EXPECT_EQ(m_storage.SelectTable("missing"), StorageBadStatement);
}

TEST_F(StorageSQLiteTest, RowExistsInConditionOnlyModeUsesConditionColumns) {
    createTable();
    insert("x", 1);
    std::int64_t other = 2;
    std::string name = "x";
    // n=2 does not match the stored row (n=1), while the condition-only k matches "x".
    const StorageColumns conditions{column("n", Int64, &other), column("k,c", WideString, &name)};
    // With the flag false both conditions apply and no row matches; with it true only k,c is used.
    EXPECT_EQ(m_storage.RowExists("t", &conditions, false), StorageNoRow);
    EXPECT_EQ(m_storage.RowExists("t", &conditions, true), StorageOk);
    // A found row leaves its statement open, unlike SelectOne.
    EXPECT_TRUE(m_storage.HasStatement());
    // The name is bound through its pointer at each call, so changing the variable changes the
    // next search.
    name = "y";
    EXPECT_EQ(m_storage.RowExists("t", &conditions, true), StorageNoRow);
    EXPECT_EQ(m_storage.RowExists("missing", &conditions, true), StorageBadStatement);
}

TEST_F(StorageSQLiteTest, SelectOneReadsByIndexAndFinalizes) {
    createTable();
    insert("x", 4);
    std::string text;
    std::int64_t number = 0;
    std::int64_t four = 4;
    std::int64_t five = 5;
    const StorageColumns byFour{column("n", Int64, &four)};
    const StorageColumns byFive{column("n", Int64, &five)};
    // List order differs from read order: n is read from index 2 and k from index 1.
    const StorageColumns columns{column("n", Int64, &number, 2), column("k", WideString, &text, 1)};
    EXPECT_EQ(m_storage.SelectOne("t", columns, &byFour), StorageOk);
    EXPECT_EQ(text, "x");
    EXPECT_EQ(number, 4);
    EXPECT_FALSE(m_storage.HasStatement());
    EXPECT_EQ(m_storage.SelectOne("t", columns, &byFive), StorageNoRow);
    EXPECT_EQ(m_storage.SelectOne("missing", columns, &byFive), StorageBadStatement);
}

TEST_F(StorageSQLiteTest, ExecuteResults) {
    createTable();
    struct Case {
        const char* text;
        int result;
    };
    // SELECT k FROM t passes because t has no rows yet, so the step returns none, while SELECT 1
    // returns a row and fails. Empty text counts as a bad statement. The repeated insert prepares
    // fine but breaks the j key when stepped, so it is Failed rather than BadStatement.
    const Case cases[] = {
        {"SELECT 1;", StorageFailed}, // a returned row is a failure
        {"SELECT k FROM t;", StorageOk},
        {"UPDATE t SET k='x';", StorageOk},
        {"SELEKT 1;", StorageBadStatement},
        {"SELECT nothing FROM t;", StorageBadStatement},
        {"", StorageBadStatement},
        {"INSERT INTO t (j) VALUES (1);", StorageOk},
        {"INSERT INTO t (j) VALUES (1);", StorageFailed}, // constraint failure on step
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_storage.Execute(c.text), c.result) << c.text;
        // Every Execute finalizes, whatever its result.
        EXPECT_FALSE(m_storage.HasStatement()) << c.text;
    }
    // ExecuteCounted also checks the change count: the j=1 row exists and the j=2 row does not.
    EXPECT_EQ(m_storage.ExecuteCounted("UPDATE t SET k='y' WHERE j=1;"), StorageOk);
    EXPECT_EQ(m_storage.ExecuteCounted("UPDATE t SET k='y' WHERE j=2;"), StorageNoRow);
    EXPECT_EQ(m_storage.ExecuteCounted("SELECT 1;"), StorageFailed);
    EXPECT_EQ(m_storage.ExecuteCounted("SELEKT"), StorageBadStatement);
}

TEST_F(StorageSQLiteTest, EveryPreparingOperationFinalizesTheOpenStatement) {
    createTable();
    insert("x", 1);
    insert("y", 2);
    std::string text;
    const StorageColumns columns{column("k", WideString, &text, 0)};
    ASSERT_EQ(m_storage.SelectFirst("t", columns, nullptr), StorageOk);
    // An open read statement would hold the table: the drop succeeds only if it was finalized.
    EXPECT_EQ(m_storage.DropTable("t"), StorageOk);
    // The drop also left no statement behind, so the old read cursor is gone.
    EXPECT_FALSE(m_storage.HasStatement());
    // With its statement gone, SelectNext reports StorageFailed.
    EXPECT_EQ(m_storage.SelectNext(columns), StorageFailed);
}

TEST_F(StorageSQLiteTest, CountCountsMatchingRows) {
    createTable();
    insert("a", 1);
    insert("b", 1);
    insert("c", 2);
    std::int64_t count = -1;
    std::int64_t one = 1;
    const StorageColumns byOne{column("n", Int64, &one)};
    EXPECT_EQ(m_storage.Count("t", &byOne, count, "j"), StorageOk);
    EXPECT_EQ(count, 2);
    // The count column's markers are stripped, so "j,key,auto" counts j.
    EXPECT_EQ(m_storage.Count("t", nullptr, count, "j,key,auto"), StorageOk);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(m_storage.HasStatement());
    count = 99;
    EXPECT_EQ(m_storage.Count("missing", nullptr, count, "j"), StorageBadStatement);
    // A failed count resets the output to 0 rather than leaving 99.
    EXPECT_EQ(count, 0);
}

TEST_F(StorageSQLiteTest, CreateIndexAndDropTable) {
    createTable();
    // The ",c" marker is stripped from the index column.
    EXPECT_EQ(m_storage.CreateIndex("t", "k,c", "tk"), StorageOk);
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.value("SELECT tbl_name FROM sqlite_master WHERE type='index' AND name='tk';"),
              "t");
    // A second index with the same name fails at prepare and is reported as a bad statement.
    EXPECT_EQ(m_storage.CreateIndex("t", "k", "tk"), StorageBadStatement);
    EXPECT_EQ(m_storage.DropTable("t"), StorageOk);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name='t';"), "0");
    // Dropping a table that is already gone fails the same way.
    EXPECT_EQ(m_storage.DropTable("t"), StorageBadStatement);
}

TEST_F(StorageSQLiteTest, TransactionsCommitOrVanish) {
    createTable();
    ASSERT_EQ(m_storage.BeginTransaction(), StorageOk);
    insert("committed", 1);
    ASSERT_EQ(m_storage.CommitTransaction(), StorageOk);
    ASSERT_EQ(m_storage.BeginTransaction(), StorageOk);
    insert("never committed", 2);
    // Closing with a transaction open loses its insert; only the committed row is in the file.
    m_storage.Close();
    EXPECT_FALSE(m_storage.IsOpen());
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT k FROM t;"), std::vector<std::string>{"committed"});
    ASSERT_EQ(m_storage.Open(m_path), StorageOk);
    // After reopening there is no transaction, so a commit fails.
    EXPECT_EQ(m_storage.CommitTransaction(), StorageFailed); // none open
}

TEST_F(StorageSQLiteTest, ClosedObjectFailsWithoutSideEffects) {
    createTable();
    insert("x", 1);
    m_storage.Close();
    std::string text = "keep";
    std::int64_t number = 42;
    std::int64_t count = 17;
    const StorageColumns columns{column("k", WideString, &text, 1), column("n", Int64, &number, 2)};
    // Each operation in this list must fail with StorageFailed or StorageBadStatement once the
    // object is closed.
    const std::vector<std::pair<const char*, std::function<int()>>> operations = {
        {"Execute",
         [&] {
             return m_storage.Execute("DELETE FROM t;");
         }},
        {"StepAndFinish",
         [&] {
             return m_storage.StepAndFinish();
         }},
        {"ExecuteCounted",
         [&] {
             return m_storage.ExecuteCounted("DELETE FROM t;");
         }},
        {"StepCounted",
         [&] {
             return m_storage.StepCounted();
         }},
        {"Prepare",
         [&] {
             return m_storage.Prepare("SELECT 1;");
         }},
        {"ReadRow",
         [&] {
             return m_storage.ReadRow(columns);
         }},
        {"CreateIndex",
         [&] {
             return m_storage.CreateIndex("t", "k", "tk");
         }},
        {"SelectFirst",
         [&] {
             return m_storage.SelectFirst("t", columns, nullptr);
         }},
        {"SelectNext",
         [&] {
             return m_storage.SelectNext(columns);
         }},
        {"SelectOne",
         [&] {
             return m_storage.SelectOne("t", columns, nullptr);
         }},
        {"RowExists",
         [&] {
             return m_storage.RowExists("t", nullptr, false);
         }},
        {"SelectTable",
         [&] {
             return m_storage.SelectTable("t");
         }},
        {"Step",
         [&] {
             return m_storage.Step();
         }},
        {"ReadColumn",
         [&] {
             return m_storage.ReadColumn(columns[0]);
         }},
        {"Count",
         [&] {
             return m_storage.Count("t", nullptr, count, "j");
         }},
        {"BeginTransaction",
         [&] {
             return m_storage.BeginTransaction();
         }},
        {"CommitTransaction",
         [&] {
             return m_storage.CommitTransaction();
         }},
        {"CreateTable",
         [&] {
             return m_storage.CreateTable("u", columns);
         }},
        {"Insert",
         [&] {
             return m_storage.Insert("t", columns);
         }},
        {"InsertWithBlobs",
         [&] {
             return m_storage.InsertWithBlobs("t", columns);
         }},
        {"Update",
         [&] {
             return m_storage.Update("t", columns, nullptr);
         }},
        {"UpdateWithBlobs",
         [&] {
             return m_storage.UpdateWithBlobs("t", columns, nullptr);
         }},
        {"LastInsertId",
         [&] {
             return m_storage.LastInsertId(count);
         }},
        {"Delete",
         [&] {
             return m_storage.Delete("t", nullptr);
         }},
        {"DropTable",
         [&] {
             return m_storage.DropTable("t");
         }},
    };
    for (const auto& [name, operation] : operations) {
        const int result = operation();
        EXPECT_TRUE(result == StorageFailed || result == StorageBadStatement)
            << name << " gave " << result;
    }
    // Finalize on a closed object must be harmless.
    m_storage.Finalize();
    EXPECT_FALSE(m_storage.IsOpen());
    EXPECT_FALSE(m_storage.HasStatement());
    // The output variables keep their values, so no read reached them.
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(number, 42);
    EXPECT_EQ(count, 17);
    // The file still holds the row and the schema.
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("SELECT k FROM t;"), std::vector<std::string>{"x"});
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master;"), "2"); // t and its sequence
}

// ---------------------------------------------------------------------------------------------
// Another process holding the file

class StorageBusyTest : public StorageSQLiteTest {
protected:
    // The base SetUp opens the file, then t gets one row (j=1, k "x"), and the layer waits at most
    // 100 ms on a lock.
    void SetUp() override {
        StorageSQLiteTest::SetUp();
        createTable();
        insert("x", 1);
        m_storage.setBusyTimeoutForTesting(100);
    }
};

TEST_F(StorageBusyTest, WriteWhileAnotherConnectionWritesIsBusyAfterTheTimeout) {
    RawDatabase other(m_path);
    // The raw connection takes the write lock and keeps it, so readers can go on but writers
    // cannot.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE;"), SQLITE_OK);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_storage.Execute("INSERT INTO t (k) VALUES ('y');"), StorageBusy);
    // At least 90 ms shows that the layer waited for its timeout before giving up; 10 ms of slack
    // covers timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_FALSE(m_storage.HasStatement());

    std::string text = "z";
    std::int64_t one = 1;
    const StorageColumns set{column("k", WideString, &text)};
    const StorageColumns byOne{column("j", Int64, &one)};
    // Insert, Update and Delete report the lock as StorageBusy, as Execute does.
    EXPECT_EQ(m_storage.Insert("t", set), StorageBusy);
    EXPECT_EQ(m_storage.Update("t", set, &byOne), StorageBusy);
    EXPECT_EQ(m_storage.Delete("t", &byOne), StorageBusy);

    ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
    // Once the lock is released the same insert goes through.
    EXPECT_EQ(m_storage.Insert("t", set), StorageOk);
}

TEST_F(StorageBusyTest, BusyWriteRollsBackTheOpenTransaction) {
    ASSERT_EQ(m_storage.BeginTransaction(), StorageOk);
    insert("inside", 2);
    RawDatabase other(m_path);
    // The storage holds the write lock now; the other side does not wait.
    EXPECT_EQ(other.exec("BEGIN IMMEDIATE;"), SQLITE_BUSY);
    ASSERT_EQ(m_storage.CommitTransaction(), StorageOk);

    // Now the other side holds the lock while the storage is inside its own transaction.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE;"), SQLITE_OK);
    ASSERT_EQ(m_storage.BeginTransaction(), StorageOk);
    std::string text = "lost";
    EXPECT_EQ(m_storage.Insert("t", {column("k", WideString, &text)}), StorageBusy);
    ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
    // The transaction is gone: there is nothing left to commit.
    EXPECT_EQ(m_storage.CommitTransaction(), StorageFailed);
    // Read through the other connection: the failed "lost" row is absent and the committed
    // "inside" stays.
    EXPECT_EQ(other.column("SELECT k FROM t ORDER BY j;"),
              (std::vector<std::string>{"x", "inside"}));
}

TEST_F(StorageBusyTest, ReadWhileAnotherConnectionHoldsTheFileIsBusy) {
    RawDatabase other(m_path);
    // EXCLUSIVE also keeps readers out, so even a select cannot start.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    std::string text = "keep";
    std::int64_t count = 5;
    EXPECT_EQ(m_storage.SelectFirst("t", {column("k", WideString, &text, 1)}, nullptr),
              StorageBusy);
    // The busy select wrote nothing into the variable and left no statement open.
    EXPECT_EQ(text, "keep");
    EXPECT_FALSE(m_storage.HasStatement());
    EXPECT_EQ(m_storage.Count("t", nullptr, count, "j"), StorageBusy);
    // Count resets its output to 0 on busy, as it does for a bad statement.
    EXPECT_EQ(count, 0);
    ASSERT_EQ(other.exec("ROLLBACK;"), SQLITE_OK);
    EXPECT_EQ(m_storage.Count("t", nullptr, count, "j"), StorageOk);
    EXPECT_EQ(count, 1);
}

// Busy is reported as busy by every read, also where the lock keeps the schema away (a connection
// that has not read it yet fails to prepare): never as a statement that does not prepare, which
// reads as a table that is not there.
TEST_F(StorageBusyTest, EveryReadUnderAnExclusiveLockIsBusy) {
    std::string text = "keep";
    std::int64_t count = 0;
    const StorageColumns columns{column("k", WideString, &text, 1)};
    // Each read takes the storage as a parameter, because every case opens a new connection.
    const std::pair<const char*, std::function<int(CStorageSQLite&)>> reads[] = {
        {"SelectFirst",
         [&](CStorageSQLite& s) {
             return s.SelectFirst("t", columns, nullptr);
         }},
        {"SelectOne",
         [&](CStorageSQLite& s) {
             return s.SelectOne("t", columns, nullptr);
         }},
        {"SelectTable",
         [&](CStorageSQLite& s) {
             return s.SelectTable("t");
         }},
        {"RowExists",
         [&](CStorageSQLite& s) {
             return s.RowExists("t", nullptr, false);
         }},
        {"Count",
         [&](CStorageSQLite& s) {
             return s.Count("t", nullptr, count, "j");
         }},
        {"Prepare",
         [&](CStorageSQLite& s) {
             return s.Prepare("SELECT * FROM t;");
         }},
    };
    RawDatabase other(m_path);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    // Two passes: a connection that has never read the schema, and one that reads it before the
    // lock is taken again.
    for (const bool schemaRead : {false, true}) {
        for (const auto& [name, read] : reads) {
            SCOPED_TRACE(std::string(name) + (schemaRead ? ", schema read" : ", schema unread"));
            // A new connection per case, since a connection that has read the schema keeps it.
            CStorageSQLite storage;
            storage.setBusyTimeoutForTesting(50);
            ASSERT_EQ(storage.Open(m_path), StorageOk);
            if (schemaRead) {
                // Releases the lock long enough for this connection to prepare a statement, and so
                // load the schema, then takes the lock again.
                ASSERT_EQ(other.exec("ROLLBACK;"), SQLITE_OK);
                ASSERT_EQ(storage.Prepare("SELECT * FROM t;"), StorageOk);
                storage.Finalize();
                ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
            }
            const int result = read(storage);
            if (schemaRead && std::string_view(name) == "Prepare") {
                // With the schema read, preparing needs no lock; the step does.
                EXPECT_EQ(result, StorageOk);
                EXPECT_EQ(storage.Step(), StorageBusy);
            } else {
                EXPECT_EQ(result, StorageBusy);
            }
            // No read may have written into the variable.
            EXPECT_EQ(text, "keep");
        }
    }
    // Lets the fixture's storage close without the lock held.
    ASSERT_EQ(other.exec("ROLLBACK;"), SQLITE_OK);
}

TEST_F(StorageBusyTest, DefaultTimeoutWaitsForAShortLock) {
    // The fixture storage with its 100 ms timeout is closed; the new one keeps the default
    // timeout.
    m_storage.Close();
    CStorageSQLite storage;
    ASSERT_EQ(storage.Open(m_path), StorageOk);
    RawDatabase other(m_path);
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE;"), SQLITE_OK);
    // Releases the lock after 200 ms from another thread; the insert succeeds only if the default
    // timeout waits longer than that.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        other.exec("COMMIT;");
    });
    std::string text = "waited";
    EXPECT_EQ(storage.Insert("t", {column("k", WideString, &text)}), StorageOk);
    // Joined before other is read again or destroyed, since the thread uses it.
    release.join();
    // j=2 because the fixture's row "x" took 1.
    EXPECT_EQ(other.value("SELECT k FROM t WHERE j=2;"), "waited");
}

} // namespace
} // namespace tdv
