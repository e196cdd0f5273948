/*
 * Answers the words of a query from tables on disk, batch by batch. Each batch goes through one
 * BlockReader in rounds: every word is decoded and its home block requested, the blocks are read
 * together, the home buckets are searched, and words that may have been moved out go on to guest
 * buckets or to the spill. A Word carries its state from round to round, and a size of 0 takes it
 * out of the later ones. Any block that fails ends the whole lookup with false, so the answers
 * written so far must be discarded.
 */
#include "server/lookup/disk_lookup.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "server/util/hex.h"
#include "wire/protocol_facts.h"

namespace hashsift_server {

namespace {

// Words looked up at once: the home blocks of a batch, and the guests'
// blocks after them, fit one BlockReader (at most three blocks a word).
constexpr std::size_t batch_words = BlockReader::capacity / 3;

// Any size other than 16 or 20 falls through to SHA-256, even 0, so an answered word must be
// skipped before its table is looked up.
constexpr HashKind kind_of_size(std::size_t digest_size) noexcept {
    return digest_size == 16 ? HashKind::md5 : digest_size == 20 ? HashKind::sha1 : HashKind::sha256;
}

// What a word of the batch needs, between the rounds of reads.
struct Word {
    // Large enough for the longest digest; only the first `size` bytes are compared.
    std::uint8_t digest[32];
    std::size_t size;         // of the digest; 0 once answered
    std::uint64_t bucket;     // its home
    std::uint64_t offset;     // its home offset
    std::size_t slots[2];     // the blocks of its home, then of its guests' span
    std::uint64_t first_guest;  // the first bucket of that span
    unsigned span;            // buckets in it; 0 for the spill
};

// Null when the slot's block is not usable. The caller reads on from the returned pointer, so slot
// must hold the block that offset lies in.
const char* bucket_bytes(const DiskSet& set, const BlockReader& reader, std::size_t slot, std::uint64_t offset) {
    const std::uint8_t* block = reader.block(slot);
    if (block == nullptr) return nullptr;
    return reinterpret_cast<const char*>(block + (offset - set.block_start(set.block_of(offset))));
}

// The lookups of one batch; false when a block failed.
class Batch {
public:
    Batch(const DiskSet& set, BlockReader& reader) : set_(set), reader_(reader) {}

    // The rounds must keep this order: a slot's bytes can be used only after the read_wanted that
    // follows its want. count is at most batch_words, the length of words_.
    template <typename Words>
    bool run(Words words, std::size_t count, char* answers, std::size_t& known) {
        reader_.clear();
        for (std::size_t i = 0; i < count; ++i) start(i, std::string_view(words.data(i), words.size(i)), answers);
        reader_.read_wanted();
        bool good = true;
        for (std::size_t i = 0; i < count && good; ++i) {
            if (words_[i].size != 0) good = check_home(i, answers);
        }
        if (!good) return false;
        reader_.read_wanted();  // the guests' blocks not read yet
        for (std::size_t i = 0; i < count && good; ++i) {
            if (words_[i].size != 0) good = words_[i].span == 0 ? search_spill(i, answers) : check_guests(i, answers);
        }
        if (!good) return false;
        // Counted only once the whole batch has succeeded, so a failed batch adds nothing to
        // known.
        for (std::size_t i = 0; i < count; ++i) known += answers[i] == hashsift::wire::answer(true);
        return true;
    }

private:
    const DiskTable& table_of(const Word& word) const { return set_.table(kind_of_size(word.size)); }
    std::uint64_t bucket_offset(const DiskTable& table, std::uint64_t bucket) const {
        return table.buckets_offset + bucket * table.shape.bucket_size;
    }

    // Words that don't decode as a hash, or whose table is empty, keep the '0' written first and
    // request no block.
    void start(std::size_t i, std::string_view text, char* answers) {
        Word& word = words_[i];
        answers[i] = hashsift::wire::answer(false);
        word.size = decode_hash_word(text, word.digest);
        if (word.size == 0) return;
        const DiskTable& table = table_of(word);
        // Without buckets there is no home to compute or read.
        if (table.bucket_count == 0) {
            word.size = 0;
            return;
        }
        const HomePlace home = home_of(word.digest, table.bucket_count, table.shape.shift);
        word.bucket = home.bucket;
        word.offset = home.offset;
        word.slots[0] = reader_.want(set_.block_of(bucket_offset(table, home.bucket)));
    }

    // A bucket not as the writer lays it out, in a block that passed its
    // check: a file made to pass the checksums. Refused like damage.
    bool inconsistent(std::uint64_t offset) {
        set_.report_failure(set_.block_of(offset), "holds a bucket that is not as the server writes one");
        return false;
    }

