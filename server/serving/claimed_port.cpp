#include "server/serving/claimed_port.h"

#include <cerrno>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

void reuse_address(int fd, bool yes) noexcept {
    const int on = yes ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// A socket bound to where; not valid, errno set, when it cannot be.
FileDescriptor bound_socket(const addrinfo& where, bool reuse) {
    FileDescriptor socket(::socket(where.ai_family, where.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   where.ai_protocol));
    if (!socket.valid()) return socket;
    reuse_address(socket.get(), reuse);
    if (::bind(socket.get(), where.ai_addr, where.ai_addrlen) == 0) return socket;
    const int error = errno;
    socket.reset();
    errno = error;
    return socket;
}

}  // namespace

ClaimedPort::ClaimedPort(const std::string& address, std::uint16_t port)
    : name_((address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
            std::to_string(port)) {
    const std::string port_text = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        throw ListenError("cannot listen on " + name_ + ": " + ::gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
    // Bound without SO_REUSEADDR first, so that the port is this server's
    // alone while it loads: on Linux two sockets that both set it, and do not
    // listen yet, may bind one port, and a second server started beside this
    // one would then load its whole set only to fail at listen().
    socket_ = bound_socket(*found, false);
    if (!socket_.valid() && errno == EADDRINUSE) {
        // What holds the port may be only the connections of a server that
        // ran here before, in TIME_WAIT: SO_REUSEADDR gets past those (never
        // past a listener, nor a socket bound without it), so that a restart
        // does not wait a minute. It is cleared once bound, which makes the
        // port ours alone again.
        socket_ = bound_socket(*found, true);
        if (socket_.valid()) reuse_address(socket_.get(), false);
    }
    if (!socket_.valid()) throw ListenError("cannot listen on " + name_ + ": " + error_text(errno));
}

FileDescriptor ClaimedPort::listen() && {
    // Set again only now: listen() must get past an earlier server's
    // connections in TIME_WAIT as the bind did, and the connections accepted
    // inherit it, so that theirs, once this server has stopped, let the next
    // start past them. A bind that slips in between the two fails at its
    // own listen().
    reuse_address(socket_.get(), true);
    if (::listen(socket_.get(), SOMAXCONN) < 0) {
        throw ListenError("cannot listen on " + name_ + ": " + error_text(errno));
    }
    return std::move(socket_);
}

}  // namespace hashsift_server
