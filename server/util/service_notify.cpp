/*
 * Sends state messages as single datagrams to a Unix socket whose address is worked out once, in
 * the constructor. A name that is refused leaves the socket invalid and a text in problem_; send()
 * then returns 0 without doing anything. The other messages are formatted on the stack and go
 * through send().
 */
#include "server/util/service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace hashsift_server {

ServiceNotifier::ServiceNotifier(std::string_view socket_name) {
    if (socket_name.empty()) return;
    const bool abstract = socket_name.front() == '@';
    if (!abstract && socket_name.front() != '/') {
        problem_ = "NOTIFY_SOCKET=" + std::string(socket_name) + " is neither a path nor an abstract name";
        return;
    }
    // An abstract name has no terminating NUL; a path keeps room for one.
    if (socket_name.size() + (abstract ? 0 : 1) > sizeof address_.sun_path) {
        problem_ = "NOTIFY_SOCKET=" + std::string(socket_name) + " is too long for a socket address";
        return;
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socket_name.data(), socket_name.size());
    if (abstract) address_.sun_path[0] = '\0';
    // The length covers exactly the bytes of the name, since in an abstract name every counted
    // byte is significant, trailing zeros included. "@abc" gives the offset of sun_path plus 4: a
    // zero byte, then abc.
    address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) {
        problem_ = "cannot open a socket for NOTIFY_SOCKET: " + std::string(std::strerror(errno));
    }
}

ServiceNotifier ServiceNotifier::from_environment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    // getenv returns null for an unset variable, and a string_view must not be built from a null
    // pointer.
    return ServiceNotifier(name ? name : "");
}

int ServiceNotifier::send(std::string_view message) const noexcept {
    if (!active()) return 0;
    for (;;) {
        // The socket is never connected, so each datagram carries the address. A datagram is sent
        // whole or not at all, which is why no loop for a remainder is needed.
        const ssize_t sent = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address_), address_length_);
        if (sent >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int ServiceNotifier::reloading() const noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, the rest cut off: 2 s and 5,000,999 ns give 2,005,000.
    const unsigned long long microseconds =
        static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    char message[64];
    // The fixed text takes 27 characters and a 64-bit number at most 20, so the message fits and n
    // is its true length.
    const int n = std::snprintf(message, sizeof message, "RELOADING=1\nMONOTONIC_USEC=%llu", microseconds);
    return send(std::string_view(message, static_cast<std::size_t>(n)));
}

int ServiceNotifier::extend_timeout(std::chrono::microseconds time) const noexcept {
    char message[64];
    const int n = std::snprintf(message, sizeof message, "EXTEND_TIMEOUT_USEC=%lld",
                                static_cast<long long>(time.count()));
    return send(std::string_view(message, static_cast<std::size_t>(n)));
}

}  // namespace hashsift_server
