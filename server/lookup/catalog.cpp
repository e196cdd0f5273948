#include "server/lookup/catalog.h"

#include <algorithm>
#include <array>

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
    // Parts of this size: below it a part does not pay for a thread's
    // start; above it a helper that wakes late holds the caller up longer.
    constexpr std::size_t per_part = shared_from / 2;
    if (!helpers || count < shared_from) {
        if (!disk_) return lookup_range(words, count, answers);
        std::size_t known = 0;
        return lookup_range_on_disk(words, count, answers, known) ? known : refused;
    }
    std::array<std::size_t, 64> known = {};
    const std::size_t parts = std::min(count / per_part, known.size());
    helpers->run([&](std::size_t part, std::size_t) {
        const std::size_t first = count * part / parts;
        const std::size_t last = count * (part + 1) / parts;
        if (!disk_) {
            known[part] = lookup_range(words + first, last - first, answers + first);
        } else if (!lookup_range_on_disk(words + first, last - first, answers + first, known[part])) {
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

// The lookups of words that are all 2 * N digits long, in one table: a
// three-stage pipeline (software pipelining with software prefetching, as
// hash joins probe a batch of keys). Stage 1 decodes a word and starts
// loading its home bucket; stage 2, `distance` words later, compares the
// bucket's own digests and, for the few hashes that may have moved out,
// starts loading where they went; stage 3, `distance` words later again,
// compares those. So each load has had time to arrive when it is used, and
// many are in flight at once (memory-level parallelism). The loop is split
// where stages start and stop (prologue, steady state, epilogue), so that
// the main part tests nothing but the words.
template <std::size_t N, bool avx2 = false>
class OneKindPipeline {
public:
    OneKindPipeline(const DigestTable& table, const std::string_view* words, char* answers) noexcept
        : table_(table), words_(words), answers_(answers) {}

    std::size_t run(std::size_t count) noexcept {
        if (count < 2 * distance) {
            for (std::size_t i = 0; i < count; ++i) {
                first(i);
                second(i);
                third(i);
            }
            return known_;
        }
        std::size_t i = 0;
        for (; i < distance; ++i) first(i);
        for (; i < 2 * distance; ++i) {
            first(i);
            second(i - distance);
        }
        for (; i < count; ++i) {
            first(i);
            second(i - distance);
            third(i - 2 * distance);
        }
        for (; i < count + distance; ++i) {
            second(i - distance);
            third(i - 2 * distance);
        }
        for (; i < count + 2 * distance; ++i) third(i - 2 * distance);
        return known_;
    }

private:
    static constexpr std::size_t distance = 16;
    static constexpr std::size_t ring_size = 64;  // more than 2 * distance words in flight
    struct Slot {
        std::uint8_t digest[N];
        bool hash;     // the word is a hash
        bool pending;  // stage 3 is due
        DigestProbe probe;
    };

    void first(std::size_t i) noexcept {
        Slot& slot = ring_[i % ring_size];
#if defined(HASHSIFT_HEX_AVX2)
        if constexpr (avx2 && N == 16) {
            slot.hash = decode_hex32_avx2(words_[i].data(), slot.digest);
        } else
#endif
        {
            slot.hash = decode_hex<N>(words_[i].data(), slot.digest);
        }
        slot.probe = TableLookup<N>::start(table_, slot.digest);
    }
    void second(std::size_t i) noexcept {
        Slot& slot = ring_[i % ring_size];
        slot.pending = false;
        bool hit = false;
        if (slot.hash) {
            const ProbeNext next = TableLookup<N>::check(table_, slot.probe, slot.digest, none_);
            hit = next == ProbeNext::known;
            slot.pending = next == ProbeNext::moved_out;
        }
        answers_[i] = hashsift::wire::answer(hit);
        known_ += hit;
    }
    void third(std::size_t i) noexcept {
        Slot& slot = ring_[i % ring_size];
        if (!slot.pending) return;
        const bool hit = TableLookup<N>::finish(table_, slot.probe, slot.digest, none_);
        answers_[i] = hashsift::wire::answer(hit);
        known_ += hit;
    }

    const DigestTable& table_;
    const std::string_view* words_;
    char* answers_;
    std::size_t known_ = 0;
    NoCount none_;
    Slot ring_[ring_size];
};

// Words of any lengths: the same stages, each word's length telling its
// table; slower than a query of one kind, as every stage chooses.
std::size_t run_mixed(const KnownSet& set, const std::string_view* words, std::size_t count,
                      char* answers) noexcept {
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
            slot.size = decode_word(words[i], slot.digest);
            if (slot.size != 0) {
                with_size(slot.size, [&](auto steps, HashKind kind) {
                    slot.probe = steps.start(set.table(kind), slot.digest);
                });
            }
        }
        if (i >= distance && i - distance < count) {
            const std::size_t j = i - distance;
            Slot& slot = ring[j % ring_size];
            ProbeNext next = ProbeNext::unknown;
            if (slot.size != 0) {
                with_size(slot.size, [&](auto steps, HashKind kind) {
                    next = steps.check(set.table(kind), slot.probe, slot.digest, none);
                });
            }
            const bool hit = next == ProbeNext::known;
            slot.pending = next == ProbeNext::moved_out;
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

template <std::size_t N>
std::size_t run_one_kind(const KnownSet& set, const std::string_view* words, std::size_t count,
                         char* answers) noexcept {
    return OneKindPipeline<N>(set.table(kind_of_size(N)), words, answers).run(count);
}

#if defined(HASHSIFT_HEX_AVX2)
// The MD5 pipeline compiled for AVX2, so that its decoding is inlined; it
// is chosen once, by what the processor has (function multiversioning by
// hand: a target attribute and a run-time CPU check).
[[gnu::target("avx2")]] std::size_t run_md5_avx2(const KnownSet& set, const std::string_view* words,
                                                  std::size_t count, char* answers) noexcept {
    return OneKindPipeline<16, true>(set.table(HashKind::md5), words, answers).run(count);
}
const bool has_avx2 = cpu_has_avx2();
#endif

}  // namespace

std::size_t HashCatalog::lookup_range(const std::string_view* words, std::size_t count,
                                      char* answers) const noexcept {
    // A query usually holds hashes of one kind: then the pipeline for that
    // size alone.
    const std::size_t length = count > 0 ? words[0].size() : 0;
    bool same = true;
    for (std::size_t i = 1; i < count; ++i) same &= words[i].size() == length;
#if defined(HASHSIFT_HEX_AVX2)
    if (same && length == 32 && has_avx2) return run_md5_avx2(set_, words, count, answers);
#endif
    if (same && length == 32) return run_one_kind<16>(set_, words, count, answers);
    if (same && length == 40) return run_one_kind<20>(set_, words, count, answers);
    if (same && length == 64) return run_one_kind<32>(set_, words, count, answers);
    return run_mixed(set_, words, count, answers);
}

bool HashCatalog::lookup_range_on_disk(const std::string_view* words, std::size_t count, char* answers,
                                       std::size_t& known) const {
    return lookup_on_disk(*disk_, words, count, answers, known);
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
