#include "server/serving/sockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace hashsift_server {

namespace {

// TCP keepalive: the first probe after a minute of silence, then one every
// 10 s; a peer that answers none of 6 is gone, about two minutes in all.
constexpr int keepalive_idle_seconds = 60;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 6;

}  // namespace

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

bool keep_alive(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
                           sizeof keepalive_idle_seconds) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
                           sizeof keepalive_interval_seconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes,
                        sizeof keepalive_probes) == 0;
}

}  // namespace hashsift_server
