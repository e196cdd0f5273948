// Many connections to the lookup server from one process, for the serving
// benchmark (bench/serving.py).
//   connection_swarm hold PORT COUNT
//     opens COUNT connections, a few hundred at a time; each sends the version
//     line, reads the OK and then stays silent. Prints "ready ..." once all
//     are answered, and holds them until standard input ends or a line comes.
//   connection_swarm burst PORT COUNT SPREAD_SECONDS WAIT_SECONDS
//     starts COUNT connections at an even pace over SPREAD_SECONDS, each
//     sending the version line as soon as it is connected, and times each
//     from its connect() to the OK; waits at most WAIT_SECONDS after the last
//     start, prints the figures, then holds the connections as above.
// The first line out is "limit SOFT HARD WANTED": the descriptor limit after
// raising it as far as allowed. When it is too low for COUNT, fewer are
// opened and the lines say so ("opened N of COUNT").
// Connections come from 127.0.0.2 upwards, so that tens of thousands of
// them (and those still in TIME_WAIT from the last round) never run out of
// local ports towards the one server port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char version_line[] = "Version: 2.0\r\n";
constexpr std::size_t source_addresses = 200;
// How many connections the hold mode has between connect() and OK at once:
// well below the listen queue, so none waits for a SYN to be sent again.
constexpr std::size_t hold_in_flight = 256;
// stdin's slot in the epoll data; connections use their index.
constexpr std::uint64_t stdin_key = ~std::uint64_t{0};

enum class State { idle, connecting, sent, answered, failed, closed_by_server };

struct Connection {
    int fd = -1;
    State state = State::idle;
    Clock::time_point started;
    double seconds_to_answer = 0;
    std::string reply;
};

double seconds_since(Clock::time_point then) {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// Raises the soft limit (and the hard one where that is allowed) so that
// `count` connections fit beside a few spare descriptors; returns how many fit.
std::size_t raise_descriptor_limit(std::size_t count) {
    const rlim_t wanted = static_cast<rlim_t>(count + 64);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        rlimit raised{wanted, std::max(limit.rlim_max, wanted)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {limit.rlim_max, limit.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    std::printf("limit %llu %llu %llu\n", static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(limit.rlim_max),
                static_cast<unsigned long long>(wanted));
    return limit.rlim_cur >= wanted ? count : static_cast<std::size_t>(limit.rlim_cur) - 64;
}

class Swarm {
public:
    Swarm(int port, std::size_t count) : connections_(count) {
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<std::uint16_t>(port));
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    }

    std::size_t size() const { return connections_.size(); }
    std::size_t in_flight() const { return in_flight_; }
    std::size_t answered() const { return answered_; }
    const std::vector<Connection>& connections() const { return connections_; }

    // Starts connection `i`; false if the socket could not even be made.
    bool start(std::size_t i) {
        Connection& c = connections_[i];
        c.started = Clock::now();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return fail(c, "socket", errno);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % source_addresses));
        const int on = 1;
        // The port is then chosen at connect(), per destination, not at bind().
        ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            return fail(c, "bind", errno);
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
        ++in_flight_;
        c.state = State::connecting;
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_) == 0) {
            send_version(c, i);
        } else if (errno != EINPROGRESS) {
            return fail(c, "connect", errno);
        }
        return true;
    }

    // Waits up to `timeout_ms` for events and handles them; true if stdin
    // asked to stop.
    bool step(int timeout_ms) {
        epoll_event events[512];
        const int ready = ::epoll_wait(epoll_, events, 512, timeout_ms);
        bool stop = false;
        for (int k = 0; k < ready; ++k) {
            if (events[k].data.u64 == stdin_key) {
                stop = true;
                continue;
            }
            const std::size_t i = events[k].data.u64;
            Connection& c = connections_[i];
            if (c.state == State::connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    fail(c, "connect", error);
                    continue;
                }
                send_version(c, i);
            }
            if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(c);
        }
        return stop;
    }

    // False when stdin cannot be watched (a regular file): then nothing is held.
    bool watch_stdin() {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = stdin_key;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, 0, &event) == 0;
    }

    // Counts of the ends other than an answer, by reason.
    std::map<std::string, std::size_t> failures() const { return failures_; }
    std::size_t closed_by_server() const {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
            [](const Connection& c) { return c.state == State::closed_by_server; }));
    }

    void close_all() {
        for (Connection& c : connections_) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
    }

