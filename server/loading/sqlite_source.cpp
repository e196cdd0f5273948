#include "server/loading/sqlite_source.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "server/loading/column_names.h"
#include "server/loading/sqlite_descriptor_vfs.h"

namespace hashsift_server {

namespace {

constexpr int progress_rows = 4096;
constexpr int busy_wait_ms = 2000;

// "file:" URI of a path: every byte but the plainest percent-encoded, so a
// name holding '?', '#' or '%' still names that file.
std::string file_uri(const std::string& path, bool immutable) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '/' ||
            c == '.' || c == '-' || c == '_') {
            uri += c;
        } else {
            uri += '%';
            uri += hex[u >> 4];
            uri += hex[u & 15];
        }
    }
    uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return uri;
}

// Immutable (no locks, no journal looked at) is right only for a database
// that no write has touched unfinished: with a rollback journal beside it
// (perhaps hot: a write that died half done) or a write-ahead log holding
// something, SQLite itself must read it, recovering what it can.
bool needs_recovery_check(const std::string& path) {
    struct stat info {};
    return ::stat((path + "-journal").c_str(), &info) == 0 ||
           (::stat((path + "-wal").c_str(), &info) == 0 && info.st_size > 0);
}

// SQLite's reasons for a database that a reader which may not write cannot
// recover, said with what happened and how to mend it.
std::string recovery_failure(const std::string& path, int code, const char* reason) {
    const std::string open_once = "open it once with sqlite3 as a user who may write it and its folder (for "
                                  "example: sqlite3 " + path + " 'PRAGMA schema_version'), ";
    if (code == SQLITE_READONLY_ROLLBACK) {
        return "a write to it did not finish (its rollback journal " + path +
               "-journal is hot), and a reader that may not write cannot roll it back; to roll it back, " +
               open_once + "then load it again";
    }
    if (code == SQLITE_READONLY_RECOVERY || code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_CANTLOCK ||
        (code & 0xff) == SQLITE_CANTOPEN) {
        struct stat info {};
        if (::stat((path + "-wal").c_str(), &info) == 0) {
            return "its write-ahead log " + path + "-wal cannot be read by a reader that may not write (" + reason +
                   "); to recover it, " + open_once + "which moves its committed rows into the database, then load "
                   "it again";
        }
    }
    return reason;
}

// An SQL identifier in double quotes, inner quotes doubled: table and
// column names come from the file and are never pasted in bare.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

class Database {
public:
    // Opens file, through vfs where given, and names it `name` in messages.
    Database(const std::string& file, const std::string& name, const char* vfs = nullptr) : path_(name) {
        const std::string uri = file_uri(file, !needs_recovery_check(file));
        const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(uri.c_str(), &db_, flags, vfs) != SQLITE_OK) {
            // A handle comes back even from a failed open, and must be closed.
            const std::string reason =
                db_ ? recovery_failure(path_, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)) : "out of memory";
            sqlite3_close_v2(db_);
            throw LoadError("cannot read database " + path_ + ": " + reason);
        }
        // A writer at work holds its lock for a moment; one that holds it
        // longer makes the load fail rather than wait.
        sqlite3_busy_timeout(db_, busy_wait_ms);
        // Nothing in the file may run code or change it: no extensions, no
        // functions from the schema, writes to the schema refused.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
#ifdef SQLITE_DBCONFIG_TRUSTED_SCHEMA
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
#endif
    }
    ~Database() { sqlite3_close_v2(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[noreturn]] void fail() const {
        throw LoadError("cannot read database " + path_ + ": " +
                        (db_ ? recovery_failure(path_, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_))
                             : std::string("out of memory")));
    }
    sqlite3* get() const noexcept { return db_; }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(const Database& db, const std::string& sql, const char** tail = nullptr) : db_(db) {
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, tail) != SQLITE_OK) {
            db.fail();
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True while there is a row.
    bool step() const {
        const int status = sqlite3_step(stmt_);
        if (status == SQLITE_ROW) return true;
        if (status != SQLITE_DONE) db_.fail();
        return false;
    }
    sqlite3_stmt* get() const noexcept { return stmt_; }
    std::string text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }

private:
    const Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

struct HashColumn {
    int column;  // in the result
    HashKind kind;
    std::string name;
};

struct Table {
    std::string name;
    std::vector<HashColumn> columns;
};

