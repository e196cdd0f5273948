#include "server/serving/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/serving/sockets.h"
#include "server/serving/status.h"

namespace hashsift_server {

namespace {

// The control loop's tokens; deadlines share them.
constexpr EventLoop::Token listener_token = 1;
constexpr EventLoop::Token signals_token = 2;
constexpr EventLoop::Token accept_pause_token = 3;
constexpr EventLoop::Token refused_window_token = 4;

// After running out of file descriptors, accepting waits this long instead
// of spinning on a listener that stays readable.
constexpr auto accept_pause = std::chrono::seconds(1);
// Log lines that one cause could repeat without end come at most this often.
constexpr auto cap_line_interval = std::chrono::minutes(1);
constexpr auto refused_window = std::chrono::seconds(1);
constexpr std::uint64_t refused_lines_per_window = 10;

// Descriptors kept free of connections: standard streams, the listener, the
// signal pipe, the control loop's two, and the files a reload opens; and each
// serving loop's two. When descriptors are that scarce that the loops would
// take more than a quarter of them, connections come first: the loops are
// lowered until theirs fit in the minimum.
constexpr std::size_t fixed_descriptors = 16;
constexpr std::size_t descriptors_per_loop = 2;
constexpr std::size_t min_spare_descriptors = 32;

struct Budget {
    std::size_t connections;
    unsigned loops;
};

// The cap of open connections and the loops that the descriptor limit
// allows, raising the soft limit towards the hard one where that is needed.
Budget descriptor_budget(std::size_t wanted, unsigned loops, std::ostream& log) {
    auto spare_for = [](unsigned n) {
        return std::max(min_spare_descriptors, fixed_descriptors + descriptors_per_loop * n);
    };
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {wanted, loops};
    const rlim_t needed = static_cast<rlim_t>(wanted + spare_for(loops));
    if (limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur >= wanted + spare_for(loops)) return {wanted, loops};
    const unsigned fitting = static_cast<unsigned>((min_spare_descriptors - fixed_descriptors) / descriptors_per_loop);
    if (loops > fitting && 4 * spare_for(loops) > limit.rlim_cur) {
        log << "serving loops lowered from " << loops << " to " << fitting << " by the limit of "
            << limit.rlim_cur << " open files\n";
        loops = fitting;
    }
    const std::size_t spare = spare_for(loops);
    const std::size_t allowed = limit.rlim_cur > spare ? limit.rlim_cur - spare : 1;
    if (allowed >= wanted) return {wanted, loops};
    log << "connection cap lowered from " << wanted << " to " << allowed << " by the limit of "
        << limit.rlim_cur << " open files\n";
    return {allowed, loops};
}

void log_counts(std::ostream& log, const HashCatalog& catalog) {
    log << catalog.total() << " hashes (MD5 " << catalog.md5_count() << ", SHA-1 "
        << catalog.sha1_count() << ", SHA-256 " << catalog.sha256_count() << ")";
}

std::string bound_name(const ServerSettings& settings) {
    const std::string& address = settings.address;
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(settings.port);
}

FileDescriptor listen_on(const ServerSettings& settings) {
    const std::string port_text = std::to_string(settings.port);
    const std::string wanted = bound_name(settings);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(settings.address.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        throw ListenError("cannot listen on " + wanted + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
    FileDescriptor listener(
        ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
    if (!listener.valid()) throw ListenError("cannot listen on " + wanted + ": " + error_text(errno));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener.get(), found->ai_addr, found->ai_addrlen) < 0 ||
        ::listen(listener.get(), SOMAXCONN) < 0) {
        throw ListenError("cannot listen on " + wanted + ": " + error_text(errno));
    }
    return listener;
}

}  // namespace

unsigned default_loops() { return std::clamp(std::thread::hardware_concurrency(), 1u, max_loops); }

Server::Server(std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
               const ServerSettings& settings, SignalPipe& signals, const ServiceNotifier& notifier,
               LogSink& sink, std::ostream& log)
    : signals_(signals), notifier_(notifier), catalog_(std::move(catalog)), reload_(std::move(reload)), log_(log),
      allowed_(settings.allowed), listener_(listen_on(settings)),
      shared_(sink, settings.timeout, 0, settings.lookup_threads), control_(*this) {
    const Budget budget =
        descriptor_budget(settings.max_connections, std::clamp(settings.loops, 1u, max_loops), log_);
    shared_.max_connections = budget.connections;
    shared_.room_freed = [this] { control_.wake(); };
    shared_.status_words = [this](const HashCatalog& set) { return status_words(set); };

    const auto switched = [this](std::shared_ptr<const HashCatalog> old) {
        {
            const std::lock_guard hold(reload_lock_);
            let_go_.push_back(std::move(old));
        }
        control_.wake();
    };
    loops_.reserve(budget.loops);
    for (unsigned i = 0; i < budget.loops; ++i) {
        loops_.push_back(std::make_unique<ServingLoop>(shared_, catalog_, switched));
    }
    control_.watch(listener_.get(), listener_token, {true, false});
    control_.watch(signals_.fd(), signals_token, {true, false});

    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
    started_ = Clock::now();
    for (auto& loop : loops_) loop->start();
    log_ << "listening on " << endpoint_text(reinterpret_cast<sockaddr*>(&bound), bound_length) << "\n";
    if (const int error = notifier_.ready(); error != 0) {
        log_ << "warning: cannot tell the service manager that the server is ready: " << error_text(error)
             << "\n";
    }
}

Server::~Server() {
    for (auto& loop : loops_) loop->stop();
    // A reload still running is waited for here, so it never wakes a loop
    // that is gone; the caller may instead end the process before.
    if (reload_thread_.joinable()) reload_thread_.join();
}

void Server::run() {
    while (!stopping_) control_.run_once();
    // Every loop closes its connections at once, then all are waited for.
    for (auto& loop : loops_) loop->request_stop();
    for (auto& loop : loops_) loop->stop();
}

void Server::on_ready(EventLoop::Token token, EventLoop::Readiness) {
    if (token == signals_token) {
        if (!handle_signals()) stopping_ = true;
    } else if (token == listener_token && !stopping_) {
        accept_clients();
    }
}

void Server::on_deadline(EventLoop::Token token, Clock::time_point now) {
    if (token == accept_pause_token) {
        if (now >= accept_paused_until_ && !stopping_) accept_clients();
    } else if (token == refused_window_token) {
        log_refused_unshown();
    }
}

void Server::on_wake() {
    bool reload_done;
    std::size_t switched;
    {
        const std::lock_guard hold(reload_lock_);
        reload_done = reload_finished_;
        switched = let_go_.size();
    }
    if (reload_done) finish_reload();
    if (switching_ && switched == loops_.size()) switch_done();
    // A loop closed a connection while accepting waited for room.
    if (shared_.waiting_for_room.load() && !stopping_) accept_clients();
}

bool Server::handle_signals() {
    int signals[64];
    const std::size_t got = signals_.take(signals, 64);
    for (std::size_t i = 0; i < got; ++i) {
        if (signals[i] == SIGHUP) {
            start_reload();
            continue;
        }
        log_ << "stopping on " << signal_name(signals[i]) << "\n";
        notifier_.stopping();
        return false;
    }
    return true;
}

// True when the cap leaves room for one more connection. Otherwise it marks
// the wait first and looks again, so that a loop's close in between is not
// missed: either this sees the room, or that loop sees the mark and wakes us.
bool Server::room_for_more() {
    if (shared_.open.load() < shared_.max_connections) return true;
    shared_.waiting_for_room.store(true);
    if (shared_.open.load() < shared_.max_connections) {
        shared_.waiting_for_room.store(false);
        return true;
    }
    return false;
}

void Server::listen_for_more(bool yes) {
    if (yes == listening_) return;
    control_.change(listener_.get(), listener_token, {yes, false});
    listening_ = yes;
}

void Server::accept_clients() {
    if (Clock::now() < accept_paused_until_) return;
    shared_.waiting_for_room.store(false);
    for (;;) {
        if (!room_for_more()) {
            // Those beyond the cap wait in the listen queue; none is accepted and dropped.
            listen_for_more(false);
            log_cap_reached();
            return;
        }
        listen_for_more(true);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        FileDescriptor fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            log_ << "error: cannot accept a connection: " << error_text(errno) << "; pausing new connections\n";
            accept_paused_until_ = Clock::now() + accept_pause;
            listen_for_more(false);
            control_.schedule(accept_pause_token, accept_paused_until_);
            return;
        }
        if (!allowed_.admits(reinterpret_cast<const sockaddr*>(&peer))) {
            log_refused(peer, length);
            continue;  // closed here, before a byte is read
        }
        shared_.open.fetch_add(1);
        // In turn, so that many clients spread over every loop.
        loops_[next_loop_++ % loops_.size()]->adopt(std::move(fd), peer, length);
    }
}

void Server::log_cap_reached() {
    const auto now = Clock::now();
    ++cap_reached_unlogged_;
    if (!cap_logged_) {
        log_ << "connection cap of " << shared_.max_connections
             << " reached; new connections wait until one closes\n";
    } else if (now - cap_logged_at_ >= cap_line_interval) {
        log_ << "connection cap of " << shared_.max_connections
             << " reached; new connections wait until one closes (" << cap_reached_unlogged_
             << " times since the last line)\n";
    } else {
        return;
    }
    cap_logged_ = true;
    cap_logged_at_ = now;
    cap_reached_unlogged_ = 0;
}

void Server::log_refused(const sockaddr_storage& peer, socklen_t length) {
    const auto now = Clock::now();
    if (now >= refused_window_end_) {
        log_refused_unshown();
        refused_window_end_ = now + refused_window;
        refused_in_window_ = 0;
    }
    if (refused_in_window_++ < refused_lines_per_window) {
        log_ << "refused " << endpoint_text(reinterpret_cast<const sockaddr*>(&peer), length)
             << ": not in an allowed network\n";
        return;
    }
    ++refused_unlogged_;
    if (!refused_summary_due_) {
        control_.schedule(refused_window_token, refused_window_end_);
        refused_summary_due_ = true;
    }
}

void Server::log_refused_unshown() {
    refused_summary_due_ = false;
    if (refused_unlogged_ == 0) return;
    log_ << "... and " << refused_unlogged_ << " more refused connections not logged\n";
    refused_unlogged_ = 0;
}

std::string Server::status_words(const HashCatalog& catalog) const {
    ServerFigures figures;
    figures.clients = shared_.open.load();
    figures.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
    figures.load = machine_load();
    return hashsift_server::status_words(catalog, figures);
}

void Server::start_reload() {
    if (reload_thread_.joinable() || switching_) {
        // One load at a time keeps memory to the old set plus one new one.
        if (!reload_again_) {
            log_ << "reload requested while one runs; another follows it\n";
            reload_again_ = true;
        } else {
            ++more_reload_requests_;
        }
        return;
    }
    log_ << "reloading on SIGHUP\n";
    notifier_.reloading();
    reload_started_ = Clock::now();
    reload_thread_ = std::jthread([this, current = catalog_] {
        ReloadOutcome outcome;
        try {
            outcome.catalog = reload_(*current);
        } catch (const std::bad_alloc&) {
            outcome.error = "out of memory";
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
        {
            const std::lock_guard hold(reload_lock_);
            reload_outcome_ = std::move(outcome);
            reload_finished_ = true;
        }
        control_.wake();
    });
}

void Server::finish_reload() {
    reload_thread_.join();
    ReloadOutcome outcome;
    {
        const std::lock_guard hold(reload_lock_);
        outcome = std::exchange(reload_outcome_, {});
        reload_finished_ = false;
    }
    if (!outcome.catalog) {
        const std::chrono::duration<double> took = Clock::now() - reload_started_;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f s", took.count());
        log_ << "reload failed after " << seconds << ", still serving the old set of ";
        log_counts(log_, *catalog_);
        log_ << ": " << outcome.error << "\n";
        notifier_.ready();  // serving on, as before the reload
        switch_done_or_next();
        return;
    }
    // Every loop takes the new set between two of its rounds; the old one
    // goes once the last has let go of it.
    retiring_ = std::exchange(catalog_, std::move(outcome.catalog));
    switching_ = true;
    for (auto& loop : loops_) loop->use_catalog(catalog_);
}

// After a reload's end: what came meanwhile, and the reload it asked for.
void Server::switch_done_or_next() {
    if (more_reload_requests_ > 0) {
        log_ << more_reload_requests_ << " more reload requests came while it ran\n";
        more_reload_requests_ = 0;
    }
    if (std::exchange(reload_again_, false)) start_reload();
}

void Server::switch_done() {
    {
        const std::lock_guard hold(reload_lock_);
        let_go_.clear();
    }
    retiring_.reset();  // the last reference to the old set: freed here
    switching_ = false;
    const std::chrono::duration<double> took = Clock::now() - reload_started_;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", took.count());
    log_ << "reload done in " << seconds << ": ";
    log_counts(log_, *catalog_);
    log_ << "; queries from now on are answered from it\n";
    notifier_.ready();
    switch_done_or_next();
}

}  // namespace hashsift_server
