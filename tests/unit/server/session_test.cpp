/*
 * Drives a hash-lookup session with raw request bytes and compares the exact reply bytes, the
 * session's state and its counters. The fixture sets up a finished catalog of three hashes and
 * fixed status figures; a session answers from whatever catalog the fixture holds at that moment,
 * so tests can swap it under a live session. Bytes go in through receive(), replies are read from
 * output() and then released with consume(), in that order, which converse() does piece by piece.
 * Edge cases cover line ends, the line limit, paused output and reloads. The last large test holds
 * the session's lookups against a plain word-by-word rule written out here.
 */
#include "server/serving/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server_test_support.h"

namespace hashsift_server {
namespace {

const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string unknown_md5 = "00000000000000000000000000000000";
// The whole STATUS reply without its line end. The text rests on the fixture's setup: a catalog of
// three hashes of different kinds, one opened client and a load of zeros. A change to that setup
// has to be matched here.
const std::string status = "OK 3 MIXED 1 0 0.00 0.00 0.00";

// The machine's load as the sessions here read it: zeros, and how often.
int status_calls = 0;
// Installed as figures_.load. The empty braces give three times 0.0, so the reply is the same on a
// busy machine and an idle one, while the count shows whether a STATUS was really worked out.
std::array<double, 3> counted_load() {
    ++status_calls;
    return {};
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        // GoogleTest makes a new fixture for each test, but this counter is global and would
        // otherwise carry over the calls of tests run earlier in the same process.
        status_calls = 0;
        cap_.opened();  // the asking client
        // A start time later than the clock can read keeps the time passed since the start out of
        // the fixed STATUS text, however slowly the tests run.
        figures_.started = std::chrono::steady_clock::time_point::max();
        figures_.load = counted_load;
        auto catalog = std::make_shared<testing::TestCatalog>();
        catalog->add_hex(md5);
        catalog->add_hex(sha1);
        catalog->add_hex(sha256);
        // Comes after the last add_hex() and before the catalog is handed on: catalog_ points to a
        // const set, so nothing can be added through it later.
        catalog->finish();
        catalog_ = catalog;
    }

    // The session works from the fixture's catalog_ itself, so assigning another set to that
    // member changes the answers of sessions made earlier. A session must therefore not outlive
    // the fixture.
    Session make_session() { return Session(catalog_, figures_); }

    // Feeds everything, sending (consuming) all output as it appears.
    static std::string converse(Session& session, const std::vector<std::string>& pieces) {
        // The output is copied before consume() drops it. It is read once per piece, so this suits
        // pieces whose replies stay below the output limit; a test that fills the output has to
        // loop by itself.
        std::string replies;
        for (const auto& piece : pieces) {
            session.receive(piece);
            replies += session.output();
            session.consume(session.output().size());
        }
        return replies;
    }

    // Makes a new session for each call, so that nothing of an earlier conversation, such as a BYE
    // or an unfinished line, reaches the next.
    std::string converse(const std::string& bytes) {
        Session session = make_session();
        return converse(session, {bytes});
    }

