// The server's side of the conversation fed any request bytes in any chunks,
// its replies read off at any pace: the replies are exactly those a line-by-
// line reading of the requests calls for, and each query's answers agree with
// the catalog's one-at-a-time lookup.
#include "fuzz_support.h"
#include "server/lookup/catalog.h"
#include "server/serving/session.h"
#include "server/serving/status.h"
#include "test_catalog.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>

using hashsift_server::HashCatalog;
using hashsift_server::Session;

namespace {

const std::shared_ptr<const HashCatalog>& catalog() {
    static const auto* held = [] {
        auto c = std::make_shared<hashsift_server::testing::TestCatalog>();
        for (const char* hex : {"d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                                "00000000000000000000000000000000", "ffffffffffffffffffffffffffffffffffffffff"})
            c->add_hex(hex);
        c->finish();
        return new std::shared_ptr<const HashCatalog>(c);
    }();
    return *held;
}

// STATUS figures that stay put: one client, no uptime, no load.
const hashsift_server::StatusFigures& figures() {
    static hashsift_server::ConnectionCap cap(1);
    static const hashsift_server::StatusFigures held = [] {
        cap.opened();
        hashsift_server::StatusFigures f(cap);
        f.started = std::chrono::steady_clock::time_point::max();
        f.load = [] { return std::array<double, 3>{}; };
        return f;
    }();
    return held;
}

// What STATUS answers with those figures: the catalog's five hashes, of all kinds.
const std::string status_line = "OK 5 MIXED 1 0 0.00 0.00 0.00";

std::string query_reply(std::string_view hashes) {
    std::string answers;
    while (!hashes.empty()) {
        const std::size_t space = hashes.find(' ');
        const std::string_view word = hashes.substr(0, space);
        hashes.remove_prefix(space == std::string_view::npos ? hashes.size() : space + 1);
        if (!word.empty()) answers.push_back(hashsift_server::testing::contains_hex(*catalog(), word) ? '1' : '0');
    }
    return answers.empty() ? "NOT OK\r\n" : "OK " + answers + "\r\n";
}

// The replies to the complete lines of stream, up to a goodbye.
std::string replies_by_definition(std::string_view stream) {
    std::string replies;
    for (std::size_t feed; (feed = stream.find('\n')) != std::string_view::npos;) {
        std::string_view line = stream.substr(0, feed);
        stream.remove_prefix(feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t space = line.find(' ');
        const std::string_view command = line.substr(0, space);
        if (command == "query")
            replies += query_reply(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
        else if (command == "Version:")
            replies += "OK\r\n";
        else if (command == "STATUS")
            replies += status_line + "\r\n";
        else if (command == "BYE")
            break;
        else
            replies += "NOT SUPPORTED\r\n";
    }
    return replies;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const std::size_t chunk = 1 + input.medium(4095);
    // How much of the waiting output the "network" takes at a time; small
    // paces keep the output at its limit and requests waiting behind it.
    const std::size_t pace = 1 + input.medium(65535) * 4;
    const std::string_view stream = input.rest();
    // Over-long lines close the connection; their handling is tested apart.
    if (stream.size() >= Session::max_line) return 0;

    Session session(catalog(), figures());
    std::string replies;
    auto send_some = [&] {
        const std::string_view out = session.output();
        const std::size_t n = std::min(out.size(), pace);
        replies.append(out.substr(0, n));
        session.consume(n);
    };
    for (std::size_t at = 0; at < stream.size();) {
        if (!session.wants_input()) {
            FUZZ_CHECK(!session.output().empty() || session.state() != Session::State::open);
            if (session.state() != Session::State::open) break;
            send_some();
            continue;
        }
        session.receive(stream.substr(at, chunk));
        at += chunk;
        send_some();
    }
    while (!session.output().empty()) send_some();
    session.end_of_input();
    while (!session.output().empty()) send_some();

    FUZZ_CHECK(session.state() != Session::State::open);
    FUZZ_CHECK(replies == replies_by_definition(stream));
    return 0;
}
