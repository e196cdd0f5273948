#include "server/serving/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/lookup/lookup_threads.h"
#include "server/serving/status.h"

namespace hashsift_server {

namespace {

constexpr std::size_t receive_block = 256 * 1024;
// After running out of file descriptors, accepting waits this long instead
// of spinning on a listener that stays readable.
constexpr auto accept_pause = std::chrono::seconds(1);
// Descriptors kept free of connections: standard streams, the listener, the
// wake-up pipe, and the files a reload opens.
constexpr std::size_t spare_descriptors = 32;
// TCP keepalive: the first probe after a minute of silence, then one every
// 10 s; a peer that answers none of 6 is gone, about two minutes in all.
constexpr int keepalive_idle_seconds = 60;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 6;
// The byte the reload thread writes to the wake-up pipe when it is done.
constexpr unsigned char reload_done_byte = 0;

std::string error_text(int error) { return std::strerror(error); }

bool make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) >= 0;
}

void must_make_nonblocking(int fd) {
    if (!make_nonblocking(fd)) throw std::system_error(errno, std::generic_category(), "fcntl");
}

// So that a peer that vanished without a word (unplugged, crashed, its
// firewall dropped the state) does not hold its connection for ever.
bool keep_alive(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
#if defined(TCP_KEEPIDLE)
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
                           sizeof keepalive_idle_seconds) == 0
#elif defined(TCP_KEEPALIVE)  // macOS
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &keepalive_idle_seconds,
                           sizeof keepalive_idle_seconds) == 0
#endif
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
                           sizeof keepalive_interval_seconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes,
                        sizeof keepalive_probes) == 0;
}

// The cap of open connections that the descriptor limit allows, raising the
// soft limit towards the hard one where that is needed.
std::size_t connection_cap(std::size_t wanted, std::ostream& log) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const rlim_t needed = static_cast<rlim_t>(wanted + spare_descriptors);
    if (limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const std::size_t allowed =
        limit.rlim_cur > spare_descriptors ? limit.rlim_cur - spare_descriptors : 1;
    if (allowed >= wanted) return wanted;
    log << "connection cap lowered from " << wanted << " to " << allowed
        << " by the limit of " << limit.rlim_cur << " open files\n";
    return allowed;
}

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    if (address->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

void log_counts(std::ostream& log, const HashCatalog& catalog) {
    log << catalog.total() << " hashes (MD5 " << catalog.md5_count() << ", SHA-1 "
        << catalog.sha1_count() << ", SHA-256 " << catalog.sha256_count() << ")";
}

}  // namespace

struct Server::Client {
    Client(FileDescriptor socket, std::string peer_name,
           const std::shared_ptr<const HashCatalog>& catalog, std::function<std::string()> status,
           LookupPool* helpers, Clock::time_point now)
        : fd(std::move(socket)), peer(std::move(peer_name)),
          session(catalog, std::move(status), helpers), accepted(now) {}

    FileDescriptor fd;
    std::string peer;
    Session session;
    Clock::time_point accepted;
    std::optional<Clock::time_point> line_started;  // first byte of the unfinished line
    Clock::time_point output_moved;  // replies last went out, or began to wait
    std::string end_reason;          // set when the session starts closing
    bool closed = false;
};

Server::Server(std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
               const ServerSettings& settings, SignalPipe& signals, std::ostream& log)
    : signals_(signals), catalog_(std::move(catalog)),
      lookup_helpers_(settings.lookup_threads > 1
                          ? std::make_unique<LookupPool>(std::min(settings.lookup_threads, max_lookup_threads))
                          : nullptr),
      reload_(std::move(reload)), log_(log),
      timeout_(settings.timeout), max_connections_(connection_cap(settings.max_connections, log)),
      allowed_(settings.allowed) {
    const std::string port_text = std::to_string(settings.port);
    const std::string& address = settings.address;
    const std::string wanted =
        (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port_text;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        throw ListenError("cannot listen on " + wanted + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);

    listener_.reset(::socket(found->ai_family, found->ai_socktype, found->ai_protocol));
    if (!listener_.valid()) throw ListenError("cannot listen on " + wanted + ": " + error_text(errno));
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_.get(), found->ai_addr, found->ai_addrlen) < 0 ||
        ::listen(listener_.get(), SOMAXCONN) < 0) {
        throw ListenError("cannot listen on " + wanted + ": " + error_text(errno));
    }
    must_make_nonblocking(listener_.get());

    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);

    int pipe_ends[2];
    if (::pipe(pipe_ends) < 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wake_read_.reset(pipe_ends[0]);
    wake_write_.reset(pipe_ends[1]);
    must_make_nonblocking(wake_read_.get());
    must_make_nonblocking(wake_write_.get());

    started_ = Clock::now();
    log_ << "listening on " << endpoint_text(reinterpret_cast<sockaddr*>(&bound), bound_length)
         << "\n";
}

