// hashsift-server: answers hashsift's lookups from known hash sets.
#include <csignal>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "server/known_set/index_file.h"
#include "server/loading/load.h"
#include "server/program/exit_codes.h"
#include "server/program/options.h"
#include "server/serving/descriptor_budget.h"
#include "server/serving/server.h"
#include "server/util/error_text.h"
#include "server/util/file_descriptor.h"
#include "server/util/log_stream.h"
#include "server/util/service_notify.h"
#include "server/util/signal_pipe.h"

using namespace hashsift_server;

namespace {

constexpr const char* program = "hashsift-server";

// Long loads rewrite one progress line in place on a terminal.
bool log_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

ServerSettings server_settings(const Options& options) {
    ServerSettings settings;
    settings.timeout = std::chrono::seconds(options.timeout_seconds);
    settings.max_connections = options.max_connections;
    settings.allowed = AddressFilter(options.allowed);
    settings.lookup_threads = options.lookup_threads;
    settings.loops = options.loops;
    return settings;
}

// The connections a claim counts: -c, or fewer where the open-file limit
// holds the cap lower (it is raised to its hard limit at most).
std::uint64_t admitted_connections(const Options& options) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max == RLIM_INFINITY) return options.max_connections;
    return std::min<std::uint64_t>(options.max_connections, files.rlim_max);
}

LoadRequest load_request(const Options& options) {
    LoadRequest request;
    request.paths = options.hash_files;
    request.kinds = options.kinds;
    request.sql_query = options.sql_query;
    request.log_is_terminal = log_is_terminal();
    // Every claim of memory is checked first: a refusal is a log line, an
    // OOM kill an outage.
    request.memory.emplace();
    request.memory->root = options.memory_root;
    if (options.index_output.empty()) request.memory->connections = admitted_connections(options);
    if (options.from_disk) request.memory->disk_readers = std::uint64_t{options.loops} + options.lookup_threads;
    request.build_memory = options.build_memory;
    return request;
}

// Under systemd a load longer than the start timeout would be killed: each
// load, each source and each progress line (every 2 s) asks for this much
// more. The long silence it covers is the sorting of a large set and the
// checking of a large index, which log nothing while they run.
constexpr auto load_silence_allowed = std::chrono::minutes(5);

// From disk (--from-disk), lines about blocks that fail later go to sink.
std::shared_ptr<const HashCatalog> load_catalog(const LoadRequest& request, bool from_disk, LogSink& sink,
                                                std::ostream& log) {
    if (request.on_progress) request.on_progress();
    if (from_disk) return std::make_shared<const HashCatalog>(open_disk_set(request, sink, log));
    return std::make_shared<const HashCatalog>(load_known_set(request, log));
}

// Runs work on a thread of its own while this thread waits for it and for
// the signals: a load can take minutes, or wait for a pipe's writer, and a
// stop must not wait for it. A SIGHUP meanwhile is dropped: it asks for what
// the work reads anyway. SIGINT and SIGTERM go to on_stop, which ends the
// process, or returns to let the work go on. Returns once the work is done,
// rethrowing what it threw: nothing leaves the work's thread, and should
// anything leave this wait, the work is still waited for.
void run_watched(SignalPipe& signals, const std::function<void()>& work, const std::function<void(int)>& on_stop) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const FileDescriptor done_read(ends[0]);
    const FileDescriptor done_write(ends[1]);
    std::exception_ptr failure;
    std::jthread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(done_write.get(), &byte, 1);
    });
    for (;;) {
        pollfd ready[2] = {{signals.fd(), POLLIN, 0}, {done_read.get(), POLLIN, 0}};
        // Nothing to wait for but these; a failing poll would spin, so wait
        // for the work alone then.
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) ready[1].revents = POLLIN;
        // The signals first, every one that came before the work was done
        // included: none of them is left for the server to act on.
        int taken[64];
        for (std::size_t got; (got = signals.take(taken, 64)) > 0;) {
            for (std::size_t i = 0; i < got; ++i) {
                if (taken[i] != SIGHUP) on_stop(taken[i]);
            }
        }
        if (ready[1].revents != 0) break;
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Ends the process by signal_number, its default action: so a script that
// runs -o and is stopped never reads exit 0 as "index written".
[[noreturn]] void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    std::_Exit(128 + signal_number);
}

int listen_failed(const ListenError& error, std::ostream& log) {
    log << program << ": " << error.what() << "\n";
    return exit_code::listen_failed;
}

