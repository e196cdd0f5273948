#include "server/formats/sqlite_source.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "server/lookup/catalog.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::TempDir;

using testing::md5;
using testing::sha1;
using testing::sha256;
const std::string& md5_2 = testing::md5b;

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper() is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A database made through the library, as a publisher's would be.
void run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is null on success, so it is tested before it is streamed. It belongs to the
    // library's allocator and goes back through sqlite3_free(), which accepts null.
    EXPECT_EQ(status, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

struct Read {
    SourceCounts counts;
    std::string log;
    std::shared_ptr<HashCatalog> catalog;
};

Read read(const std::string& path, const std::string& query = "", KindSet kinds = KindSet::all()) {
    // The collector, log and rejections must outlive the read, which works on them through the
    // braced argument. Only after it are the digests built into a set. report_unshown() is not
    // called, so the log holds no closing count.
    DigestCollector digests(kinds);
    std::ostringstream log;
    Rejections rejections(log, LoadSettings::default_shown);
    LoadSettings settings;
    settings.query = query;
    const SourceCounts counts = read_sqlite_source(path, {digests, rejections, log, settings});
    return {counts, log.str(), std::make_shared<HashCatalog>(KnownSet::build(digests, ""))};
}

class SqliteSource : public TempDir {
protected:
    void SetUp() override {
        // The base set-up comes first, before path() is asked for a place for the database.
        TempDir::SetUp();
        db_ = path("known.db");
        // Upper-case hex beside name and size columns; BLOB digests, NULLs,
        // empty values and bad ones; a second table with its own naming.
        run_sql(db_,
                "CREATE TABLE FILE (name TEXT, size INTEGER, MD5 TEXT, \"SHA-1\" TEXT, sha256_hash);"
                "INSERT INTO FILE VALUES ('a', 1, '" + upper(md5) + "', '" + upper(sha1) + "', '" + upper(sha256) + "');"
                "INSERT INTO FILE VALUES ('b', 2, NULL, '', x'" + sha256 + "');"
                "INSERT INTO FILE VALUES ('c', 3, '" + sha1 + "', 42, x'0102');"
                "CREATE TABLE pkg (id INTEGER PRIMARY KEY, Md5_Hash BLOB, label TEXT);"
                "INSERT INTO pkg VALUES (7, x'" + md5_2 + "', 'x');"
                "INSERT INTO pkg VALUES (8, 'not hex at all, not at all!!!!!!', 'y');");
    }
    std::string db_;
};

TEST_F(SqliteSource, EveryHashColumnOfEveryTable) {
    const Read got = read(db_);
    EXPECT_EQ(got.counts.rows, 5u);
    EXPECT_EQ(got.counts.hashes, 5u);  // the same SHA-256 twice: text and BLOB
    EXPECT_EQ(got.counts.rejected, 4u) << got.log;
    for (const std::string& hex : {md5, sha1, sha256, md5_2}) EXPECT_TRUE(testing::contains_hex(*got.catalog, hex)) << hex;
    EXPECT_EQ(got.catalog->total(), 4u);
    // Where each rejected value lies: FILE:TABLE:ROWID.
    EXPECT_NE(got.log.find(db_ + ":FILE:3: not an MD5 value in column \"MD5\", skipped: \"" + sha1 + "\""),
              std::string::npos) << got.log;
    EXPECT_NE(got.log.find(db_ + ":FILE:3: not an SHA-1 value in column \"SHA-1\", skipped: \"42\""),
              std::string::npos) << got.log;
    EXPECT_NE(got.log.find(db_ + ":FILE:3: not an SHA-256 value in column \"sha256_hash\", skipped: \"BLOB of 2 bytes\""),
              std::string::npos) << got.log;
    EXPECT_NE(got.log.find(db_ + ":pkg:8: not an MD5 value"), std::string::npos) << got.log;
}

TEST_F(SqliteSource, KindsNotAskedForAreNotRead) {
    KindSet only_md5;
    only_md5.add(HashKind::md5);
    const Read got = read(db_, "", only_md5);
    // The two MD5 values stay. The rejections are those of the MD5 columns alone, FILE row 3 and
    // pkg row 8; the bad values in the SHA-1 and SHA-256 columns are not even counted.
    EXPECT_EQ(got.catalog->total(), 2u);
    EXPECT_EQ(got.counts.rejected, 2u) << got.log;
}

TEST_F(SqliteSource, AQueryOfTheUsersOwn) {
    const Read got = read(db_, "SELECT md5 AS MD5, name FROM FILE WHERE size < 3 UNION ALL SELECT 'zz' AS md5, 1");
    EXPECT_EQ(got.catalog->total(), 1u);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5));
    EXPECT_EQ(got.counts.rows, 3u);
    EXPECT_EQ(got.log, db_ + ":row 3: not an MD5 value in column \"MD5\", skipped: \"zz\"\n");
}

