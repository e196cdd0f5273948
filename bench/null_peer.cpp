// A peer that speaks the lookup protocol and does no lookup work: the upper
// bound of what one connection over loopback can get, for comparing the real
// server with (bench/serving.py peer).
//   null_peer [PORT]
// Listens on 127.0.0.1:PORT (0, the default, takes a free port) and logs
// "listening on 127.0.0.1:PORT" on standard error, as the server does. Every
// connection gets a thread of its own. The version line is answered "OK", a
// query line at once "OK " and one "0" per word, BYE closes, STATUS gets a
// made-up report, anything else "NOT SUPPORTED".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The longest request line the server takes, with its line end.
constexpr std::size_t max_line = 266247;

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends the reply to one request line (without its line end); false for BYE.
bool answer(std::string_view line, std::string& out) {
    if (line.starts_with("Version: ")) {
        out += "OK\r\n";
    } else if (line == "query" || line.starts_with("query ")) {
        const auto words = static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
        if (words == 0) {
            out += "NOT OK\r\n";
        } else {
            out += "OK ";
            out.append(words, '0');
            out += "\r\n";
        }
    } else if (line == "BYE") {
        return false;
    } else if (line == "STATUS") {
        out += "OK 0 MD5 1 0 0.00 0.00 0.00\r\n";
    } else {
        out += "NOT SUPPORTED\r\n";
    }
    return true;
}

void serve(int fd) {
    std::string pending, out;
    pending.reserve(2 * max_line);
    out.reserve(64 * 1024);
    char block[256 * 1024];
    std::size_t searched = 0;  // of an unfinished line, the part known to hold no line feed
    for (;;) {
        const ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got <= 0) break;
        pending.append(block, static_cast<std::size_t>(got));
        std::size_t at = 0;
        bool open = true;
        for (;;) {
            const std::size_t from = at == 0 ? searched : at;
            const char* end = static_cast<const char*>(
                std::memchr(pending.data() + from, '\n', pending.size() - from));
            if (end == nullptr) break;
            std::size_t length = static_cast<std::size_t>(end - pending.data()) - at;
            const std::size_t next = at + length + 1;
            if (length > 0 && pending[at + length - 1] == '\r') --length;
            open = answer(std::string_view(pending).substr(at, length), out);
            at = next;
            if (!open) break;
        }
        pending.erase(0, at);
        searched = pending.size();
        if (!send_all(fd, out) || !open || pending.size() > max_line) break;
        out.clear();
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    std::signal(SIGPIPE, SIG_IGN);
    // Stopped by SIGTERM as the server is, and ends 0 as it does.
    std::signal(SIGTERM, [](int) { ::_exit(0); });
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("null_peer: listen");
        return 4;
    }
    std::fprintf(stderr, "listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            ::usleep(1000);  // out of descriptors: do not spin on the listener
            continue;
        }
        std::thread(serve, fd).detach();
    }
}
