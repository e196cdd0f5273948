// The socket calls the serving code shares: a peer's name, keepalive.
#pragma once

#include <string>

#include <sys/socket.h>

namespace hashsift_server {

// "1.2.3.4:80" or "[::1]:80"; "?" when it cannot be told.
std::string endpoint_text(const sockaddr* address, socklen_t length);

// So that a peer that vanished without a word (unplugged, crashed, its
// firewall dropped the state) does not hold its connection for ever.
bool keep_alive(int fd);

}  // namespace hashsift_server
