/*
 * Sends state messages as single datagrams to the socket named by NOTIFY_SOCKET. The constructor
 * does the checking and builds the address once; a name it refuses leaves the socket unopened,
 * which turns later sends into successful no-ops. The message builders all go through send(),
 * which hands a full queue to dropped() and returns other errors to the caller.
 */
#include "server/util/service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server/util/error_text.h"

namespace hashsift_server {

ServiceNotifier::ServiceNotifier(std::string_view socket_name) : name_(socket_name) {
    if (socket_name.empty()) return;
    const bool abstract = socket_name.front() == '@';
    if (!abstract && socket_name.front() != '/') {
        problem_ = "NOTIFY_SOCKET=" + std::string(socket_name) + " is neither a path nor an abstract name";
        return;
    }
    // An abstract name has no terminating NUL; a path keeps room for one.
    if (socket_name.size() + (abstract ? 0 : 1) > sizeof address_.sun_path) {
        // With Linux's 108-byte sun_path, a path may take 107 bytes and an abstract name 108, its
        // '@' included.
        problem_ = "NOTIFY_SOCKET=" + std::string(socket_name) + " is too long for a socket address";
        return;
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socket_name.data(), socket_name.size());
    if (abstract) address_.sun_path[0] = '\0';
    // The length covers just the bytes of the name: an abstract name is told apart by its length,
    // so counting the zeros after it would address another socket. "@abc" gives offset 2 plus 4,
    // so 6 on Linux.
    address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) {
        problem_ = "cannot open a socket for NOTIFY_SOCKET: " + std::string(error_text(errno));
    }
}

ServiceNotifier::ServiceNotifier(std::string_view socket_name, LogSink& log) : ServiceNotifier(socket_name) {
    log_ = &log;
}

ServiceNotifier ServiceNotifier::from_environment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    // The atomic member makes the class neither copyable nor movable; returning the temporary
    // directly builds it in the caller's object.
    return ServiceNotifier(name ? name : "");
}

ServiceNotifier ServiceNotifier::from_environment(LogSink& log) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return ServiceNotifier(name ? name : "", log);
}

int ServiceNotifier::send(std::string_view message) const noexcept {
    if (!active()) return 0;
    for (;;) {
        // The socket does not wait (SOCK_NONBLOCK): a full queue is EAGAIN.
        const ssize_t sent = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address_), address_length_);
        if (sent >= 0) return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return dropped(errno);
        // A signal that interrupts the call sends nothing, so the loop tries again.
        if (errno != EINTR) return errno;
    }
}

// One line for all the drops: a manager that does not read would otherwise
// get one with every progress line and every reload.
int ServiceNotifier::dropped(int error) const noexcept {
    if (log_ == nullptr) return error;
    // The exchange lets one thread through even when several drop messages at once. The flag is
    // set before writing, so a line that fails is not tried again.
    if (!told_of_drop_.exchange(true)) {
        try {
            log_->write_line("warning: the service manager takes no more messages at NOTIFY_SOCKET=" + name_ + " (" +
                             error_text(error) +
                             "); the server does not wait for it: messages it cannot take at once are dropped, "
                             "without another line");
        } catch (...) {
            // Out of memory for the line: the message is dropped all the same.
        }
    }
    return 0;
}

int ServiceNotifier::reloading() const noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, the rest cut off: 12 s and 345,678,900 ns give 12,345,678.
    const unsigned long long microseconds =
        static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    char message[64];
    // At most 27 characters of text and 20 digits, so the buffer holds it whole and n is its true
    // length.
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
