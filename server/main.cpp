// hashsift-server: answers hashsift's lookups from hash files.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "server/catalog.h"
#include "server/exit_codes.h"
#include "server/loader.h"
#include "server/options.h"
#include "server/server.h"

using namespace hashsift_server;

namespace {

constexpr const char* program = "hashsift-server";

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
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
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
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::listen_failed;
    }
    return exit_code::stopped;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedOptions parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::cerr << program << ": " << parsed.error << "\nTry '" << program
                  << " -h' for help.\n";
        return exit_code::usage;
    }
    if (parsed.options.help) {
        std::cout << usage_text();
        return exit_code::stopped;
    }
    try {
        return serve(parsed.options);
    } catch (const std::bad_alloc&) {
        std::cerr << program << ": out of memory\n";
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
    }
    return exit_code::failure;
}
