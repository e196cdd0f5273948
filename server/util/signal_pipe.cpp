/*
 * Turns signals into bytes that an ordinary thread can read at leisure. The handler does no more
 * than write the signal's number to a non-blocking pipe, and take() drains it in order of arrival.
 * The handler finds the pipe through a global, which the constructor sets and the destructor
 * clears.
 */
#include "server/util/signal_pipe.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace hashsift_server {

namespace {

constexpr int handled[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler, which may run on any thread at any moment.
volatile std::sig_atomic_t g_write_end = -1;

extern "C" void on_signal(int signal_number) {
    // The handler may interrupt code that has yet to look at errno after a failed call, and write
    // could change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(g_write_end, &byte, 1);
    errno = saved;
}

}  // namespace

SignalPipe::SignalPipe() {
    int ends[2];
    // Non-blocking at both ends: the handler must not hang on a full pipe, nor take() on an empty
    // one.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) < 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
    // Set before the handlers are installed, so that the first signal already finds the pipe.
    g_write_end = write_end_.get();

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : handled) ::sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

SignalPipe::~SignalPipe() {
    for (const int signal_number : handled) {
        struct sigaction current {};
        // A handler that other code has installed since is left alone.
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == on_signal) {
            std::signal(signal_number, SIG_DFL);
        }
    }
    g_write_end = -1;
}

std::size_t SignalPipe::take(int* signals, std::size_t room) {
    std::size_t count = 0;
    while (count < room) {
        unsigned char byte;
        const ssize_t got = ::read(read_end_.get(), &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        // An empty pipe ends the loop here, with read returning -1.
        if (got != 1) break;
        signals[count++] = byte;
    }
    return count;
}

const char* signal_name(int signal_number) noexcept {
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

}  // namespace hashsift_server