    std::shared_ptr<const HashCatalog> catalog_;
    // Has to stand before figures_: members are initialised in the order they are declared, and
    // figures_ is built from this one.
    ConnectionCap cap_{1};
    StatusFigures figures_{cap_};
};

// A query gets one digit per word, in the order asked: 1 for a known hash, 0 for an unknown or
// malformed one. Runs of spaces add no digit, and a query without a single word gets NOT OK.
// Command names are matched with their case, and text stuck to them makes the request unsupported,
// as in "queryx" or "Version:2.0".
TEST_F(SessionTest, EveryReplyForm) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // The case with 10 and 21 digits is chosen so that 10 + 1 + 21 = 32: the two short words and
    // their space fill exactly the place of one MD5. Reading by length alone would take them for
    // one word; splitting at the space gives each its own 0, hence 1001. Likewise the first 40
    // digits of the SHA-256 have the length of a SHA-1 and are looked up as one, without being
    // known.
    const Case cases[] = {
        {"Version: 2.0\r\n", "OK\r\n"},
        {"Version: anything at all\r\n", "OK\r\n"},
        {"Version:\r\n", "OK\r\n"},
        {"query " + md5 + "\r\n", "OK 1\r\n"},
        {"query " + unknown_md5 + "\r\n", "OK 0\r\n"},
        {"query " + md5 + " " + sha1 + " " + sha256 + " " + unknown_md5 + "\r\n", "OK 1110\r\n"},
        {"query D41D8CD98F00B204E9800998ECF8427E\r\n", "OK 1\r\n"},
        {"query xyz " + md5.substr(1) + " " + md5 + "0 " + sha1 + "\r\n", "OK 0001\r\n"},
        {"query \\" + md5 + "\r\n", "OK 0\r\n"},  // the escaped form is for files only
        {"query " + md5 + "  " + sha1 + "\r\n", "OK 11\r\n"},
        {"query " + md5 + " \r\n", "OK 1\r\n"},
        // After a word of one length, the next is split by its spaces all the
        // same: longer, shorter, holding a space within that length, last.
        {"query " + md5 + " " + md5 + "0 " + md5 + "\r\n", "OK 101\r\n"},
        {"query " + md5 + " " + md5.substr(0, 10) + " " + md5.substr(0, 21) + " " + md5 + "\r\n",
         "OK 1001\r\n"},
        {"query " + sha256 + " " + sha256.substr(0, 40) + " " + sha1 + " " + sha256.substr(0, 63) + "\r\n",
         "OK 1010\r\n"},
        {"query " + md5 + " " + md5.substr(0, 20) + "\r\n", "OK 10\r\n"},
        {"query\r\n", "NOT OK\r\n"},
        {"query \r\n", "NOT OK\r\n"},
        {"query   \r\n", "NOT OK\r\n"},
        {"STATUS\r\n", status + "\r\n"},
        {"BYE\r\n", ""},
        {"HELLO\r\n", "NOT SUPPORTED\r\n"},
        {"\r\n", "NOT SUPPORTED\r\n"},
        {"status\r\n", "NOT SUPPORTED\r\n"},
        {"Query " + md5 + "\r\n", "NOT SUPPORTED\r\n"},
        {" query " + md5 + "\r\n", "NOT SUPPORTED\r\n"},
        {"queryx " + md5 + "\r\n", "NOT SUPPORTED\r\n"},
        {"version: 2.0\r\n", "NOT SUPPORTED\r\n"},
        {"Version:2.0\r\n", "NOT SUPPORTED\r\n"},
        {"query " + md5 + "\n", "OK 1\r\n"},  // a bare line feed ends a request too
        {"STATUS\n", status + "\r\n"},
        {"query " + md5 + "\r\r\n", "OK 0\r\n"},  // only one CR belongs to the line end
        {"query " + md5, ""},                       // not finished yet
    };
    for (const auto& c : cases) EXPECT_EQ(converse(c.request), c.reply) << c.request;
}

TEST_F(SessionTest, StaysOpenAfterUnsupportedAndBadQueries) {
    Session session = make_session();
    // The last request gets its OK only if the two refused before it left the session reading.
    EXPECT_EQ(converse(session, {"NOPE\r\n", "query\r\n", "Version: 2.0\r\n"}),
              "NOT SUPPORTED\r\nNOT OK\r\nOK\r\n");
    EXPECT_EQ(session.state(), Session::State::open);
    EXPECT_TRUE(session.wants_input());
}

TEST_F(SessionTest, ByeEndsTheConversation) {
    Session session = make_session();
    // STATUS shares a piece with BYE and the query comes in the next one, so both bytes already
    // received and bytes arriving later are covered. BYE itself adds no reply.
    EXPECT_EQ(converse(session, {"Version: 2.0\r\nBYE\r\nSTATUS\r\n", "query " + md5 + "\r\n"}),
              "OK\r\n");
    EXPECT_EQ(session.state(), Session::State::closing);
    EXPECT_FALSE(session.wants_input());
    // Shows that the STATUS after BYE was not even worked out, rather than answered and then
    // dropped.
    EXPECT_EQ(status_calls, 0);
}

