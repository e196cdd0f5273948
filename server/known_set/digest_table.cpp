#include "server/known_set/digest_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>

namespace hashsift_server {

namespace {

// Where an empty table's lookups land: a bucket with nothing in it.
alignas(cache_line) constexpr std::uint8_t empty_bucket[2 * cache_line] = {};

using digest_tables::TableError;

// The most digests a bucket is planned to get on average for this shape:
// the largest load, in steps of 0.02, at which the room for guests in the
// buckets that are not full exceeds by a quarter what moves out of the
// full ones (both Poisson). Below it guests nearly always find room in a
// neighbour; MD5 gets 3.72 digests a bucket (1.075 times their bytes).
double planned_load(const BucketShape& shape) {
    double best = 1.0;
    for (int hundredths = 100; hundredths <= 800; hundredths += 2) {
        const double load = hundredths / 100.0;
        double probability = std::exp(-load);  // of x digests at home, from x = 0
        double room = 0, moving = 0;
        for (unsigned x = 0; x < 60; ++x) {
            if (x < shape.own_capacity) room += probability * static_cast<double>(shape.guest_room(x));
            if (x > shape.own_capacity) moving += probability * (x - shape.own_capacity);
            probability *= load / (x + 1);
        }
        if (room >= 1.25 * moving) best = load;
    }
    return best;
}

void store_le(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t load_le(const std::uint8_t* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
    return value;
}

// Writes the own entry of a digest whose home offset is `offset`.
void write_entry(const BucketShape& shape, std::uint64_t offset, const std::uint8_t* digest, std::uint8_t* out) {
    store_le(out, offset, shape.offset_bytes);
    std::memcpy(out + shape.offset_bytes, digest + 8, shape.digest_size - 8);
}

bool digest_less_dynamic(std::size_t size, const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, size) < 0;
}

// The buckets and the guests of one stretch while it is built.
class Stretch {
public:
    // Starts on the stretch of `count` buckets from `first`; the memory of
    // the stretch before is used again.
    void reset(const BucketShape& shape, std::uint64_t buckets, std::uint64_t first, std::uint64_t count) {
        shape_ = shape;
        buckets_ = buckets;
        first_ = first;
        count_ = count;
        digests_.clear();
        starts_.assign(count + 1, 0);
        own_.assign(count, 0);
        room_.assign(count, 0);
        threshold_.assign(count, 0);
        target_.assign(count, 0);
        span_.assign(count, 1);
        guests_.resize(count);
        guest_count_.assign(count, 0);
    }

    void take(const std::vector<digest_tables::DigestRun>& runs) {
        for (const auto& run : runs) {
            for (std::uint64_t i = 0; i < run.count; ++i) {
                const std::uint8_t* digest = run.data + i * shape_.digest_size;
                const std::uint64_t home = home_of(digest, buckets_, shape_.shift).bucket - first_;
                if (home >= count_) throw std::logic_error("a digest outside the stretch it was given to");
                ++starts_[home + 1];
                digests_.push_back(digest);
            }
        }
        for (std::uint64_t b = 0; b < count_; ++b) starts_[b + 1] += starts_[b];
    }

    // Decides which digests stay at home; the rest move out.
    void choose_what_stays() {
        moved_starts_.assign(count_ + 1, 0);
        std::vector<unsigned>& keys = keys_;
        for (std::uint64_t b = 0; b < count_; ++b) {
            const std::uint64_t begin = starts_[b], end = starts_[b + 1];
            const std::uint64_t digests = end - begin;
            std::uint64_t kept = digests;
            if (digests > shape_.own_capacity) {
                // The digests with the highest move keys go: a threshold of
                // the own_capacity-th lowest keeps at most own_capacity.
                keys.clear();
                for (std::uint64_t i = begin; i < end; ++i) keys.push_back(move_key(digests_[i]));
                std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shape_.own_capacity), keys.end());
                threshold_[b] = keys[shape_.own_capacity];
                // Stable: both parts stay ascending.
                std::stable_partition(digests_.begin() + static_cast<std::ptrdiff_t>(begin),
                                      digests_.begin() + static_cast<std::ptrdiff_t>(end),
                                      [&](const std::uint8_t* d) { return move_key(d) < threshold_[b]; });
                kept = 0;
                for (std::uint64_t i = begin; i < end; ++i) kept += move_key(digests_[i]) < threshold_[b];
            }
            own_[b] = static_cast<std::uint8_t>(kept);
            moved_starts_[b + 1] = digests - kept;
            room_[b] = static_cast<std::uint8_t>(shape_.guest_room(kept));
        }
        for (std::uint64_t b = 0; b < count_; ++b) moved_starts_[b + 1] += moved_starts_[b];
    }

