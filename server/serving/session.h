// The request/reply conversation with one client, without any socket: its
// connection feeds received bytes in and sends what output() holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/lookup/catalog.h"
#include "server/lookup/lookup_helpers.h"
#include "server/serving/status.h"
#include "server/util/hash_kind.h"
#include "wire/protocol_facts.h"

namespace hashsift_server {

struct SessionStats {
    std::uint64_t queries = 0;  // query lines answered with "OK ..."
    std::uint64_t hashes = 0;   // words in those lines, well-formed or not
    std::uint64_t known = 0;    // of which the catalog held
    std::uint64_t requests = 0;  // complete request lines of any kind
};

class Session {
public:
    enum class State {
        open,      // reading requests
        closing,   // BYE or end of input seen: send what is left, then close
        overlong,  // a request line passed max_line: close at once
    };

    // The longest legal request line, its CR LF included: a query of a
    // full batch of SHA-256 hashes.
    static constexpr std::size_t max_line = hashsift::wire::longest_query_line;
    // Requests are answered only while less than this much output waits, so
    // a client that sends without reading cannot make the server buffer more.
    static constexpr std::size_t output_limit = 64 * 1024;

    // catalog is the loop's current set, which a reload replaces; each
    // query takes it once, so it is answered from one set whatever happens.
    // A STATUS reply tells that set and the figures. With helpers, a large
    // query's lookups may be shared over their threads.
    Session(const std::shared_ptr<const HashCatalog>& catalog, const StatusFigures& figures,
            LookupHelpers* helpers = nullptr);

    // Takes received bytes and answers every complete request that fits.
    void receive(std::string_view bytes);
    // The client sent its last byte; an unfinished request line is dropped.
    void end_of_input();

    // Reply bytes waiting to be sent, and their removal once sent.
    std::string_view output() const noexcept;
    void consume(std::size_t sent);

    // Whether the loop should read from this client now, and how many bytes
    // it may take: the input held never passes the longest legal line.
    bool wants_input() const noexcept;
    std::size_t input_room() const noexcept;
    // Part of a request line has come, and the loop waits for its end.
    bool in_unfinished_line() const noexcept { return wants_input() && !in_.empty(); }
    State state() const noexcept { return state_; }
    const SessionStats& stats() const noexcept { return stats_; }
    // The kinds of hash that a query asked for and its set held none of, so
    // that all of them were answered unknown: those of the first such query
    // of the session, and empty until it comes. Looked for only until then.
    KindSet unheld_kinds_asked() const noexcept { return unheld_kinds_asked_; }

private:
    void answer_pending();
    void answer(std::string_view line);
    void answer_query(std::string_view hashes);
    void note_unheld_kinds(const HashCatalog& catalog, std::string_view hashes, unsigned kind_bits);

    const std::shared_ptr<const HashCatalog>& catalog_;
    const StatusFigures& figures_;
    LookupHelpers* helpers_;
    State state_ = State::open;
    std::string in_;
    std::size_t scanned_ = 0;  // in_ holds no line feed before this offset
    bool line_waits_ = false;  // a whole line waits for room for its reply
    std::string out_;
    std::size_t out_head_ = 0;  // bytes of out_ already sent
    SessionStats stats_;
    KindSet unheld_kinds_asked_;
};

}  // namespace hashsift_server
