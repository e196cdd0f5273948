// Tells the service manager how the service stands: a datagram of
// "NAME=VALUE" lines to the AF_UNIX socket that NOTIFY_SOCKET names (a path,
// or a name in the abstract namespace when it starts with '@'). Without
// NOTIFY_SOCKET, as when the server is run by hand, every call does nothing.
//
// A send never waits: the calls come from the control loop, the loads and
// the stop, none of which may hang on a manager that does not read (its
// queue full). A message the manager cannot take at once is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "server/util/file_descriptor.h"
#include "server/util/log_stream.h"

namespace hashsift_server {

class ServiceNotifier {
public:
    // socket_name as NOTIFY_SOCKET gives it; empty: tell nobody. A name
    // that cannot be used leaves the notifier silent, and problem() says why.
    explicit ServiceNotifier(std::string_view socket_name = {});
    // The same, and the first message dropped is told in log, once.
    ServiceNotifier(std::string_view socket_name, LogSink& log);
    // From NOTIFY_SOCKET in the environment.
    static ServiceNotifier from_environment();
    static ServiceNotifier from_environment(LogSink& log);

    bool active() const noexcept { return socket_.valid(); }
    const std::string& problem() const noexcept { return problem_; }

    // Each sends one datagram and returns 0, or the errno of a failed send.
    // A message dropped because the manager cannot take it at once counts
    // as sent once the log has been told (EAGAIN without a log). Safe from
    // any thread.
    int send(std::string_view message) const noexcept;
    int ready() const noexcept { return send("READY=1"); }
    // With the time it began, so that the manager can tell this reload's
    // end from an earlier one's.
    int reloading() const noexcept;
    int stopping() const noexcept { return send("STOPPING=1"); }
    // Asks for `time` more before the start (or reload) counts as hung: the
    // manager then waits that long from now for the next message.
    int extend_timeout(std::chrono::microseconds time) const noexcept;

private:
    int dropped(int error) const noexcept;

    FileDescriptor socket_;
    sockaddr_un address_{};
    socklen_t address_length_ = 0;
    std::string name_;
    std::string problem_;
    LogSink* log_ = nullptr;
    mutable std::atomic<bool> told_of_drop_{false};
};

}  // namespace hashsift_server
