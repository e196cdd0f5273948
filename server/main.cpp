// hashsift-server: answers hashsift's lookups from hash files.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "exit_codes.h"
#include "loader.h"
#include "options.h"
#include "server.h"

using namespace hashsift_server;

namespace {

constexpr const char* kProgram = "hashsift-server";

void log_summary(const HashCatalog& catalog, const LoadCounts& counts, double seconds) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f s, %.1fM lines/s", seconds,
                  seconds > 0 ? static_cast<double>(counts.lines) / seconds / 1e6 : 0.0);
    std::cerr << "loaded " << catalog.total() << " hashes (MD5 " << catalog.md5_count()
              << ", SHA-1 " << catalog.sha1_count() << ", SHA-256 " << catalog.sha256_count()
              << ") from " << counts.files << " files in " << rate << "; "
              << catalog.added() - catalog.total() << " duplicates, " << counts.rejected
              << " lines rejected\n";
}

int serve(const Options& options) {
    HashCatalog catalog;
    const auto started = std::chrono::steady_clock::now();
    HashFileLoader loader(catalog, std::cerr);
    try {
        for (const auto& path : options.hash_files) loader.load_file(path);
    } catch (const LoadError& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
        return kExitHashFile;
    }
    loader.report_unshown();
    catalog.finish();
    catalog.use_threads(options.lookup_threads);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    log_summary(catalog, loader.counts(), took.count());

    try {
        Server server(catalog, options.address, options.port, options.idle_seconds, std::cerr);
        server.run();
    } catch (const ListenError& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
        return kExitListen;
    }
    return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedOptions parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::cerr << kProgram << ": " << parsed.error << "\nTry '" << kProgram
                  << " -h' for help.\n";
        return kExitUsage;
    }
    if (parsed.options.help) {
        std::cout << usage_text();
        return kExitStopped;
    }
    try {
        return serve(parsed.options);
    } catch (const std::bad_alloc&) {
        std::cerr << kProgram << ": out of memory\n";
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
    }
    return kExitFailure;
}
