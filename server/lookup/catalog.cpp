#include "server/lookup/catalog.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "server/lookup/disk_lookup.h"
#include "server/lookup/lookup_threads.h"
#include "server/util/hex.h"
#include "wire/protocol_facts.h"

namespace hashsift_server {

namespace {

// Kept out of line: inlined into the lookup pipeline, the compiler turns the
// digit loop into much slower code. Returns the digest size, 0 for no hash.
[[gnu::noinline]] std::size_t decode_word(std::string_view word, std::uint8_t* digest) noexcept {
    return decode_hash_word(word, digest);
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

std::size_t HashCatalog::lookup(const std::string_view* words, std::size_t count, char* answers,
                                LookupPool* helpers) const {
    return lookup_words(WordViews{words}, count, answers, helpers);
}

std::size_t HashCatalog::lookup_at_stride(const char* text, std::size_t digits, std::size_t count, char* answers,
                                          LookupPool* helpers) const {
    return lookup_words(WordStride{text, digits}, count, answers, helpers);
}

template <typename Words>
std::size_t HashCatalog::lookup_words(Words words, std::size_t count, char* answers, LookupPool* helpers) const {
    // Parts of this size: below it a part does not pay for a thread's
    // start; above it a helper that wakes late holds the caller up longer.
    constexpr std::size_t per_part = shared_from / 2;
    if (!helpers || count < shared_from) {
        if (!disk_) return lookup_range(words, count, answers);
        std::size_t known = 0;
        return lookup_on_disk(*disk_, words, count, answers, known) ? known : refused;
    }
    std::array<std::size_t, 64> known = {};
    const std::size_t parts = std::min(count / per_part, known.size());
    helpers->run([&](std::size_t part, std::size_t) {
        const std::size_t first = count * part / parts;
        const std::size_t last = count * (part + 1) / parts;
        if (!disk_) {
            known[part] = lookup_range(words.from(first), last - first, answers + first);
        } else if (!lookup_on_disk(*disk_, words.from(first), last - first, answers + first, known[part])) {
            known[part] = refused;
        }
    }, parts);
    std::size_t total = 0;
    for (std::size_t part = 0; part < parts; ++part) {
        if (known[part] == refused) return refused;
        total += known[part];
    }
    return total;
}

namespace {

constexpr HashKind kind_of_size(std::size_t digest_size) noexcept {
    return digest_size == 16 ? HashKind::md5 : digest_size == 20 ? HashKind::sha1 : HashKind::sha256;
}

namespace plain {
constexpr bool use_avx2 = false;
#include "server/lookup/one_kind_pipeline.inc"
}  // namespace plain

#if defined(HASHSIFT_HEX_AVX2)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace with_avx2 {
constexpr bool use_avx2 = true;
#include "server/lookup/one_kind_pipeline.inc"
}  // namespace with_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
const bool has_avx2 = cpu_has_avx2();
#endif

// Words of any lengths: the same stages as one_kind_lookups, each word's
// length telling its table, and the tables' shapes read at run time;
// slower than a group of one kind, as every stage chooses.
template <typename Words>
std::size_t run_mixed(const KnownSet& set, Words words, std::size_t count, char* answers) noexcept {
    constexpr std::size_t distance = 16;
    constexpr std::size_t ring_size = 64;
    struct Slot {
        std::uint8_t digest[32];
        std::size_t size;  // digest size, 0 when the word is no hash
        bool pending;
        DigestProbe probe;
    };
    Slot ring[ring_size];
    NoCount none;
    std::size_t known = 0;
    for (std::size_t i = 0; i < count + 2 * distance; ++i) {
        if (i < count) {
            Slot& slot = ring[i % ring_size];
            slot.size = decode_word(std::string_view(words.data(i), words.size(i)), slot.digest);
            if (slot.size != 0) {
                with_size(slot.size, [&](auto steps, HashKind kind) {
                    slot.probe = steps.start(set.table(kind), slot.digest);
                });
            }
        }
        if (i >= distance && i - distance < count) {
            const std::size_t j = i - distance;
            Slot& slot = ring[j % ring_size];
            ProbeNext next = {false, false};
            if (slot.size != 0) {
                with_size(slot.size, [&](auto steps, HashKind kind) {
                    next = steps.check(set.table(kind), slot.probe, slot.digest, none);
                });
            }
            const bool hit = next.known;
            slot.pending = next.moved_out;
            answers[j] = hashsift::wire::answer(hit);
            known += hit;
        }
        if (i >= 2 * distance) {
            const std::size_t j = i - 2 * distance;
            const Slot& slot = ring[j % ring_size];
            if (slot.pending) {
                bool hit = false;
                with_size(slot.size, [&](auto steps, HashKind kind) {
                    hit = steps.finish(set.table(kind), slot.probe, slot.digest, none);
                });
                answers[j] = hashsift::wire::answer(hit);
                known += hit;
            }
        }
    }
    return known;
}

// The lookups of words of 2 * N digits each in one table: the pipeline for
// the table's shape, fixed at compile time, chosen here once per group.
// Entries have 5 to 8 offset bytes in every table of fewer than 2^32
// buckets (BucketShape::of); a larger one takes the mixed path.
template <std::size_t N, typename Words>
std::size_t run_one_kind(const KnownSet& set, Words words, std::size_t count, char* answers) noexcept {
    const DigestTable& table = set.table(kind_of_size(N));
    auto run = [&](auto offset_bytes) {
        constexpr std::size_t O = decltype(offset_bytes)::value;
#if defined(HASHSIFT_HEX_AVX2)
        if (has_avx2) return with_avx2::one_kind_lookups<N, O>(table, words, count, answers);
#endif
        return plain::one_kind_lookups<N, O>(table, words, count, answers);
    };
    switch (table.shape.offset_bytes) {
    case 5: return run(std::integral_constant<std::size_t, 5>{});
    case 6: return run(std::integral_constant<std::size_t, 6>{});
    case 7: return run(std::integral_constant<std::size_t, 7>{});
    case 8: return run(std::integral_constant<std::size_t, 8>{});
    default: return run_mixed(set, words, count, answers);
    }
}

// The length every word has, 0 when they differ (or there are none).
std::size_t common_length(WordViews words, std::size_t count) noexcept {
    const std::size_t length = count > 0 ? words.size(0) : 0;
    bool same = true;
    for (std::size_t i = 1; i < count; ++i) same &= words.size(i) == length;
    return same ? length : 0;
}
std::size_t common_length(WordStride words, std::size_t) noexcept { return words.digits; }

}  // namespace

template <typename Words>
std::size_t HashCatalog::lookup_range(Words words, std::size_t count, char* answers) const noexcept {
    // A query usually holds hashes of one kind: then the pipeline for that
    // size alone.
    switch (common_length(words, count)) {
    case hashsift::wire::md5_digits: return run_one_kind<16>(set_, words, count, answers);
    case hashsift::wire::sha1_digits: return run_one_kind<20>(set_, words, count, answers);
    case hashsift::wire::sha256_digits: return run_one_kind<32>(set_, words, count, answers);
    default: return run_mixed(set_, words, count, answers);
    }
}

std::string_view HashCatalog::kind_name() const noexcept {
    const std::size_t all = total();
    if (all != 0) {
        for (HashKind kind : all_kinds) {
            if (count(kind) == all) return kind_label(kind);
        }
    }
    return hashsift::wire::mixed_name;
}

}  // namespace hashsift_server
