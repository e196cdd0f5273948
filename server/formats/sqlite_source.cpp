#include "server/formats/sqlite_source.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/formats/column_names.h"
#include "server/formats/sqlite_descriptor_vfs.h"

namespace hashsift_server {

namespace {

constexpr int progress_rows = 4096;
constexpr int busy_wait_ms = 2000;

// The schema is the file's, not ours: a view or a virtual table in it may
// never end, and a -q that reads one runs what the file says. So what the
// server asks of one database is bounded, each bound scaled to the
// database's size where a larger database may rightly need more:
// - work: at most 10 steps of SQLite's virtual machine for each byte of the
//   database, and at least 100 million (a second or two on one core). The
//   heaviest -q measured on a database of a million rows took 0.14 a byte,
//   a plain table read 0.03; a sort is one step, however long it runs. The
//   steps are counted through SQLite's progress handler.
// - hashes: at most one for every 4 bytes. A stored digest takes 16 bytes
//   or more, and even a join that repeats it for every row of a link table
//   stays far below; an endless view of new hashes would fill memory.
// - memory: SQLite's heap at most 256 MiB (sqlite3_hard_heap_limit64), and
//   temporary tables, sorts and indexes held in it (temp_store = MEMORY),
//   so nothing grows in the temporary folder.
constexpr std::uint64_t work_per_byte = 10;
constexpr std::uint64_t least_work = 100'000'000;
constexpr int steps_per_check = 1000;
constexpr std::uint64_t bytes_per_hash = 4;
constexpr sqlite3_int64 sqlite_memory_limit = sqlite3_int64{256} << 20;

// "file:" URI of a path: every byte but the plainest percent-encoded, so a
// name holding '?', '#' or '%' still names that file. An absolute path
// follows an empty authority ("file://" then the path), so one that starts
// with "//" is not taken for a host name.
std::string file_uri(const std::string& path, bool immutable) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = path.starts_with('/') ? "file://" : "file:";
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

// The bytes a database's rows may lie in: its file and its write-ahead log.
std::uint64_t stored_bytes(const std::string& path) {
    std::uint64_t bytes = 0;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
    if (::stat((path + "-wal").c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
    return bytes;
}

class Database {
public:
    // Opens file, through vfs where given, and names it `name` in messages.
    Database(const std::string& file, const std::string& name, const char* vfs = nullptr)
        : path_(name), bytes_(stored_bytes(file)), step_limit_(std::max(least_work, work_per_byte * bytes_)) {
        // For the whole process: SQLite serves the loading alone, which
        // reads one source at a time.
        static std::once_flag limited;
        std::call_once(limited, [] { sqlite3_hard_heap_limit64(sqlite_memory_limit); });
        const std::string uri = file_uri(file, !needs_recovery_check(file));
        const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        sqlite3* opened = nullptr;
        // A handle comes back even from a failed open, and must be closed.
        const int status = sqlite3_open_v2(uri.c_str(), &opened, flags, vfs);
        db_.reset(opened);
        if (status != SQLITE_OK) fail();
        // A writer at work holds its lock for a moment; one that holds it
        // longer makes the load fail rather than wait.
        sqlite3_busy_timeout(db_.get(), busy_wait_ms);
        // Nothing in the file may run code or change it: no extensions, no
        // functions from the schema, writes to the schema refused.
        sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
#ifdef SQLITE_DBCONFIG_TRUSTED_SCHEMA
        sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
#endif
        // No threads of SQLite's own: the bounds below hold for one.
        sqlite3_limit(db_.get(), SQLITE_LIMIT_WORKER_THREADS, 0);
        sqlite3_progress_handler(db_.get(), steps_per_check, &Database::count_steps, this);
        if (sqlite3_exec(db_.get(), "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[noreturn]] void fail() const { throw LoadError("cannot read database " + path_ + ": " + failure()); }
    // More hashes than the database could hold.
    std::uint64_t hash_limit() const noexcept { return std::max<std::uint64_t>(1, bytes_ / bytes_per_hash); }
    [[noreturn]] void too_many_hashes() const {
        throw LoadError("cannot read database " + path_ + ": it gave more than " + std::to_string(hash_limit()) +
                        " hashes, the most a database of " + std::to_string(bytes_) + " bytes can hold (one for every " +
                        std::to_string(bytes_per_hash) + " bytes): does a view or virtual table in it never end?");
    }
    sqlite3* get() const noexcept { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
    };

    // SQLite's progress handler, called every steps_per_check steps: a C
    // callback, so it tells SQLite to stop (SQLITE_INTERRUPT) and never throws.
    static int count_steps(void* self) noexcept {
        auto* db = static_cast<Database*>(self);
        db->steps_ += steps_per_check;
        return db->steps_ > db->step_limit_ ? 1 : 0;
    }

    std::string failure() const {
        if (!db_) return "out of memory";
        if (steps_ > step_limit_) {
            return "reading it ran past " + std::to_string(step_limit_ / 1'000'000) +
                   " million steps of SQLite's virtual machine, the most allowed for a database of " +
                   std::to_string(bytes_) + " bytes (" + std::to_string(work_per_byte) + " a byte, at least " +
                   std::to_string(least_work / 1'000'000) + " million): does a view or virtual table in it never end?";
        }
        const int code = sqlite3_extended_errcode(db_.get());
        if ((code & 0xff) == SQLITE_NOMEM) {
            return "reading it needed more than the " + std::to_string(sqlite_memory_limit >> 20) +
                   " MiB of memory SQLite may take (for a sort, a grouping or a temporary index of -q, or a view "
                   "or virtual table that never ends)";
        }
        return recovery_failure(path_, code, sqlite3_errmsg(db_.get()));
    }

    std::string path_;
    std::uint64_t bytes_;
    std::uint64_t step_limit_;
    std::uint64_t steps_ = 0;  // of SQLite's virtual machine, on every statement of this database
    std::unique_ptr<sqlite3, Close> db_;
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
    bool has_rowid = true;
    std::vector<HashColumn> columns;  // numbered from 1, after the rowid
};

// What the default read takes of a database's schema.
struct Schema {
    std::vector<Table> tables;                // with hash columns, in the order they were made
    std::vector<std::string> virtual_tables;  // not read
};

// Ordinary tables only. A view is not read: what it shows lies in tables,
// which are. Nor is a virtual table: its rows come from code that does
// what the file says (an FTS5 table whose content is a view that never
// ends). What SQLite made of each entry (pragma_table_list) decides, not
// what the entry says of itself: one of type "table" may hold CREATE VIEW.
// A shadow table, where a virtual table keeps its data, is an ordinary one.
Schema hash_tables(const Database& db, KindSet kinds) {
    struct Made {
        std::string type;
        bool without_rowid;
    };
    std::unordered_map<std::string, Made> made;
    Statement list_made(db, "SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main'");
    while (list_made.step()) made[list_made.text(0)] = {list_made.text(1), sqlite3_column_int(list_made.get(), 2) != 0};
    Schema schema;
    Statement list(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                       "ESCAPE '\\' ORDER BY rowid");
    while (list.step()) {
        const auto found = made.find(list.text(0));
        if (found == made.end()) continue;
        if (found->second.type == "virtual") schema.virtual_tables.push_back(found->first);
        if (found->second.type != "table" && found->second.type != "shadow") continue;
        Table table{found->first, !found->second.without_rowid, {}};
        Statement info(db, "SELECT name FROM pragma_table_info(?1)");
        sqlite3_bind_text(info.get(), 1, table.name.c_str(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
        while (info.step()) {
            const std::string column = info.text(0);
            const auto kind = column_kind(column);
            if (kind && kinds.has(*kind)) {
                table.columns.push_back({static_cast<int>(table.columns.size()) + 1, *kind, column});
            }
        }
        if (!table.columns.empty()) schema.tables.push_back(std::move(table));
    }
    return schema;
}

void warn_of_virtual_tables(std::ostream& log, const std::string& path, const std::vector<std::string>& names) {
    constexpr std::size_t named = 3;
    log << "warning: " << path << ": its ";
    if (names.size() == 1) {
        log << "virtual table \"" << excerpt(names[0]) << "\" is";
    } else {
        log << names.size() << " virtual tables ";
        for (std::size_t i = 0; i < std::min(named, names.size()); ++i) {
            log << (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") << "\"" << excerpt(names[i]) << "\"";
        }
        if (names.size() > named) log << " and " << names.size() - named << " more";
        log << " are";
    }
    log << " not read: only ordinary tables are, unless -q names one\n";
}

// Reads the hash columns of every row of a prepared statement.
class RowReader {
public:
    RowReader(const Database& db, const std::string& path, const SourceContext& context, SourceCounts& counts,
              Progress& progress)
        : db_(db), path_(path), context_(context), counts_(counts), progress_(progress) {}

    // table empty: a -q query, rows named by number. A table read in
    // several SELECTs counts its rows in the first alone.
    void read(const Statement& stmt, const std::vector<HashColumn>& columns, const std::string& table,
              bool has_rowid, bool counts_rows = true) {
        std::uint64_t row = 0;
        while (stmt.step()) {
            ++row;
            if (counts_rows) ++counts_.rows;
            if (row % progress_rows == 0) progress_.update(counts_.rows, counts_.rows);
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
            if (++counts_.hashes > db_.hash_limit()) db_.too_many_hashes();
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

    const Database& db_;
    const std::string& path_;
    const SourceContext& context_;
    SourceCounts& counts_;
    Progress& progress_;
};

// The hash columns of one table beside its rowid, in as few SELECTs as
// SQLite's limit on the columns of a result allows: a table may have 2000
// hash columns, the most SQLite allows in a table, and the rowid is one more.
void read_table(const Database& db, const Table& table, RowReader& rows) {
    const auto per_select =
        static_cast<std::size_t>(std::max(1, sqlite3_limit(db.get(), SQLITE_LIMIT_COLUMN, -1) - 1));
    for (std::size_t first = 0; first < table.columns.size(); first += per_select) {
        std::string list;
        std::vector<HashColumn> columns;
        for (std::size_t i = first; i < std::min(first + per_select, table.columns.size()); ++i) {
            list += ", " + quoted(table.columns[i].name);
            columns.push_back({static_cast<int>(columns.size()) + 1, table.columns[i].kind, table.columns[i].name});
        }
        const Statement stmt(db, (table.has_rowid ? "SELECT rowid" : "SELECT NULL") + list + " FROM " +
                                     quoted(table.name));
        rows.read(stmt, columns, table.name, table.has_rowid, first == 0);
    }
}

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
        RowReader rows(db, path, context, counts, progress);
        read_query(db, path, context, rows);
        return counts;
    }
    const Schema schema = hash_tables(db, context.digests.kinds());
    // The largest rowid of each table is found at once and estimates its rows.
    std::uint64_t estimate = 0;
    for (const Table& table : schema.tables) {
        if (!table.has_rowid) continue;  // WITHOUT ROWID: no estimate for this one
        const Statement last(db, "SELECT max(rowid) FROM " + quoted(table.name));
        if (last.step()) estimate += static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(last.get(), 0)));
    }
    Progress progress(context.log, context.settings, path, estimate, Progress::Unit::rows);
    RowReader rows(db, path, context, counts, progress);
    for (const Table& table : schema.tables) read_table(db, table, rows);
    if (!schema.virtual_tables.empty()) warn_of_virtual_tables(context.log, path, schema.virtual_tables);
    if (schema.tables.empty()) {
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
