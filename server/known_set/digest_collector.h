// Where the source readers put the hashes they find: one set of shards per
// kind, for the kinds that -d asks for; and the memory budget that every
// collector of one load shares, with what reaching it does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "server/known_set/digest_shards.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

class DigestCollector;
class SortedRuns;

// What all the collectors of one load may hold together (the room of their
// shards, counted as it is taken), and what reaching it does: with runs
// (-o), the collector that reaches it writes its digests out as a sorted
// run and starts again empty; without, the load is refused (Exceeded).
class DigestBudget {
public:
    // The bytes held when a growth was refused.
    class Exceeded : public std::runtime_error {
    public:
        explicit Exceeded(std::uint64_t held) : std::runtime_error("memory budget exceeded"), held_(held) {}
        std::uint64_t held() const noexcept { return held_; }

    private:
        std::uint64_t held_;
    };

    // bytes: what the collectors may hold; threads: for sorting a spill of
    // the collector that the reading threads' collectors are absorbed into.
    explicit DigestBudget(std::uint64_t bytes, SortedRuns* runs = nullptr, unsigned threads = 1)
        : bytes_(bytes), runs_(runs), threads_(threads) {}
    DigestBudget(const DigestBudget&) = delete;
    DigestBudget& operator=(const DigestBudget&) = delete;

    std::uint64_t bytes() const noexcept { return bytes_; }
    SortedRuns* runs() const noexcept { return runs_; }
    // Held now, and the most held at once so far.
    std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    std::uint64_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }

private:
    friend class DigestCollector;
    void change(std::int64_t delta) noexcept;
    bool fits(std::uint64_t more) const noexcept { return held() + more <= bytes_; }

    const std::uint64_t bytes_;
    SortedRuns* const runs_;
    const unsigned threads_;
    std::mutex hints_;  // one reserve at a time: each sees what the others took
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<unsigned> collectors_{0};
};

class DigestCollector final : private ShardWatch {
public:
    enum class Added { added, other_kind, not_a_hash };

    // With a budget, which must outlive the collector, its shards' room
    // counts against it.
    explicit DigestCollector(KindSet kinds = KindSet::all(), DigestBudget* budget = nullptr);
    // A collector for one reading thread's share of a source, absorbed into
    // whole once read: whole's kinds and budget. A spill of it is sorted on
    // its own thread.
    static DigestCollector part_of(const DigestCollector& whole) {
        return DigestCollector(whole.kinds_, whole.budget_, 1);
    }
    ~DigestCollector();
    DigestCollector(DigestCollector&& other) noexcept;
    DigestCollector& operator=(DigestCollector&& other) noexcept;
    DigestCollector(const DigestCollector&) = delete;
    DigestCollector& operator=(const DigestCollector&) = delete;

    DigestBudget* budget() const noexcept { return budget_; }
    // The room its shards hold, where a budget counts it.
    std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

    KindSet kinds() const noexcept { return kinds_; }
    bool wants(HashKind kind) const noexcept { return kinds_.has(kind); }

    // A hash in hex of any of the three lengths, its kind told by its length.
    Added add_hex(std::string_view word) {
        const auto kind = kind_of_hex_length(word.size());
        if (!kind) return Added::not_a_hash;
        return add_hex(*kind, word.data());
    }
    // 2 * digest_size(kind) hex digits at text.
    Added add_hex(HashKind kind, const char* text) {
        if (!wants(kind)) {
            // Still judged, so a bad value is counted the same with or without -d.
            std::uint8_t digest[32];
            const bool ok = kind == HashKind::md5    ? decode_hex<16>(text, digest)
                            : kind == HashKind::sha1 ? decode_hex<20>(text, digest)
                                                     : decode_hex<32>(text, digest);
            if (!ok) return Added::not_a_hash;
            ++other_kinds_;
            return Added::other_kind;
        }
        const bool ok = kind == HashKind::md5    ? md5.add_hex(text)
                        : kind == HashKind::sha1 ? sha1.add_hex(text)
                                                 : sha256.add_hex(text);
        return ok ? Added::added : Added::not_a_hash;
    }
    // A binary digest of digest_size(kind) bytes.
    Added add(HashKind kind, const std::uint8_t* digest) {
        if (!wants(kind)) {
            ++other_kinds_;
            return Added::other_kind;
        }
        if (kind == HashKind::md5) md5.add(digest);
        else if (kind == HashKind::sha1) sha1.add(digest);
        else sha256.add(digest);
        return Added::added;
    }

    // A hint from a reader that about count digests of this kind follow.
    // Within a budget, room is made for at most a fair share of it: a hint
    // must not spill, nor one reading thread take what the others need.
    void reserve(HashKind kind, std::uint64_t count);

    // Takes in what other collectors (of the same kinds) gathered, the
    // shards copied on up to `threads` threads. Within a budget that this
    // leaves exceeded, spills or refuses as reaching it does.
    void absorb(const std::vector<DigestCollector*>& others, unsigned threads);

    // Sorts the digests of every kind and drops duplicates, on up to
    // `threads` threads.
    void sort_unique(unsigned threads);
    // Frees every shard.
    void release_all();

    // Hashes taken in, duplicates included; and those of kinds not wanted.
    std::uint64_t added() const noexcept { return md5.added() + sha1.added() + sha256.added(); }
    std::uint64_t other_kinds() const noexcept { return other_kinds_; }

    DigestShards<16> md5;
    DigestShards<20> sha1;
    DigestShards<32> sha256;

private:
    DigestCollector(KindSet kinds, DigestBudget* budget, unsigned spill_threads);
    void before_growth(std::uint64_t bytes) override;
    void held_changed(std::int64_t delta) noexcept override;
    // Within the budget, when it is reached: spills or refuses.
    void budget_reached(std::uint64_t more);
    void attach(DigestBudget* budget);
    void detach() noexcept;

    KindSet kinds_;
    std::uint64_t other_kinds_ = 0;
    DigestBudget* budget_ = nullptr;
    unsigned spill_threads_ = 1;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace hashsift_server