TEST_F(SqliteSource, QueriesThatCannotServeAreRefused) {
    // In turn: no hash column, a statement that returns no rows and would write, a second
    // statement after the first, a table that does not exist, and a syntax error.
    for (const char* query : {"SELECT name FROM FILE", "DELETE FROM FILE", "SELECT md5 FROM FILE; SELECT 1",
                              "SELECT md5 FROM nowhere", "not sql"}) {
        EXPECT_THROW(read(db_, query), LoadError) << query;
    }
    // Nothing was changed by any of them.
    EXPECT_EQ(read(db_).counts.rows, 5u);
}

TEST_F(SqliteSource, CommittedRowsInAWriteAheadLogAreRead) {
    // A writer that keeps its connection open leaves a non-empty -wal file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    const std::string sql = "PRAGMA journal_mode=WAL; INSERT INTO pkg VALUES (9, x'" + std::string(32, 'a') + "', 'z');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_GT(std::filesystem::file_size(db_ + "-wal"), 0u);
    const Read got = read(db_);
    sqlite3_close(db);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, std::string(32, 'a')));
}

TEST_F(SqliteSource, CorruptOrForeignFilesStopWithSqlitesReason) {
    // The length 16 is given so that the NUL ending SQLite's file signature is kept. The signature
    // is right and what follows is not, so the file is refused for its content. The missing file
    // must give an error too, and not be created empty.
    const std::string garbage = write("garbage.db", std::string("SQLite format 3\0", 16) + std::string(2000, 'x'));
    for (const std::string& path : {garbage, path("missing.db")}) {
        try {
            read(path);
            ADD_FAILURE() << path;
        } catch (const LoadError& error) {
            EXPECT_NE(std::string(error.what()).find("cannot read database " + path + ": "), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(SqliteSource, NamesNeedingQuotesAndSpecialFileNames) {
    const std::string odd = path("odd ?#%.db");
    run_sql(odd, "CREATE TABLE \"we\"\"ird table\" (\"md5 hash\" TEXT);"
                 "INSERT INTO \"we\"\"ird table\" VALUES ('" + md5 + "');");
    const Read got = read(odd);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5));
    EXPECT_EQ(got.counts.rejected, 0u);
}

// A view that never ends: each row a new MD5 hash, or nothing at all.
const std::string endless_views =
    "CREATE VIEW endless(id, md5) AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
    "SELECT n, printf('%032x', n) FROM r;"
    "CREATE VIEW endless_nothing(md5) AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
    "SELECT printf('%032x', n) FROM r WHERE n < 0;";

std::string refusal(const std::string& path, const std::string& query = "") {
    try {
        read(path, query);
    } catch (const LoadError& error) {
        return error.what();
    }
    return "";
}

// Views and virtual tables are not read by default: an FTS5 table whose
// content is a view that never ends, read as a table, never ended. The
// ordinary tables are read, shadow tables among them, and the log says
// what was left.
TEST_F(SqliteSource, OnlyOrdinaryTablesAreRead) {
    const std::string db = path("fts.db");
    run_sql(db, "CREATE TABLE known (md5 TEXT); INSERT INTO known VALUES ('" + md5 + "');" + endless_views +
                    "CREATE VIRTUAL TABLE docs USING fts5(md5, content='endless', content_rowid='id');"
                    "CREATE VIRTUAL TABLE notes USING fts5(sha1);"
                    "INSERT INTO notes VALUES ('" + sha1 + "');"
                    "CREATE VIEW shown (sha256) AS SELECT '" + sha256 + "';");
    const Read got = read(db);
    EXPECT_EQ(got.catalog->total(), 1u);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5));
    EXPECT_EQ(got.counts.rows, 1u);
    EXPECT_EQ(got.log, "warning: " + db + ": its 2 virtual tables \"docs\" and \"notes\" are not read: only "
                       "ordinary tables are, unless -q names one\n");

    const std::string one = path("one.db");
    run_sql(one, "CREATE VIRTUAL TABLE docs USING fts5(md5);");
    EXPECT_EQ(read(one).log, "warning: " + one + ": its virtual table \"docs\" is not read: only ordinary tables "
                             "are, unless -q names one\n"
                             "warning: " + one + ": no table has a column named md5, sha1 or sha256\n");
    // Named in -q, a virtual table is read.
    EXPECT_TRUE(testing::contains_hex(*read(db, "SELECT sha1 FROM notes").catalog, sha1));
}

