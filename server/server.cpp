/*
 * Serves TCP clients from a single thread with one poll loop. The constructor sets up the
 * listener, a pipe and the signal handlers; run() then waits on the pipe, the listener and the
 * clients together, passes received bytes to each client's session and sends what the session has
 * to say. A stop signal reaches the loop as a byte on the pipe, so the handler touches no other
 * server state. Closed clients are only marked, and erased at the end of the pass, which keeps
 * positions valid meanwhile.
 */
#include "server/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/status.h"

namespace hashsift_server {

namespace {

constexpr std::size_t receive_block = 256 * 1024;
// After running out of file descriptors, accepting waits this long instead
// of spinning on a listener that stays readable.
constexpr auto accept_pause = std::chrono::seconds(1);

// The pipe's write end for the signal handler, which can be given no argument of its own. There is
// one for the process, so only one Server may exist at a time.
int g_wake_fd = -1;

extern "C" void on_stop_signal(int signal_number) {
    // The handler can interrupt code that has just failed and not yet read errno, so the write
    // must not leave its own value there.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_fd, &byte, 1);
    errno = saved;
}

std::string error_text(int error) { return std::strerror(error); }

bool make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) >= 0;
}

void must_make_nonblocking(int fd) {
    if (!make_nonblocking(fd)) throw std::system_error(errno, std::generic_category(), "fcntl");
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

const char* signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

}  // namespace

struct Server::Client {
    Client(int socket, std::string peer_name, const HashCatalog& catalog,
           std::function<std::string()> status, Clock::time_point now)
        : fd(socket), peer(std::move(peer_name)), session(catalog, std::move(status)),
          last_active(now) {}

    int fd;
    std::string peer;
    Session session;
    // Moves on only when bytes are received or sent; the idle timeout counts from here.
    Clock::time_point last_active;
    std::string end_reason;  // set when the session starts closing
    // Once true, the descriptor is closed and its number may be in use again, so nothing may touch
    // fd from then on.
    bool closed = false;
};

Server::Server(const HashCatalog& catalog, const std::string& address, std::uint16_t port,
               std::uint32_t idle_seconds, std::ostream& log)
    : catalog_(catalog), log_(log), idle_(idle_seconds) {
    const std::string port_text = std::to_string(port);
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

    listener_ = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (listener_ < 0) throw ListenError("cannot listen on " + wanted + ": " + error_text(errno));
    // Lets a restarted server bind again while connections of the previous run linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, found->ai_addr, found->ai_addrlen) < 0 ||
        ::listen(listener_, SOMAXCONN) < 0) {
        const int error = errno;
        ::close(listener_);
        listener_ = -1;
        throw ListenError("cannot listen on " + wanted + ": " + error_text(error));
    }
    must_make_nonblocking(listener_);

    // Asks for the address really bound: with port 0 the kernel picks the port, and the log line
    // below must show it.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &bound_length);

    int pipe_ends[2];
    if (::pipe(pipe_ends) < 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wake_read_ = pipe_ends[0];
    wake_write_ = pipe_ends[1];
    must_make_nonblocking(wake_read_);
    // A blocking write end could hang the signal handler on a full pipe.
    must_make_nonblocking(wake_write_);
    // Set before the handlers are installed, as they write to it.
    g_wake_fd = wake_write_;

    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A client that vanishes mid-reply must cost a failed send, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    started_ = Clock::now();
    log_ << "listening on " << endpoint_text(reinterpret_cast<sockaddr*>(&bound), bound_length)
         << std::endl;
}

Server::~Server() {
    for (auto& client : clients_) {
        if (!client->closed) ::close(client->fd);
    }
    // The handlers go first, then the descriptors: a signal in between would otherwise write to a
    // closed descriptor, or to one reused for something else.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    g_wake_fd = -1;
    if (listener_ >= 0) ::close(listener_);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
}

void Server::run() {
    std::vector<pollfd> fds;
    for (;;) {
        // One time for the whole pass, so that whenever the listener is left out for the pause,
        // the poll timeout also counts the end of that pause.
        const auto now = Clock::now();
        fds.clear();
        fds.push_back({wake_read_, POLLIN, 0});
        // A negative descriptor is skipped by poll().
        fds.push_back({now >= accept_paused_until_ ? listener_ : -1, POLLIN, 0});
        for (const auto& client : clients_) {
            short events = 0;
            if (client->session.wants_input()) events |= POLLIN;
            if (!client->session.output().empty()) events |= POLLOUT;
            fds.push_back({client->fd, events, 0});
        }

        if (::poll(fds.data(), fds.size(), poll_timeout_ms(now)) < 0) {
            // A stop signal may interrupt poll(); its byte is on the pipe by then and the next
            // poll() reports it.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0) {
            unsigned char signal_number = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_read_, &signal_number, 1);
            log_ << "stopping on " << signal_name(signal_number) << std::endl;
            break;
        }
        // Clients first, so fds[2 + i] still matches clients_[i].
        const std::size_t served = clients_.size();
        // Clients without events are served too, because serve() is also where the idle timeout is
        // checked.
        for (std::size_t i = 0; i < served; ++i) serve(*clients_[i], fds[2 + i].revents);
        if (fds[1].revents != 0) accept_clients();
        std::erase_if(clients_, [](const auto& client) { return client->closed; });
    }

    for (auto& client : clients_) close_client(*client, "server stopping");
    clients_.clear();
}

