// What every source reader shares: the error that stops a start, the
// settings from the command line, the report of rejected values and the
// progress line of a long load.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/known_set/digest_collector.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

// A source could not be opened, read or trusted; what() names it and the
// reason. The start stops with exit code 3.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoadSettings {
    static constexpr std::size_t default_shown = 10;

    KindSet kinds = KindSet::all();  // -d
    std::string query;               // -q: replaces the default SELECTs of a database
    bool log_is_terminal = false;    // progress rewrites one line in place
    std::chrono::milliseconds progress_interval{2000};
    // A sign of life for whoever waits for the load: called as each source
    // starts and with each progress line.
    std::function<void()> on_progress;
    std::size_t max_shown = default_shown;  // rejected values reported one by one
    // Hash lists this large are read on up to `threads` threads at once.
    std::uint64_t parallel_size = std::uint64_t{16} << 20;
    unsigned threads = 1;
};

// Counts every rejected line, row or value of a load and reports the first
// few, one log line each: "WHERE: WHY, skipped: "VALUE"".
class Rejections {
public:
    Rejections(std::ostream& log, std::size_t max_shown) : log_(log), max_shown_(max_shown) {}

    void reject(std::string_view where, std::string_view why, std::string_view value);
    // Whether the next rejection is shown; when not, count() it alone and
    // spare building its text.
    bool next_shown() const noexcept { return count_ < max_shown_; }
    void count_unshown(std::uint64_t rejected = 1) noexcept { count_ += rejected; }
    std::uint64_t count() const noexcept { return count_; }
    // "... and N more rejected not shown"; call once, after the last source.
    void report_unshown() const;

private:
    std::ostream& log_;
    std::size_t max_shown_;
    std::uint64_t count_ = 0;
};

// The progress of one long load: every interval a line with the source,
// what is done, the share done where the total is known and the rate; on
// a terminal the same line rewritten in place. Each line, and the start,
// calls the settings' on_progress.
class Progress {
public:
    enum class Unit { bytes, rows };
    // The share done is that of `done` in `total`, counted in unit; total 0:
    // not known.
    Progress(std::ostream& log, const LoadSettings& settings, std::string_view name,
             std::uint64_t total, Unit unit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Cheap enough to call per block or per few thousand rows.
    void update(std::uint64_t rows, std::uint64_t done);

private:
    using Clock = std::chrono::steady_clock;

    std::ostream& log_;
    const LoadSettings& settings_;
    std::string name_;
    std::uint64_t total_;
    Unit unit_;
    Clock::time_point started_;
    Clock::time_point next_;
    bool in_place_ = false;  // an unfinished line is on the terminal
};

// What a reader works with.
struct SourceContext {
    DigestCollector& digests;
    Rejections& rejections;
    std::ostream& log;
    const LoadSettings& settings;
};

// What a reader read from one source.
struct SourceCounts {
    std::uint64_t rows = 0;      // lines or rows read, blank and comment lines too
    std::uint64_t hashes = 0;    // values that went into the set (or were of kinds not loaded)
    std::uint64_t rejected = 0;  // lines, rows or values rejected
};

// A value for a log line: at most limit bytes (then "..."), control and
// non-ASCII bytes as '?'.
std::string excerpt(std::string_view value, std::size_t limit = 40);

}  // namespace hashsift_server
