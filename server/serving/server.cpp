/*
 * Runs the control loop: it sets up the listener, the serving loops and the reloader, then turns
 * signals, timers and wake-ups into calls on them until a stop signal or a failure. Handlers run
 * on the thread that calls run(), so the stopping state needs no lock. Serving threads reach this
 * one through their reports and a wake. A handler ends the serving by setting a flag that run()
 * checks between rounds.
 */
#include "server/serving/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include "server/serving/sockets.h"
#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

// The cap of open connections and the loops that the descriptor limit
// allows, raising the soft limit towards the hard one where that is needed.
DescriptorBudget budget_for(const ServerSettings& settings, std::ostream& log) {
    const std::size_t wanted = settings.max_connections;
    // Settings of 0 loops give 1, and 100 give max_loops, before the descriptor limit has its say.
    const unsigned loops = std::clamp(settings.loops, 1u, max_loops);
    const std::uint64_t limit = raise_open_file_limit(wanted + descriptors_kept(loops));
    const DescriptorBudget budget = descriptor_budget(limit, wanted, loops);
    if (budget.loops != loops) {
        log << "serving loops lowered from " << loops << " to " << budget.loops << " by the limit of " << limit
            << " open files\n";
    }
    if (budget.connections != wanted) {
        log << "connection cap lowered from " << wanted << " to " << budget.connections << " by the limit of "
            << limit << " open files\n";
    }
    return budget;
}

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one loop.
unsigned default_loops() { return std::clamp(std::thread::hardware_concurrency(), 1u, max_loops); }

Server::Server(ClaimedPort port, std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
               const ServerSettings& settings, SignalPipe& signals, const ServiceNotifier& notifier,
               LogSink& sink, std::ostream& log)
    : signals_(signals), notifier_(notifier), log_(log), control_(*this),
      acceptor_(std::move(port).listen(), control_, cap_, settings.allowed, loops_, log_),
      budget_(budget_for(settings, log_)), cap_(budget_.connections, &control_), figures_(cap_),
      helpers_(settings.lookup_threads), reports_(control_, budget_.loops),
      reloader_(catalog, std::move(reload), loops_, control_, reports_, notifier_, log_) {
    const ServingShared shared{sink, settings.timeout, cap_, figures_, helpers_, kind_lines_, &reports_};
    loops_.reserve(budget_.loops);
    for (unsigned i = 0; i < budget_.loops; ++i) loops_.push_back(std::make_unique<ServingLoop>(shared, catalog));
    // Events on the control loop are handled only once run() is called; until then they wait in
    // their descriptors.
    acceptor_.start();
    control_.watch(signals_.fd(), signals_token, {true, false});

    // Asked of the socket, so that a port the kernel chose (port 0) is logged by its real number.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(acceptor_.listener(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
    // Set before the loops' threads start, so that none of them can read it while it is written.
    figures_.started = Clock::now();
    for (auto& loop : loops_) loop->start();
    log_ << "listening on " << endpoint_text(reinterpret_cast<sockaddr*>(&bound), bound_length) << "\n";
    if (const int error = notifier_.ready(); error != 0) {
        log_ << "warning: cannot tell the service manager that the server is ready: " << error_text(error)
             << "\n";
    }
}

// Members go in reverse order: the reloader, whose thread may still wake control_, is joined while
// control_ exists.
Server::~Server() {
    for (auto& loop : loops_) loop->request_stop();
    for (auto& loop : loops_) loop->stop();
}

Server::Ending Server::run() {
    while (!stopping_) {
        try {
            control_.run_once();
        } catch (...) {
            // Whatever a handler on this thread throws ends the serving as a failure, just as a
            // loop's own report does.
            fail(handled_exception_text());
        }
    }
    // Every loop closes its connections at once, then all are waited for.
    for (auto& loop : loops_) loop->request_stop();
    for (auto& loop : loops_) loop->stop();
    return ending_;
}

// The one place that changes ending_: a failure later in the round of a stop signal still makes
// the ending failed.
void Server::fail(const std::string& reason) {
    log_ << "error: serving loop failed: " << reason << "\n";
    notifier_.stopping();
    acceptor_.stop();
    stopping_ = true;
    ending_ = Ending::failed;
}

void Server::on_ready(EventLoop::Token token, EventLoop::Readiness) {
    if (token == signals_token) {
        handle_signals();
    } else if (token == Acceptor::listener_token) {
        acceptor_.on_ready();
    }
}

void Server::on_deadline(EventLoop::Token token, Clock::time_point now) {
    if (Acceptor::owns(token)) acceptor_.on_deadline(token, now);
}

void Server::on_wake() {
    // A wake does not say who sent it, so each possible sender is checked. The failure stays in
    // the reports, and stopping_ keeps it from being logged twice.
    if (const auto failure = reports_.failure(); failure && !stopping_) {
        fail(*failure);
        return;
    }
    reloader_.on_wake();
    acceptor_.on_wake();
}

void Server::handle_signals() {
    int signals[64];
    const std::size_t got = signals_.take(signals, 64);
    // Signals after the first stop are dropped: SIGHUP then SIGTERM starts a reload and stops,
    // SIGTERM then SIGHUP only stops.
    for (std::size_t i = 0; i < got && !stopping_; ++i) {
        if (signals[i] == SIGHUP) {
            reloader_.request();
            continue;
        }
        log_ << "stopping on " << signal_name(signals[i]) << "\n";
        notifier_.stopping();
        acceptor_.stop();
        stopping_ = true;
    }
}

}  // namespace hashsift_server