// Whatever a database makes SQLite do is bounded: its work, the hashes it
// gives and SQLite's memory. Past a bound the source is refused by name.
TEST_F(SqliteSource, WhatNeverEndsIsRefusedByItsBound) {
    const std::string db = path("endless.db");
    run_sql(db, "CREATE TABLE known (md5 TEXT); INSERT INTO known VALUES ('" + md5 + "');" + endless_views +
                    "CREATE VIRTUAL TABLE docs USING fts5(md5, content='endless', content_rowid='id');");
    const std::string bytes = std::to_string(std::filesystem::file_size(db));
    const std::string prefix = "cannot read database " + db + ": ";
    const std::string work = prefix + "reading it ran past 100 million steps of SQLite's virtual machine, the most "
                                      "allowed for a database of " + bytes + " bytes (10 a byte, at least 100 "
                                      "million): does a view or virtual table in it never end?";
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT md5 FROM docs", work},
        {"SELECT md5 FROM endless_nothing", work},
        {"SELECT md5 FROM endless",
         prefix + "it gave more than " + std::to_string(std::stoull(bytes) / 4) + " hashes, the most a database of " +
             bytes + " bytes can hold (one for every 4 bytes): does a view or virtual table in it never end?"},
        {"SELECT printf('%.*c', 300000000, 'x') AS md5",
         prefix + "reading it needed more than the 256 MiB of memory SQLite may take (for a sort, a grouping or a "
                  "temporary index of -q, or a view or virtual table that never ends)"},
    };
    for (const auto& [query, reason] : cases) EXPECT_EQ(refusal(db, query), reason) << query;
    // Sorting what never ends fills SQLite's memory, never the temporary
    // folder, or runs out of work first.
    const std::string sorted = refusal(db, "SELECT md5 FROM endless ORDER BY md5");
    EXPECT_TRUE(sorted == work || sorted == std::get<1>(cases[3])) << sorted;
    // A query that ends is read as ever.
    EXPECT_TRUE(testing::contains_hex(*read(db, "SELECT md5 FROM endless LIMIT 3").catalog, std::string(31, '0') + "3"));
}

// SQLite allows 2000 columns in a table and as many in a result: a table
// of 2000 hash columns is read whole, in more than one SELECT beside its
// rowid, each row counted once and each rejection placed by its rowid.
TEST_F(SqliteSource, TwoThousandHashColumnsAreAllRead) {
    std::string columns, names;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "\"md5" + std::string(static_cast<std::size_t>(i), '_') + "\"";
        columns += (i == 0 ? "" : ", ") + name + " TEXT";
        names += (i == 0 ? "" : ", ") + name;
    }
    const std::string db = path("wide.db");
    const std::string last = "\"md5" + std::string(1999, '_') + "\"";
    run_sql(db, "CREATE TABLE wide (" + columns + ");"
                "INSERT INTO wide (\"md5\", " + last + ") VALUES ('" + md5 + "', '" + md5_2 + "');"
                "INSERT INTO wide (" + last + ") VALUES ('not a hash');");
    const Read got = read(db);
    EXPECT_EQ(got.counts.rows, 2u);
    EXPECT_EQ(got.counts.hashes, 2u);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5));
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5_2));
    // A long column name is shown in part.
    EXPECT_EQ(got.log, db + ":wide:2: not an MD5 value in column \"md5" + std::string(37, '_') +
                           "...\", skipped: \"not a hash\"\n");
}

// A path that starts with two slashes is a path, not a URI's host name.
TEST_F(SqliteSource, APathStartingWithTwoSlashes) {
    ASSERT_EQ(db_.front(), '/');
    const Read got = read("/" + db_);
    EXPECT_EQ(got.catalog->total(), 4u) << got.log;
}

}  // namespace
}  // namespace hashsift_server