TEST_F(SessionTest, EndOfInputDropsAnUnfinishedLine) {
    Session session = make_session();
    // The query is complete but for its line feed, and its hash is known. Without the line feed it
    // is no request, so the end of input must not turn it into one: a hash cut off in transit
    // would get an answer to something the client never asked.
    EXPECT_EQ(converse(session, {"Version: 2.0\r\nquery " + md5}), "OK\r\n");
    session.end_of_input();
    EXPECT_EQ(session.state(), Session::State::closing);
    EXPECT_EQ(session.output(), "");
}

// Mixes both line ends with good and refused requests, and closes with BYE, which adds nothing to
// the replies. A change here has to be carried over to conversation_replies and to the counts in
// CountsQueriesHashesAndKnown.
const std::string& conversation() {
    static const std::string text = "Version: 2.0\r\nquery " + md5 + " " + unknown_md5 +
                                    "\r\nSTATUS\nnope\r\nquery\r\nquery " + sha256 + " " +
                                    sha1 + "\r\nBYE\r\n";
    return text;
}
// Built at start-up from status, which must stay defined above it: globals of one source file are
// initialised from top to bottom.
const std::string conversation_replies =
    "OK\r\nOK 10\r\n" + status + "\r\nNOT SUPPORTED\r\nNOT OK\r\nOK 11\r\n";

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder) {
    EXPECT_EQ(converse(conversation()), conversation_replies);
}

TEST_F(SessionTest, RequestsSplitAtAnyByte) {
    const std::string& text = conversation();
    // Both halves are non-empty at each cut, and the cuts fall inside command names, inside hashes
    // and between CR and LF. Each needs a new session, since the BYE at the end closes the one
    // before.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        Session session = make_session();
        EXPECT_EQ(converse(session, {text.substr(0, cut), text.substr(cut)}), conversation_replies)
            << "cut at " << cut;
    }
    // One byte per receive() is the finest split: a CR is then always seen before it is known
    // whether a line feed follows.
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    Session session = make_session();
    EXPECT_EQ(converse(session, bytes), conversation_replies);
}

TEST_F(SessionTest, CountsQueriesHashesAndKnown) {
    Session session = make_session();
    // The conversation holds two queries of two hashes each, which makes 4; only unknown_md5 is
    // missing from the catalog, which leaves 3 known. The load is read once, for the one STATUS,
    // and not for the other requests.
    converse(session, {conversation()});
    EXPECT_EQ(session.stats().queries, 2u);  // "query" alone got NOT OK and does not count
    EXPECT_EQ(session.stats().hashes, 4u);
    EXPECT_EQ(session.stats().known, 3u);
    EXPECT_EQ(status_calls, 1);
}

// The longest legal line: 4096 SHA-256 hashes, 266,247 bytes with CR LF.
std::string longest_query(const std::string& line_end) {
    std::string line = "query";
    // Each word adds a space and 64 digits, so the line has 5 + 4096 * 65 = 266,245 bytes before
    // its end, and an end of two bytes brings it to the limit exactly.
    for (int i = 0; i < 4096; ++i) line += " " + sha256;
    return line + line_end;
}

TEST_F(SessionTest, LineLengthLimit) {
    const std::string longest = longest_query("\r\n");
    // The cases below are laid around this equality. If the limit moved, they would no longer test
    // its edge, so the test stops here instead of going on.
    ASSERT_EQ(longest.size(), Session::max_line);
    const std::string all_known = "OK " + std::string(4096, '1') + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        Session::State state;
        std::string reply;
    };
    // The limit counts the line end too. A space and a bare LF are two bytes like CR LF, so that
    // line still fits; a space before CR LF makes 266,248 and does not. An unfinished line is
    // overlong as soon as it reaches the limit, because the line feed it still needs would pass
    // it, while one byte less leaves room for that line feed.
    const Case cases[] = {
        {"longest legal line", longest, Session::State::open, all_known},
        {"longest with a bare LF", longest_query(" \n"), Session::State::open, all_known},
        {"one byte more", longest_query(" \r\n"), Session::State::overlong, ""},
        {"unfinished, one short of the limit", std::string(Session::max_line - 1, 'x'),
         Session::State::open, ""},
        {"unfinished, at the limit", std::string(Session::max_line, 'x'),
         Session::State::overlong, ""},
        {"after a good line", "Version: 2.0\r\n" + std::string(Session::max_line + 10, 'x'),
         Session::State::overlong, "OK\r\n"},
    };
    for (const auto& c : cases) {
        // The largest piece takes in each case whole, the others cut it into a few or hundreds of
        // parts. State and reply must depend on the bytes alone and not on how the network
        // happened to deliver them.
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{1000}}) {
            Session session = make_session();
            std::vector<std::string> pieces;
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) pieces.push_back(c.bytes.substr(at, piece));
            EXPECT_EQ(converse(session, pieces), c.reply) << c.what << ", pieces of " << piece;
            EXPECT_EQ(session.state(), c.state) << c.what << ", pieces of " << piece;
        }
    }
}

