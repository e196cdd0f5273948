// SQLite databases, read with SQLite's own library.
#pragma once

#include <string>

#include "server/input/source.h"

namespace hashsift_server {

// By default every column named md5, sha1 or sha256 (column_kind) of every
// table; with settings.query (-q) the columns of that one SELECT's result,
// named by the same rule. Text values are hex in either case, BLOBs of 16,
// 20 or 32 bytes raw digests; NULL and empty values are skipped; any other
// value, or one whose length does not fit its column's kind, is rejected as
// FILE:TABLE:ROWID (FILE:row N for a query). Rows are streamed, never held.
// The database is opened read-only, and as immutable (no locking, no
// journal reading) only when neither a -journal file nor a non-empty -wal
// file lies beside it: otherwise SQLite reads it as it reads any database
// after a crash, so rows committed to a write-ahead log are never missed
// and rows of a write that never finished are never read. What a reader
// that may not write cannot recover (a hot journal) is refused, with how to
// mend it. Throws LoadError with SQLite's own reason when the database
// cannot be opened or is corrupt.
SourceCounts read_sqlite_source(const std::string& path, const SourceContext& context);

// The same for a database that has no name of its own (an archive's member
// copied into a private file): `file` is /proc/self/fd/N, read through that
// descriptor (descriptor_vfs), and `name` names it in every message and
// report.
SourceCounts read_sqlite_source(const std::string& file, const std::string& name, const SourceContext& context);

}  // namespace hashsift_server
