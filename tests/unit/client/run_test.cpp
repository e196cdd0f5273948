// The batch run as a whole, driven in memory: input bytes in, the wire, the
// outputs, the messages and the exit code out, without a process to end.
#include "core/exit_codes.h"
#include "driver/run.h"

#include "captured_output.h"
#include "memory_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hashsift {
namespace {

const std::string version_line = "Version: 2.0\r\n";
const std::string no_hash = "Error: no line of standard input starts with an MD5, SHA-1 or SHA-256 hash.\n";
const std::string read_error = "Error: couldn't read standard input.\n";
const std::string bad_query = "Error: server didn't like our query.\n";

// The n-th MD5-looking hash of a run.
std::string hash_of(std::size_t n) {
    // Room for 32 hex digits and the closing null. The number is padded with zeros on the left, so
    // 10 becomes 31 zeros and an "a", and different numbers give different hashes.
    char text[33];
    std::snprintf(text, sizeof text, "%032zx", n);
    return text;
}

// One batch run over input bytes (served in small reads, then the end or a
// read error) against a server scripted with reply chunks.
class BatchRun {
public:
    BatchRun(std::string input, std::vector<std::string> replies, bool read_fails_at_end = false)
        : input_(std::move(input)), replies_(std::move(replies)), read_fails_(read_fails_at_end) {}

    // Meant to be called once per object, since the input position and the connection carry over
    // from one call to the next.
    int run() {
        BatchFiller filler(
            [this](char* buffer, std::size_t size) -> long {
                // The reader returns a byte count, 0 at the end of input, or -1 for an error. The
                // error comes only after all input bytes have been served, so lines before it can
                // still be processed.
                if (at_ == input_.size()) return read_fails_ ? -1 : 0;
                // Reads are kept to 1000 bytes so that long input splits lines across reads and
                // the filler has to join them.
                const std::size_t n = std::min({size, input_.size() - at_, std::size_t{1000}});
                std::memcpy(buffer, input_.data() + at_, n);
                at_ += n;
                return static_cast<long>(n);
            },
            [] { return true; });
        const Routing routing{standard_output_.stream(), nullptr, nullptr, false};
        return run_batches(filler, link_, routing);
    }
    std::string wire() const {
        return connection_ ? static_cast<const MemoryConnection&>(*connection_).sent() : "";
    }
    bool connected() const { return connection_ != nullptr; }
    std::string errors() { return errors_.text(); }
    std::string standard_output() { return standard_output_.text(); }

private:
    std::string input_;
    std::vector<std::string> replies_;
    bool read_fails_;
    std::size_t at_ = 0;
    // Stands before link_, as errors_ does, because the link refers to both and must be destroyed
    // first.
    std::unique_ptr<Connection> connection_;
    CapturedFile errors_;
    ServerLink link_{connection_, [this] { return std::make_unique<MemoryConnection>(replies_); },
                     errors_.file()};
    CapturedOutput standard_output_;
};

TEST(BatchRun, FullBatchesThenTheRestThenTheGoodbye) {
    // 4096 + 3 hash lines with rejected lines between them: two queries, the
    // lines of unknown hashes written in input order, exit 0.
    std::string input, query1 = "query", query2 = "query", answers1, answers2, expected;
    // Numbers 0 to 4095 fill the first query, and 4096 to 4098 go into the second.
    for (std::size_t n = 0; n < 4099; ++n) {
        const std::string line = hash_of(n) + "  file " + std::to_string(n);
        input += line;
        // Some lines end in CR LF, yet the expected output has a bare line feed for all, so the
        // carriage return must not survive.
        input += n % 7 == 0 ? "\r\n" : "\n";
        // The rejected line and the blank one must not use up places in a batch, or the split at
        // 4096 would shift.
        if (n % 1000 == 5) input += "not a hash line\n\n";
        const bool known = n % 3 == 0;
        std::string& query = n < 4096 ? query1 : query2;
        query += ' ';
        query += hash_of(n);
        (n < 4096 ? answers1 : answers2) += known ? '1' : '0';
        if (!known) expected += line + "\n";
    }
    BatchRun run(input, {"OK\r\n", "OK " + answers1 + "\r\n", "OK " + answers2 + "\r\n"});
    EXPECT_EQ(run.run(), exit_code::ok);
    EXPECT_EQ(run.wire(), version_line + query1 + "\r\n" + query2 + "\r\nBYE\r\n");
    EXPECT_EQ(run.standard_output(), expected);
    EXPECT_EQ(run.errors(), "");
}

// An empty wire column also means that no connection may have been opened.
struct EndingCase {
    const char* name;
    std::string input;
    std::vector<std::string> replies;
    bool read_fails;
    int code;
    std::string wire;
    std::string output;
    std::string message;
};

// The connection is opened only once there is a hash to ask about. Empty or blank input ends well
// without one, while text that holds no hash line is an error. After a read error the lines
// already read are still queried and BYE is sent before the run returns local_io; a refused query
// ends the run without a goodbye.
TEST(BatchRun, EveryWayARunEnds) {
    const std::string line = hash_of(1) + "  a";
    const std::string query = "query " + hash_of(1) + "\r\n";
    const EndingCase cases[] = {
        {"empty input", "", {}, false, exit_code::ok, "", "", ""},
        {"blank lines only", "\n \n\t\n", {}, false, exit_code::ok, "", "", ""},
        {"text without a hash line", "name,md5\nx,y\n", {}, false, exit_code::local_io, "", "", no_hash},
        {"a line answered unknown", line + "\n", {"OK\r\n", "OK 0\r\n"}, false, exit_code::ok,
         version_line + query + "BYE\r\n", line + "\n", ""},
        {"the query refused", line + "\n", {"OK\r\n", "NOT OK\r\n"}, false, exit_code::bad_query,
         version_line + query, "", bad_query},
        {"a read error after a line", line + "\n", {"OK\r\n", "OK 0\r\n"}, true, exit_code::local_io,
         version_line + query + "BYE\r\n", line + "\n", read_error},
        {"a read error before any line", "", {}, true, exit_code::local_io, "", "", read_error},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        BatchRun run(c.input, c.replies, c.read_fails);
        EXPECT_EQ(run.run(), c.code);
        EXPECT_EQ(run.wire(), c.wire);
        // An opened connection gets at least the version line in these rows, so a non-empty wire
        // and being connected go together.
        EXPECT_EQ(run.connected(), !c.wire.empty());
        EXPECT_EQ(run.standard_output(), c.output);
        EXPECT_EQ(run.errors(), c.message);
    }
}

}  // namespace
}  // namespace hashsift
