// Any bytes opened as an index: refused with IndexError, or served, and
// then every lookup stays inside the image (the sanitizers watch) and
// agrees with a plain search of the digests its tables list. A flag byte lets the fuzzer
// have the checksums summed again first, so the layout checks behind them
// are reached too.
#include "fuzz_support.h"
#include "index_sums.h"
#include "server/known_set/known_set.h"
#include "server/lookup/catalog.h"
#include "test_catalog.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace hashsift_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const bool fix = input.flag();
    const std::string_view rest = input.rest();
    // Copied into memory aligned as a mapping is.
    std::vector<std::uint8_t> image(rest.begin(), rest.end());
    if (fix) hashsift_server::testing::reseal(image.data(), image.size());
    std::vector<std::uint64_t> aligned((image.size() + 7) / 8);
    if (!image.empty()) std::memcpy(aligned.data(), image.data(), image.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(aligned.data());
    try {
        const HashCatalog catalog(KnownSet::view(bytes, image.size(), true));
        for (HashKind kind : all_kinds) {
            const DigestTable& table = catalog.known_set().table(kind);
            const std::size_t n = digest_size(kind);
            // Every digest the table lists, and each changed in its last
            // byte, through both lookups; the listed ones are all there is.
            std::set<std::string> held;
            digest_tables::for_each_digest(table, [&](const std::uint8_t* digest) {
                held.emplace(reinterpret_cast<const char*>(digest), n);
            });
            FUZZ_CHECK(held.size() == table.count);
            std::size_t tried = 0;
            for (const std::string& digest : held) {
                if (++tried > 64) break;
                for (const bool change : {false, true}) {
                    std::string probe = digest;
                    if (change) probe.back() = static_cast<char>(probe.back() ^ 1);
                    static constexpr char digits[] = "0123456789abcdef";
                    std::string hex;
                    for (const char c : probe) {
                        hex += digits[static_cast<unsigned char>(c) >> 4];
                        hex += digits[static_cast<unsigned char>(c) & 15];
                    }
                    std::string_view words[2] = {hex, hex};
                    char answers[2];
                    catalog.lookup(words, 2, answers);
                    FUZZ_CHECK(answers[0] == answers[1]);
                    FUZZ_CHECK((answers[0] == '1') == hashsift_server::testing::contains_hex(catalog, hex));
                    FUZZ_CHECK((answers[0] == '1') == (held.count(probe) == 1));
                }
            }
        }
    } catch (const IndexError&) {
        // Refused: the outcome for anything not written by the server.
    }
    return 0;
}
