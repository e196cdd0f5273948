// SIGINT, SIGTERM and SIGHUP as bytes on a pipe, so that a thread can wait
// for them together with its other descriptors. One per process: signal
// handlers are the process's.
#pragma once

#include <cstddef>

#include "server/util/file_descriptor.h"

namespace hashsift_server {

class SignalPipe {
public:
    // Installs the handlers; from here on none of the three signals ends the
    // process by itself, also one ignored when the process started (a server
    // under nohup still reloads on SIGHUP). SIGPIPE is ignored: a client that
    // vanishes mid-reply must cost a failed send, not the process.
    SignalPipe();
    // Puts the default actions back.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Readable once a signal has come.
    int fd() const noexcept { return read_end_.get(); }

    // The signals that came since the last call, oldest first: their numbers
    // in signals[0, returned). Never waits.
    std::size_t take(int* signals, std::size_t room);

private:
    FileDescriptor read_end_;
    FileDescriptor write_end_;
};

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int signal_number) noexcept;

}  // namespace hashsift_server
