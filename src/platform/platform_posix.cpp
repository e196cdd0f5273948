// POSIX side of the platform layer (Linux, macOS, other Unix).
#include "platform/platform.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace hashsift::platform {

const SocketHandle invalid_socket = static_cast<SocketHandle>(-1);

const char* os_name() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#else
    return "Unix";
#endif
}

std::vector<std::string> command_line_words(int argc, const char* const* argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::FILE* create_text_file(const char* path) { return std::fopen(path, "w"); }

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

static bool start_nothing() { return true; }
bool (*start_sockets)() = start_nothing;
void stop_sockets() {}

static int fd_of(SocketHandle sock) { return static_cast<int>(sock); }

SocketHandle open_tcp_socket_v4() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return invalid_socket;
    const int on = 1;
#if defined(SO_NOSIGPIPE)
    // Where MSG_NOSIGNAL is missing (macOS), the socket itself must not raise SIGPIPE.
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // Keepalive is a courtesy: a system that refuses a setting still gets a
    // working connection.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle_seconds = 60, probe_interval = 10, probes = 6;
#if defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
#elif defined(TCP_KEEPALIVE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle_seconds, sizeof idle_seconds);
#endif
#if defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe_interval, sizeof probe_interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
    (void)probe_interval;
    (void)probes;
#endif
    return static_cast<SocketHandle>(fd);
}

Resolve resolve_ipv4(const char* host, Ipv4Address& address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0) return Resolve::lookup_failed;
    Resolve result = Resolve::no_ipv4;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        sockaddr_in found{};
        std::memcpy(&found, entry->ai_addr, sizeof found);
        std::memcpy(address.bytes, &found.sin_addr, sizeof address.bytes);
        result = Resolve::ok;
        break;
    }
    ::freeaddrinfo(list);
    return result;
}

bool connect_v4(SocketHandle sock, const Ipv4Address& address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    std::memcpy(&target.sin_addr, address.bytes, sizeof address.bytes);
    if (::connect(fd_of(sock), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return true;
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background; calling connect again
    // would only report EALREADY. Wait until it has finished, then ask how.
    pollfd watched{fd_of(sock), POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&watched, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_of(sock), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

int wait_readable(SocketHandle sock, long timeout_us) {
    // poll rather than select: a descriptor above FD_SETSIZE must not corrupt memory.
    pollfd watched{fd_of(sock), POLLIN | POLLPRI, 0};
    int rc = ::poll(&watched, 1, static_cast<int>(timeout_us / 1000));
    if (rc < 0) return errno == EINTR ? 0 : static_cast<int>(socket_error);
    return rc == 0 ? 0 : 1;
}

Received receive(SocketHandle sock, char* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::recv(fd_of(sock), buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {ReceiveStatus::failed, 0};
    if (got == 0) return {ReceiveStatus::closed, 0};
    return {ReceiveStatus::data, static_cast<std::size_t>(got)};
}

bool send_all(SocketHandle sock, const char* data, std::size_t size) {
#if defined(MSG_NOSIGNAL)
    const int flags = MSG_NOSIGNAL;
#else
    const int flags = 0;
#endif
    while (size > 0) {
        ssize_t sent = ::send(fd_of(sock), data, size, flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void close_socket(SocketHandle sock) { ::close(fd_of(sock)); }

void* allocate_zeroed(std::size_t size) { return std::calloc(1, size); }
void release(void* block) { std::free(block); }

void prepare_standard_input() {}

long read_standard_input(char* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(STDIN_FILENO, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
}

bool standard_input_ready() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // An error or a hang-up is ready too: the read then says which.
    return ::poll(&input, 1, 0) > 0;
}

bool standard_output_is_pipe() {
    struct stat status;
    return ::fstat(STDOUT_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

void guard_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is fd itself.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

namespace {
bool identity_from(const struct stat& status, FileIdentity& identity) {
    identity = {static_cast<std::uint64_t>(status.st_dev), 0, static_cast<std::uint64_t>(status.st_ino)};
    return true;
}
}  // namespace

bool identity_of(std::FILE* file, FileIdentity& identity) {
    struct stat status;
    return ::fstat(::fileno(file), &status) == 0 && identity_from(status, identity);
}

bool identity_of(const char* path, FileIdentity& identity) {
    struct stat status;
    return ::stat(path, &status) == 0 && identity_from(status, identity);
}

bool standard_input_file(FileIdentity& identity) {
    struct stat status;
    return ::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode) &&
           identity_from(status, identity);
}

namespace {
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The batches held and the interrupt that waits for them, in one word: the
// handler runs on whichever thread the signal reaches, and the hold and the
// release on two others, so each reads and changes both at once
// (compare-and-swap). Lock-free, hence safe in a signal handler.
std::atomic<std::uint32_t> held_state{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
constexpr std::uint32_t held_batches = 0xFFFF;  // the low bits; the signal number above
constexpr int waiting_shift = 16;

std::uint32_t held_count(std::uint32_t state) { return state & held_batches; }
int waiting_signal(std::uint32_t state) { return static_cast<int>(state >> waiting_shift); }

// The process ends as the signal's default action ends it, so the shell
// sees the signal (130 for SIGINT, 143 for SIGTERM). Inside the handler the
// signal is blocked: it arrives, with its default action, as the handler
// returns; on any other thread, at once.
void end_by(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

extern "C" void on_interrupt(int signal_number) {
    std::uint32_t state = held_state.load();
    for (;;) {
        // Nothing held, or a second interrupt while one waits: the run ends at
        // once, as the write being held for may never finish (a full pipe
        // nobody reads).
        if (held_count(state) == 0 || waiting_signal(state) != 0) {
            end_by(signal_number);
            return;
        }
        const std::uint32_t waiting =
            state | static_cast<std::uint32_t>(signal_number) << waiting_shift;
        if (held_state.compare_exchange_weak(state, waiting)) return;
    }
}
}  // namespace

void install_interrupt_handlers() {
    for (const int signal_number : interrupts) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;  // nohup, a background job
        struct sigaction wanted {};
        wanted.sa_handler = on_interrupt;
        // One handler at a time on a thread, so two interrupts close together
        // are never both taken for the first there.
        sigemptyset(&wanted.sa_mask);
        for (const int other : interrupts) sigaddset(&wanted.sa_mask, other);
        wanted.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &wanted, nullptr);
    }
}

void hold_interrupts() {
    std::uint32_t state = held_state.load();
    for (;;) {
        if (waiting_signal(state) != 0) {
            // The thread that releases the last hold ends the process.
            for (;;) ::pause();
        }
        if (held_state.compare_exchange_weak(state, state + 1)) return;
    }
}

void release_interrupts() {
    const std::uint32_t before = held_state.fetch_sub(1);
    if (held_count(before) == 1 && waiting_signal(before) != 0) end_by(waiting_signal(before));
}

void end_process(int code) { std::_Exit(code); }

}  // namespace hashsift::platform
