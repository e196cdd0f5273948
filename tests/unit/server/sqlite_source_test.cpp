#include "server/loading/sqlite_source.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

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
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A database made through the library, as a publisher's would be.
void run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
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

}  // namespace
}  // namespace hashsift_server
