/*
 * Holds the run's shared settings and ends the process in order: clean_exit closes the connection,
 * finishes the output streams, then stops the socket library and exits with the code.
 */
#include "driver/run_settings.h"

#include "core/exit_codes.h"
#include "platform/platform.h"

#include <cstdio>

namespace hashsift {

RunSettings settings;

namespace {
std::FILE* unbuffered_stdout() {
    OutputStream::write_through(stdout);
    return stdout;
}
}  // namespace

OutputStream& standard_output() {
    static OutputStream stream(unbuffered_stdout(), "standard output", false);
    return stream;
}

namespace {
// Returns false, after saying so, when the stream lost any of its lines.
bool finish_output(OutputStream& stream) {
    if (stream.finish()) return true;
    platform::write_text(stderr, stream.failure_message());
    return false;
}
}  // namespace

void clean_exit(int code) {
    settings.connection.reset();
    bool delivered = true;
    if (settings.known_out) delivered &= finish_output(*settings.known_out);
    // A stream held by both pointers has already been finished above.
    if (settings.unknown_out && settings.unknown_out != settings.known_out)
        delivered &= finish_output(*settings.unknown_out);
    delivered &= finish_output(standard_output());
    platform::stop_sockets();
    if (!delivered && code == exit_code::ok) code = exit_code::local_io;
    // The POSIX end_process calls _Exit, which flushes no stdio buffers, so pending messages must
    // go out first.
    std::fflush(stderr);
    platform::end_process(code);
}

}  // namespace hashsift
