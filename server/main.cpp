// hashsift-server: answers hashsift's lookups from known hash sets.
#include <csignal>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "server/exit_codes.h"
#include "server/hash_index.h"
#include "server/load_catalog.h"
#include "server/log_stream.h"
#include "server/options.h"
#include "server/server.h"

using namespace hashsift_server;

namespace {

constexpr const char* program = "hashsift-server";

// Long loads rewrite one progress line in place on a terminal.
bool log_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

ServerSettings server_settings(const Options& options) {
    ServerSettings settings;
    settings.address = options.address;
    settings.port = options.port;
    settings.timeout = std::chrono::seconds(options.timeout_seconds);
    settings.max_connections = options.max_connections;
    settings.allowed = AddressFilter(options.allowed);
    return settings;
}

int serve(const Options& options, LogSink& sink, std::ostream& log) {
    std::shared_ptr<const HashCatalog> catalog;
    try {
        catalog = load_catalog(options, log, log_is_terminal());
    } catch (const LoadError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    }
    // The reload thread logs through a stream of its own into the same sink.
    auto reload = [&options, &sink] {
        LogStream reload_log(sink);
        return load_catalog(options, reload_log, log_is_terminal());
    };
    try {
        Server server(std::move(catalog), reload, server_settings(options), log);
        server.run();
        if (server.reload_running()) {
            // A long load must not hold up a stop; nothing is left to save.
            log << "a reload still reading is abandoned\n";
            std::_Exit(exit_code::stopped);
        }
    } catch (const ListenError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::listen_failed;
    }
    return exit_code::stopped;
}

int compile(const Options& options, std::ostream& log) {
    try {
        compile_index(options, log, log_is_terminal());
    } catch (const LoadError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    } catch (const IndexError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::index_write;
    }
    return exit_code::stopped;
}

}  // namespace

int main(int argc, char** argv) {
    // A SIGHUP during the start-up load asks for what that load reads anyway.
    std::signal(SIGHUP, SIG_IGN);
#if defined(__GLIBC__)
    // glibc raises its mmap threshold each time a large block is freed, so
    // after the first load the growing buffers of a reload would come from
    // the heap, fragment it and nearly double what the reload costs. A fixed
    // threshold keeps a reload to the old set plus what a start-up load needs.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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
    // From here on every line on standard error is a log line with its time,
    // also one written to std::cerr directly.
    LogSink sink;
    LogStream log(sink);
    struct RestoreStandardError {
        std::streambuf* saved;
        ~RestoreStandardError() { std::cerr.rdbuf(saved); }
    } restore{std::cerr.rdbuf(log.rdbuf())};
    try {
        return parsed.options.index_output.empty() ? serve(parsed.options, sink, log)
                                                   : compile(parsed.options, log);
    } catch (const std::bad_alloc&) {
        log << program << ": out of memory\n";
    } catch (const std::exception& error) {
        log << program << ": " << error.what() << "\n";
    }
    return exit_code::failure;
}