    // Finds room for every bucket's moved digests; what finds none goes to
    // the spill.
    void place_moved(std::vector<const std::uint8_t*>& spilled) {
        std::vector<std::uint64_t>& order = order_;
        order.clear();
        std::uint64_t room_left = 0;
        for (std::uint64_t b = 0; b < count_; ++b) {
            if (moved(b) > 0) order.push_back(b);
            room_left += room_[b];
        }
        // The largest groups first, while there is most room (greedy, as
        // first-fit decreasing packs bins); among equals, those nearest the
        // stretch's ends first, as they can look one way only.
        const auto from_end = [&](std::uint64_t b) { return std::min(b, count_ - 1 - b); };
        std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
            if (moved(x) != moved(y)) return moved(x) > moved(y);
            return from_end(x) != from_end(y) ? from_end(x) < from_end(y) : x < y;
        });
        for (const std::uint64_t b : order) {
            const std::uint64_t m = moved(b);
            std::int64_t start = -1;
            unsigned span = 0;
            if (m <= room_left) find_room(b, m, start, span);
            if (start < 0) {
                target_[b] = BucketHeader::spill_target;
                for (std::uint64_t i = 0; i < m; ++i) spilled.push_back(moved_digest(b, i));
                continue;
            }
            target_[b] = static_cast<int>(start - static_cast<std::int64_t>(b));
            span_[b] = static_cast<std::uint8_t>(span);
            std::uint64_t next = 0;
            for (unsigned s = 0; s < span && next < m; ++s) {
                const std::uint64_t host = static_cast<std::uint64_t>(start) + s;
                while (room_[host] > 0 && next < m) {
                    guests_[host][guest_count_[host]++] = moved_digest(b, next++);
                    --room_[host];
                    --room_left;
                }
            }
        }
    }

    void write(std::uint8_t* out) {
        const std::size_t n = shape_.digest_size;
        for (std::uint64_t b = 0; b < count_; ++b) {
            std::uint8_t* bucket = out + b * shape_.bucket_size;
            BucketHeader header;
            header.own = own_[b];
            header.guests = guest_count_[b];
            if (moved(b) > 0) {
                header.threshold = threshold_[b];
                header.target = target_[b];
                header.span = span_[b];
            }
            header.write(bucket);
            std::uint8_t* entry = bucket + BucketShape::header_size;
            for (std::uint64_t i = 0; i < own_[b]; ++i, entry += shape_.entry_size) {
                const std::uint8_t* digest = digests_[starts_[b] + i];
                write_entry(shape_, home_of(digest, buckets_, shape_.shift).offset, digest, entry);
            }
            auto& guests = guests_[b];
            std::sort(guests.begin(), guests.begin() + guest_count_[b],
                      [n](const std::uint8_t* x, const std::uint8_t* y) { return digest_less_dynamic(n, x, y); });
            for (unsigned g = 0; g < guest_count_[b]; ++g, entry += n) std::memcpy(entry, guests[g], n);
        }
    }

