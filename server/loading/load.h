// Loading the known set from its sources: the one way in, for the first
// start, for every later reload, and for -o.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "server/known_set/hash_index.h"
#include "server/loading/source.h"
#include "server/util/hash_kind.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

// What to load, and how.
struct LoadRequest {
    // Hash lists, CSV, hashdeep files, SQLite databases, indexes: told
    // apart by their content.
    std::vector<std::string> paths;
    KindSet kinds = KindSet::all();  // the kinds loaded
    std::string sql_query;           // replaces the default SELECTs of a database
    // Threads for reading large lists, sorting and checking checksums.
    unsigned threads = cores_up_to(16);
    bool log_is_terminal = false;  // progress lines rewrite one line in place
    // Called as each source starts and with each progress line.
    std::function<void()> on_progress;
};

// Reads every source and returns the set to serve. A single index is
// served as it lies, mapped; anything else is merged into a set built in
// memory. Logs the progress of long loads, rejected values and one summary
// line to log (whole lines; '\r' only when log_is_terminal). Throws
// LoadError when a source cannot be read or trusted.
KnownSet load_known_set(const LoadRequest& request, std::ostream& log);

// -o: reads the sources the same way and writes them as an index file to
// index_path, logging the same summary. Throws LoadError, and IndexError
// when the file cannot be written.
void compile_index(const LoadRequest& request, const std::string& index_path, std::ostream& log);

}  // namespace hashsift_server
