#include "protocol/protocol.h"

#include "core/exit_codes.h"
#include "net/network_errors.h"
#include "protocol/failure.h"
#include "protocol/protocol_errors.h"
#include "wire/protocol_facts.h"

namespace hashsift {

void handshake(Connection& connection, std::string_view version) {
    const std::string line = wire::request_line(std::string(wire::version_command) + " " + std::string(version));
    if (!connection.send_line(line)) throw SendFailed();
    const TokenList reply = tokenize(connection.read_line(), ' ');
    if (reply.empty() || reply[0] != wire::ok_word) throw BadHandshake();
}

void connect_to_server(ServerLink& link) {
    if (link.connection) return;
    // Stored only once opened, so a failed open leaves no connection behind;
    // stored before the handshake, so a failed handshake's socket is closed
    // with the others at the end of the run.
    link.connection = link.open();
    handshake(*link.connection, wire::protocol_version);
}

int send_bye(ServerLink& link) {
    if (!link.connection) return exit_code::ok;
    if (link.connection->send_line(wire::request_line(wire::bye_command))) return exit_code::ok;
    std::fputs(send_failed_message, link.errors);
    return exit_code::send_failed;
}

}  // namespace hashsift
