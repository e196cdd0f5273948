// The server's end of a socket pair, played in the same process: it sends a
// given reply, ends its stream, and reads whatever the client sends until the
// client closes its end. Both directions move at once, so neither side can
// block the other however long the query or the reply.
#pragma once

#include "platform/platform.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
        client_end_ = ends[0];
        server_end_ = ends[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        thread_.join();
        ::close(server_end_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // For the NetworkSocket that takes it over and closes it.
    platform::SocketHandle client_end() const { return static_cast<platform::SocketHandle>(client_end_); }

private:
    void serve() {
        std::size_t sent = 0;
        if (reply_.empty()) ::shutdown(server_end_, SHUT_WR);
        char sink[65536];
        for (;;) {
            pollfd watch{server_end_, static_cast<short>(POLLIN | (sent < reply_.size() ? POLLOUT : 0)), 0};
            if (::poll(&watch, 1, -1) < 0) std::abort();
            if (watch.revents & POLLOUT) {
                const long n = ::send(server_end_, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (n < 0 || sent == reply_.size()) {
                    sent = reply_.size();
                    ::shutdown(server_end_, SHUT_WR);
                }
            }
            if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (::recv(server_end_, sink, sizeof sink, 0) <= 0) return;
            }
        }
    }

    std::string reply_;
    int client_end_;
    int server_end_;
    std::thread thread_;
};
