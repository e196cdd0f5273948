#include "driver/exit_codes.h"
#include "driver/run_settings.h"
#include "driver/tokenizer.h"
#include "net/network_errors.h"
#include "protocol/protocol.h"
#include "protocol/protocol_errors.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {
const char* const bad_query_message = "Error: server didn't like our query.\n";
const char* const mismatched_message = "Error: mismatched result set.\n";

// "query", then a space and up to 64 digits per hash, then CR LF.
constexpr std::size_t longest_query = 5 + HashBatch::capacity * 65 + 2;

// Built in one buffer taken once: the line is the same size batch after batch.
std::string_view build_query_line(const HashBatch& batch) {
    static const std::unique_ptr<char[]> buffer(new char[longest_query]);
    char* out = buffer.get();
    std::memcpy(out, "query", 5);
    out += 5;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string_view hash = batch.hash(i);
        *out++ = ' ';
        std::memcpy(out, hash.data(), hash.size());
        out += hash.size();
    }
    *out++ = '\r';
    *out++ = '\n';
    return {buffer.get(), static_cast<std::size_t>(out - buffer.get())};
}

// The answer string of a valid reply: one character per batch line.
std::string read_answer(NetworkSocket& connection, std::size_t expected) {
    TokenList reply = tokenize(connection.read_line(), ' ');
    if (reply.empty()) {
        // No reply at all is never a batch without answers.
        if (!connection.is_connected()) throw NetworkError();
        throw BadQuery();
    }
    if (reply[0] != "OK") throw BadQuery();
    std::string answer = std::move(reply.at(1));
    if (answer.size() != expected) throw MismatchedResultSet();
    return answer;
}

void route(const HashBatch& batch, const std::string& answer) {
    OutputStream* known_out = settings.known_out.get();
    OutputStream* unknown_out = settings.unknown_out.get();
    const bool to_files = known_out != nullptr || unknown_out != nullptr;
    OutputStream& out = standard_output();
    for (std::size_t j = 0; j < batch.size(); ++j) {
        const bool known = answer[j] == '1';
        if (!to_files) {
            if (known == settings.show_known) out.write(batch.output_line(j));
        } else if (known) {
            if (known_out != nullptr) known_out->write(batch.output_line(j));
        } else if (unknown_out != nullptr) {
            unknown_out->write(batch.output_line(j));
        }
    }
}

int fail(const char* message, int code) {
    std::fputs(message, stderr);
    return code;
}
}  // namespace

int exchange_batch(NetworkSocket& connection, const HashBatch& batch) {
    try {
        send_request(connection, build_query_line(batch));
        route(batch, read_answer(connection, batch.size()));
        return exit_code::ok;
    } catch (const BadQuery&) {
        return fail(bad_query_message, exit_code::bad_query);
    } catch (const NetworkError&) {
        return fail(network_failure_message, exit_code::network_failure);
    } catch (const MismatchedResultSet&) {
        return fail(mismatched_message, exit_code::mismatched_result);
    } catch (const std::exception&) {
        return fail(unknown_error_message, exit_code::unknown_error);
    }
}

void query_server(const HashBatch& batch) {
    if (int code = open_connection(); code != exit_code::ok) clean_exit(code);
    if (batch.empty()) return;
    if (int code = exchange_batch(*settings.connection, batch); code != exit_code::ok)
        clean_exit(code);
}
