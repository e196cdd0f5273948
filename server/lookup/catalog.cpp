#include "server/lookup/catalog.h"

#include <algorithm>
#include <array>

#include "server/lookup/lookup_threads.h"
#include "server/util/hex.h"

namespace hashsift_server {

namespace {

// Kept out of line: inlined into the lookup pipeline, the compiler turns the
// digit loop into much slower code. Returns the digest size, 0 for no hash.
[[gnu::noinline]] std::size_t decode_word(std::string_view word, std::uint8_t* digest) noexcept {
    switch (word.size()) {
    case 32: return decode_hex<16>(word.data(), digest) ? 16 : 0;
    case 40: return decode_hex<20>(word.data(), digest) ? 20 : 0;
    case 64: return decode_hex<32>(word.data(), digest) ? 32 : 0;
    default: return 0;
    }
}

// Calls f with the lookup steps for digests of the given size.
template <typename F>
void with_size(std::size_t digest_size, F&& f) {
    switch (digest_size) {
    case 16: f(TableLookup<16>{}, HashKind::md5); break;
    case 20: f(TableLookup<20>{}, HashKind::sha1); break;
    default: f(TableLookup<32>{}, HashKind::sha256); break;
    }
}

}  // namespace

bool HashCatalog::contains_hex(std::string_view word) const noexcept {
    std::uint8_t digest[32];
    const std::size_t size = decode_word(word, digest);
    if (size == 0) return false;
    bool hit = false;
    with_size(size, [&](auto steps, HashKind kind) { hit = steps.contains(set_.table(kind), digest); });
    return hit;
}

std::size_t HashCatalog::lookup(const std::string_view* words, std::size_t count, char* answers,
                                LookupPool* helpers) const {
    // Below this a part is too small to pay for waking a thread.
    constexpr std::size_t per_thread = 256;
    if (!helpers || count < 2 * per_thread) return lookup_range(words, count, answers);
    // A pool never has more parts than -j allows threads.
    std::array<std::size_t, max_lookup_threads> known = {};
    const std::size_t parts = std::min({helpers->parts(), count / per_thread, known.size()});
    helpers->run([&](std::size_t part, std::size_t) {
        const std::size_t first = count * part / parts;
        const std::size_t last = count * (part + 1) / parts;
        known[part] = lookup_range(words + first, last - first, answers + first);
    }, parts);
    std::size_t total = 0;
    for (std::size_t part = 0; part < parts; ++part) total += known[part];
    return total;
}

namespace {

constexpr HashKind kind_of_size(std::size_t digest_size) noexcept {
    return digest_size == 16 ? HashKind::md5 : digest_size == 20 ? HashKind::sha1 : HashKind::sha256;
}

// A three-stage pipeline: decode a word and start loading its home bucket;
// compare the bucket's own digests and, for the few hashes that may have
// moved out, start loading where they went; compare those. The stages run
// distance words apart, so each load has had time to arrive when it is
// used, and many are in flight at once. With N, every word has 2 * N digits
// and all go to one table, without a choice per word and stage; with N == 0
// each word's length tells its kind.
template <std::size_t N>
std::size_t run_pipeline(const KnownSet& set, const std::string_view* words, std::size_t count,
                         char* answers) noexcept {
    constexpr std::size_t distance = 16;
    constexpr std::size_t ring_size = 64;  // more than 2 * distance words in flight
    struct Slot {
        std::uint8_t digest[32];
        std::size_t size;  // digest size, 0 when the word is no hash
        bool pending;      // the third step is due
        DigestProbe probe;
    };
    Slot ring[ring_size];
    const DigestTable& fixed = set.table(kind_of_size(N));
    NoCount none;
    std::size_t known = 0;
    for (std::size_t i = 0; i < count + 2 * distance; ++i) {
        if (i < count) {
            Slot& slot = ring[i % ring_size];
            slot.pending = false;
            if constexpr (N != 0) {
                slot.size = decode_hex<N>(words[i].data(), slot.digest) ? N : 0;
                if (slot.size != 0) slot.probe = TableLookup<N>::start(fixed, slot.digest);
            } else {
                slot.size = decode_word(words[i], slot.digest);
                if (slot.size != 0) {
                    with_size(slot.size, [&](auto steps, HashKind kind) {
                        slot.probe = steps.start(set.table(kind), slot.digest);
                    });
                }
            }
        }
        if (i >= distance && i - distance < count) {
            const std::size_t j = i - distance;
            Slot& slot = ring[j % ring_size];
            ProbeNext next = ProbeNext::unknown;
            if (slot.size != 0) {
                if constexpr (N != 0) {
                    next = TableLookup<N>::check(fixed, slot.probe, slot.digest, none);
                } else {
                    with_size(slot.size, [&](auto steps, HashKind kind) {
                        next = steps.check(set.table(kind), slot.probe, slot.digest, none);
                    });
                }
            }
            const bool hit = next == ProbeNext::known;
            slot.pending = next == ProbeNext::guests || next == ProbeNext::spill;
            answers[j] = hit ? '1' : '0';
            known += hit;
        }
        if (i >= 2 * distance) {
            const std::size_t j = i - 2 * distance;
            const Slot& slot = ring[j % ring_size];
            if (slot.pending) {
                bool hit = false;
                if constexpr (N != 0) {
                    hit = TableLookup<N>::finish(fixed, slot.probe, slot.digest, none);
                } else {
                    with_size(slot.size, [&](auto steps, HashKind kind) {
                        hit = steps.finish(set.table(kind), slot.probe, slot.digest, none);
                    });
                }
                answers[j] = hit ? '1' : '0';
                known += hit;
            }
        }
    }
    return known;
}

}  // namespace

std::size_t HashCatalog::lookup_range(const std::string_view* words, std::size_t count,
                                      char* answers) const noexcept {
    // A query usually holds hashes of one kind: then the pipeline for that
    // size alone.
    const std::size_t length = count > 0 ? words[0].size() : 0;
    bool same = true;
    for (std::size_t i = 1; i < count; ++i) same &= words[i].size() == length;
    if (same && length == 32) return run_pipeline<16>(set_, words, count, answers);
    if (same && length == 40) return run_pipeline<20>(set_, words, count, answers);
    if (same && length == 64) return run_pipeline<32>(set_, words, count, answers);
    return run_pipeline<0>(set_, words, count, answers);
}

std::string_view HashCatalog::kind_name() const noexcept {
    const std::size_t all = total();
    if (all != 0) {
        for (HashKind kind : all_kinds) {
            if (count(kind) == all) return kind_label(kind);
        }
    }
    return "MIXED";
}

}  // namespace hashsift_server
