/*
 * Fills a catalog from the configured hash files and logs one line on the result. A single loader
 * takes the files in order, so its counts, and its cap on rejected lines shown, run across them
 * all. The clock stops after finish() and use_threads(), so the time logged covers them too.
 */
#include "server/load_catalog.h"

#include <chrono>
#include <cstdio>

namespace hashsift_server {

namespace {

void log_summary(std::ostream& log, const HashCatalog& catalog, const LoadCounts& counts,
                 double seconds) {
    char rate[32];
    // 5,000,000 lines in 2 s give "2.000 s, 2.5M lines/s"; a duration of zero prints a rate of 0.0
    // instead of dividing by it.
    std::snprintf(rate, sizeof rate, "%.3f s, %.1fM lines/s", seconds,
                  seconds > 0 ? static_cast<double>(counts.lines) / seconds / 1e6 : 0.0);
    log << "loaded " << catalog.total() << " hashes (MD5 " << catalog.md5_count() << ", SHA-1 "
        << catalog.sha1_count() << ", SHA-256 " << catalog.sha256_count() << ") from "
        << counts.files << " files in " << rate << "; " << catalog.added() - catalog.total()
        << " duplicates, " << counts.rejected << " lines rejected\n";
}

}  // namespace

std::shared_ptr<const HashCatalog> load_catalog(const Options& options, std::ostream& log) {
    const auto started = std::chrono::steady_clock::now();
    auto catalog = std::make_shared<HashCatalog>();
    HashFileLoader loader(*catalog, log);
    for (const auto& path : options.hash_files) loader.load_file(path);
    loader.report_unshown();
    catalog->finish();
    catalog->use_threads(options.lookup_threads);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    log_summary(log, *catalog, loader.counts(), took.count());
    return catalog;
}

}  // namespace hashsift_server