TEST_F(SessionTest, OverlongSessionIgnoresFurtherInput) {
    Session session = make_session();
    // The line is one byte over even before its CR LF, and a good request follows in the same
    // piece. Neither that one nor the one received later is answered: after an overlong line the
    // session does not look for the start of the next.
    session.receive(std::string(Session::max_line + 1, 'x') + "\r\nVersion: 2.0\r\n");
    EXPECT_EQ(session.state(), Session::State::overlong);
    EXPECT_FALSE(session.wants_input());
    session.receive("Version: 2.0\r\n");
    EXPECT_EQ(session.output(), "");
}

// A client that sends without reading: answering pauses once the replies
// waiting reach the limit, and resumes as they are sent.
TEST_F(SessionTest, OutputBackPressure) {
    const std::string request = "nope\n";  // 5 bytes in, 15 bytes out
    const std::size_t count = 20000;
    std::string many;
    for (std::size_t i = 0; i < count; ++i) many += request;

    Session session = make_session();
    session.receive(many);
    // All 20,000 replies would come to 300,000 bytes. Answering stops with the reply that reaches
    // the limit, so the output passes it by less than one reply of 15 bytes, and the margin of 64
    // is ample.
    EXPECT_GE(session.output().size(), Session::output_limit);
    EXPECT_LT(session.output().size(), Session::output_limit + 64);
    EXPECT_FALSE(session.wants_input());

    std::string replies;
    // Each consume() makes room in which requests already received get answered, so output() is
    // read anew on every turn. The loop ends when no reply is left and no request is waiting for
    // room.
    while (!session.output().empty()) {
        // Send in odd-sized pieces, as a socket would.
        const std::size_t sent = std::min<std::size_t>(session.output().size(), 4321);
        replies += session.output().substr(0, sent);
        session.consume(sent);
    }
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) expected += "NOT SUPPORTED\r\n";
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(session.wants_input());
}

TEST_F(SessionTest, QueriesUseTheCatalogInPlaceWhenTheyStart) {
    Session session = make_session();
    EXPECT_EQ(converse(session, {"query " + md5 + " " + unknown_md5 + "\r\n"}), "OK 10\r\n");
    // A reload swaps the server's set; the session holds no copy of the old one.
    const std::weak_ptr<const HashCatalog> old = catalog_;
    auto reloaded = std::make_shared<testing::TestCatalog>();
    reloaded->add_hex(unknown_md5);
    reloaded->finish();
    catalog_ = reloaded;
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(converse(session, {"query " + md5 + " " + unknown_md5 + "\r\n"}), "OK 01\r\n");
}

