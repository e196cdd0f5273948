#include "protocol/protocol.h"

#include "driver/exit_codes.h"
#include "driver/run_settings.h"
#include "driver/tokenizer.h"
#include "net/network_errors.h"
#include "protocol/protocol_errors.h"

#include <cstdio>
#include <exception>

namespace {
const char* const send_failed_message = "Error: couldn't send a packet to the server.\n";
const char* const refused_message = "Error: connection refused\n";
const char* const handshake_failed_message = "Error: server handshake failed\n";
}  // namespace

void send_request(NetworkSocket& socket, std::string_view line) {
    if (platform::send_all(socket.sock, line.data(), line.size())) return;
    std::fputs(send_failed_message, stderr);
    clean_exit(exit_code::send_failed);
}

void handshake(NetworkSocket& socket, const std::string& version) {
    send_request(socket, "Version: " + version + "\r\n");
    const TokenList reply = tokenize(socket.read_line(), ' ');
    if (reply.empty() || reply[0] != "OK") throw BadHandshake();
}

void connect_to_server() {
    if (settings.connection) return;
    settings.connection = std::make_unique<NetworkSocket>(
        settings.server_name, static_cast<std::uint16_t>(settings.port_number));
    handshake(*settings.connection, protocol_version);
}

int open_connection() {
    try {
        connect_to_server();
        return exit_code::ok;
    } catch (const ConnectionRefused&) {
        std::fputs(refused_message, stderr);
        return exit_code::connection_refused;
    } catch (const BadHandshake&) {
        std::fputs(handshake_failed_message, stderr);
        return exit_code::bad_handshake;
    } catch (const NetworkError&) {
        // Without a stored connection the socket itself failed, and it has
        // already said why; otherwise the handshake reply was lost.
        if (settings.connection) std::fputs(network_failure_message, stderr);
        return exit_code::network_failure;
    } catch (const EOFException&) {
        std::fputs(network_failure_message, stderr);
        return exit_code::network_failure;
    } catch (const std::exception&) {
        std::fputs(unknown_error_message, stderr);
        return exit_code::unknown_error;
    }
}

void send_bye() {
    if (!settings.connection) return;
    try {
        send_request(*settings.connection, "BYE\r\n");
    } catch (const std::exception&) {
        // Only building the line can throw (out of memory); goodbye is a courtesy.
    }
}
