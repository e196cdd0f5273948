#include "protocol/failure.h"

#include "core/exit_codes.h"
#include "net/network_errors.h"
#include "protocol/protocol_errors.h"

#include <exception>
#include <typeinfo>

namespace hashsift {

namespace {
const char* const network_failure_message = "Error: network failure.\n";
const char* const unknown_error_message = "Error: unknown error (WTF?)\n";

// What each failure of the conversation is told as. A failure is found by
// its exact type, so the order of the rows does not matter; one missing
// here (MissingAnswer, running out of memory) is an unknown error.
struct Told {
    const std::type_info& failure;
    const char* message;
    int code;
};
const Told told[] = {
    {typeid(SendFailed), send_failed_message, exit_code::send_failed},
    {typeid(ConnectionRefused), "Error: connection refused\n", exit_code::connection_refused},
    {typeid(BadHandshake), "Error: server handshake failed\n", exit_code::bad_handshake},
    {typeid(SocketCreationFailed), "Error: couldn't create a socket!\n", exit_code::network_failure},
    {typeid(NameLookupFailed), "Error: DNS failure (couldn't look up server).\n", exit_code::network_failure},
    {typeid(NoIpv4Address), "Error: DNS failure (server not found).\n", exit_code::network_failure},
    {typeid(BadQuery), "Error: server didn't like our query.\n", exit_code::bad_query},
    {typeid(NetworkError), network_failure_message, exit_code::network_failure},
    {typeid(MismatchedResultSet), "Error: mismatched result set.\n", exit_code::mismatched_result},
    // A reply awaited on a connection the server has already closed, with
    // nothing left of what it sent: the connection is lost like any other.
    {typeid(EOFException), network_failure_message, exit_code::network_failure},
};
}  // namespace

int report_failure(std::FILE* errors) {
    const char* message = unknown_error_message;
    int code = exit_code::unknown_error;
    try {
        throw;
    } catch (const std::exception& failure) {
        for (const Told& kind : told) {
            if (kind.failure != typeid(failure)) continue;
            message = kind.message;
            code = kind.code;
        }
    }
    std::fputs(message, errors);
    return code;
}

}  // namespace hashsift
