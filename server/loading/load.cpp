#include "server/loading/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "server/loading/delimited_source.h"
#include "server/loading/detect.h"
#include "server/loading/sqlite_source.h"
#include "server/loading/text_source.h"
#include "server/util/file_descriptor.h"

namespace hashsift_server {

namespace {

using Clock = std::chrono::steady_clock;

// The index records its sources up to about this much text.
constexpr std::size_t summary_limit = 16 * 1024;

LoadError read_error(const std::string& path, const std::string& reason) {
    return LoadError("cannot read hash file " + path + ": " + reason);
}

SourceFormat format_of(const std::string& path) {
    // A pipe (<(zcat list.gz), a named pipe) can be read only once: it is
    // taken as a hash list. Told by stat, not by opening it: each open of a
    // named pipe pairs with another writer, and the one reader that follows
    // would wait for a writer that has come and gone.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return SourceFormat::text;
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) throw read_error(path, std::strerror(errno));
    std::string first(detect_size, '\0');
    std::size_t got = 0;
    while (got < first.size()) {
        const ssize_t n = ::read(file.get(), first.data() + got, first.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw read_error(path, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    first.resize(got);
    try {
        return detect_format(first);
    } catch (const LoadError& error) {
        throw read_error(path, error.what());
    }
}

KnownSet open_index(const std::string& path, unsigned threads) {
    try {
        return KnownSet::open(path, threads);
    } catch (const IndexError& error) {
        throw LoadError("cannot use index " + path + ": " + error.what());
    }
}

// What the loading of all sources came to.
struct Totals {
    std::uint64_t sources = 0;
    std::uint64_t rows = 0;
    std::uint64_t rejected = 0;
    std::uint64_t other_kinds = 0;
    std::uint64_t added = 0;
    std::string summary;  // what an index built from them records
    std::uint64_t listed = 0;  // sources named in the summary
};

void list_source(Totals& totals, SourceFormat format, const std::string& path, std::uint64_t hashes) {
    ++totals.sources;
    if (totals.summary.size() >= summary_limit) return;
    totals.summary += totals.listed++ == 0 ? "" : "\n";
    totals.summary += std::string(format_name(format)) + " " + path + ": " + std::to_string(hashes) + " hashes";
}

// Feeds every source into digests.
Totals gather(const LoadRequest& request, std::ostream& log, DigestCollector& digests) {
    LoadSettings settings;
    settings.kinds = request.kinds;
    settings.query = request.sql_query;
    settings.log_is_terminal = request.log_is_terminal;
    settings.threads = request.threads;
    Rejections rejections(log, settings.max_shown);
    const SourceContext context{digests, rejections, log, settings};
    Totals totals;
    bool any_database = false;
    for (const std::string& path : request.paths) {
        const SourceFormat format = format_of(path);
        SourceCounts counts;
        switch (format) {
        case SourceFormat::text: counts = read_text_source(path, context); break;
        case SourceFormat::csv:
            counts = read_delimited_source(path, DelimitedReader::Dialect::csv, context);
            break;
        case SourceFormat::hashdeep:
            counts = read_delimited_source(path, DelimitedReader::Dialect::hashdeep, context);
            break;
        case SourceFormat::sqlite:
            any_database = true;
            counts = read_sqlite_source(path, context);
            break;
        case SourceFormat::index: {
            counts.hashes = open_index(path, request.threads).add_to(digests);
            break;
        }
        }
        totals.rows += counts.rows;
        list_source(totals, format, path, counts.hashes);
    }
    if (totals.sources > totals.listed) {
        totals.summary += "\n... and " + std::to_string(totals.sources - totals.listed) + " more sources";
    }
    rejections.report_unshown();
    if (!request.sql_query.empty() && !any_database) log << "warning: -q given, but no source is an SQLite database\n";
    totals.rejected = rejections.count();
    totals.other_kinds = digests.other_kinds();
    totals.added = digests.added();
    return totals;
}

void log_summary(std::ostream& log, const std::array<std::uint64_t, 3>& counts, const Totals& totals,
                 Clock::time_point started) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t total = counts[0] + counts[1] + counts[2];
    // A rate only where rows were read: an index served as it lies has none.
    char timing[64];
    if (totals.rows == 0) {
        std::snprintf(timing, sizeof timing, "%.3f s", seconds);
    } else {
        std::snprintf(timing, sizeof timing, "%.3f s, %.1fM rows/s", seconds,
                      seconds > 0 ? static_cast<double>(totals.rows) / seconds / 1e6 : 0.0);
    }
    log << "loaded " << total << " hashes (MD5 " << counts[0] << ", SHA-1 " << counts[1] << ", SHA-256 "
        << counts[2] << ") from " << totals.sources << " sources in " << timing << "; "
        << totals.added - total << " duplicates, " << totals.rejected << " rejected";
    if (totals.other_kinds > 0) log << ", " << totals.other_kinds << " of kinds not loaded (-d)";
    log << "\n";
    if (total == 0) {
        log << "WARNING: no hash was loaded: the known set is empty and every lookup will answer "
               "unknown\n";
    }
}

// The first few sources an index records, one line each.
void log_index_sources(std::ostream& log, const std::string& path, std::string_view summary) {
    constexpr std::size_t shown = 3;
    constexpr std::size_t line_limit = 200;
    std::size_t lines = 0;
    log << "index " << path << " checked; built from:\n";
    for (std::size_t at = 0; at < summary.size();) {
        const std::size_t end = std::min(summary.find('\n', at), summary.size());
        if (lines++ < shown) log << "  " << excerpt(summary.substr(at, end - at), line_limit) << "\n";
        at = end + 1;
    }
    if (lines > shown) log << "  ... (" << lines - shown << " more lines)\n";
}

// Sorting and laying out a large set takes a while after the last row; a
// line says so, so that the load never looks hung.
void log_sorting(std::ostream& log, const DigestCollector& digests) {
    constexpr std::uint64_t large = 10'000'000;
    if (digests.added() >= large) log << "sorting " << digests.added() << " hashes on all cores\n";
}

std::array<std::uint64_t, 3> counts_of(const KnownSet& set) {
    return {set.count(HashKind::md5), set.count(HashKind::sha1), set.count(HashKind::sha256)};
}

}  // namespace

KnownSet load_known_set(const LoadRequest& request, std::ostream& log) {
    const auto started = Clock::now();
    std::optional<KnownSet> set;
    Totals totals;
    if (request.paths.size() == 1 && format_of(request.paths.front()) == SourceFormat::index) {
        // Served as it lies: mapped, checked, nothing copied.
        const std::string& path = request.paths.front();
        set = open_index(path, request.threads);
        set->keep_only(request.kinds);
        const auto counts = counts_of(*set);
        list_source(totals, SourceFormat::index, path, counts[0] + counts[1] + counts[2]);
        totals.added = counts[0] + counts[1] + counts[2];
        log_index_sources(log, path, set->summary());
    } else {
        DigestCollector digests(request.kinds);
        totals = gather(request, log, digests);
        log_sorting(log, digests);
        set = KnownSet::build(digests, totals.summary, request.threads);
    }
    log_summary(log, counts_of(*set), totals, started);
    return std::move(*set);
}

void compile_index(const LoadRequest& request, const std::string& index_path, std::ostream& log) {
    const auto started = Clock::now();
    DigestCollector digests(request.kinds);
    const Totals totals = gather(request, log, digests);
    log_sorting(log, digests);
    const auto counts = write_index(digests, totals.summary, index_path, request.threads);
    log_summary(log, counts, totals, started);
    log << "wrote index " << index_path << "\n";
}

}  // namespace hashsift_server
