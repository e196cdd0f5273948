// Any bytes opened as an index: refused with IndexError, or served, and
// then every lookup stays inside the image (the sanitizers watch) and
// agrees with a plain search of the digests its tables list; the same
// bytes served from disk give the same answers, and whatever they are,
// never a lookup outside its blocks. A flag byte lets the fuzzer
// have the checksums summed again first, so the layout checks behind them
// are reached too.
#include "fuzz_support.h"
#include "index_sums.h"
#include "server/known_set/disk_set.h"
#include "server/known_set/known_set.h"
#include "server/lookup/catalog.h"
#include "test_catalog.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace hashsift_server;

namespace {

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// The same bytes served from disk, from a file in memory (memfd): the
// answers to words in one query, or nothing when the set is refused at
// open or the query is.
std::optional<std::string> disk_answers(const std::vector<std::uint8_t>& image, const std::vector<std::string>& words) {
    const int fd = ::memfd_create("index", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> answers;
    if (image.empty() || ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size())) {
        LogSink quiet([](std::string_view) {}, [] { return LogSink::Clock::time_point(); });
        try {
            const HashCatalog catalog(DiskSet::open("/proc/self/fd/" + std::to_string(fd), quiet));
            std::vector<std::string_view> views(words.begin(), words.end());
            std::string out(words.size(), '?');
            if (catalog.lookup(views.data(), views.size(), out.data()) != HashCatalog::refused) answers = out;
        } catch (const IndexError&) {
        }
    }
    ::close(fd);
    return answers;
}

}  // namespace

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
    // Words to ask from disk: those asked of the set in memory, or, where
    // it is refused, pieces of the bytes themselves.
    std::vector<std::string> words;
    bool accepted = false;
    std::string memory_answers;
    try {
        const HashCatalog catalog(KnownSet::view(bytes, image.size(), true));
        accepted = true;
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
                    const std::string hex = hex_of(reinterpret_cast<const std::uint8_t*>(probe.data()), n);
                    std::string_view pair[2] = {hex, hex};
                    char answers[2];
                    catalog.lookup(pair, 2, answers);
                    words.push_back(hex);
                    memory_answers += answers[0];
                    FUZZ_CHECK(answers[0] == answers[1]);
                    FUZZ_CHECK((answers[0] == '1') == hashsift_server::testing::contains_hex(catalog, hex));
                    FUZZ_CHECK((answers[0] == '1') == (held.count(probe) == 1));
                }
            }
        }
    } catch (const IndexError&) {
        // Refused: the outcome for anything not written by the server.
    }
    if (!accepted) {
        constexpr std::size_t sizes[3] = {16, 20, 32};
        for (std::size_t i = 0; i < 48 && image.size() >= 32; ++i) {
            words.push_back(hex_of(image.data() + (i * 977) % (image.size() - 31), sizes[i % 3]));
        }
    }
    // From disk the same bytes never crash a lookup, and where the set in
    // memory took them, give its answers, none refused.
    const std::optional<std::string> from_disk = disk_answers(image, words);
    if (accepted) FUZZ_CHECK(from_disk == memory_answers);
    return 0;
}