TEST_F(SessionTest, TellsAnUnfinishedLineAndCountsRequests) {
    struct Case {
        std::string bytes;
        std::uint64_t requests;
        bool unfinished;
    };
    // Only a line feed completes a request, so "Vers" counts as none and "query" after a full line
    // stays unfinished. The fifth case makes 4: an empty line with CR LF, one with a bare LF,
    // "nope" and a query without hashes.
    const Case cases[] = {
        {"", 0, false},
        {"Vers", 0, true},
        {"Version: 2.0\r\n", 1, false},
        {"Version: 2.0\r\nquery", 1, true},
        {"\r\n\nnope\r\nquery\r\n", 4, false},  // every line counts, answered OK or not
        {"BYE\r\n", 1, false},
    };
    for (const auto& c : cases) {
        Session session = make_session();
        converse(session, {c.bytes});
        EXPECT_EQ(session.stats().requests, c.requests) << c.bytes;
        EXPECT_EQ(session.in_unfinished_line(), c.unfinished) << c.bytes;
    }
    // Replies held back behind the output limit are no unfinished line.
    Session session = make_session();
    // 10,000 replies of 15 bytes pass the output limit, so whole requests are still waiting ahead
    // of the trailing "nop". The session then waits for the client to read, not for the rest of a
    // line, and must not report the latter.
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "nope\n";
    session.receive(many + "nop");
    EXPECT_FALSE(session.wants_input());
    EXPECT_FALSE(session.in_unfinished_line());
}

// A set of these hashes alone.
std::shared_ptr<const HashCatalog> catalog_of(const std::vector<std::string>& hashes) {
    auto catalog = std::make_shared<testing::TestCatalog>();
    for (const std::string& hash : hashes) catalog->add_hex(hash);
    // Needed for an empty list too, which gives a finished set that holds no kind at all.
    catalog->finish();
    return catalog;
}

// Lists the kinds in the order of all_kinds, so the text expected does not depend on the order in
// which a query named them. An empty set gives an empty string.
std::string kind_names(KindSet kinds) {
    std::string names;
    for (const HashKind kind : all_kinds) {
        if (kinds.has(kind)) names += std::string(names.empty() ? "" : " ") + std::string(kind_label(kind));
    }
    return names;
}

// The kinds a query asked for that its set held none of: from the words of
// every group of the query, well-formed hashes only, and those of the first
// such query alone.
TEST_F(SessionTest, TellsTheKindsAskedForThatTheSetHoldsNoneOf) {
    // Differs from sha256 in its first digit alone and is still well-formed: another hash of the
    // same kind. The 'z' below makes a word of the same length that is no hash.
    std::string sha256_b = sha256;
    sha256_b[0] = 'a';
    std::string not_hex_64 = sha256;
    not_hex_64[0] = 'z';
    std::string beyond_a_group;  // a query longer than one group of lookups
    // Ten words more than a group, so that a SHA-256 put after them is looked up in a later group,
    // and the kinds have to be gathered over all groups of the query.
    for (std::size_t i = 0; i < hashsift::wire::batch_size + 10; ++i) beyond_a_group += " " + md5;
    std::string sha256_run;  // looked up where its words lie
    for (int i = 0; i < 600; ++i) sha256_run += " " + (i % 2 ? sha256 : sha256_b);
    struct Case {
        const char* name;
        std::vector<std::string> held;
        std::vector<std::string> queries;
        std::string told;  // the kinds, by name
    };
    // What counts is the kind and not the answer: unknown_md5 gets a 0, yet tells nothing, because
    // the set does hold MD5 hashes. In the case of three queries the first lacks nothing, the
    // second sets SHA-1, and the SHA-256 of the third is no longer added.
    const Case cases[] = {
        {"SHA-256 of an MD5 set", {md5}, {"query " + sha256}, "SHA-256"},
        {"the kind it holds", {md5}, {"query " + md5 + " " + unknown_md5}, ""},
        {"two kinds it lacks, among one it holds", {md5}, {"query " + sha1 + " " + md5 + " " + sha256},
         "SHA-1 SHA-256"},
        {"after runs of spaces", {md5}, {"query   " + md5 + "    " + sha1 + "  "}, "SHA-1"},
        {"the last word of a long query", {md5}, {"query" + beyond_a_group + " " + sha256}, "SHA-256"},
        {"a word of its length that is no hash", {md5}, {"query " + not_hex_64 + " " + md5}, ""},
        {"a hash after one that is none", {md5}, {"query " + not_hex_64 + " " + sha256_b}, "SHA-256"},
        {"words of no kind's length", {md5}, {"query abc " + md5 + "0"}, ""},
        {"a query without a hash", {md5}, {"query", "query  "}, ""},
        {"the first such query alone", {md5}, {"query " + md5, "query " + sha1, "query " + sha256}, "SHA-1"},
        {"a set of every kind", {md5, sha1, sha256}, {"query " + sha1 + " " + sha256 + " " + md5}, ""},
        {"an empty set", {}, {"query " + md5 + " " + sha256}, "MD5 SHA-256"},
        {"the mixed-kind lookup's words", {sha1}, {"query " + md5 + " " + sha1 + " " + md5}, "MD5"},
        {"words of one kind one space apart", {md5}, {"query" + sha256_run}, "SHA-256"},
        {"words of one kind's length that are no hashes", {md5}, {"query " + not_hex_64 + " " + not_hex_64}, ""},
    };
    for (const Case& c : cases) {
        catalog_ = catalog_of(c.held);
        Session session = make_session();
        std::vector<std::string> requests;
        for (const std::string& query : c.queries) requests.push_back(query + "\r\n");
        converse(session, requests);
        // Makes sure that every query was taken as a request, so that an empty result cannot come
        // from one that was never looked at.
        EXPECT_EQ(session.stats().requests, c.queries.size()) << c.name;
        EXPECT_EQ(kind_names(session.unheld_kinds_asked()), c.told) << c.name;
    }
}

