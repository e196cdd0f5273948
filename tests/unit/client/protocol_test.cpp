// The conversation with the server, driven in memory: the handshake, one
// batch's query and routing, the status request and the goodbye line, each
// with every reply form and every failure.
#include "core/exit_codes.h"
#include "net/network_errors.h"
#include "protocol/protocol.h"

#include "captured_output.h"
#include "memory_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace hashsift {
namespace {

// The hashes differ in length, 32 and 40 hex digits, so a batch of both lines mixes two hash
// lengths in one query.
const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
// The name holds a space of its own, so a hash has to be cut at the first space of the line, not
// the last.
const std::string first_line = md5 + " first file";
const std::string second_line = sha1 + " second";
// MemoryConnection keeps sent bytes exactly as handed over, so the expected lines carry their CR
// LF.
const std::string version_line = "Version: 2.0\r\n";
// The hashes stand in the order of the batch's lines, as the reply is matched by position: in "OK
// 10" the 1 belongs to md5 and the 0 to sha1.
const std::string query_line = "query " + md5 + " " + sha1 + "\r\n";

// These are compared with the whole captured error text, so a message written twice, or a second
// one after it, fails a test too.
const std::string refused = "Error: connection refused\n";
const std::string handshake_failed = "Error: server handshake failed\n";
const std::string network_failure = "Error: network failure.\n";
const std::string bad_query = "Error: server didn't like our query.\n";
const std::string mismatched = "Error: mismatched result set.\n";
const std::string unknown_error = "Error: unknown error (WTF?)\n";
const std::string send_failed = "Error: couldn't send a packet to the server.\n";

// With standard the unknown lines go to standard output, with standard_known the known ones. The
// file choices leave standard output empty, and a line whose file wasn't asked for is written
// nowhere.
enum class Outputs { standard, standard_known, known_file, unknown_file, both_files };

// One run's conversation: a server that replies with the given chunks, the
// outputs the lines go to and the messages written.
class Conversation {
public:
    // Nothing is opened here: the scripted connection is made when the first query or status
    // request needs it, so failures and send limits can still be set after construction.
    explicit Conversation(std::vector<std::string> replies,
                          MemoryConnection::Ending ending = MemoryConnection::Ending::close)
        : replies_(std::move(replies)), ending_(ending) {}

    // The connection opens as the server is scripted, or with this exception.
    template <typename Failure>
    void fail_to_open() {
        // Replaces the connector that link_ reaches through open_. The attempt is counted before
        // the throw, so opened() counts attempts, not connections made.
        open_ = [this]() -> std::unique_ptr<Connection> {
            ++opened_;
            throw Failure();
        };
    }
    // Call this before the first query or status request, because the limit is handed to the
    // connection as it is made. The version line uses up the first send: 0 refuses that line, 1
    // the query after it, 2 whatever follows the query.
    void refuse_sends_after(std::size_t lines) { sends_allowed_ = lines; }

    // Runs one batch through the link and returns its exit code. Further calls go on over the same
    // connection, and the captured outputs and errors add up over all calls.
    int query(const std::vector<std::string>& lines, Outputs outputs = Outputs::standard) {
        HashBatch batch;
        // The hash is taken to start the line and end at the first space, so each line passed in
        // needs a space; without one the size would be npos.
        for (const std::string& line : lines) batch.append(line, HashSpan{0, line.find(' ')});
        const bool to_known = outputs == Outputs::known_file || outputs == Outputs::both_files;
        const bool to_unknown = outputs == Outputs::unknown_file || outputs == Outputs::both_files;
        // A null stream means that no file was asked for on that side.
        const Routing routing{standard_output_.stream(), to_known ? &known_.stream() : nullptr,
                              to_unknown ? &unknown_.stream() : nullptr,
                              outputs == Outputs::standard_known};
        BatchWriter writer(routing);  // gone, its batch written, when the query returns
        return query_server(link_, batch, writer);
    }
    int status() { return query_status(link_, standard_output_.stream()); }
    int bye() { return send_bye(link_); }

