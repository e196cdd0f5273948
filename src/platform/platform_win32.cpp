// Windows side of the platform layer: Winsock 2, the process heap, ExitProcess,
// and names in UTF-16 for the wide API.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <new>

namespace hashsift::platform {

namespace {
// Names cross between the program's UTF-8 and the system's UTF-16 here, and
// nowhere through the ANSI code page. An unpaired surrogate, which a Windows
// name may hold, keeps a three-byte form of its own both ways (where the
// system's converters would put U+FFFD), so a name from the command line
// reaches the system exactly as it was given.
std::string utf8_from_wide(const wchar_t* text) {
    std::string out;
    for (const wchar_t* at = text; *at != 0; ++at) {
        std::uint32_t c = static_cast<std::uint16_t>(*at);
        const std::uint32_t next = static_cast<std::uint16_t>(at[1]);
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++at;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The inverse of utf8_from_wide; a byte that starts no valid sequence stands
// for U+FFFD (only text the program made up itself can hold one).
std::wstring wide_from_utf8(std::string_view text) {
    std::wstring out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80                  ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        bool valid = length > 0 && at + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto follower = static_cast<unsigned char>(text[at + k]);
            valid = (follower & 0xC0) == 0x80;
            c = c << 6 | (follower & 0x3F);
        }
        // No overlong form, nothing past U+10FFFF.
        if (valid && ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))))
            valid = false;
        if (!valid) {
            out += static_cast<wchar_t>(0xFFFD);
            ++at;
            continue;
        }
        at += length;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// True for a handle that writes to the console. Asking for its screen buffer
// needs read access, which the console opened by name for writing (CON,
// CONOUT$) lacks; an empty write tells for that one.
bool writes_to_console(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetFileType(handle) != FILE_TYPE_CHAR)
        return false;
    CONSOLE_SCREEN_BUFFER_INFO screen;
    DWORD written = 0;
    return GetConsoleScreenBufferInfo(handle, &screen) ||
           WriteConsoleW(handle, L"", 0, &written, nullptr);
}
}  // namespace

std::vector<std::string> command_line_words(int, const char* const*) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) throw std::bad_alloc();
    std::vector<std::string> result;
    try {
        for (int i = 0; i < count; ++i) result.push_back(utf8_from_wide(words[i]));
    } catch (...) {
        LocalFree(words);
        throw;
    }
    LocalFree(words);
    return result;
}

std::FILE* create_text_file(const char* path) {
    return _wfopen(wide_from_utf8(path).c_str(), L"w");
}

void write_text(std::FILE* stream, std::string_view text) {
    const HANDLE handle = handle_of(stream);
    if (!writes_to_console(handle)) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    std::fflush(stream);  // whatever went before through the C library comes first
    const std::wstring wide = wide_from_utf8(text);
    const wchar_t* rest = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
        // Older consoles refuse a single write much over 64 KiB; a piece
        // does not end between the halves of a surrogate pair.
        DWORD piece = left > 16384 ? 16384 : static_cast<DWORD>(left);
        if (piece < left && rest[piece - 1] >= 0xD800 && rest[piece - 1] < 0xDC00) --piece;
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest, piece, &written, nullptr) || written == 0) return;
        rest += written;
        left -= written;
    }
}

const SocketHandle invalid_socket = static_cast<SocketHandle>(INVALID_SOCKET);

const char* os_name() { return "Windows"; }

static bool start_winsock() {
    WSADATA description;
    return WSAStartup(MAKEWORD(2, 0), &description) == 0;
}
bool (*start_sockets)() = start_winsock;

void stop_sockets() { WSACleanup(); }

static SOCKET native(SocketHandle sock) { return static_cast<SOCKET>(sock); }

SocketHandle open_tcp_socket_v4() {
    const SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) return invalid_socket;
    // Keepalive is a courtesy: a system that refuses it still gets a working connection.
    tcp_keepalive keepalive{};
    keepalive.onoff = 1;
    keepalive.keepalivetime = 60 * 1000;
    keepalive.keepaliveinterval = 10 * 1000;
    DWORD returned = 0;
    WSAIoctl(sock, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned,
             nullptr, nullptr);
    return static_cast<SocketHandle>(sock);
}

Resolve resolve_ipv4(const char* host, Ipv4Address& address) {
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    if (GetAddrInfoW(wide_from_utf8(host).c_str(), nullptr, &hints, &list) != 0)
        return Resolve::lookup_failed;
    Resolve result = Resolve::no_ipv4;
    for (ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        sockaddr_in found{};
        std::memcpy(&found, entry->ai_addr, sizeof found);
        std::memcpy(address.bytes, &found.sin_addr, sizeof address.bytes);
        result = Resolve::ok;
        break;
    }
    FreeAddrInfoW(list);
    return result;
}