private:
    // The most buckets away that moved digests are looked for room in, and
    // that a single bucket for several of them is.
    static constexpr std::int64_t reach = 512;
    static constexpr std::int64_t near = 32;

    unsigned move_key(const std::uint8_t* digest) const { return digest[shape_.digest_size - 1]; }
    std::uint64_t moved(std::uint64_t b) const { return moved_starts_[b + 1] - moved_starts_[b]; }
    const std::uint8_t* moved_digest(std::uint64_t b, std::uint64_t i) const {
        return digests_[starts_[b] + own_[b] + i];
    }

    // The nearest run of up to max_span buckets, not holding b, with room
    // for m guests: single buckets first, so that most moved digests cost
    // one bucket more. A single bucket with room for several is looked for
    // only near b: further off, two buckets side by side cost the lookups
    // little more and the search much less.
    void find_room(std::uint64_t b, std::uint64_t m, std::int64_t& start, unsigned& span) const {
        const auto home = static_cast<std::int64_t>(b);
        const auto last = static_cast<std::int64_t>(count_);
        // No bucket holds more guests than an empty one.
        const std::uint64_t most = std::max<std::size_t>(1, shape_.guest_room(0));
        const auto fewest = static_cast<unsigned>((m + most - 1) / most);
        for (unsigned s = fewest; s <= BucketShape::max_span; ++s) {
            const std::int64_t limit = s == 1 && m > 1 ? near : reach;
            for (std::int64_t d = 1; d <= limit; ++d) {
                const std::int64_t candidates[2] = {home + d, home - d - (s - 1)};
                bool inside = false;
                for (const std::int64_t t : candidates) {
                    if (t < 0 || t + s > last) continue;
                    inside = true;
                    std::uint64_t room = room_[static_cast<std::uint64_t>(t)];
                    for (unsigned k = 1; k < s; ++k) room += room_[static_cast<std::uint64_t>(t) + k];
                    if (room >= m) {
                        start = t;
                        span = s;
                        return;
                    }
                }
                if (!inside) break;
            }
        }
    }

    BucketShape shape_;
    std::uint64_t buckets_ = 0, first_ = 0, count_ = 0;
    std::vector<const std::uint8_t*> digests_;  // ascending, grouped by home
    std::vector<std::uint64_t> starts_;         // of each bucket's digests
    std::vector<std::uint64_t> moved_starts_;
    std::vector<std::uint8_t> own_, room_, threshold_;
    std::vector<int> target_;
    std::vector<std::uint8_t> span_;
    std::vector<std::array<const std::uint8_t*, BucketShape::max_guests>> guests_;
    std::vector<std::uint8_t> guest_count_;
    std::vector<unsigned> keys_;         // scratch of choose_what_stays
    std::vector<std::uint64_t> order_;  // scratch of place_moved
};

[[noreturn]] void fail(const std::string& why) { throw TableError(why); }

// The home offset of own entry i of a bucket.
std::uint64_t entry_offset(const DigestTable& table, const std::uint8_t* bucket, unsigned i) {
    return load_le(bucket + BucketShape::header_size + i * table.shape.entry_size, table.shape.offset_bytes);
}