private:
    void send_version(Connection& c, std::size_t i) {
        // Short and into an empty socket buffer: it goes out whole or not at all.
        if (::send(c.fd, version_line, sizeof version_line - 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof version_line - 1)) {
            fail(c, "send", errno);
            return;
        }
        c.state = State::sent;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    }

    void receive(Connection& c) {
        char buffer[64];
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {
            if (c.state == State::answered) {
                // The server ended a quiet connection: worth knowing, not fatal here.
                c.state = State::closed_by_server;
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                return;
            }
            fail(c, got == 0 ? "closed before the OK" : "recv", got == 0 ? 0 : errno);
            return;
        }
        if (c.state != State::sent) {
            fail(c, "a reply nobody asked for", 0);
            return;
        }
        c.reply.append(buffer, static_cast<std::size_t>(got));
        if (c.reply.size() < 4) return;
        if (c.reply != "OK\r\n") {
            fail(c, "not OK to the version line", 0);
            return;
        }
        c.state = State::answered;
        c.seconds_to_answer = seconds_since(c.started);
        --in_flight_;
        ++answered_;
    }

    bool fail(Connection& c, const char* what, int error) {
        if (c.state == State::connecting || c.state == State::sent) --in_flight_;
        c.state = State::failed;
        std::string reason = what;
        if (error != 0) reason += std::string(": ") + std::strerror(error);
        ++failures_[reason];
        if (c.fd >= 0) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
        }
        return false;
    }

    std::vector<Connection> connections_;
    sockaddr_in server_{};
    int epoll_ = -1;
    std::size_t in_flight_ = 0;
    std::size_t answered_ = 0;
    std::map<std::string, std::size_t> failures_;
};

void print_failures(const Swarm& swarm) {
    for (const auto& [reason, count] : swarm.failures()) {
        std::printf("failed %zu %s\n", count, reason.c_str());
    }
}

// Holds the connections until standard input ends, then closes them.
int hold_until_told(Swarm& swarm) {
    std::fflush(stdout);
    if (swarm.watch_stdin()) {
        while (!swarm.step(-1)) {
        }
    }
    const std::size_t dropped = swarm.closed_by_server();
    swarm.close_all();
    std::printf("closed; %zu had been closed by the server\n", dropped);
    return 0;
}

int hold(int port, std::size_t wanted) {
    const std::size_t count = std::min(wanted, raise_descriptor_limit(wanted));
    Swarm swarm(port, count);
    const auto start = Clock::now();
    std::size_t next = 0;
    while (next < count || swarm.in_flight() > 0) {
        while (next < count && swarm.in_flight() < hold_in_flight) swarm.start(next++);
        swarm.step(1000);
        if (seconds_since(start) > 600) break;
    }
    std::printf("ready %zu of %zu answered in %.3f s\n", swarm.answered(), wanted,
                seconds_since(start));
    print_failures(swarm);
    return hold_until_told(swarm);
}

int burst(int port, std::size_t wanted, double spread, double wait) {
    const std::size_t count = std::min(wanted, raise_descriptor_limit(wanted));
    Swarm swarm(port, count);
    const auto start = Clock::now();
    std::size_t next = 0;
    double last_start = 0;
    for (;;) {
        const double now = seconds_since(start);
        while (next < count && now >= spread * static_cast<double>(next) / static_cast<double>(count)) {
            swarm.start(next++);
            last_start = seconds_since(start);
        }
        if (next == count && (swarm.in_flight() == 0 || now > last_start + wait)) break;
        const double next_due =
            next < count ? spread * static_cast<double>(next) / static_cast<double>(count) : now + 0.01;
        swarm.step(std::max(0, static_cast<int>((next_due - now) * 1000)));
    }
    std::vector<double> times;
    for (const Connection& c : swarm.connections()) {
        if (c.state == State::answered) times.push_back(c.seconds_to_answer);
    }
    std::sort(times.begin(), times.end());
    auto at = [&](double share) {
        if (times.empty()) return 0.0;
        return times[std::min(times.size() - 1, static_cast<std::size_t>(share * static_cast<double>(times.size())))];
    };
    const auto within = static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), 2.0) - times.begin());
    std::printf("burst opened %zu of %zu in %.3f s; answered %zu; unanswered %zu; "
                "median %.6f p99 %.6f max %.6f; within 2 s %zu\n",
                next, wanted, last_start, swarm.answered(), swarm.in_flight(), at(0.5), at(0.99),
                times.empty() ? 0.0 : times.back(), within);
    print_failures(swarm);
    return hold_until_told(swarm);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 4) {
        return hold(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
    }
    if (mode == "burst" && argc == 6) {
        return burst(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::atof(argv[4]),
                     std::atof(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: connection_swarm hold PORT COUNT\n"
                 "       connection_swarm burst PORT COUNT SPREAD_SECONDS WAIT_SECONDS\n");
    return 2;
}
