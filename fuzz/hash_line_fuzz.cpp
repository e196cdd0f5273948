// One input line through the input loop, and the fast judge and line cleaning
// on their own, against the rules read the plain way: a NUL refuses the input,
// otherwise clean the line, split it, judge its first word.
#include "core/hash_batch.h"
#include "core/hash_line.h"
#include "driver/batch_filler.h"
#include "fuzz_support.h"
#include "hash_reference.h"

#include <algorithm>
#include <string>

using namespace hashsift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A line as it stands in the input: it holds no line feed.
    std::string raw(reinterpret_cast<const char*>(data), size);
    raw.resize(std::min(raw.size(), raw.find('\n')));
    const std::optional<std::string> text = text_by_definition(raw);
    const std::optional<std::string> expected = text ? hash_by_definition(*text) : std::nullopt;

    // Behind a first line, so that its first bytes are never taken for a
    // byte-order mark.
    const std::string input = "first\n" + raw + "\n";
    std::size_t offset = 0;
    BatchFiller filler(
        [&](char* buffer, std::size_t room) -> long {
            const std::size_t n = std::min(room, input.size() - offset);
            std::copy_n(input.data() + offset, n, buffer);
            offset += n;
            return static_cast<long>(n);
        },
        nullptr);
    static HashBatch batch;  // its storage is taken once, as in a run
    batch.clear();
    const InputEnding ending = filler.fill(batch, true);
    FUZZ_CHECK(ending == (text ? InputEnding::end : InputEnding::nul));
    FUZZ_CHECK(batch.size() == (expected ? 1u : 0u));
    if (expected) {
        FUZZ_CHECK(batch.line(0) == *text);
        FUZZ_CHECK(batch.hash(0) == *expected);
    }

    FUZZ_CHECK(wire::is_hash_word(raw) == is_hash_by_definition(raw));
    if (!text) return 0;  // no such line reaches cleaning or judging
    std::string line = raw;
    line.resize(clean_line(line.data(), line.size()));
    FUZZ_CHECK(line == *text);
    // Every line is judged once clean (a line with no CR already is).
    const std::optional<HashSpan> span = find_hash(line);
    FUZZ_CHECK(span.has_value() == expected.has_value());
    if (span) {
        FUZZ_CHECK(span->offset + span->size <= line.size());
        FUZZ_CHECK(line.substr(span->offset, span->size) == *expected);
    }
    return 0;
}
