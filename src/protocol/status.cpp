/*
 * Asks the server for its status over the run's one connection and turns the words of the reply
 * into one report line. query_status opens the connection when there is none, sends the request
 * and sorts the reply into refused, too short or usable. Only a usable one reaches status_report,
 * which indexes the words without checking how many there are. Messages go to link.errors, the
 * report alone to out.
 */
#include "core/exit_codes.h"
#include "core/tokenizer.h"
#include "protocol/failure.h"
#include "protocol/protocol.h"
#include "protocol/protocol_errors.h"
#include "wire/protocol_facts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hashsift {

namespace {
const char* const unsupported_message = "Server does not support status queries.\n";
const char* const bad_status_message = "Server returned an incorrect status string\n";

const char* bit_length(const std::string& algorithm) {
    if (algorithm == wire::md5_name) return "128";
    if (algorithm == wire::sha1_name) return "160";
    if (algorithm == wire::sha256_name) return "256";
    return "???";
}

// A load average as the C library's %g with precision 3 writes it.
std::string load_text(const std::string& word) {
    char text[32];
    // Three significant digits: "12.345" gives "12.3" and "1234" gives "1.23e+03". A word that
    // doesn't start with a number reads as 0.
    std::snprintf(text, sizeof text, "%.3g", std::strtod(word.c_str(), nullptr));
    return text;
}
}  // namespace

std::string status_report(const TokenList& reply) {
    // Read like atol, but in 64 bits, so counts beyond 2^31 print as sent.
    const long long hashes = std::strtoll(reply[wire::status_word::count].c_str(), nullptr, 10);
    constexpr std::size_t load = wire::status_word::first_load;
    return "Server reports " + std::to_string(hashes) + " " + bit_length(reply[wire::status_word::kind]) +
           "-bit hashes, load avgs " + load_text(reply[load]) + " " + load_text(reply[load + 1]) + " " +
           load_text(reply[load + 2]) + "\n";
}

int query_status(ServerLink& link, OutputStream& out) {
    try {
        connect_to_server(link);
        if (!link.connection->send_line(wire::request_line(wire::status_command))) throw SendFailed();
        const TokenList reply = tokenize(link.connection->read_line(), ' ');
        // Tested before the length, or a short refusal would be told as a bad status. An empty
        // reply has no first word to compare and falls through to the length check.
        if (!reply.empty() && reply[0] == wire::refusal_word) {
            std::fputs(unsupported_message, link.errors);
            return exit_code::status_unsupported;
        }
        if (reply.size() < wire::status_word::words) {
            std::fputs(bad_status_message, link.errors);
            return exit_code::bad_status;
        }
        out.write(status_report(reply));
        return exit_code::ok;
    } catch (...) {
        // Must be called inside this block: report_failure rethrows the exception being handled to
        // learn its type.
        return report_failure(link.errors);
    }
}

}  // namespace hashsift
