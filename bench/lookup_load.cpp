// Measures how many hashes per second the lookup server answers for a client
// that sends ready-made query lines one at a time, as hashsift does.
//   lookup_load PORT HASHFILE [SECONDS]
// HASHFILE: md5sum-style lines; every second hash is altered so that half are
// unknown. The lines are cycled through in batches of 4096.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lookup_load PORT HASHFILE [SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
    std::ifstream in(argv[2]);
    std::vector<std::string> queries;
    std::string line, query = "query";
    std::size_t in_query = 0, total = 0;
    while (std::getline(in, line) && queries.size() < 256) {
        std::string hash = line.substr(0, line.find(' '));
        if (hash.empty()) continue;
        if (total++ % 2 == 1) hash.back() = hash.back() == '0' ? '1' : '0';
        query += ' ' + hash;
        if (++in_query == 4096) {
            queries.push_back(query + "\r\n");
            query = "query";
            in_query = 0;
        }
    }
    if (queries.empty()) {
        std::fprintf(stderr, "lookup_load: fewer than 4096 hashes in %s\n", argv[2]);
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("lookup_load: connect");
        return 1;
    }
    std::string pending;
    if (!send_all(fd, "Version: 2.0\r\n") || read_reply(fd, pending) < 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    std::size_t batches = 0;
    double elapsed = 0;
    do {
        const std::string& q = queries[batches % queries.size()];
        if (!send_all(fd, q) || read_reply(fd, pending) != 3 + 4096) {
            std::fprintf(stderr, "lookup_load: bad reply\n");
            return 1;
        }
        ++batches;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    send_all(fd, "BYE\r\n");
    ::close(fd);
    std::printf("%.0f hashes/s %zu batches %.3f s %zu distinct lines\n", batches * 4096 / elapsed,
                batches, elapsed, queries.size());
    return 0;
}