// The leading 64 bits of the digest whose home is bucket b at this offset:
// the least key whose product with the number of buckets reaches
// b * 2^64 + (offset << shift). One 128-by-64-bit division, done by the
// processor's own instruction where there is one (b < buckets, so the
// quotient fits in 64 bits).
std::uint64_t key_of_entry(std::uint64_t b, std::uint64_t offset, std::uint64_t buckets, unsigned shift) {
    const std::uint64_t low = offset << shift;
#if defined(__x86_64__) && defined(__GNUC__)
    std::uint64_t quotient, remainder;
    asm("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(b), "rm"(buckets) : "cc");
    return quotient + (remainder != 0);
#else
    const unsigned __int128 product_low = (static_cast<unsigned __int128>(b) << 64) | low;
    return static_cast<std::uint64_t>((product_low + buckets - 1) / buckets);
#endif
}

template <std::size_t N>
std::uint64_t check_buckets_of(const DigestTable& table, std::uint64_t first, std::uint64_t last) {
    const BucketShape& shape = table.shape;
    const auto buckets = static_cast<std::int64_t>(table.bucket_count);
    NoCount none;
    std::uint64_t held = 0;
    std::uint8_t digest[32];
    for (std::uint64_t b = first; b < last; ++b) {
        const std::uint8_t* bucket = table.buckets + b * shape.bucket_size;
        const BucketHeader header = BucketHeader::read(bucket);
        const auto fail = [b](const char* why) { throw TableError("bucket " + std::to_string(b) + why); };
        if (header.own > shape.own_capacity || header.guests > shape.guest_room(header.own)) {
            fail(" holds more than it has room for");
        }
        if (header.target == 0) {
            if (header.threshold != 0 || header.span != 1) fail(": a threshold with nothing moved out");
        } else if (header.target == BucketHeader::spill_target) {
            if (header.span != 1 || table.spill_count == 0) fail(": moved to an empty spill");
        } else {
            const std::int64_t start = static_cast<std::int64_t>(b) + header.target;
            if (start < 0 || start + header.span > buckets) fail(": guests outside the table");
        }
        const std::size_t used = BucketShape::header_size + header.own * shape.entry_size + header.guests * N;
        for (std::size_t at = used; at < shape.bucket_size; ++at) {
            if (bucket[at] != 0) fail(": bytes after its digests");
        }
        // Own digests: each at home, ascending (by offset, then the rest).
        std::uint64_t previous_offset = 0;
        const std::uint8_t* entry = bucket + BucketShape::header_size;
        for (unsigned i = 0; i < header.own; ++i, entry += shape.entry_size) {
            const std::uint64_t offset = load_le(entry, shape.offset_bytes);
            if (shape.shift > 0 && offset >> (64 - shape.shift) != 0) fail(": an own digest out of range");
            const std::uint64_t key = key_of_entry(b, offset, table.bucket_count, shape.shift);
            const unsigned __int128 product = static_cast<unsigned __int128>(key) * table.bucket_count;
            if (static_cast<std::uint64_t>(product >> 64) != b || static_cast<std::uint64_t>(product) >> shape.shift != offset) {
                fail(": an own digest that is not at home");
            }
            if (i > 0 && (offset < previous_offset ||
                          (offset == previous_offset &&
                           std::memcmp(entry - shape.entry_size + shape.offset_bytes, entry + shape.offset_bytes, N - 8) >= 0))) {
                fail(": own digests out of order");
            }
            if (header.target != 0 && entry[shape.entry_size - 1] >= header.threshold) {
                fail(": an own digest above the threshold");
            }
            previous_offset = offset;
        }
        // Guests: ascending, each sent here by its home, not held there too,
        // and once within the span.
        const std::uint8_t* guests = entry;
        for (unsigned g = 0; g < header.guests; ++g) {
            const std::uint8_t* guest = guests + g * N;
            if (g > 0 && !digest_less<N>(guest - N, guest)) fail(": guests out of order");
            std::memcpy(digest, guest, N);
            const DigestProbe probe = TableLookup<N>::start(table, digest);
            const std::uint64_t home = static_cast<std::uint64_t>(probe.home - table.buckets) / shape.bucket_size;
            const BucketHeader at_home = BucketHeader::read(probe.home);
            const std::int64_t start = static_cast<std::int64_t>(home) + at_home.target;
            if (at_home.target == 0 || at_home.target == BucketHeader::spill_target ||
                static_cast<std::int64_t>(b) < start || static_cast<std::int64_t>(b) >= start + at_home.span ||
                guest[N - 1] < at_home.threshold) {
                fail(": a guest its home does not send there");
            }
            if (TableLookup<N>::check(table, probe, digest, none).known) fail(": a guest also held at home");
            for (std::int64_t other = start; other < static_cast<std::int64_t>(b); ++other) {
                const std::uint8_t* before = table.buckets + static_cast<std::uint64_t>(other) * shape.bucket_size;
                const BucketHeader h = BucketHeader::read(before);
                const std::uint8_t* their = before + BucketShape::header_size + h.own * shape.entry_size;
                for (unsigned k = 0; k < h.guests; ++k) {
                    if (std::memcmp(their + k * N, guest, N) == 0) fail(": a guest held twice");
                }
            }
        }
        held += header.own + header.guests;
    }
    return held;
}

template <std::size_t N>
void check_spill_of(const DigestTable& table) {
    NoCount none;
    std::uint8_t digest[32];
    for (std::uint64_t s = 0; s < table.spill_count; ++s) {
        const std::uint8_t* spilled = table.spill + s * N;
        if (s > 0 && !digest_less<N>(spilled - N, spilled)) fail("the spill is out of order");
        std::memcpy(digest, spilled, N);
        const DigestProbe probe = TableLookup<N>::start(table, digest);
        const BucketHeader at_home = BucketHeader::read(probe.home);
        if (at_home.target != BucketHeader::spill_target || spilled[N - 1] < at_home.threshold) {
            fail("a spilled digest its home does not send there");
        }
        if (TableLookup<N>::check(table, probe, digest, none).known) fail("a spilled digest also held at home");
    }
}

}  // namespace

