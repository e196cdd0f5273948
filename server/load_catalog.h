// Loading the known set from the sources on the command line: the one way
// in, for the first start and for any later reload.
#pragma once

#include <memory>
#include <ostream>

#include "server/catalog.h"
#include "server/options.h"
#include "server/sources/source.h"

namespace hashsift_server {

// Reads every source in options.hash_files (hash lists, CSV, hashdeep files,
// SQLite databases, indexes; told apart by their content) with options'
// -d and -q, and returns the catalog to serve, with options' lookup threads.
// A single index is served as it lies, mapped; anything else is merged into
// a set built in memory. Logs the progress of long loads, rejected values
// and one summary line to log (whole lines; '\r' only when
// log_is_terminal). Throws LoadError when a source cannot be read or
// trusted.
std::shared_ptr<const HashCatalog> load_catalog(const Options& options, std::ostream& log,
                                                bool log_is_terminal = false);

// -o: reads the sources the same way and writes them as an index file to
// options.index_output, logging the same summary. Throws LoadError, and
// IndexError when the file cannot be written.
void compile_index(const Options& options, std::ostream& log, bool log_is_terminal = false);

}  // namespace hashsift_server