std::vector<Table> tables_with_hash_columns(const Database& db, KindSet kinds) {
    std::vector<Table> tables;
    Statement list(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                       "ESCAPE '\\' ORDER BY rowid");
    while (list.step()) {
        Table table{list.text(0), {}};
        Statement info(db, "SELECT name FROM pragma_table_info(?1)");
        sqlite3_bind_text(info.get(), 1, table.name.c_str(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
        while (info.step()) {
            const std::string column = info.text(0);
            const auto kind = column_kind(column);
            // Result column 0 is the rowid.
            if (kind && kinds.has(*kind)) {
                table.columns.push_back({static_cast<int>(table.columns.size()) + 1, *kind, column});
            }
        }
        if (!table.columns.empty()) tables.push_back(std::move(table));
    }
    return tables;
}

// Reads the hash columns of every row of a prepared statement.
class RowReader {
public:
    RowReader(const std::string& path, const SourceContext& context, SourceCounts& counts, Progress& progress)
        : path_(path), context_(context), counts_(counts), progress_(progress) {}

    // table empty: a -q query, rows named by number.
    void read(const Statement& stmt, const std::vector<HashColumn>& columns, const std::string& table,
              bool has_rowid) {
        std::uint64_t row = 0;
        while (stmt.step()) {
            ++row;
            ++counts_.rows;
            if (counts_.rows % progress_rows == 0) progress_.update(counts_.rows, counts_.rows);
            for (const HashColumn& column : columns) take(stmt, column, table, has_rowid, row);
        }
    }

private:
    void take(const Statement& stmt, const HashColumn& column, const std::string& table, bool has_rowid,
              std::uint64_t row) {
        sqlite3_stmt* s = stmt.get();
        const std::size_t size = digest_size(column.kind);
        const int type = sqlite3_column_type(s, column.column);
        if (type == SQLITE_NULL) return;
        const void* value = type == SQLITE_BLOB ? sqlite3_column_blob(s, column.column)
                                                : static_cast<const void*>(sqlite3_column_text(s, column.column));
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, column.column));
        if (bytes == 0 && (type == SQLITE_BLOB || type == SQLITE_TEXT)) return;
        bool ok = false;
        if (type == SQLITE_BLOB && bytes == size) {
            ok = context_.digests.add(column.kind, static_cast<const std::uint8_t*>(value)) !=
                 DigestCollector::Added::not_a_hash;
        } else if (type == SQLITE_TEXT && bytes == 2 * size) {
            ok = context_.digests.add_hex(column.kind, static_cast<const char*>(value)) !=
                 DigestCollector::Added::not_a_hash;
        }
        if (ok) {
            ++counts_.hashes;
            return;
        }
        ++counts_.rejected;
        Rejections& rejections = context_.rejections;
        if (!rejections.next_shown()) return rejections.count_unshown();
        std::string where = path_ + ":";
        if (table.empty()) {
            where += "row " + std::to_string(row);
        } else {
            where += table + ":";
            where += has_rowid ? std::to_string(sqlite3_column_int64(s, 0)) : "row " + std::to_string(row);
        }
        std::string shown;
        if (type == SQLITE_BLOB) {
            shown = "BLOB of " + std::to_string(bytes) + " bytes";
        } else {
            // Enough to show; a long value is not copied whole.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column.column));
            if (text != nullptr) shown.assign(text, std::min<std::size_t>(sqlite3_column_bytes(s, column.column), 64));
        }
        rejections.reject(where, "not an " + std::string(kind_label(column.kind)) + " value in column \"" +
                                     excerpt(column.name) + "\"",
                          shown);
    }

    const std::string& path_;
    const SourceContext& context_;
    SourceCounts& counts_;
    Progress& progress_;
};

void read_query(const Database& db, const std::string& path, const SourceContext& context, RowReader& rows) {
    const std::string& sql = context.settings.query;
    const char* tail = nullptr;
    Statement stmt(db, sql, &tail);
    if (stmt.get() == nullptr) throw LoadError("-q: the query is empty");
    for (; tail != nullptr && *tail != '\0'; ++tail) {
        if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') {
            throw LoadError("-q: give one SELECT statement, not several");
        }
    }
    if (!sqlite3_stmt_readonly(stmt.get())) throw LoadError("-q: the query must only read (a SELECT)");
    std::vector<HashColumn> columns;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        const auto kind = column_kind(name ? name : "");
        if (kind && context.digests.wants(*kind)) columns.push_back({i, *kind, name});
    }
    if (columns.empty()) {
        throw LoadError("-q: the result of the query on " + path + " has no column named md5, sha1 or sha256" +
                        (context.digests.kinds() == KindSet::all() ? "" : " of the kinds -d loads"));
    }
    rows.read(stmt, columns, std::string(), false);
}

SourceCounts read_database(const Database& db, const std::string& path, const SourceContext& context) {
    SourceCounts counts;
    if (!context.settings.query.empty()) {
        Progress progress(context.log, context.settings, path, 0, Progress::Unit::rows);
        RowReader rows(path, context, counts, progress);
        read_query(db, path, context, rows);
        return counts;
    }
    const std::vector<Table> tables = tables_with_hash_columns(db, context.digests.kinds());
    // The largest rowid of each table is found at once and estimates its rows.
    std::uint64_t estimate = 0;
    for (const Table& table : tables) {
        try {
            Statement last(db, "SELECT max(rowid) FROM " + quoted(table.name));
            if (last.step()) estimate += static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(last.get(), 0)));
        } catch (const LoadError&) {
            // WITHOUT ROWID: no estimate for this one.
        }
    }
    Progress progress(context.log, context.settings, path, estimate, Progress::Unit::rows);
    RowReader rows(path, context, counts, progress);
    for (const Table& table : tables) {
        std::string list;
        for (const HashColumn& column : table.columns) list += ", " + quoted(column.name);
        std::optional<Statement> stmt;
        bool has_rowid = true;
        try {
            stmt.emplace(db, "SELECT rowid" + list + " FROM " + quoted(table.name));
        } catch (const LoadError&) {
            has_rowid = false;
            stmt.emplace(db, "SELECT NULL" + list + " FROM " + quoted(table.name));
        }
        rows.read(*stmt, table.columns, table.name, has_rowid);
    }
    if (tables.empty()) {
        // Reading the schema proved the file a database; it just has no hash column.
        context.log << "warning: " << path << ": no table has a column named md5, sha1 or sha256"
                    << (context.digests.kinds() == KindSet::all() ? "" : " of the kinds -d loads") << "\n";
    }
    return counts;
}

}  // namespace

SourceCounts read_sqlite_source(const std::string& path, const SourceContext& context) {
    return read_database(Database(path, path), path, context);
}

SourceCounts read_sqlite_source(const std::string& file, const std::string& name, const SourceContext& context) {
    const char* vfs = descriptor_vfs();
    if (vfs == nullptr) throw LoadError("cannot read database " + name + ": SQLite took no VFS for a file of no name");
    return read_database(Database(file, name, vfs), name, context);
}

}  // namespace hashsift_server
