// The one place that knows which operating system hashsift runs on.
// Everything above this header reads the same on Windows and POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace hashsift::platform {

// Every name the program handles (a -K/-U file, the server) is UTF-8 text.

// The program's words, argv[0] first. Windows reads them from the wide
// command line rather than argv, whose names have passed through the ANSI code
// page and its best-fit table (which turns "ő" into "o" and a fullwidth
// backslash into a folder separator); POSIX takes argv as it is.
std::vector<std::string> command_line_words(int argc, const char* const* argv);

// Creates or empties the file at path and opens it for writing as text;
// nullptr when it cannot.
std::FILE* create_text_file(const char* path);

// Writes text to a standard stream: to a Windows console as the characters it
// spells (the console would read its bytes in its own code page), anywhere
// else as its bytes.
void write_text(std::FILE* stream, std::string_view text);

// A socket handle wide enough for both a POSIX descriptor and a Winsock SOCKET.
using SocketHandle = std::uintptr_t;
extern const SocketHandle invalid_socket;
// What socket calls return on failure on every platform.
inline constexpr long socket_error = -1;

// The operating system's name as the help and version header shows it.
const char* os_name();

// Starts the socket library (Winsock 2.0 on Windows); POSIX always succeeds.
// A variable rather than a function so that a test can put a failing start in
// its place: a real Winsock start-up failure cannot be provoked.
extern bool (*start_sockets)();
void stop_sockets();

struct Ipv4Address {
    unsigned char bytes[4];
};

enum class Resolve { ok, lookup_failed, no_ipv4 };

// A TCP socket with keepalive on (first probe after a minute of silence where
// the system lets a program choose), so a long pause between batches is not
// taken for a dead connection on the way, and a vanished server is noticed.
SocketHandle open_tcp_socket_v4();
// Resolves host and picks the first IPv4 entry of the answer, passing over others.
Resolve resolve_ipv4(const char* host, Ipv4Address& address);
bool connect_v4(SocketHandle sock, const Ipv4Address& address, std::uint16_t port);
// Waits up to timeout_us for the socket to become readable or to fail:
// 1 ready, 0 timed out, socket_error on failure.
int wait_readable(SocketHandle sock, long timeout_us);
enum class ReceiveStatus { data, closed, failed };
struct Received {
    ReceiveStatus status;
    std::size_t size;  // bytes received, with ReceiveStatus::data
};
// data: size > 0 bytes arrived; closed: the peer ended the stream; failed: the
// connection broke (reset, for example).
Received receive(SocketHandle sock, char* buffer, std::size_t size);
// Sends all bytes, continuing short sends; never raises SIGPIPE.
bool send_all(SocketHandle sock, const char* data, std::size_t size);
void close_socket(SocketHandle sock);

// The zero-filled receive area of a connection; nullptr when none can be had.
void* allocate_zeroed(std::size_t size);
void release(void* block);

// Puts standard input in binary mode where the OS distinguishes it.
void prepare_standard_input();
// Bytes read from standard input (> 0), 0 at its end, -1 on a read error.
long read_standard_input(char* buffer, std::size_t size);
// True when read_standard_input would return at once: a file, a pipe or
// terminal that holds bytes or has ended. On Windows a console is never ready.
bool standard_input_ready();

// True when standard output is a pipe (or, on POSIX, a socket): what is
// written goes to a reader, at its pace, through the system's copy.
bool standard_output_is_pipe();

// POSIX: opens /dev/null on any of descriptors 0, 1 and 2 that is closed (0
// for writing only, 1 and 2 for reading only), so that no file or socket can
// take their numbers and every use of a closed stream fails. Call first.
void guard_standard_streams();

// Which file an open stream or a path is, whatever name reached it. On
// Windows every handle that writes to the console (CON, CONOUT$, a console
// standard output) is one and the same output.
struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t file_high;  // file numbers are 128 bits on some Windows file systems
    std::uint64_t file_low;
    bool operator==(const FileIdentity&) const = default;
};
bool identity_of(std::FILE* file, FileIdentity& identity);
bool identity_of(const char* path, FileIdentity& identity);
// True, with its identity, when standard input is a regular file.
bool standard_input_file(FileIdentity& identity);

// Interrupts (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and closing the
// console on Windows) end the process at once, the way the system ends a
// process for them, except while output is held: then the first one takes
// effect once everything held is written, and a second one ends the process
// at once. An interrupt ignored at start-up stays ignored and counts for
// nothing.
void install_interrupt_handlers();
// Each hold stands for one batch that is to be written whole; each release
// says one is. Holds are counted, and a release may come from another thread
// than its hold: the last release ends the process when an interrupt waits.
// Once one waits, hold_interrupts never returns: the process ends as soon as
// what was held before is written, and nothing more may be added to it.
void hold_interrupts();
void release_interrupts();

[[noreturn]] void end_process(int code);

}  // namespace hashsift::platform
