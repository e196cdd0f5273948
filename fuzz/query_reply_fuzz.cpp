// A batch of any size and kind of hash, and any reply bytes from the server:
// the lines are routed by their answers, or the run takes the exit its reply
// calls for and writes nothing for the batch.
#include "core/exit_codes.h"
#include "core/hash_batch.h"
#include "core/tokenizer.h"
#include "fuzz_support.h"
#include "memory_connection.h"
#include "protocol/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace hashsift;

namespace {
constexpr std::size_t hash_lengths[] = {32, 40, 64};

// The exit code, or 0, that the rules give for this reply to a batch of n lines.
int expected_code(const std::string& reply, std::size_t n) {
    const std::size_t feed = reply.find('\n');
    const bool closed = feed == std::string::npos;  // the read met the end of the stream
    const TokenList words = tokenize(closed ? reply : reply.substr(0, feed), ' ');
    if (words.empty()) return closed ? exit_code::network_failure : exit_code::bad_query;
    if (words[0] != "OK") return exit_code::bad_query;
    if (words.size() < 2) return exit_code::unknown_error;
    if (words[1].size() != n) return exit_code::mismatched_result;
    return exit_code::ok;
}

std::string answer_of(const std::string& reply) { return tokenize(reply.substr(0, reply.find('\n')), ' ')[1]; }

// A -K or -U file held in memory.
struct MemoryFile {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&data, &size);
    std::string text() {
        std::fflush(file);
        return std::string(data, size);
    }
    ~MemoryFile() {
        std::fclose(file);
        std::free(data);
    }
};

// The input lines of a batch: line i of kind k holds a hash of that kind.
const std::string& input_line(std::size_t kind, std::size_t i) {
    static const std::vector<std::string> lines = [] {
        static constexpr char hex_digits[] = "0123456789abcdef";
        std::vector<std::string> made;
        for (const std::size_t digits : hash_lengths) {
            for (std::size_t n = 0; n < HashBatch::capacity; ++n) {
                std::string hex(digits, 'e');
                for (std::size_t d = 0, v = n; v != 0; ++d, v >>= 4) hex[digits - 1 - d] = hex_digits[v & 15];
                made.push_back(hex + "  file " + std::to_string(n));
            }
        }
        return made;
    }();
    return lines[kind * HashBatch::capacity + i];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const std::size_t n = 1 + input.medium(HashBatch::capacity - 1);
    const std::size_t kind = input.small(3);  // MD5, SHA-1, SHA-256 or all mixed
    const std::size_t outputs = 1 + input.small(2);  // -K, -U or both
    const std::size_t form = input.small(2);
    const std::string_view payload = input.rest();

    // Most replies are made around a well-formed one, so that the routing is
    // reached as often as the failures.
    std::string reply;
    if (form == 0) {
        reply = payload;
    } else {
        std::string answer(n, '0');
        for (std::size_t i = 0; i < n && !payload.empty(); ++i) answer[i] = payload[i % payload.size()];
        reply = "OK " + answer + (form == 1 ? "\r\n" : "") + std::string(payload.substr(std::min(n, payload.size())));
    }

    static HashBatch batch;
    batch.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t line_kind = kind == 3 ? i % 3 : kind;
        batch.append(input_line(line_kind, i), HashSpan{0, hash_lengths[line_kind]});
    }

    MemoryFile known_file, unknown_file, standard_file;
    OutputStream standard_output(standard_file.file, "standard output", false);
    std::unique_ptr<OutputStream> known_out, unknown_out;
    if (outputs & 1) known_out = std::make_unique<OutputStream>(known_file.file, "known", false);
    if (outputs & 2) unknown_out = std::make_unique<OutputStream>(unknown_file.file, "unknown", false);

    // An open connection whose handshake is done: the batch is the first request.
    std::unique_ptr<Connection> connection = std::make_unique<MemoryConnection>(std::vector{reply});
    ServerLink link{connection, [] { return std::unique_ptr<Connection>(); }, stderr};
    int code;
    {
        // Written on the writer's thread, and all of it once the writer is gone.
        BatchWriter writer({standard_output, known_out.get(), unknown_out.get(), false});
        code = query_server(link, batch, writer);
    }

    const int expected = expected_code(reply, n);
    FUZZ_CHECK(code == expected);
    if (known_out) FUZZ_CHECK(known_out->finish());
    if (unknown_out) FUZZ_CHECK(unknown_out->finish());
    FUZZ_CHECK(standard_output.finish() && standard_file.text().empty());
    std::string want_known, want_unknown;
    if (code == exit_code::ok) {
        const std::string answer = answer_of(reply);
        for (std::size_t i = 0; i < n; ++i) {
            std::string& to = answer[i] == '1' ? want_known : want_unknown;
            to.append(input_line(kind == 3 ? i % 3 : kind, i));
            to.push_back('\n');
        }
    }
    if (outputs & 1) FUZZ_CHECK(known_file.text() == want_known);
    if (outputs & 2) FUZZ_CHECK(unknown_file.text() == want_unknown);
    return 0;
}