bool connect_v4(SocketHandle sock, const Ipv4Address& address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    std::memcpy(&target.sin_addr, address.bytes, sizeof address.bytes);
    return connect(native(sock), reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
           SOCKET_ERROR;
}

int wait_readable(SocketHandle sock, long timeout_us) {
    fd_set readable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(native(sock), &readable);
    FD_SET(native(sock), &failed);
    timeval timeout{timeout_us / 1000000, timeout_us % 1000000};
    int rc = select(0, &readable, nullptr, &failed, &timeout);
    if (rc == SOCKET_ERROR) return static_cast<int>(socket_error);
    return rc == 0 ? 0 : 1;
}

Received receive(SocketHandle sock, char* buffer, std::size_t size) {
    const int got = recv(native(sock), buffer, static_cast<int>(size), 0);
    if (got == SOCKET_ERROR) return {ReceiveStatus::failed, 0};
    if (got == 0) return {ReceiveStatus::closed, 0};
    return {ReceiveStatus::data, static_cast<std::size_t>(got)};
}

bool send_all(SocketHandle sock, const char* data, std::size_t size) {
    while (size > 0) {
        int sent = send(native(sock), data, static_cast<int>(size), 0);
        if (sent == SOCKET_ERROR) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void close_socket(SocketHandle sock) { closesocket(native(sock)); }

void* allocate_zeroed(std::size_t size) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void release(void* block) { HeapFree(GetProcessHeap(), 0, block); }

void prepare_standard_input() {
    // Text mode would end the input at a 0x1A byte and lose every later line.
    _setmode(_fileno(stdin), _O_BINARY);
}

long read_standard_input(char* buffer, std::size_t size) {
    const unsigned int chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(size);
    int got = _read(_fileno(stdin), buffer, chunk);
    return got < 0 ? -1 : got;
}

bool standard_input_ready() {
    const HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin)));
    if (input == INVALID_HANDLE_VALUE) return true;  // the read fails at once
    switch (GetFileType(input)) {
        case FILE_TYPE_DISK: return true;
        case FILE_TYPE_PIPE: {
            DWORD waiting = 0;
            if (PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) return waiting > 0;
            // A pipe whose writer has gone: the read ends at once. Any other
            // failure tells nothing, and a read might wait.
            return GetLastError() == ERROR_BROKEN_PIPE;
        }
        default: return false;  // the console, or a device: reads may wait
    }
}

bool standard_output_is_pipe() { return GetFileType(handle_of(stdout)) == FILE_TYPE_PIPE; }

void guard_standard_streams() {}

namespace {
// The console is one output whichever handle reaches it; no file has this
// identity, as a file ID of all ones is the system's "no file".
constexpr FileIdentity console_identity{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};

// The 128-bit file ID where the system has it (Windows 8 on), else the
// 64-bit file index, which on NTFS is the same number.
bool identity_of_handle(HANDLE handle, FileIdentity& identity) {
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (writes_to_console(handle)) {
        identity = console_identity;
        return true;
    }
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        std::uint64_t halves[2];
        std::memcpy(halves, id.FileId.Identifier, sizeof halves);
        identity = {id.VolumeSerialNumber, halves[1], halves[0]};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    identity = {information.dwVolumeSerialNumber, 0,
                (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                    information.nFileIndexLow};
    return true;
}
}  // namespace

bool identity_of(std::FILE* file, FileIdentity& identity) {
    return identity_of_handle(handle_of(file), identity);
}

bool identity_of(const char* path, FileIdentity& identity) {
    // No access asked for: only the file's identity is read, whoever holds it open.
    const HANDLE handle = CreateFileW(wide_from_utf8(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool found = identity_of_handle(handle, identity);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return found;
}

bool standard_input_file(FileIdentity& identity) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    return GetFileType(input) == FILE_TYPE_DISK && identity_of_handle(input, identity);
}

namespace {
// The console's control handler runs on a thread of its own, and holds and
// releases may come from two others, so the batches held and the state of
// an interrupt are one atomic word, changed by compare-and-swap.
std::atomic<std::uint32_t> held_state{0};
constexpr std::uint32_t held_batches = 0xFFFF;     // the low bits
constexpr std::uint32_t interrupt_waiting = 1u << 30;
constexpr std::uint32_t ending = 1u << 31;        // nothing more may be written
constexpr UINT control_c_exit = 0xC000013A;        // STATUS_CONTROL_C_EXIT

// Another thread may be inside the C library, holding its locks, which an
// orderly exit could wait for: the process is ended as it stands. What was
// written is with the system already.
[[noreturn]] void end_at_once() {
    TerminateProcess(GetCurrentProcess(), control_c_exit);
    for (;;) Sleep(INFINITE);
}

BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    std::uint32_t state = held_state.load();
    for (;;) {
        if (state & ending) return TRUE;  // already ending
        if ((state & held_batches) == 0) {
            if (held_state.compare_exchange_weak(state, ending)) ExitProcess(control_c_exit);
        } else if (state & interrupt_waiting) {
            // A second interrupt while one waits ends the run at once: the
            // write being held for may never finish (a full pipe nobody reads).
            if (held_state.compare_exchange_weak(state, state | ending)) end_at_once();
        } else if (held_state.compare_exchange_weak(state, state | interrupt_waiting)) {
            return TRUE;
        }
    }
}
}  // namespace

void install_interrupt_handlers() {
    // A process started with Ctrl-C ignored (start /b, for one) keeps it ignored.
    SetConsoleCtrlHandler(on_control, TRUE);
}

void hold_interrupts() {
    std::uint32_t state = held_state.load();
    for (;;) {
        // The thread that releases the last hold ends the process.
        if (state & (interrupt_waiting | ending)) Sleep(INFINITE);
        if (held_state.compare_exchange_weak(state, state + 1)) return;
    }
}

void release_interrupts() {
    std::uint32_t state = held_state.load();
    for (;;) {
        std::uint32_t next = state - 1;
        if ((next & held_batches) == 0 && (state & interrupt_waiting)) next = ending;
        if (held_state.compare_exchange_weak(state, next)) break;
    }
    if (state & interrupt_waiting && (state & held_batches) == 1 && !(state & ending)) end_at_once();
}

void end_process(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace hashsift::platform
