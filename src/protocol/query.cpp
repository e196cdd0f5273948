#include "core/exit_codes.h"
#include "core/tokenizer.h"
#include "net/network_errors.h"
#include "protocol/failure.h"
#include "protocol/protocol.h"
#include "protocol/protocol_errors.h"
#include "wire/protocol_facts.h"

#include <cstring>
#include <memory>

namespace hashsift {

namespace {
using wire::query_command;
constexpr std::size_t longest_query = wire::longest_query_line;

// A copy of a length known here is a few vector moves; of any length, a
// string instruction that costs more than the copy itself.
void copy_hash(char* out, std::string_view hash) {
    switch (hash.size()) {
        case wire::md5_digits: std::memcpy(out, hash.data(), wire::md5_digits); break;
        case wire::sha1_digits: std::memcpy(out, hash.data(), wire::sha1_digits); break;
        case wire::sha256_digits: std::memcpy(out, hash.data(), wire::sha256_digits); break;
        default: std::memcpy(out, hash.data(), hash.size()); break;
    }
}

// Built in one buffer taken once: the line is the same size batch after batch.
std::string_view build_query_line(const HashBatch& batch) {
    static const std::unique_ptr<char[]> buffer(new char[longest_query]);
    char* out = buffer.get();
    std::memcpy(out, query_command.data(), query_command.size());
    out += query_command.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string_view hash = batch.hash(i);
        *out++ = ' ';
        copy_hash(out, hash);
        out += hash.size();
    }
    std::memcpy(out, wire::line_end.data(), wire::line_end.size());
    out += wire::line_end.size();
    return {buffer.get(), static_cast<std::size_t>(out - buffer.get())};
}

// The answer string of a valid reply: one character per batch line.
std::string read_answer(Connection& connection, std::size_t expected) {
    TokenList reply = tokenize(connection.read_line(), ' ');
    if (reply.empty()) {
        // No reply at all is never a batch without answers.
        if (!connection.is_connected()) throw NetworkError();
        throw BadQuery();
    }
    if (reply[0] != wire::ok_word) throw BadQuery();
    if (reply.size() < 2) throw MissingAnswer();
    if (reply[1].size() != expected) throw MismatchedResultSet();
    return std::move(reply[1]);
}

}  // namespace

int query_server(ServerLink& link, HashBatch& batch, BatchWriter& writer,
                 const std::function<void()>& meanwhile) {
    try {
        connect_to_server(link);
        if (batch.empty()) return exit_code::ok;
        if (!link.connection->send_line(build_query_line(batch))) throw SendFailed();
        if (meanwhile) meanwhile();
        // The answer is read only once the writer can take it, so that every
        // answered batch is on its way out: an interrupt waits for those, the
        // same whole batches in every output, and for no more.
        if (!writer.wait_for_room()) return exit_code::local_io;  // the run ended with a lost write
        std::string answer = read_answer(*link.connection, batch.size());
        writer.hand_over(batch, answer);
        return exit_code::ok;
    } catch (...) {
        writer.wait_until_written();
        if (writer.first_failed_batch() != 0) return exit_code::local_io;
        return report_failure(link.errors);
    }
}

}  // namespace hashsift