    // Tells whether a connection object is held, not whether its stream is still open: it stays
    // true after the scripted server has closed.
    bool connected() const { return connection_ != nullptr; }
    int opened() const { return opened_; }
    std::string wire() const {
        // The cast holds because open_ either makes a MemoryConnection or throws. Before any
        // connection is made the wire reads as empty.
        return connection_ ? static_cast<const MemoryConnection&>(*connection_).sent() : "";
    }
    std::string errors() { return errors_.text(); }
    std::string standard_output() { return standard_output_.text(); }
    std::string known_file() { return known_.text(); }
    std::string unknown_file() { return unknown_.text(); }

private:
    std::vector<std::string> replies_;
    MemoryConnection::Ending ending_;
    // The largest size_t, in effect no limit on sends.
    std::size_t sends_allowed_ = static_cast<std::size_t>(-1);
    int opened_ = 0;
    // link_ works on this very pointer, so the connection it opens shows up here. It must be
    // declared before link_.
    std::unique_ptr<Connection> connection_;
    // Each opening gets its own copy of the replies and would start again at the first chunk;
    // tests check opened() to see that no second one happens.
    Connector open_ = [this] {
        ++opened_;
        auto made = std::make_unique<MemoryConnection>(replies_, ending_);
        made->refuse_sends_after(sends_allowed_);
        return made;
    };
    // Declared before link_, whose initializer already calls file() on it.
    CapturedFile errors_;
    // The lambda looks open_ up at each call instead of copying it, so a connector put in later by
    // fail_to_open is the one used. As it captures this, a Conversation must stay where it was
    // built; helpers take it by reference.
    ServerLink link_{connection_, [this] { return open_(); }, errors_.file()};
    CapturedOutput standard_output_, known_, unknown_;
};

struct HandshakeCase {
    const char* name;
    std::vector<std::string> replies;
    int code;
    std::string message;
};

// Each accepted version reply is followed by a scripted answer to the query, while a refused one
// must end the run before any query is sent.
TEST(Handshake, VersionRepliesDecideWhetherTheQueryFollows) {
    // In "in two pieces" the second chunk ends the version reply and brings the query's reply
    // along, so what is left in the buffer must survive the first read. "closed on accept" has no
    // chunks at all: a plain close counts as a bad handshake, not as a network failure.
    const HandshakeCase cases[] = {
        {"bare LF", {"OK\n", "OK 10\r\n"}, exit_code::ok, ""},
        {"CR LF", {"OK\r\n", "OK 10\r\n"}, exit_code::ok, ""},
        {"a version after OK", {"OK 2.0\r\n", "OK 10\r\n"}, exit_code::ok, ""},
        {"more words", {"OK anything else\r\n", "OK 10\r\n"}, exit_code::ok, ""},
        {"in two pieces", {"O", "K\r\nOK 10\r\n"}, exit_code::ok, ""},
        {"lower case", {"ok\r\n"}, exit_code::bad_handshake, handshake_failed},
        {"NOT OK", {"NOT OK\r\n"}, exit_code::bad_handshake, handshake_failed},
        {"leading space", {" OK\r\n"}, exit_code::bad_handshake, handshake_failed},
        {"empty line", {"\r\n"}, exit_code::bad_handshake, handshake_failed},
        {"ERROR", {"ERROR\r\n"}, exit_code::bad_handshake, handshake_failed},
        {"closed on accept", {}, exit_code::bad_handshake, handshake_failed},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation run(c.replies);
        EXPECT_EQ(run.query({first_line, second_line}), c.code);
        EXPECT_EQ(run.errors(), c.message);
        // The socket is kept after a failed handshake, to be closed at the end.
        EXPECT_TRUE(run.connected());
        // After a refused handshake only the version line may have gone out.
        EXPECT_EQ(run.wire(), c.code == exit_code::ok ? version_line + query_line : version_line);
        // The answer "10" makes the first line known and the second unknown, and the default
        // output shows the unknown one.
        EXPECT_EQ(run.standard_output(), c.code == exit_code::ok ? second_line + "\n" : "");
    }
}

TEST(Handshake, FailuresWhileOpeningLeaveNoConnection) {
    // The connector throws before it returns anything, so no connection may be left behind, and no
    // line of the batch may be written.
    const auto check = [](Conversation& run, int code, const std::string& message) {
        EXPECT_EQ(run.query({first_line}), code);
        EXPECT_EQ(run.errors(), message);
        EXPECT_FALSE(run.connected());
        EXPECT_EQ(run.standard_output(), "");
    };
    {
        Conversation run({});
        run.fail_to_open<ConnectionRefused>();
        check(run, exit_code::connection_refused, refused);
    }
    {
        Conversation run({});
        run.fail_to_open<SocketCreationFailed>();
        check(run, exit_code::network_failure, "Error: couldn't create a socket!\n");
    }
    {
        Conversation run({});
        run.fail_to_open<NameLookupFailed>();
        check(run, exit_code::network_failure, "Error: DNS failure (couldn't look up server).\n");
    }
    {
        Conversation run({});
        run.fail_to_open<NoIpv4Address>();
        check(run, exit_code::network_failure, "Error: DNS failure (server not found).\n");
    }
    {
        // Any other failure, running out of memory among them.
        Conversation run({});
        run.fail_to_open<std::bad_alloc>();
        check(run, exit_code::unknown_error, unknown_error);
    }
}

TEST(Handshake, LostVersionReplyAndUnsentVersionLine) {
    {
        // With no chunks and Ending::failure the first read throws. The same empty script with a
        // plain close gives bad_handshake instead.
        Conversation run({}, MemoryConnection::Ending::failure);
        EXPECT_EQ(run.query({first_line}), exit_code::network_failure);
        EXPECT_EQ(run.errors(), network_failure);
    }
    {
        Conversation run({"OK\r\n"});
        // The connection opens, but its first send is refused; a refused line isn't kept, hence
        // the empty wire.
        run.refuse_sends_after(0);
        EXPECT_EQ(run.query({first_line}), exit_code::send_failed);
        EXPECT_EQ(run.errors(), send_failed);
        EXPECT_EQ(run.wire(), "");
    }
}

// In the failing cases all three outputs are expected empty: a reply that can't be used must not
// let part of the batch through.
struct ReplyCase {
    const char* name;
    std::vector<std::string> replies;  // after the version reply
    Outputs outputs;
    int code;
    std::string message;
    std::string standard_output, known_file, unknown_file;
};

TEST(BatchQuery, EveryReplyFormRoutesOrFails) {
    const std::string first = first_line + "\n";
    const std::string second = second_line + "\n";
    // The batch has two lines, so an answer must have exactly two characters: "1" and "101" are
    // mismatched. In "OK 01" the first line is unknown and the second known, so -K gets the second
    // and -U the first. The endless line is one byte over the buffer's cap with no line feed,
    // which makes the read fail.
    const ReplyCase cases[] = {
        {"unknown lines by default", {"OK 10\r\n"}, Outputs::standard, 0, "", second, "", ""},
        {"known lines with -k", {"OK 10\r\n"}, Outputs::standard_known, 0, "", first, "", ""},
        {"2 counts as unknown", {"OK 12\r\n"}, Outputs::standard, 0, "", second, "", ""},
        {"only -K", {"OK 11\r\n"}, Outputs::known_file, 0, "", "", first + second, ""},
        {"only -U, all known", {"OK 11\r\n"}, Outputs::unknown_file, 0, "", "", "", ""},
        {"-K and -U", {"OK 01\r\n"}, Outputs::both_files, 0, "", "", second, first},
        {"extra words ignored", {"OK 10 extra\r\n"}, Outputs::standard, 0, "", second, "", ""},
        {"bare LF", {"OK 10\n"}, Outputs::standard, 0, "", second, "", ""},
        {"a byte per piece", {"O", "K", " ", "1", "0", "\r", "\n"}, Outputs::standard, 0, "",
         second, "", ""},
        {"cut by the close, judged as it stands", {"OK 10"}, Outputs::standard, 0, "", second, "",
         ""},
        {"OK without an answer", {"OK\r\n"}, Outputs::both_files, exit_code::unknown_error,
         unknown_error, "", "", ""},
        {"OK alone, then the close", {"OK"}, Outputs::standard, exit_code::unknown_error,
         unknown_error, "", "", ""},
        {"answer too long", {"OK 101\r\n"}, Outputs::both_files, exit_code::mismatched_result,
         mismatched, "", "", ""},
        {"answer too short", {"OK 1\r\n"}, Outputs::standard, exit_code::mismatched_result,
         mismatched, "", "", ""},
        {"two spaces", {"OK  10\r\n"}, Outputs::standard, exit_code::mismatched_result,
         mismatched, "", "", ""},
        {"lower case", {"ok 10\r\n"}, Outputs::standard, exit_code::bad_query, bad_query, "", "",
         ""},
        {"NOT", {"NOT 10\r\n"}, Outputs::standard, exit_code::bad_query, bad_query, "", "", ""},
        {"leading space", {" OK 10\r\n"}, Outputs::standard, exit_code::bad_query, bad_query, "",
         "", ""},
        {"empty line", {"\r\n"}, Outputs::standard, exit_code::bad_query, bad_query, "", "", ""},
        {"closed instead of a reply", {}, Outputs::known_file, exit_code::network_failure,
         network_failure, "", "", ""},
        {"endless line", {std::string(LineBuffer::max_pending + 1, '1')}, Outputs::standard,
         exit_code::network_failure, network_failure, "", "", ""},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> replies{"OK\r\n"};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        Conversation run(replies);
        EXPECT_EQ(run.query({first_line, second_line}, c.outputs), c.code);
        EXPECT_EQ(run.errors(), c.message);
        // Holds for the failing cases as well, since a reply is judged only after the query has
        // gone out.
        EXPECT_EQ(run.wire(), version_line + query_line);
        EXPECT_EQ(run.standard_output(), c.standard_output);
        EXPECT_EQ(run.known_file(), c.known_file);
        EXPECT_EQ(run.unknown_file(), c.unknown_file);
    }
}

TEST(BatchQuery, LostReplyAndUnsentQuery) {
    {
        // The connection fails after half a reply, and that half must not be judged. Had the
        // stream been closed instead, "OK 1" would have been taken as it stands.
        Conversation run({"OK\r\n", "OK 1"}, MemoryConnection::Ending::failure);
        EXPECT_EQ(run.query({first_line, second_line}), exit_code::network_failure);
        EXPECT_EQ(run.errors(), network_failure);
        EXPECT_EQ(run.standard_output(), "");
    }
    {
        Conversation run({"OK\r\n", "OK 00\r\n"});
        // The one send allowed goes to the version line, so the query is refused. The scripted "OK
        // 00" would print both lines if it were read after all, which the empty output rules out.
        run.refuse_sends_after(1);
        EXPECT_EQ(run.query({first_line, second_line}), exit_code::send_failed);
        EXPECT_EQ(run.errors(), send_failed);
        EXPECT_EQ(run.wire(), version_line);
        EXPECT_EQ(run.standard_output(), "");
    }
}

TEST(BatchQuery, LaterBatchesShareTheConnectionAndItsHandshake) {
    // Both answers arrive in one chunk, so the second is already buffered when the first is read
    // and must wait there for its own query.
    Conversation run({"OK\r\n", "OK 0\r\nOK 1\r\n"});
    EXPECT_EQ(run.query({first_line}), exit_code::ok);
    EXPECT_EQ(run.query({second_line}, Outputs::standard_known), exit_code::ok);
    EXPECT_EQ(run.opened(), 1);
    EXPECT_EQ(run.wire(), version_line + "query " + md5 + "\r\nquery " + sha1 + "\r\n");
    // The first line is unknown and shown by default; the second is known and shown because its
    // query asked for known lines.
    EXPECT_EQ(run.standard_output(), first_line + "\n" + second_line + "\n");
}

TEST(BatchQuery, ReadAfterTheServerClosedIsALostConnection) {
    // The first reply is cut off by the close; the next batch's reply can
    // only be read from a closed connection with nothing left.
    Conversation run({"OK\r\n", "OK 0"});
    EXPECT_EQ(run.query({first_line}), exit_code::ok);
    // Sending still succeeds, as MemoryConnection doesn't refuse lines after a close; it is the
    // read that fails. The link must not open a new connection to try again.
    EXPECT_EQ(run.query({second_line}), exit_code::network_failure);
    EXPECT_EQ(run.errors(), network_failure);
    EXPECT_EQ(run.opened(), 1);
    EXPECT_EQ(run.standard_output(), first_line + "\n");
}

TEST(Goodbye, SentOnlyOnAConnection) {
    {
        // With nothing opened there is no one to say goodbye to: the call succeeds without
        // connecting.
        Conversation run({});
        EXPECT_EQ(run.bye(), exit_code::ok);
        EXPECT_EQ(run.opened(), 0);
        EXPECT_EQ(run.errors(), "");
    }
    {
        Conversation run({"OK\r\n", "OK 0\r\n"});
        EXPECT_EQ(run.query({first_line}), exit_code::ok);
        EXPECT_EQ(run.bye(), exit_code::ok);
        EXPECT_EQ(run.wire(), version_line + "query " + md5 + "\r\nBYE\r\n");
    }
    {
        Conversation run({"OK\r\n", "OK 0\r\n"});
        // The two sends cover the version line and the query, so only the goodbye is refused and
        // the batch's own result stays ok.
        run.refuse_sends_after(2);
        EXPECT_EQ(run.query({first_line}), exit_code::ok);
        EXPECT_EQ(run.bye(), exit_code::send_failed);
        EXPECT_EQ(run.errors(), send_failed);
    }
}

struct StatusCase {
    const char* name;
    std::vector<std::string> replies;  // after the version reply
    MemoryConnection::Ending ending;
    int code;
    std::string message;
    std::string report;
};

TEST(StatusQuery, EveryReplyFormReportsOrFails) {
    using Ending = MemoryConnection::Ending;
    const std::string unsupported = "Server does not support status queries.\n";
    const std::string incorrect = "Server returned an incorrect status string\n";
    // The report takes the second word as the count, the third as the hash kind (SHA-1 gives 160
    // bits, MD5 128) and the sixth to eighth as the loads. Words after the eighth are ignored, and
    // a first word such as ERROR doesn't matter, though NOT means unsupported. A close met while
    // waiting for the reply counts as an incorrect status, a failed connection as a network
    // failure.
    const StatusCase cases[] = {
        {"eight words", {"OK 900 SHA-1 a b 0.5 0.25 0.125\r\n"}, Ending::close, 0, "",
         "Server reports 900 160-bit hashes, load avgs 0.5 0.25 0.125\n"},
        {"any first word", {"ERROR 42 MD5 a b 1 2 3 and more\r\n"}, Ending::close, 0, "",
         "Server reports 42 128-bit hashes, load avgs 1 2 3\n"},
        {"NOT", {"NOT\r\n"}, Ending::close, exit_code::status_unsupported, unsupported, ""},
        {"NOT SUPPORTED", {"NOT SUPPORTED\r\n"}, Ending::close, exit_code::status_unsupported,
         unsupported, ""},
        {"three words", {"OK 42 MD5\r\n"}, Ending::close, exit_code::bad_status, incorrect, ""},
        {"empty line", {"\r\n"}, Ending::close, exit_code::bad_status, incorrect, ""},
        {"closed after the handshake", {}, Ending::close, exit_code::bad_status, incorrect, ""},
        {"failed while awaited", {}, Ending::failure, exit_code::network_failure, network_failure,
         ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> replies{"OK\r\n"};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        Conversation run(replies, c.ending);
        EXPECT_EQ(run.status(), c.code);
        EXPECT_EQ(run.errors(), c.message);
        EXPECT_EQ(run.standard_output(), c.report);
        EXPECT_EQ(run.wire(), version_line + "STATUS\r\n");
    }
}

TEST(StatusQuery, OpeningFailuresAndLostConnection) {
    {
        Conversation run({});
        run.fail_to_open<ConnectionRefused>();
        EXPECT_EQ(run.status(), exit_code::connection_refused);
        EXPECT_EQ(run.errors(), refused);
    }
    {
        // The status request goes through the same handshake as a query, so STATUS must not be
        // sent once that is refused.
        Conversation run({"NOT OK\r\n"});
        EXPECT_EQ(run.status(), exit_code::bad_handshake);
        EXPECT_EQ(run.errors(), handshake_failed);
        EXPECT_EQ(run.wire(), version_line);
    }
    {
        // The handshake's read met the close, so the status reply is read
        // from a closed connection with nothing left.
        Conversation run({"OK"});
        // "OK" without a line feed still passes as a version reply. Since the close was already
        // met there, the result is a network failure, not the bad_status of a close first met
        // while reading the status reply.
        EXPECT_EQ(run.status(), exit_code::network_failure);
        EXPECT_EQ(run.errors(), network_failure);
    }
    {
        Conversation run({"OK\r\n"});
        // The version line uses the only send, so it is STATUS that is refused.
        run.refuse_sends_after(1);
        EXPECT_EQ(run.status(), exit_code::send_failed);
        EXPECT_EQ(run.errors(), send_failed);
    }
}

}  // namespace
}  // namespace hashsift