// A query's reply by the rule, word by word: words end at each space,
// empty ones are none, each is answered by a lookup of its own.
std::string reply_by_the_rule(const HashCatalog& catalog, std::string_view hashes) {
    std::string answers;
    // With "ab  cd" the words start at 0, 3 and 4: "ab", an empty one that adds no digit, and
    // "cd". The loop runs up to and including the size, where substr() still allows an empty word;
    // after the last word, at is size + 1 and ends it.
    for (std::size_t at = 0; at <= hashes.size();) {
        const std::size_t end = std::min(hashes.find(' ', at), hashes.size());
        const std::string_view word = hashes.substr(at, end - at);
        if (!word.empty()) answers += testing::contains_hex(catalog, word) ? '1' : '0';
        at = end + 1;
    }
    return answers.empty() ? "NOT OK\r\n" : "OK " + answers + "\r\n";
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can have.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Queries whose words are one length one space apart are looked up where
// they lie, without a split: every query near that form, whose words the
// rule splits otherwise, gets the reply of the rule, also when its lookups
// are shared over threads. Words of every kind, known and not.
TEST_F(SessionTest, QueriesNearOneLengthOneSpaceApartAnswerAsTheRuleSplitsThem) {
    // A fixed seed gives the same words on each run, so a failing case can be repeated.
    std::mt19937_64 rng(29);
    auto held = std::make_shared<testing::TestCatalog>();
    std::vector<std::string> known[3];
    const std::size_t lengths[3] = {32, 40, 64};
    for (std::size_t k = 0; k < 3; ++k) {
        for (int i = 0; i < 500; ++i) {
            known[k].push_back(testing::random_hex(rng, lengths[k]));
            held->add_hex(known[k].back());
        }
    }
    held->finish();
    catalog_ = held;
    struct Case {
        std::string name;
        std::string hashes;  // what follows "query "
    };
    std::vector<Case> cases;
    auto join = [](const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
        return text;
    };
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t digits = lengths[k];
        std::vector<std::string> words;
        // Odd places hold known hashes and even ones random hashes, so digits shifted by one place
        // show up as a wrong reply. The cases below change place 7, 9 or 11 where a known hash has
        // to turn into a 0 or another word.
        for (int i = 0; i < 40; ++i) words.push_back(i % 2 ? known[k][rng() % 500] : testing::random_hex(rng, digits));
        const std::string kind = std::to_string(digits) + " digits: ";
        auto with = [&](std::size_t at, const std::string& word) {
            std::vector<std::string> changed = words;
            changed[at] = word;
            return join(changed);
        };
        cases.push_back({kind + "one space apart", join(words)});
        cases.push_back({kind + "one word", words[1]});
        cases.push_back({kind + "upper case", upper(join(words))});
        cases.push_back({kind + "a space after the last", join(words) + " "});
        cases.push_back({kind + "a space before the first", join(words).insert(0, 1, ' ')});
        cases.push_back({kind + "a double space", with(20, " " + words[20])});
        cases.push_back({kind + "a tab for a space", with(20, words[20] + "\t" + words[21])});
        cases.push_back({kind + "a CR in the last word", join(words) + "\r"});
        cases.push_back({kind + "a word one digit short", with(7, words[7].substr(1))});
        cases.push_back({kind + "a word one digit long", with(7, words[7] + "a")});
        cases.push_back({kind + "the first word one digit short", with(0, words[0].substr(1))});
        cases.push_back({kind + "the last word one digit long", with(39, words[39] + "a")});
        cases.push_back({kind + "a word of another kind", with(9, known[(k + 1) % 3][0])});
        cases.push_back({kind + "the first of another kind", with(0, known[(k + 2) % 3][0])});
        // The same length in all, a space one place early: the words the
        // rule splits are others (and the known word after it is read whole
        // at the stride).
        {
            // With 32 digits, word 10 starts at byte 330 and its space moves from 362 to 361. The
            // rule now finds words of 31 and 33 digits, both answered 0, while the 32 bytes at
            // 363, where word 11 lay before, still read as a known hash.
            std::vector<std::string> shifted = words;
            shifted[11].insert(shifted[11].begin(), shifted[10].back());
            shifted[10].pop_back();
            cases.push_back({kind + "a space one place early", join(shifted)});
        }
        // Goes through each digit, so that no position escapes the check. A space at place 10 of
        // 32 leaves words of 10 and 21 digits and so 41 answers instead of 40; at place 0 or the
        // last it leaves one word that is a digit short.
        for (std::size_t at = 0; at < digits; ++at) {
            std::string bad = words[11], spaced = words[11];
            bad[at] = 'g';
            spaced[at] = ' ';
            cases.push_back({kind + "a non-hex digit at " + std::to_string(at), with(11, bad)});
            cases.push_back({kind + "a space for digit " + std::to_string(at), with(11, spaced)});
        }
        std::vector<std::string> long_query;  // more than a group of lookups
        // The left side is the length of "query " and the words with one more added, and 32 bytes
        // are kept free for the line end. With 64 digits it stops at 4095 words, with 32 digits at
        // 8066.
        for (std::size_t i = 0; long_query.size() * (digits + 1) + digits + 6 < Session::max_line - 32; ++i) {
            long_query.push_back(i % 3 ? known[k][rng() % 500] : testing::random_hex(rng, digits));
        }
        cases.push_back({kind + std::to_string(long_query.size()) + " words", join(long_query)});
    }
    LookupHelpers helpers(3);
    // The cast gives both entries of the list one type, without which the loop could not deduce
    // it. Each case runs first without helpers and then with them, and helpers outlives the
    // sessions that use it.
    for (LookupHelpers* pool : {static_cast<LookupHelpers*>(nullptr), &helpers}) {
        for (const Case& c : cases) {
            Session session(catalog_, figures_, pool);
            EXPECT_EQ(converse(session, {"query " + c.hashes + "\r\n"}), reply_by_the_rule(*catalog_, c.hashes))
                << c.name << (pool ? ", shared" : "");
        }
    }
}

// Judged against the set each query was answered from.
TEST_F(SessionTest, TheKindsHeldAreThoseOfTheSetInPlace) {
    // The set changes twice under one session: made over MD5, it answers a SHA-256 query from a
    // set that holds the hash and later from one that lacks the kind. Kinds remembered from the
    // session's start would already be wrong at the first query.
    catalog_ = catalog_of({md5});
    Session session = make_session();
    catalog_ = catalog_of({sha256});  // a reload
    EXPECT_EQ(converse(session, {"query " + sha256 + "\r\n"}), "OK 1\r\n");
    EXPECT_TRUE(session.unheld_kinds_asked().empty());
    catalog_ = catalog_of({md5});
    EXPECT_EQ(converse(session, {"query " + sha256 + "\r\n"}), "OK 0\r\n");
    EXPECT_EQ(kind_names(session.unheld_kinds_asked()), "SHA-256");
}

}  // namespace
}  // namespace hashsift_server
