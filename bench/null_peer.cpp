// A peer that does no work: it answers every request line at once, a query
// with "OK " and a '0' for each of its words, so that bench/lookup_load
// measures what one connection can carry without a server's lookups.
//   null_peer [PORT]       (0 or none: any free port; prints "listening on 127.0.0.1:PORT")
// One connection at a time; "BYE" or the client's close ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The reply to one request line (without its line end); empty: close.
bool answer(std::string_view line, std::string& out) {
    if (line.rfind("query ", 0) == 0) {
        out += "OK ";
        std::size_t words = 0;
        bool in_word = false;
        for (std::size_t i = 6; i < line.size(); ++i) {
            const bool space = line[i] == ' ';
            words += !space && !in_word;
            in_word = !space;
        }
        out.append(words, '0');
        out += "\r\n";
        return true;
    }
    if (line == "BYE") return false;
    out += "OK\r\n";
    return true;
}

void serve(int fd) {
    std::string pending, out;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        out.clear();
        for (;;) {
            const std::size_t end = pending.find('\n', at);
            if (end == std::string::npos) break;
            std::string_view line(pending.data() + at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            at = end + 1;
            if (!answer(line, out)) {
                send_all(fd, out);
                return;
            }
        }
        pending.erase(0, at);
        if (!out.empty() && !send_all(fd, out)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("null_peer");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve(fd);
        ::close(fd);
    }
}
