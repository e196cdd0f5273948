/*
 * Asks the server for its status and turns the reply into one line of text. query_status opens the
 * connection if there is none, sends the request, and checks the reply before status_report picks
 * words out of it by position. A failure, found here or thrown on the way, leaves a message in
 * link.errors and comes back as an exit code.
 */
#include "core/exit_codes.h"
#include "core/tokenizer.h"
#include "protocol/failure.h"
#include "protocol/protocol.h"
#include "protocol/protocol_errors.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hashsift {

namespace {
const char* const unsupported_message = "Server does not support status queries.\n";
const char* const bad_status_message = "Server returned an incorrect status string\n";

// status_report reads as far as reply[7], so a shorter reply must not reach it.
constexpr std::size_t status_words = 8;

const char* bit_length(const std::string& algorithm) {
    if (algorithm == "MD5") return "128";
    if (algorithm == "SHA-1") return "160";
    if (algorithm == "SHA-256") return "256";
    return "???";
}

// A load average as the C library's %g with precision 3 writes it.
std::string load_text(const std::string& word) {
    char text[32];
    // Three significant digits: 12.345 becomes 12.3, and a word that doesn't start as a number
    // becomes 0.
    std::snprintf(text, sizeof text, "%.3g", std::strtod(word.c_str(), nullptr));
    return text;
}
}  // namespace

std::string status_report(const TokenList& reply) {
    // Read like atol, but in 64 bits, so counts beyond 2^31 print as sent.
    const long long hashes = std::strtoll(reply[1].c_str(), nullptr, 10);
    return "Server reports " + std::to_string(hashes) + " " + bit_length(reply[2]) +
           "-bit hashes, load avgs " + load_text(reply[5]) + " " + load_text(reply[6]) + " " +
           load_text(reply[7]) + "\n";
}

int query_status(ServerLink& link, OutputStream& out) {
    try {
        connect_to_server(link);
        if (!link.connection->send_line("STATUS\r\n")) throw SendFailed();
        const TokenList reply = tokenize(link.connection->read_line(), ' ');
        // Tested before the word count, as a short refusal would otherwise be reported as an
        // incorrect status string.
        if (!reply.empty() && reply[0] == "NOT") {
            std::fputs(unsupported_message, link.errors);
            return exit_code::status_unsupported;
        }
        if (reply.size() < status_words) {
            std::fputs(bad_status_message, link.errors);
            return exit_code::bad_status;
        }
        out.write(status_report(reply));
        return exit_code::ok;
    } catch (...) {
        return report_failure(link.errors);
    }
}

}  // namespace hashsift