Server::~Server() {
    // The descriptors close with their owners; a reload still running is
    // waited for by its thread's owner, so it never writes to a closed pipe.
    if (reload_thread_.joinable()) reload_thread_.join();
}

void Server::run() {
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        fds.clear();
        fds.push_back({signals_.fd(), POLLIN, 0});
        fds.push_back({wake_read_.get(), POLLIN, 0});
        // A negative descriptor is skipped by poll().
        fds.push_back({accepting() ? listener_.get() : -1, POLLIN, 0});
        for (const auto& client : clients_) {
            short events = 0;
            if (client->session.wants_input()) events |= POLLIN;
            if (!client->session.output().empty()) events |= POLLOUT;
            fds.push_back({client->fd.get(), events, 0});
        }

        if (::poll(fds.data(), fds.size(), poll_timeout_ms(now)) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0 && !handle_signals()) break;
        if (fds[1].revents != 0) drain_wake_bytes();
        if (reload_finished_.load()) finish_reload();
        // Clients first, so fds[3 + i] still matches clients_[i].
        const std::size_t served = clients_.size();
        const auto after_poll = Clock::now();
        for (std::size_t i = 0; i < served; ++i) serve(*clients_[i], fds[3 + i].revents, after_poll);
        std::erase_if(clients_, [](const auto& client) { return client->closed; });
        // Well below the cap again: the next time it is reached is worth a line.
        if (clients_.size() <= max_connections_ - (max_connections_ + 9) / 10) {
            cap_reached_logged_ = false;
        }
        if (fds[2].revents != 0) accept_clients();
    }

    for (auto& client : clients_) close_client(*client, "server stopping");
    clients_.clear();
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
        return false;
    }
    return true;
}

void Server::drain_wake_bytes() {
    unsigned char bytes[64];
    // Only the reload thread writes here; its news is in reload_finished_.
    while (::read(wake_read_.get(), bytes, sizeof bytes) > 0) {
    }
}

bool Server::accepting() const noexcept {
    return Clock::now() >= accept_paused_until_ && clients_.size() < max_connections_;
}

void Server::serve(Client& client, short revents, Clock::time_point now) {
    const bool had_output = !client.session.output().empty();
    const std::uint64_t requests_before = client.session.stats().requests;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && client.session.wants_input()) {
        receive_from(client);
    }
    if (!had_output && !client.session.output().empty()) client.output_moved = now;
    if (!client.closed && !client.session.output().empty()) send_to(client, now);
    if (client.closed) return;

    switch (client.session.state()) {
    case Session::State::overlong:
        log_ << "error: " << client.peer << " sent a request line longer than "
             << Session::max_line << " bytes\n";
        close_client(client, "request line too long");
        return;
    case Session::State::closing:
        // A BYE behind 64 KiB of replies is answered only as they go out,
        // after the receive that brought it.
        if (client.end_reason.empty()) client.end_reason = "bye";
        if (client.session.output().empty()) {
            close_client(client, client.end_reason);
            return;
        }
        break;
    case Session::State::open:
        break;
    }

    // A new line starts when none was unfinished, or when the one that was
    // got its end in this round.
    if (!client.session.in_unfinished_line()) {
        client.line_started.reset();
    } else if (!client.line_started || client.session.stats().requests != requests_before) {
        client.line_started = now;
    }
    if (const auto due = deadline(client); due && now >= due->when) {
        close_client(client, std::string("timeout: ") + due->reason);
    }
}

std::optional<Server::Deadline> Server::deadline(const Client& client) const {
    if (timeout_.count() == 0) return std::nullopt;
    std::optional<Deadline> first;
    auto consider = [&](Clock::time_point since, const char* reason) {
        if (!first || since + timeout_ < first->when) first = Deadline{since + timeout_, reason};
    };
    // Quiet between complete requests is no reason: only what holds the
    // server up is timed.
    if (client.session.stats().requests == 0) consider(client.accepted, "no request");
    if (client.line_started) consider(*client.line_started, "request line unfinished");
    if (!client.session.output().empty()) consider(client.output_moved, "replies unread");
    return first;
}

