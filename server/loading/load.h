// Loading the known set from its sources: the one way in, for the first
// start, for every later reload, and for -o.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/known_set/disk_set.h"
#include "server/known_set/index_file.h"
#include "server/input/source.h"
#include "server/util/hash_kind.h"
#include "server/util/memory_budget.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

// A reload reads its sources only once none of them has been written for a
// second: longer than the pauses of a writer that writes a file in place in
// pieces, and a step of file times on every Linux file system but FAT (whose
// 2 s are allowed for where a time alone tells). It waits once for all
// sources, and only while some was written that recently; a source still
// being written after settle_limit is refused.
inline constexpr std::chrono::milliseconds reload_settle{1000};
inline constexpr std::chrono::milliseconds settle_limit{10'000};
// A reload waits this long at most for a named pipe among its sources to
// give its first bytes: one that never does must not hold up every reload
// after it. A start-up load waits for ever, as it can be stopped.
inline constexpr std::chrono::milliseconds reload_writer_wait{10'000};

// How a load checks its claims of memory against what the process may
// claim (memory_budget.h), before it takes the memory: so that a set too
// large is refused with a message, never ended by the kernel's OOM killer.
struct MemoryCheck {
    std::string root = "/";         // where /proc and /sys are read (a tree of fake ones in tests)
    std::uint64_t connections = 0;  // that may be open beside the set
    // Threads that may read a set served from disk at once (the serving
    // loops and the -j helpers), each with buffers of its own.
    std::uint64_t disk_readers = 0;
    // After the load, log when a reload (a second copy beside this one)
    // would be refused.
    bool warn_for_reload = false;
};

// What -o takes unless -M says: half of what the process may claim once the
// claim's margin is set aside; never less than this, which a stretch of the
// table and the digests laid out in it need.
inline constexpr std::uint64_t least_build_memory = std::uint64_t{8} << 20;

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
    // How long each regular file must have stood still before it is read
    // (a reload: reload_settle); 0: at once.
    std::chrono::milliseconds settle{0};
    // The longest wait for a named pipe's first bytes (a reload:
    // reload_writer_wait); 0: for ever.
    std::chrono::milliseconds writer_wait{0};
    // None: memory is taken unchecked.
    std::optional<MemoryCheck> memory;
    // -o: what the build may hold (-M), spilling sorted runs beside the
    // index as it must; 0: least_build_memory's default.
    std::uint64_t build_memory = 0;
};

// Reads every source and returns the set to serve. A single index is served
// as it is, read into memory of the server's own; anything else is merged
// into a set built in memory. Each source is opened once and read from start
// to end: a regular file or a pipe (a pipe cannot hold a database or an
// index), never a device but the null device. Logs the progress of long
// loads, rejected values and one summary line to log (whole lines; '\r' only
// when log_is_terminal). Throws LoadError when a source cannot be read or
// trusted: also when a file changed while it was read, and when a source
// holds content but gives no hash. With request.settle, a file that did not
// stand still, or was written in place after it did, is refused. With
// request.memory, a set that would not fit what the process may claim is
// refused (LoadError, "... not enough memory: ..."): an index at once, from
// its header; other sources as their hashes are read and once the set's
// size is known, before it is laid out.
KnownSet load_known_set(const LoadRequest& request, std::ostream& log);

// --from-disk: opens the one index of request.paths to be served from its
// file (disk_set.h), its header, checksum table and summary checked, and
// logs as loading an index does. Lines about blocks that fail later go to
// failures. Throws LoadError.
std::unique_ptr<const DiskSet> open_disk_set(const LoadRequest& request, LogSink& failures, std::ostream& log);

// Throws LoadError ("cannot use index PATH: not enough memory: ...") when
// serving the index at path takes `bytes` (mapped: the address space taken
// for them) that do not fit what the process may claim, by request.memory;
// checks nothing without. `instead` is the first remedy the refusal names.
// The disk mode claims its checksum table and read buffers here.
void check_index_claim(const LoadRequest& request, const std::string& path, std::uint64_t bytes,
                       std::uint64_t mapped, std::string_view instead = {});

// The warning for a known set that holds no hash, where one is served or
// written.
void warn_of_empty_set(std::ostream& log);

// -o: reads the sources the same way and writes them as an index file to
// index_path, logging the same summary. Before any source is read, refuses
// an index_path that names anything but a regular file (or nothing), or one
// of the sources; through a symbolic link it writes the file the link names.
// writing, when given, lets another thread abandon the writing. Holds at
// most request.build_memory (or its default) of hashes, spilling sorted
// runs to an unnamed file beside the index, and refuses a -M that does not
// fit what the process may claim. Throws LoadError, and IndexError when
// the file cannot or may not be written.
void compile_index(const LoadRequest& request, const std::string& index_path, std::ostream& log,
                   IndexWriting* writing = nullptr);

}  // namespace hashsift_server