void Server::serve(Client& client, short revents) {
    // A hang-up or an error is read as well: recv() then returns the end of input or the error
    // itself.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && client.session.wants_input()) {
        receive_from(client);
    }
    // Tried without waiting for POLLOUT, so a reply to what was just received can leave in the
    // same pass; what the socket does not take waits for a later one.
    if (!client.closed && !client.session.output().empty()) send_to(client);
    if (client.closed) return;

    switch (client.session.state()) {
    case Session::State::overlong:
        log_ << "error: " << client.peer << " sent a request line longer than "
             << Session::max_line << " bytes" << std::endl;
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
        // Replies still waiting: a client that never reads them is idle too.
        break;
    case Session::State::open:
        break;
    }
    if (idle_.count() > 0 && Clock::now() - client.last_active >= idle_) {
        close_client(client, "idle timeout");
    }
}

void Server::receive_from(Client& client) {
    static char block[receive_block];  // one loop thread; too big for the stack
    // One read per pass, so a client that sends without pause cannot keep the others waiting;
    // poll() reports again what is left. The next recv() overwrites the block, whichever client it
    // is for.
    const ssize_t got = ::recv(client.fd, block, sizeof block, 0);
    if (got > 0) {
        client.last_active = Clock::now();
        client.session.receive(std::string_view(block, static_cast<std::size_t>(got)));
        if (client.session.state() == Session::State::closing) client.end_reason = "bye";
    } else if (got == 0) {
        // The peer may have ended only its sending side, so serve() still goes on to send the
        // replies that wait.
        client.session.end_of_input();
        client.end_reason = "client closed";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_client(client, error_text(errno));
    }
}

void Server::send_to(Client& client) {
    while (!client.session.output().empty()) {
        const std::string_view pending = client.session.output();
        const ssize_t sent = ::send(client.fd, pending.data(), pending.size(), 0);
        if (sent > 0) {
            client.last_active = Clock::now();
            client.session.consume(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // Copied before close_client() can change errno. A client that said BYE or closed
            // first is logged with that reason, not with the send error it leaves behind.
            const std::string why = error_text(errno);
            close_client(client, client.end_reason.empty() ? why : client.end_reason);
            return;
        }
    }
}

// Must run only once per client: a second close() could hit a descriptor number already given to a
// new connection. The client stays in clients_, since run() may be looping over it.
void Server::close_client(Client& client, const std::string& reason) {
    const SessionStats& stats = client.session.stats();
    log_ << "peer " << client.peer << " closed (" << reason << "): " << stats.queries
         << " queries, " << stats.hashes << " hashes, " << stats.known << " known" << std::endl;
    ::close(client.fd);
    client.closed = true;
}

void Server::accept_clients() {
    // Takes waiting connections until accept() would block, which ends the loop only because the
    // listener is non-blocking.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd < 0) {
            // ECONNABORTED means that a client gave up while still in the queue; the next one may
            // be fine.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            log_ << "error: cannot accept a connection: " << error_text(errno)
                 << "; pausing new connections" << std::endl;
            accept_paused_until_ = Clock::now() + accept_pause;
            return;
        }
        if (!make_nonblocking(fd)) {
            log_ << "error: cannot set up a connection: " << error_text(errno) << std::endl;
            ::close(fd);
            continue;
        }
        clients_.push_back(std::make_unique<Client>(
            fd, endpoint_text(reinterpret_cast<sockaddr*>(&peer), length), catalog_,
            [this] { return status_words(); }, Clock::now()));
    }
}

int Server::poll_timeout_ms(Clock::time_point now) const {
    // Finds the earliest deadline. With a 300 s timeout and a client last active 299.5 s ago, the
    // wait is 500 ms.
    auto next = Clock::time_point::max();
    if (idle_.count() > 0) {
        for (const auto& client : clients_) next = std::min(next, client->last_active + idle_);
    }
    if (now < accept_paused_until_) next = std::min(next, accept_paused_until_);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up: 0.4 ms cut to 0 would make poll() return at once, again and again, until the
    // deadline. The cap keeps a long timeout within an int; waking early only costs one more pass.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, 60'000));
}

std::string Server::status_words() const {
    ServerFigures figures;
    figures.clients = clients_.size();
    figures.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
    figures.load = machine_load();
    // Qualified, because the member of the same name hides the free function.
    return hashsift_server::status_words(catalog_, figures);
}

}  // namespace hashsift_server