void Server::receive_from(Client& client) {
    static char block[receive_block];  // one loop thread; too big for the stack
    const ssize_t got = ::recv(client.fd.get(), block, sizeof block, 0);
    if (got > 0) {
        client.session.receive(std::string_view(block, static_cast<std::size_t>(got)));
        if (client.session.state() == Session::State::closing) client.end_reason = "bye";
    } else if (got == 0) {
        client.session.end_of_input();
        client.end_reason = "client closed";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // ETIMEDOUT here is keepalive finding the peer gone.
        close_client(client, error_text(errno));
    }
}

void Server::send_to(Client& client, Clock::time_point now) {
    while (!client.session.output().empty()) {
        const std::string_view pending = client.session.output();
        const ssize_t sent = ::send(client.fd.get(), pending.data(), pending.size(), 0);
        if (sent > 0) {
            client.output_moved = now;
            client.session.consume(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            const std::string why = error_text(errno);
            close_client(client, client.end_reason.empty() ? why : client.end_reason);
            return;
        }
    }
}

void Server::close_client(Client& client, const std::string& reason) {
    const SessionStats& stats = client.session.stats();
    log_ << "peer " << client.peer << " closed (" << reason << "): " << stats.queries
         << " queries, " << stats.hashes << " hashes, " << stats.known << " known\n";
    client.fd.reset();
    client.closed = true;
}

void Server::accept_clients() {
    while (clients_.size() < max_connections_) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        FileDescriptor fd(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            log_ << "error: cannot accept a connection: " << error_text(errno)
                 << "; pausing new connections\n";
            accept_paused_until_ = Clock::now() + accept_pause;
            return;
        }
        admit(std::move(fd), reinterpret_cast<sockaddr*>(&peer), length);
    }
    // Those beyond the cap wait in the listen queue; none is accepted and dropped.
    if (!cap_reached_logged_) {
        log_ << "connection cap of " << max_connections_
             << " reached; new connections wait until one closes\n";
        cap_reached_logged_ = true;
    }
}

void Server::admit(FileDescriptor fd, const sockaddr* peer, socklen_t length) {
    if (!allowed_.admits(peer)) {
        log_ << "refused " << endpoint_text(peer, length) << ": not in an allowed network\n";
        return;  // closed here, before a byte is read
    }
    if (!make_nonblocking(fd.get()) || !keep_alive(fd.get())) {
        log_ << "error: cannot set up a connection: " << error_text(errno) << "\n";
        return;
    }
    clients_.push_back(std::make_unique<Client>(std::move(fd), endpoint_text(peer, length),
                                                catalog_, [this] { return status_words(); },
                                                lookup_helpers_.get(),
                                                Clock::now()));
}

int Server::poll_timeout_ms(Clock::time_point now) const {
    auto next = Clock::time_point::max();
    for (const auto& client : clients_) {
        if (const auto due = deadline(*client)) next = std::min(next, due->when);
    }
    if (now < accept_paused_until_) next = std::min(next, accept_paused_until_);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, 60'000));
}

std::string Server::status_words() const {
    ServerFigures figures;
    figures.clients = clients_.size();
    figures.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
    figures.load = machine_load();
    return hashsift_server::status_words(*catalog_, figures);
}

void Server::start_reload() {
    if (reload_thread_.joinable()) {
        // One load at a time keeps memory to the old set plus one new one.
        log_ << "reload requested while one runs; another follows it\n";
        reload_again_ = true;
        return;
    }
    log_ << "reloading on SIGHUP\n";
    reload_started_ = Clock::now();
    reload_finished_ = false;
    reload_thread_ = std::jthread([this] {
        ReloadOutcome outcome;
        try {
            outcome.catalog = reload_(*catalog_);
        } catch (const std::bad_alloc&) {
            outcome.error = "out of memory";
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
        {
            std::lock_guard hold(reload_lock_);
            reload_outcome_ = std::move(outcome);
        }
        reload_finished_ = true;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &reload_done_byte, 1);
    });
}

void Server::finish_reload() {
    reload_thread_.join();
    reload_finished_ = false;
    ReloadOutcome outcome;
    {
        std::lock_guard hold(reload_lock_);
        outcome = std::exchange(reload_outcome_, {});
    }
    const std::chrono::duration<double> took = Clock::now() - reload_started_;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", took.count());
    if (outcome.catalog) {
        // The old set goes here: no query is under way between two rounds of the loop.
        catalog_ = std::move(outcome.catalog);
        log_ << "reload done in " << seconds << ": ";
        log_counts(log_, *catalog_);
        log_ << "; queries from now on are answered from it\n";
    } else {
        log_ << "reload failed after " << seconds << ", still serving the old set of ";
        log_counts(log_, *catalog_);
        log_ << ": " << outcome.error << "\n";
    }
    if (std::exchange(reload_again_, false)) start_reload();
}

}  // namespace hashsift_server
