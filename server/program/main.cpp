// hashsift-server: answers hashsift's lookups from known hash sets.
#include <csignal>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "server/known_set/hash_index.h"
#include "server/loading/load.h"
#include "server/program/exit_codes.h"
#include "server/program/options.h"
#include "server/serving/server.h"
#include "server/util/log_stream.h"
#include "server/util/service_notify.h"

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
    settings.lookup_threads = options.lookup_threads;
    settings.loops = options.loops;
    return settings;
}

LoadRequest load_request(const Options& options) {
    LoadRequest request;
    request.paths = options.hash_files;
    request.kinds = options.kinds;
    request.sql_query = options.sql_query;
    request.log_is_terminal = log_is_terminal();
    return request;
}

// Under systemd a load longer than the start timeout would be killed: each
// load, each source and each progress line (every 2 s) asks for this much
// more. The long silence it covers is the sorting of a large set and the
// checking of a large index, which log nothing while they run.
constexpr auto load_silence_allowed = std::chrono::minutes(5);

std::shared_ptr<const HashCatalog> load_catalog(const LoadRequest& request, std::ostream& log) {
    if (request.on_progress) request.on_progress();
    return std::make_shared<const HashCatalog>(load_known_set(request, log));
}

int serve(const Options& options, LogSink& sink, std::ostream& log) {
    const ServiceNotifier notifier = ServiceNotifier::from_environment();
    if (!notifier.problem().empty()) {
        log << "warning: " << notifier.problem() << "; the service manager is not told how the server stands\n";
    }
    LoadRequest request = load_request(options);
    request.on_progress = [&notifier] { notifier.extend_timeout(load_silence_allowed); };
    std::shared_ptr<const HashCatalog> catalog;
    try {
        catalog = load_catalog(request, log);
    } catch (const LoadError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    }
    // The reload thread logs through a stream of its own into the same sink.
    auto reload = [&request, &sink](const HashCatalog&) {
        LogStream reload_log(sink);
        return load_catalog(request, reload_log);
    };
    try {
        SignalPipe signals;
        Server server(std::move(catalog), reload, server_settings(options), signals, notifier, sink, log);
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
        compile_index(load_request(options), options.index_output, log);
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
    if (parsed.options.version) {
        std::cout << version_text();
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