    // Settles the word from its home bucket if it can; otherwise notes where to look next and
    // leaves size nonzero for the second round.
    bool check_home(std::size_t i, char* answers) {
        Word& word = words_[i];
        const DiskTable& table = table_of(word);
        const std::uint64_t offset = bucket_offset(table, word.bucket);
        const char* bucket = bucket_bytes(set_, reader_, word.slots[0], offset);
        if (bucket == nullptr) return false;
        const auto* home = reinterpret_cast<const std::uint8_t*>(bucket);
        const BucketHeader header = BucketHeader::read(home);
        bool hit = false;
        switch (word.size) {
        case 16: hit = TableLookup<16>::own_hit(table.shape, home, word.offset, word.digest, header.own); break;
        case 20: hit = TableLookup<20>::own_hit(table.shape, home, word.offset, word.digest, header.own); break;
        default: hit = TableLookup<32>::own_hit(table.shape, home, word.offset, word.digest, header.own); break;
        }
        // Only digests whose last byte reaches the threshold can have left the bucket. With a
        // threshold of 0xC0, a missing digest ending in 0xB0 is answered '0' here, while one
        // ending in 0xC5 is searched for further.
        const bool moved_out = !hit && header.target != 0 && word.digest[word.size - 1] >= header.threshold;
        answers[i] = hashsift::wire::answer(hit);
        if (!moved_out) {
            word.size = 0;
            return true;
        }
        if (header.target == BucketHeader::spill_target) {
            word.span = 0;
            return true;
        }
        // The target is a signed distance from the home bucket: home 10 with target -3 and span 2
        // means buckets 7 and 8. From home 1 the same target gives -2, which is refused.
        const auto first = static_cast<std::int64_t>(word.bucket) + header.target;
        if (first < 0 || static_cast<std::uint64_t>(first) + header.span > table.bucket_count) return inconsistent(offset);
        word.first_guest = static_cast<std::uint64_t>(first);
        word.span = header.span;
        const std::uint64_t from = bucket_offset(table, word.first_guest);
        // The last byte of the span, hence the -1: without it, a span ending exactly at a block's
        // end would request the block after it.
        const std::uint64_t to = from + std::uint64_t{header.span} * table.shape.bucket_size - 1;
        // The home block's slot can be overwritten, as this word is done with its home bucket.
        word.slots[0] = reader_.want(set_.block_of(from));
        word.slots[1] = reader_.want(set_.block_of(to));
        return true;
    }

    // Searches every bucket of the span without stopping at a hit, so a failed block or an
    // inconsistent bucket anywhere in it still refuses the query.
    bool check_guests(std::size_t i, char* answers) {
        Word& word = words_[i];
        const DiskTable& table = table_of(word);
        const std::uint64_t first_block = set_.block_of(bucket_offset(table, word.first_guest));
        bool hit = false;
        for (unsigned b = 0; b < word.span; ++b) {
            const std::uint64_t offset = bucket_offset(table, word.first_guest + b);
            // The span's buckets lie in the block of its first byte or in that of its last, the
            // two that check_home requested.
            const std::size_t slot = set_.block_of(offset) == first_block ? word.slots[0] : word.slots[1];
            const char* bytes = bucket_bytes(set_, reader_, slot, offset);
            if (bytes == nullptr) return false;
            const auto* bucket = reinterpret_cast<const std::uint8_t*>(bytes);
            const BucketHeader header = BucketHeader::read(bucket);
            const std::size_t guests_at = BucketShape::header_size + header.own * table.shape.entry_size;
            // Guests follow the bucket's own entries as whole digests. This bound keeps the
            // comparisons below inside the bucket.
            if (guests_at + header.guests * word.size > table.shape.bucket_size) return inconsistent(offset);
            for (unsigned g = 0; g < header.guests; ++g) {
                hit |= std::memcmp(bucket + guests_at + g * word.size, word.digest, word.size) == 0;
            }
        }
        answers[i] = hashsift::wire::answer(hit);
        return true;
    }

    // Binary search of the spill, a digest read at each step: only the
    // digests of a crowded spot of a table go there, rarely any.
    bool search_spill(std::size_t i, char* answers) {
        const Word& word = words_[i];
        const DiskTable& table = table_of(word);
        // Finds the first digest not less than the word's, which needs the spill in ascending byte
        // order. With five digests and the match at index 3, it reads index 2 (less: first 3, left
        // 2), index 4 (left 1) and index 3 (left 0), ending with first at 3.
        std::uint64_t first = 0, left = table.spill_count;
        std::uint8_t middle[32];
        while (left > 0) {
            const std::uint64_t half = left / 2;
            if (!reader_.read_range(table.spill_offset + (first + half) * word.size, word.size, middle)) return false;
            if (std::memcmp(middle, word.digest, word.size) < 0) {
                first += half + 1;
                left -= half + 1;
            } else {
                left = half;
            }
        }
        bool hit = false;
        // first equals spill_count when the spill is empty or all its digests are smaller: a miss,
        // with nothing to read.
        if (first < table.spill_count) {
            if (!reader_.read_range(table.spill_offset + first * word.size, word.size, middle)) return false;
            hit = std::memcmp(middle, word.digest, word.size) == 0;
        }
        answers[i] = hashsift::wire::answer(hit);
        return true;
    }

    const DiskSet& set_;
    BlockReader& reader_;
    // Entry i belongs to answers[i] of the current batch; start refills it before a later round
    // reads it.
    Word words_[batch_words];
};

}  // namespace

namespace {

template <typename Words>
bool lookup_words_on_disk(const DiskSet& set, Words words, std::size_t count, char* answers, std::size_t& known) {
    // Declared before the batch, which keeps a reference to the reader and so must not outlive the
    // loan.
    const DiskSet::Loan reader(set);
    Batch batch(set, *reader);  // about 20 KiB, on the stack
    // One Batch serves all rounds, since run clears the reader first. If a later batch fails,
    // known still includes the hits of the earlier ones.
    for (std::size_t at = 0; at < count; at += batch_words) {
        const std::size_t n = std::min(batch_words, count - at);
        if (!batch.run(words.from(at), n, answers + at, known)) return false;
    }
    return true;
}

}  // namespace

bool lookup_on_disk(const DiskSet& set, WordViews words, std::size_t count, char* answers, std::size_t& known) {
    return lookup_words_on_disk(set, words, count, answers, known);
}

bool lookup_on_disk(const DiskSet& set, WordStride words, std::size_t count, char* answers, std::size_t& known) {
    return lookup_words_on_disk(set, words, count, answers, known);
}

}  // namespace hashsift_server
