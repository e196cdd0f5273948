/*
 * Turns the exception being handled into one message and one exit code, so that an operation on
 * the server can end in a single catch-all block. report_failure rethrows the exception, lets its
 * handlers sort it by type, and passes the chosen message and code to fail. Nothing here ends the
 * process: the code goes back to the caller.
 */
#include "protocol/failure.h"

#include "core/exit_codes.h"
#include "net/network_errors.h"
#include "protocol/protocol_errors.h"

#include <exception>

namespace hashsift {

namespace {
const char* const refused_message = "Error: connection refused\n";
const char* const handshake_failed_message = "Error: server handshake failed\n";
const char* const socket_failed_message = "Error: couldn't create a socket!\n";
const char* const lookup_failed_message = "Error: DNS failure (couldn't look up server).\n";
const char* const no_ipv4_message = "Error: DNS failure (server not found).\n";
const char* const bad_query_message = "Error: server didn't like our query.\n";
const char* const network_failure_message = "Error: network failure.\n";
const char* const mismatched_message = "Error: mismatched result set.\n";
const char* const unknown_error_message = "Error: unknown error (WTF?)\n";

// The result of fputs is ignored, so the exit code stays the same even when the message can't be
// written.
int fail(std::FILE* errors, const char* message, int code) {
    std::fputs(message, errors);
    return code;
}
}  // namespace

int report_failure(std::FILE* errors) {
    try {
        // Needs an exception in flight: with none, a bare throw calls std::terminate. Handlers are
        // tried from the top, so the one for std::exception has to stay last; SendFailed and
        // BadQuery, for two, derive from it and would otherwise end as unknown errors.
        throw;
    } catch (const SendFailed&) {
        return fail(errors, send_failed_message, exit_code::send_failed);
    } catch (const ConnectionRefused&) {
        return fail(errors, refused_message, exit_code::connection_refused);
    } catch (const BadHandshake&) {
        return fail(errors, handshake_failed_message, exit_code::bad_handshake);
    } catch (const SocketCreationFailed&) {
        // Shares its exit code with the two lookup failures below; only the message tells them
        // apart.
        return fail(errors, socket_failed_message, exit_code::network_failure);
    } catch (const NameLookupFailed&) {
        return fail(errors, lookup_failed_message, exit_code::network_failure);
    } catch (const NoIpv4Address&) {
        return fail(errors, no_ipv4_message, exit_code::network_failure);
    } catch (const BadQuery&) {
        return fail(errors, bad_query_message, exit_code::bad_query);
    } catch (const NetworkError&) {
        return fail(errors, network_failure_message, exit_code::network_failure);
    } catch (const MismatchedResultSet&) {
        return fail(errors, mismatched_message, exit_code::mismatched_result);
    } catch (const EOFException&) {
        // A reply awaited on a connection the server has already closed, with
        // nothing left of what it sent: the connection is lost like any other.
        return fail(errors, network_failure_message, exit_code::network_failure);
    } catch (const std::exception&) {
        // MissingAnswer among them, and running out of memory.
        return fail(errors, unknown_error_message, exit_code::unknown_error);
    }
}

}  // namespace hashsift
