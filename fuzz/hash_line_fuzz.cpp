// The fast input-line judge and line cleaning against the rules read the
// plain way: clean the line, split it, judge its first word.
#include "core/hash_line.h"
#include "fuzz_support.h"
#include "hash_reference.h"

#include <algorithm>
#include <string>

using namespace hashsift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A line as the reader hands it out: it never holds a line feed.
    std::string raw(reinterpret_cast<const char*>(data), size);
    raw.resize(std::min(raw.size(), raw.find('\n')));

    std::string expected_clean;
    for (const char c : raw) {
        if (c == '\0') break;
        if (c != '\r') expected_clean.push_back(c);
    }
    std::string line = raw;
    line.resize(clean_line(line.data(), line.size()));
    FUZZ_CHECK(line == expected_clean);

    // Every line is judged once clean (a line with no CR or NUL already is).
    const std::optional<HashSpan> span = find_hash(line);
    const std::optional<std::string> expected = hash_by_definition(line);
    FUZZ_CHECK(span.has_value() == expected.has_value());
    if (span) {
        FUZZ_CHECK(span->offset + span->size <= line.size());
        FUZZ_CHECK(line.substr(span->offset, span->size) == *expected);
    }
    FUZZ_CHECK(wire::is_hash_word(raw) == is_hash_by_definition(raw));
    return 0;
}
