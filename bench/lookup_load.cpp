// Measures how many hashes per second the lookup server answers for clients
// that send ready-made query lines one at a time, as hashsift does.
//   lookup_load PORT HASHFILE [SECONDS [HASHES_PER_QUERY [CONNECTIONS]]]
// HASHFILE: md5sum-style lines; every second hash is altered so that half are
// unknown. The lines are cycled through in queries of HASHES_PER_QUERY
// (default 4096). CONNECTIONS (default 1) each send their queries back to
// back on a thread of their own, all starting at once; the rates printed are
// the sum of theirs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one reply line; returns its length without CR LF, or -1.
long read_reply(int fd, std::string& pending) {
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            const bool cr = end > 0 && pending[end - 1] == '\r';
            pending.erase(0, end + 1);
            return static_cast<long>(end) - cr;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return -1;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("lookup_load: connect");
        return -1;
    }
    return fd;
}

struct Result {
    std::size_t queries = 0;
    double seconds = 0;
    bool failed = false;
};

// One connection's queries, back to back, until `seconds` have passed since
// the common start.
void drive(int fd, const std::vector<std::string>& queries, std::size_t per_query, double seconds,
           std::size_t offset, std::latch& ready, Result& result) {
    std::string pending;
    ready.arrive_and_wait();
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        const std::string& q = queries[(offset + result.queries) % queries.size()];
        if (!send_all(fd, q) || read_reply(fd, pending) != static_cast<long>(3 + per_query)) {
            std::fprintf(stderr, "lookup_load: bad reply\n");
            result.failed = true;
            return;
        }
        ++result.queries;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    result.seconds = elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: lookup_load PORT HASHFILE [SECONDS [HASHES_PER_QUERY [CONNECTIONS]]]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
    const long per_query_arg = argc > 4 ? std::atol(argv[4]) : 4096;
    const long connections_arg = argc > 5 ? std::atol(argv[5]) : 1;
    if (per_query_arg < 1 || per_query_arg > 4096 || connections_arg < 1 || connections_arg > 4096) {
        std::fprintf(stderr, "lookup_load: HASHES_PER_QUERY 1 to 4096, CONNECTIONS 1 to 4096\n");
        return 2;
    }
    const auto per_query = static_cast<std::size_t>(per_query_arg);
    const auto connections = static_cast<std::size_t>(connections_arg);

    std::ifstream in(argv[2]);
    std::vector<std::string> queries;
    std::string line, query = "query";
    std::size_t in_query = 0, total = 0;
    while (std::getline(in, line) && queries.size() < 256) {
        std::string hash = line.substr(0, line.find(' '));
        if (hash.empty()) continue;
        if (total++ % 2 == 1) hash.back() = hash.back() == '0' ? '1' : '0';
        query += ' ' + hash;
        if (++in_query == per_query) {
            queries.push_back(query + "\r\n");
            query = "query";
            in_query = 0;
        }
    }
    if (queries.empty()) {
        std::fprintf(stderr, "lookup_load: fewer than %zu hashes in %s\n", per_query, argv[2]);
        return 2;
    }

    // Every connection is open and past its version line before any starts.
    std::vector<int> fds;
    for (std::size_t i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) return 1;
        std::string pending;
        if (!send_all(fd, "Version: 2.0\r\n") || read_reply(fd, pending) < 0) return 1;
        fds.push_back(fd);
    }
    std::vector<Result> results(connections);
    std::latch ready(static_cast<std::ptrdiff_t>(connections));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < connections; ++i) {
        // Each connection starts elsewhere in the lines, so they do not ask in step.
        threads.emplace_back(drive, fds[i], std::cref(queries), per_query, seconds,
                             i * queries.size() / connections, std::ref(ready),
                             std::ref(results[i]));
    }
    for (auto& thread : threads) thread.join();

    double queries_per_second = 0, longest = 0;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < connections; ++i) {
        if (results[i].failed) return 1;
        queries_per_second += results[i].queries / results[i].seconds;
        answered += results[i].queries;
        longest = std::max(longest, results[i].seconds);
        send_all(fds[i], "BYE\r\n");
        ::close(fds[i]);
    }
    std::printf("%.0f hashes/s %.1f queries/s %zu queries %.3f s %zu distinct lines %zu connections\n",
                queries_per_second * static_cast<double>(per_query), queries_per_second, answered,
                longest, queries.size(), connections);
    return 0;
}
