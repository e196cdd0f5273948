#include "net/network_socket.h"

#include "net/network_errors.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
const char* const socket_failed_message = "Error: couldn't create a socket!\n";
const char* const lookup_failed_message = "Error: DNS failure (couldn't look up server).\n";
const char* const no_ipv4_message = "Error: DNS failure (server not found).\n";

[[noreturn]] void fail_open(const char* message) {
    std::fputs(message, stderr);
    throw NetworkError();
}
}  // namespace

NetworkSocket::NetworkSocket(const std::string& server_name, std::uint16_t port)
    : sock(platform::open_tcp_socket_v4()),
      recv_buffer(static_cast<char*>(platform::allocate_zeroed(receive_area_size))),
      connected(false) {
    // The constructor body may throw, so whatever the initialisers took is given back here.
    try {
        if (recv_buffer == nullptr) throw std::bad_alloc();
        if (sock == platform::invalid_socket) fail_open(socket_failed_message);
        platform::Ipv4Address address{};
        switch (platform::resolve_ipv4(server_name.c_str(), address)) {
            case platform::Resolve::lookup_failed: fail_open(lookup_failed_message);
            case platform::Resolve::no_ipv4: fail_open(no_ipv4_message);
            case platform::Resolve::ok: break;
        }
        if (!platform::connect_v4(sock, address, port)) throw ConnectionRefused();
        connected = true;
    } catch (...) {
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

std::string NetworkSocket::read_line() {
    if (!connected) return pending.take_after_close();
    while (connected && !pending.has_line()) {
        int ready = platform::wait_readable(sock, wait_step_us);
        if (ready == 0) continue;
        if (ready == platform::socket_error) {
            connected = false;
            throw NetworkError();
        }
        std::memset(recv_buffer, 0, receive_area_size);
        long got = platform::receive(sock, recv_buffer, receive_area_size);
        if (got == 0 || got == platform::socket_error) {
            connected = false;
            break;
        }
        try {
            pending.feed(std::string_view(recv_buffer, static_cast<std::size_t>(got)));
        } catch (const NetworkError&) {
            connected = false;
            throw;
        }
    }
    return pending.take_line();
}
