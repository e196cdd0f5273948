/*
 * Turns a TCP socket into a line-by-line connection. read_line waits for data, receives it into
 * recv_buffer and feeds pending until a line feed turns up, while send_line passes its text
 * straight to the socket. Once connected is false, nothing more is received and reads only drain
 * pending.
 */
#include "net/network_socket.h"

#include "net/network_errors.h"

#include <cstring>
#include <new>

namespace hashsift {

NetworkSocket::NetworkSocket(const std::string& server_name, std::uint16_t port)
    : sock(platform::open_tcp_socket_v4()),
      recv_buffer(static_cast<char*>(platform::allocate_zeroed(receive_area_size))),
      connected(false) {
    // The constructor body may throw, so whatever the initialisers took is given back here.
    try {
        if (recv_buffer == nullptr) throw std::bad_alloc();
        if (sock == platform::invalid_socket) throw SocketCreationFailed();
        platform::Ipv4Address address{};
        switch (platform::resolve_ipv4(server_name.c_str(), address)) {
            case platform::Resolve::lookup_failed: throw NameLookupFailed();
            case platform::Resolve::no_ipv4: throw NoIpv4Address();
            case platform::Resolve::ok: break;
        }
        if (!platform::connect_v4(sock, address, port)) throw ConnectionRefused();
        connected = true;
    } catch (...) {
        // No destructor runs for an object whose constructor throws; the null and invalid_socket
        // checks cover a failure of either initialiser.
        if (recv_buffer != nullptr) platform::release(recv_buffer);
        if (sock != platform::invalid_socket) platform::close_socket(sock);
        throw;
    }
}

NetworkSocket::NetworkSocket(platform::SocketHandle connected_socket)
    : sock(connected_socket),
      recv_buffer(static_cast<char*>(platform::allocate_zeroed(receive_area_size))),
      connected(true) {
    if (recv_buffer == nullptr) {
        platform::close_socket(sock);
        throw std::bad_alloc();
    }
}

NetworkSocket::~NetworkSocket() {
    platform::release(recv_buffer);
    platform::close_socket(sock);
}

bool NetworkSocket::send_line(std::string_view line) {
    return platform::send_all(sock, line.data(), line.size());
}

std::string NetworkSocket::read_line() {
    if (!connected) return pending.take_after_close();
    // A line left from an earlier receive is returned without touching the socket: after
    // "a\r\nb\r\n" arrives, the second call finds "b\r" waiting.
    while (connected && !pending.has_line()) {
        const int ready = platform::wait_readable(sock, wait_step_us);
        // Zero means a timeout or, on POSIX, a wait cut short by a signal; neither ends the
        // connection.
        if (ready == 0) continue;
        if (ready == platform::socket_error) {
            connected = false;
            throw NetworkError();
        }
        std::memset(recv_buffer, 0, receive_area_size);
        const platform::Received got = platform::receive(sock, recv_buffer, receive_area_size);
        if (got.status != platform::ReceiveStatus::data) {
            // A failed receive (a reset, say) ends the stream like an orderly
            // close: what arrived before it is still handed out, and the
            // caller judges the reply it makes.
            connected = false;
            break;
        }
        try {
            pending.feed(std::string_view(recv_buffer, got.size));
        } catch (const NetworkError&) {
            connected = false;
            throw;
        }
    }
    // When the stream ended without a line feed, take_line hands out all of pending, perhaps an
    // empty string, and the next call throws EOFException.
    return pending.take_line();
}

}  // namespace hashsift