int serve(const Options& options, SignalPipe& signals, LogSink& sink, std::ostream& log) {
    // Refused before a load that may take minutes, and before the server
    // listens without the descriptors to answer.
    if (const std::uint64_t limit = raise_open_file_limit(least_descriptors); limit < least_descriptors) {
        log << program << ": the open-file limit of " << limit << " is too low to serve: the server needs at least "
            << least_descriptors << " (for itself, a reload, one serving loop and one client); raise it "
            << "(ulimit -n, or LimitNOFILE= for the service)\n";
        return exit_code::failure;
    }
    // The port is claimed (bound) before the load, so that one in use ends
    // the start at once, and listened on after it (Server), so that clients
    // are refused until the set is there. A reload never touches it.
    std::optional<ClaimedPort> port;
    try {
        port.emplace(options.address, options.port);
    } catch (const ListenError& error) {
        return listen_failed(error, log);
    }
    const ServiceNotifier notifier = ServiceNotifier::from_environment(sink);
    if (!notifier.problem().empty()) {
        log << "warning: " << notifier.problem() << "; the service manager is not told how the server stands\n";
    }
    LoadRequest request = load_request(options);
    request.on_progress = [&notifier] { notifier.extend_timeout(load_silence_allowed); };
    request.memory->warn_for_reload = true;
    std::shared_ptr<const HashCatalog> catalog;
    try {
        run_watched(
            signals,
            [&] {
                LogStream load_log(sink);
                catalog = load_catalog(request, options.from_disk, sink, load_log);
            },
            [&](int signal_number) {
                // Nothing is served or written yet: the load is just dropped.
                log << "stopping on " << signal_name(signal_number) << "\n";
                notifier.stopping();
                std::_Exit(exit_code::ok);
            });
    } catch (const LoadError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    }
    if (catalog->total() == 0) warn_of_empty_set(log);
    // A reload reads a source only once it stands still (see reload_settle);
    // what it may claim is measured while the old set is held.
    LoadRequest reload_request = request;
    reload_request.settle = reload_settle;
    reload_request.writer_wait = reload_writer_wait;
    reload_request.memory->warn_for_reload = false;
    // The reload thread logs through a stream of its own into the same sink.
    auto reload = [&reload_request, &sink, from_disk = options.from_disk](const HashCatalog& current) {
        LogStream reload_log(sink);
        std::shared_ptr<const HashCatalog> next = load_catalog(reload_request, from_disk, sink, reload_log);
        if (next->total() == 0) {
            // Junk or a half-made file in place of a good set must not turn
            // every answer into "unknown"; a restart can choose an empty set.
            if (current.total() > 0) {
                throw LoadError("the sources gave no hash at all; a reload never replaces a set with an empty "
                                "one (restart the server to serve an empty set)");
            }
            warn_of_empty_set(reload_log);
        }
        return next;
    };
    int code;
    try {
        Server server(std::move(*port), std::move(catalog), reload, server_settings(options), signals, notifier,
                      sink, log);
        code = server.run() == Server::Ending::stopped ? exit_code::ok : exit_code::failure;
        if (server.reload_running()) {
            // A long load must not hold up a stop; nothing is left to save.
            log << "a reload still reading is abandoned\n";
            std::_Exit(code);
        }
    } catch (const ListenError& error) {
        return listen_failed(error, log);
    }
    return code;
}

int compile(const Options& options, SignalPipe& signals, LogSink& sink, std::ostream& log) {
    IndexWriting writing;
    try {
        run_watched(
            signals,
            [&] {
                LogStream compile_log(sink);
                compile_index(load_request(options), options.index_output, compile_log, &writing);
            },
            [&](int signal_number) {
                // Once the index is in place the run ends as it would have.
                if (!writing.abandon()) return;
                log << "stopping on " << signal_name(signal_number) << "; no index was written\n";
                end_by_signal(signal_number);
            });
    } catch (const LoadError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    } catch (const IndexError& error) {
        log << program << ": " << error.what() << "\n";
        return exit_code::index_write;
    }
    return exit_code::ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The handlers first of all: until they are in place a SIGTERM ends the
    // process by itself (not with exit 0), or is lost when the process was
    // started with it ignored; one blocked when the process started would
    // never come. From here on each of the three is a byte on this pipe.
    std::optional<SignalPipe> signals;
    try {
        signals.emplace();
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::failure;
    }
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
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
        return exit_code::ok;
    }
    if (parsed.options.version) {
        std::cout << version_text();
        return exit_code::ok;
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
        return parsed.options.index_output.empty() ? serve(parsed.options, *signals, sink, log)
                                                   : compile(parsed.options, *signals, sink, log);
    } catch (const std::bad_alloc&) {
        log << program << ": out of memory\n";
    } catch (const std::exception& error) {
        log << program << ": " << error.what() << "\n";
    } catch (...) {
        log << program << ": " << handled_exception_text() << "\n";
    }
    return exit_code::failure;
}