BucketShape BucketShape::of(std::size_t digest_size, std::uint64_t buckets) noexcept {
    const unsigned shift = buckets == 0 ? 0 : static_cast<unsigned>(std::bit_width(buckets) - 1);
    BucketShape shape = BucketShape::with_offset_bytes(digest_size, (64 - shift + 7) / 8);
    shape.shift = shift;
    return shape;
}

DigestTable DigestTable::empty(std::size_t digest_size) noexcept {
    DigestTable table;
    table.buckets = empty_bucket;
    table.shape = BucketShape::of(digest_size, 0);
    return table;
}

namespace digest_tables {

std::uint64_t buckets_for(std::uint64_t count, std::size_t digest_size) noexcept {
    if (count == 0) return 0;
    // Smaller entries hold more a bucket, but need more buckets to be that
    // small: the smallest entries that the number of buckets allows.
    for (std::size_t offset_bytes = 1; offset_bytes <= 8; ++offset_bytes) {
        const double load = planned_load(BucketShape::with_offset_bytes(digest_size, offset_bytes));
        const auto buckets = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(static_cast<double>(count) / load)));
        if (BucketShape::of(digest_size, buckets).offset_bytes <= offset_bytes) return buckets;
    }
    return count;  // not reached: 8 offset bytes suit any number of buckets
}

unsigned __int128 first_key_of_bucket(std::uint64_t b, std::uint64_t buckets) noexcept {
    return ((static_cast<unsigned __int128>(b) << 64) + buckets - 1) / buckets;
}

void build_stretch(std::size_t digest_size, std::uint64_t buckets, std::uint64_t first,
                   const std::vector<DigestRun>& runs, std::uint8_t* out, std::vector<std::uint8_t>& spill) {
    // One a thread, kept: a stretch's arrays are too large for the heap and
    // would be mapped afresh, page by page, for every stretch.
    thread_local Stretch stretch;
    stretch.reset(BucketShape::of(digest_size, buckets), buckets, first, std::min(stretch_buckets, buckets - first));
    stretch.take(runs);
    stretch.choose_what_stays();
    std::vector<const std::uint8_t*> spilled;
    stretch.place_moved(spilled);
    stretch.write(out);
    std::sort(spilled.begin(), spilled.end(), [digest_size](const std::uint8_t* x, const std::uint8_t* y) {
        return digest_less_dynamic(digest_size, x, y);
    });
    for (const std::uint8_t* digest : spilled) spill.insert(spill.end(), digest, digest + digest_size);
}

void own_digest(const DigestTable& table, std::uint64_t b, unsigned i, std::uint8_t* out) noexcept {
    const BucketShape& shape = table.shape;
    const std::uint8_t* bucket = table.buckets + b * shape.bucket_size;
    const std::uint64_t key = key_of_entry(b, entry_offset(table, bucket, i), table.bucket_count, shape.shift);
    for (int k = 0; k < 8; ++k) out[k] = static_cast<std::uint8_t>(key >> (56 - 8 * k));
    std::memcpy(out + 8, bucket + BucketShape::header_size + i * shape.entry_size + shape.offset_bytes,
                shape.digest_size - 8);
}

std::uint64_t check_buckets(const DigestTable& table, std::uint64_t first, std::uint64_t last) {
    switch (table.shape.digest_size) {
    case 16: return check_buckets_of<16>(table, first, last);
    case 20: return check_buckets_of<20>(table, first, last);
    default: return check_buckets_of<32>(table, first, last);
    }
}

void check_spill(const DigestTable& table) {
    switch (table.shape.digest_size) {
    case 16: check_spill_of<16>(table); break;
    case 20: check_spill_of<20>(table); break;
    default: check_spill_of<32>(table); break;
    }
}

}  // namespace digest_tables

}  // namespace hashsift_server
