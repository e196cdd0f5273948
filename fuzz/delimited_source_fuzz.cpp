// The CSV and hashdeep reader fed any bytes in any pieces: it never fails
// but with LoadError (a header without hash columns), and what it reads does
// not depend on where the pieces end.
#include "fuzz_support.h"
#include "server/known_set/known_set.h"
#include "server/formats/delimited_source.h"

#include <sstream>
#include <string>

using namespace hashsift_server;

namespace {

// What one reading leaves behind, kept as plain values so that two readings can be compared field
// by field.
struct Outcome {
    bool refused = false;
    SourceCounts counts;
    std::string log;
    // Digests in the built set for each kind, indexed by kind_number.
    std::array<std::uint64_t, 3> held = {};
};

Outcome read(std::string_view text, DelimitedReader::Dialect dialect, std::size_t piece) {
    DigestCollector digests;
    std::ostringstream log;
    Rejections rejections(log, 3);
    DelimitedReader reader(digests, rejections);
    Outcome outcome;
    try {
        reader.begin("f", dialect);
        // A refusal may come from any of these calls, so all three stand inside the try.
        for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
        reader.end();
    } catch (const LoadError&) {
        outcome.refused = true;
    }
    outcome.counts = reader.counts();
    outcome.log = log.str();
    const KnownSet set = KnownSet::build(digests, "");
    for (HashKind kind : all_kinds) outcome.held[kind_number(kind)] = set.count(kind);
    // Not an equality: a hash listed twice may count twice among the rows yet be held once.
    FUZZ_CHECK(outcome.counts.hashes >= outcome.held[0] + outcome.held[1] + outcome.held[2]);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const auto dialect = input.flag() ? DelimitedReader::Dialect::hashdeep : DelimitedReader::Dialect::csv;
    // From 1 to 4096, so the feeding loop always advances: bytes 0x10 0x05 make 4101, which leaves
    // 5 modulo 4096, so pieces of 6.
    const std::size_t piece = 1 + input.medium(4095);
    const std::string_view text = input.rest();
    // A piece longer than the text puts all of it in one feed, the reference for the split
    // reading.
    const Outcome whole = read(text, dialect, text.size() + 1);
    const Outcome split = read(text, dialect, piece);
    FUZZ_CHECK(whole.refused == split.refused);
    // After a refusal only the refusal itself has to match.
    if (!whole.refused) {
        FUZZ_CHECK(whole.counts.hashes == split.counts.hashes);
        FUZZ_CHECK(whole.counts.rejected == split.counts.rejected);
        FUZZ_CHECK(whole.counts.rows == split.counts.rows);
        FUZZ_CHECK(whole.held == split.held);
        FUZZ_CHECK(whole.log == split.log);
    }
    return 0;
}
