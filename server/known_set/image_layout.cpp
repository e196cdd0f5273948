/*
 * Builds the bytes of an index image and checks the bytes of one. The bucket sections are placed
 * from the counts alone; what follows them waits until the buckets are built, because only then is
 * the size of the spills known. Digests come from the collector's shards or from merged sorted
 * runs, and emit_buckets treats both alike through a feed with take and done. The header goes out
 * last, into room left at the front. Checking starts with checked_header, since the sums and the
 * section checks rely on the offsets it has vetted.
 */
#include "server/known_set/image_layout.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/known_set/checksum.h"
#include "server/known_set/sorted_runs.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

using digest_tables::DigestRun;

constexpr std::uint64_t buckets_alignment = 4096;
constexpr std::uint64_t section_alignment = 64;

// Rounds up to a multiple and keeps an exact one: 70 with 64 gives 133 / 64 * 64 = 128, and 128
// stays 128. finish_image relies on this to put nothing between sections that already meet on a
// boundary.
std::uint64_t align_up(std::uint64_t offset, std::uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

[[noreturn]] void refuse(const std::string& why) { throw IndexError(why); }

// The header of an image holding these counts, with its bucket sections
// placed; the spills and the summary are placed once the buckets are built.
IndexHeader plan_buckets(const std::array<std::uint64_t, 3>& counts) {
    // The fields not set here, such as the spill and summary offsets and the checksums, stay zero
    // until later steps fill them in.
    IndexHeader header{};
    std::memcpy(header.magic, IndexHeader::magic_word, sizeof header.magic);
    header.version = IndexHeader::current_version;
    header.byte_order = IndexHeader::byte_order_mark;
    header.block_size = IndexHeader::default_block_size;
    std::uint64_t at = IndexHeader::header_size;
    for (HashKind kind : all_kinds) {
        IndexHeader::Table& table = header.tables[kind_number(kind)];
        table.count = counts[kind_number(kind)];
        table.bucket_size = static_cast<std::uint32_t>(bucket_size_for(digest_size(kind)));
        table.buckets = digest_tables::buckets_for(table.count, digest_size(kind));
        table.buckets_offset = align_up(at, buckets_alignment);
        at = table.buckets_offset + table.buckets * table.bucket_size;
    }
    return header;
}

// Right only while kind 2 is the last that plan_buckets places. An empty kind still has an offset,
// so its end is simply where it would have begun.
std::uint64_t buckets_end(const IndexHeader& header) {
    const IndexHeader::Table& last = header.tables[2];
    return last.buckets_offset + last.buckets * last.bucket_size;
}

// The digests of each stretch of a table, as runs within the shards, and
// the shard where each stretch's digests begin.
struct StretchDigests {
    // These point into the shards' own memory, so a shard must stay unchanged and unreleased until
    // its runs are used up.
    std::vector<std::vector<DigestRun>> runs;
    std::vector<std::size_t> first_shard;
};

// One pass over all shards with a cursor (shard, at) that only moves forward. Each stretch takes
// the digests whose first eight bytes, read as a big-endian number, lie below the first key of the
// bucket after it. The shards must be sorted, as the binary search depends on it.
template <std::size_t N>
StretchDigests stretch_digests(const DigestShards<N>& shards, std::uint64_t buckets) {
    const std::uint64_t stretches = (buckets + digest_tables::stretch_buckets - 1) / digest_tables::stretch_buckets;
    StretchDigests result;
    result.runs.resize(stretches);
    result.first_shard.resize(stretches);
    std::size_t shard = 0, at = 0;  // the next digest not given to a stretch
    for (std::uint64_t s = 0; s < stretches; ++s) {
        result.first_shard[s] = shard;
        // Held in 128 bits: the comparison is strict, so the bound after the last bucket has to
        // exceed the largest 64-bit key, or a digest starting with eight ff bytes would be left
        // over.
        const unsigned __int128 end =
            digest_tables::first_key_of_bucket(std::min(buckets, (s + 1) * digest_tables::stretch_buckets), buckets);
        for (; shard < 256; ++shard, at = 0) {
            const auto& digests = shards.shard(shard);
            const auto last = std::partition_point(digests.begin() + static_cast<std::ptrdiff_t>(at), digests.end(),
                                                   [&](const auto& d) { return load_be64(d.data()) < end; });
            const auto taken = static_cast<std::size_t>(last - digests.begin());
            // An empty run is not recorded, which also keeps digests[at] from being read in an
            // empty shard.
            if (taken > at) result.runs[s].push_back({digests[at].data(), taken - at});
            at = taken;
            // What remains belongs to a later stretch, and leaving by break keeps at as it is. If
            // a stretch ends after 4 of a shard's 10 digests, the next one starts in the same
            // shard with at = 4.
            if (at < digests.size()) break;
        }
    }
    return result;
}

// A kind's digests from the collector's sorted shards, freed as they are
// laid out.
template <std::size_t N>
class ShardFeed {
public:
    // All runs are worked out here, before any shard is released, since finding them reads every
    // shard.
    ShardFeed(DigestShards<N>& shards, std::uint64_t buckets)
        : shards_(shards), stretches_(stretch_digests(shards, buckets)) {}
    // The runs of stretches [first, first + most) into runs; how many.
    std::uint64_t take(std::uint64_t first, std::uint64_t most, std::vector<std::vector<DigestRun>>& runs) {
        // first must not exceed the number of stretches or the subtraction wraps. runs needs room
        // for most entries.
        const std::uint64_t count = std::min<std::uint64_t>(most, stretches_.runs.size() - first);
        for (std::uint64_t i = 0; i < count; ++i) runs[i] = stretches_.runs[first + i];
        return count;
    }
    // The stretches before `next` are laid out.
    void done(std::uint64_t next) {
        // The shard in which stretch `next` begins may still hold digests to lay out, so only
        // those before it go. Once no stretch is left, 256 releases the rest.
        const std::size_t before = next < stretches_.runs.size() ? stretches_.first_shard[next] : 256;
        for (; freed_ < before; ++freed_) shards_.release(freed_);
    }

private:
    DigestShards<N>& shards_;
    const StretchDigests stretches_;
    std::size_t freed_ = 0;  // shards before this one are freed
};

// A kind's digests merged from sorted runs, gathered a batch at a time.
template <std::size_t N>
class MergeFeed {
public:
    // Turns the budget from bytes into digests, and at least one: 1 MiB of 32-byte digests is
    // 32768 of them.
    MergeFeed(RunMerge<N>& merge, std::uint64_t buckets, std::uint64_t most_bytes)
        : merge_(merge), buckets_(buckets), most_(std::max<std::uint64_t>(most_bytes / N, 1)) {}
    // The merge only moves forward, so first must be where the previous call stopped. The runs
    // point into digests_ and hold only until the next call.
    std::uint64_t take(std::uint64_t first, std::uint64_t most, std::vector<std::vector<DigestRun>>& runs) {
        const std::uint64_t stretches =
            (buckets_ + digest_tables::stretch_buckets - 1) / digest_tables::stretch_buckets;
        digests_.clear();
        ends_.clear();
        std::uint64_t count = 0;
        // A stretch is taken whole; after the first, only while the
        // digests gathered stay within their share of the budget.
        while (count < most && first + count < stretches && (count == 0 || digests_.size() < most_)) {
            const std::uint64_t end_bucket = std::min(buckets_, (first + count + 1) * digest_tables::stretch_buckets);
            merge_.take_below(digest_tables::first_key_of_bucket(end_bucket, buckets_), digests_);
            // Kept as positions and not as pointers, because digests_ may move in memory while it
            // still grows. The runs are made only after gathering ends.
            ends_.push_back(digests_.size());
            ++count;
        }
        // With ends 3, 3 and 7 the runs are 0 to 3, none, and 3 to 7. start takes the old end
        // before i moves on.
        for (std::uint64_t i = 0, start = 0; i < count; start = ends_[i], ++i) {
            runs[i].clear();
            if (ends_[i] > start) runs[i].push_back({digests_[start].data(), ends_[i] - start});
        }
        return count;
    }
    // Nothing to free: the next take uses the same storage again.
    void done(std::uint64_t) {}

private:
    RunMerge<N>& merge_;
    std::uint64_t buckets_;
    std::uint64_t most_;  // digests gathered for a batch, about
    std::vector<std::array<std::uint8_t, N>> digests_;
    std::vector<std::size_t> ends_;
};

// Builds one kind's buckets in batches of up to batch_stretches stretches
// on up to `threads` threads and puts them out in order; returns its
// spill. In memory the buckets are built where they lie.
template <std::size_t N, typename Feed>
std::vector<std::uint8_t> emit_buckets(Feed& feed, const IndexHeader::Table& table, unsigned threads,
                                       std::uint64_t batch_stretches, ImageOut& out) {
    // Comes before the test for an empty table, so the output stands at the planned offset either
    // way.
    out.pad_to(table.buckets_offset);
    std::vector<std::uint8_t> spill;
    if (table.buckets == 0) return spill;
    const std::uint64_t stretch_count =
        (table.buckets + digest_tables::stretch_buckets - 1) / digest_tables::stretch_buckets;
    const std::uint64_t stretch_bytes = digest_tables::stretch_buckets * table.bucket_size;
    // A batch of zero would take no stretch, and the loop below would not advance.
    batch_stretches = std::max<std::uint64_t>(batch_stretches, 1);
    std::vector<std::uint8_t> batch;
    std::vector<std::vector<std::uint8_t>> spills(batch_stretches);
    std::vector<std::vector<DigestRun>> runs(batch_stretches);
    for (std::uint64_t first = 0; first < stretch_count;) {
        const std::uint64_t count = feed.take(first, batch_stretches, runs);
        const std::uint64_t first_bucket = first * digest_tables::stretch_buckets;
        // The last stretch may be short. If a stretch were 64 buckets, a table of 150 would end
        // with one of 22, and only those bytes may be put out.
        const std::uint64_t bucket_count =
            std::min(table.buckets - first_bucket, count * digest_tables::stretch_buckets);
        const auto bytes = static_cast<std::size_t>(bucket_count * table.bucket_size);
        // A null answer means the output has no memory to build in; the batch is then built in a
        // buffer and copied out.
        std::uint8_t* target = out.in_place(bytes);
        if (target == nullptr) {
            // Zeroed each time, so nothing of the previous batch shows through where a bucket is
            // not full.
            batch.assign(bytes, 0);
            target = batch.data();
        }
        // Each task writes only its own stretch's bytes and its own spill, so no lock is needed.
        parallel_for(count, threads, [&](std::size_t i) {
            spills[i].clear();
            digest_tables::build_stretch(N, table.buckets, (first + i) * digest_tables::stretch_buckets, runs[i],
                                         target + i * stretch_bytes, spills[i]);
        });
        if (target == batch.data()) out.put(batch.data(), batch.size());
        else out.put_in_place(bytes);
        // Joined in stretch order and not in the order the threads finished, so the image is the
        // same for any number of threads.
        for (std::uint64_t i = 0; i < count; ++i) spill.insert(spill.end(), spills[i].begin(), spills[i].end());
        first += count;
        // Only now, with the buckets and spills built, may the feed let go of the digests that the
        // runs point to.
        feed.done(first);
    }
    return spill;
}

// Puts out the rest of an image once its buckets are: the spills, the
// summary and room for the checksum table, then the header.
IndexHeader finish_image(IndexHeader header, const std::vector<std::uint8_t> (&spills)[3], std::string_view summary,
                         ImageOut& out) {
    for (HashKind kind : all_kinds) {
        IndexHeader::Table& table = header.tables[kind_number(kind)];
        const auto& spill = spills[kind_number(kind)];
        table.spill_offset = align_up(out.at(), section_alignment);
        // The spill is digests end to end without padding, so its bytes divide evenly: 60 bytes of
        // 20-byte digests are 3.
        table.spill_count = spill.size() / digest_size(kind);
        out.pad_to(table.spill_offset);
        out.put(spill.data(), spill.size());
    }
    header.summary_offset = align_up(out.at(), section_alignment);
    header.summary_size = summary.size();
    out.pad_to(header.summary_offset);
    out.put(summary.data(), summary.size());
    // Padding up to a whole block means each block that is summed is full. checked_header counts
    // blocks from the end of the header, so the header size has to be a multiple of the block size
    // as well.
    header.sums_offset = align_up(out.at(), header.block_size);
    out.pad_to(header.sums_offset);
    // The checksum table, zeros until the image is summed (a file's only).
    header.file_size = header.sums_offset + header.block_count() * sizeof(std::uint64_t);
    out.pad_to(header.file_size);
    // Last, because only now are all offsets and the file size known. Its room at the front was
    // left by the first pad_to of put_image or put_merged_image.
    out.put_header(header);
    return header;
}

// An overflow-proof "[offset, offset + count * size) lies within limit".
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t limit) {
    // Divides where a product could overflow: from offset 64 with limit 1000, 936 / 20 = 46 items
    // of 20 bytes fit and a 47th does not. With an item size of 0 only the offset is tested.
    return offset <= limit && (size == 0 || count <= (limit - offset) / size);
}

}  // namespace

// Also leaves the shards sorted, which put_image depends on. Digests added between the two calls
// would not match the plan.
IndexHeader plan_image(DigestCollector& digests, unsigned threads) {
    digests.sort_unique(threads);
    return plan_image({digests.md5.size(), digests.sha1.size(), digests.sha256.size()});
}

IndexHeader plan_image(const std::array<std::uint64_t, 3>& counts) {
    for (HashKind kind : all_kinds) {
        if (counts[kind_number(kind)] > IndexHeader::max_count) {
            throw IndexError("more than 4294967295 distinct " + std::string(kind_label(kind)) +
                             " hashes; load fewer (-d) or split the set");
        }
    }
    return plan_buckets(counts);
}

std::uint64_t most_image_bytes(const IndexHeader& planned, std::size_t summary_size) {
    // Every digest in a spill at worst, each section behind its padding,
    // then the checksum table.
    std::uint64_t most = buckets_end(planned) + summary_size + 4 * section_alignment + planned.block_size;
    for (HashKind kind : all_kinds) most += planned.tables[kind_number(kind)].count * digest_size(kind);
    // Counts a sum for each block's worth of the whole, header included, plus one, so the table
    // comes out too large rather than too small.
    return most + (most / planned.block_size + 1) * sizeof(std::uint64_t);
}

// What the image takes if no digest spills; any spill can only add to it. With a header and blocks
// of 4096, buckets ending at 20000 and a summary of 100 bytes, the summary starts at 20032 and the
// sums at 20480, and 4 sums of 8 bytes make 20512.
std::uint64_t planned_image_bytes(const IndexHeader& planned, std::size_t summary_size) {
    // As finish_image places the sections, with empty spills.
    std::uint64_t at = buckets_end(planned);
    // The second and third rounds change nothing, as an empty spill ends where it begins. They
    // mirror the steps of finish_image.
    for (int spill = 0; spill < 3; ++spill) at = align_up(at, section_alignment);
    at = align_up(at, section_alignment) + summary_size;
    const std::uint64_t sums_offset = align_up(at, planned.block_size);
    return sums_offset + (sums_offset - IndexHeader::header_size) / planned.block_size * sizeof(std::uint64_t);
}

// The figure is for one stretch, counted with the bucket size of 32-byte digests; a batch of
// several takes that many times as much.
std::uint64_t stretch_batch_bytes() {
    // The buckets, and about as many bytes again of digests to lay out.
    return 2 * digest_tables::stretch_buckets * bucket_size_for(32);
}

// The header must come from plan_image on this same collector. The buckets of all kinds go out
// before any spill, so the spills are kept in memory until finish_image. Shards are released along
// the way, as their stretches are done.
IndexHeader put_image(DigestCollector& digests, IndexHeader header, std::string_view summary, unsigned threads,
                      ImageOut& out, std::uint64_t batch_stretches) {
    out.pad_to(IndexHeader::header_size);
    std::vector<std::uint8_t> spills[3];
    ShardFeed<16> md5(digests.md5, header.tables[0].buckets);
    spills[0] = emit_buckets<16>(md5, header.tables[0], threads, batch_stretches, out);
    ShardFeed<20> sha1(digests.sha1, header.tables[1].buckets);
    spills[1] = emit_buckets<20>(sha1, header.tables[1], threads, batch_stretches, out);
    ShardFeed<32> sha256(digests.sha256, header.tables[2].buckets);
    spills[2] = emit_buckets<32>(sha256, header.tables[2], threads, batch_stretches, out);
    return finish_image(header, spills, summary, out);
}

namespace {

// N has to be the digest size of kind; nothing here compares the two. The merge is made before the
// feed, which keeps a reference to it.
template <std::size_t N>
std::vector<std::uint8_t> emit_merged(const SortedRuns& runs, HashKind kind, const IndexHeader::Table& table,
                                      unsigned threads, std::size_t buffer_bytes, std::uint64_t batch_stretches,
                                      std::uint64_t batch_digest_bytes, ImageOut& out) {
    RunMerge<N> merge(runs, kind, 0, runs.runs().size(), buffer_bytes);
    MergeFeed<N> feed(merge, table.buckets, batch_digest_bytes);
    return emit_buckets<N>(feed, table, threads, batch_stretches, out);
}

}  // namespace

// The counts in the header must equal the numbers of digests the merges give out: the buckets are
// sized by them, and check_layout later compares them with what it finds. Kinds go one after the
// other, so one merge's buffers are gone before the next merge is made.
IndexHeader put_merged_image(const SortedRuns& runs, IndexHeader header, std::string_view summary, unsigned threads,
                             std::size_t buffer_bytes, std::uint64_t batch_stretches,
                             std::uint64_t batch_digest_bytes, ImageOut& out) {
    out.pad_to(IndexHeader::header_size);
    std::vector<std::uint8_t> spills[3];
    spills[0] = emit_merged<16>(runs, HashKind::md5, header.tables[0], threads, buffer_bytes, batch_stretches,
                                batch_digest_bytes, out);
    spills[1] = emit_merged<20>(runs, HashKind::sha1, header.tables[1], threads, buffer_bytes, batch_stretches,
                                batch_digest_bytes, out);
    spills[2] = emit_merged<32>(runs, HashKind::sha256, header.tables[2], threads, buffer_bytes, batch_stretches,
                                batch_digest_bytes, out);
    return finish_image(header, spills, summary, out);
}

namespace {

// Runs body(b) for every block, in groups of blocks on up to `threads` threads.
void for_blocks(std::uint64_t blocks, unsigned threads, const std::function<void(std::uint64_t)>& body) {
    // Handing out groups keeps the cost of starting a task small beside its work: 5000 blocks make
    // 9095 / 4096 = 2 tasks, of 4096 and 904 blocks. body runs on several threads at once, so it
    // must write only what belongs to its block.
    constexpr std::uint64_t group = 4096;
    parallel_for(static_cast<std::size_t>((blocks + group - 1) / group), threads, [&](std::size_t g) {
        const std::uint64_t last = std::min(blocks, (g + 1) * group);
        for (std::uint64_t b = g * group; b < last; ++b) body(b);
    });
}

// Blocks are numbered from the end of the header, which has a checksum of its own.
const std::uint8_t* block_at(const std::uint8_t* data, const IndexHeader& header, std::uint64_t number) {
    return data + IndexHeader::header_size + number * header.block_size;
}

}  // namespace

// Sums the whole header block with the given header laid over its start, so the bytes behind the
// fields count too. The header is passed apart because sum_image needs sums over values that are
// not yet in the bytes. Its own checksum counts as zero, as it cannot cover itself.
std::uint64_t header_block_checksum(const std::uint8_t* header_block, const IndexHeader& header) {
    std::vector<std::uint8_t> block(header_block, header_block + IndexHeader::header_size);
    IndexHeader unsummed = header;
    unsummed.header_checksum = 0;
    std::memcpy(block.data(), &unsummed, sizeof unsummed);
    return checksum64(block.data(), block.size());
}

// Each step feeds the next: the identity seeds the block sums, these make up the table's sum, and
// the header's sum covers both results. data is only read; storing the sums is left to the caller.
ImageSums sum_image(const std::uint8_t* data, const IndexHeader& header, unsigned threads) {
    const std::uint64_t blocks = header.block_count();
    const std::size_t size = static_cast<std::size_t>(header.block_size);
    ImageSums sums;
    // The identity first, from the content alone: unseeded sums of the
    // blocks, seeded with the header's without the fields summed here.
    std::vector<std::uint64_t> plain(blocks);
    for_blocks(blocks, threads, [&](std::uint64_t b) { plain[b] = checksum64(block_at(data, header, b), size); });
    IndexHeader sealed = header;
    // Cleared so that the identity does not depend on what these fields held before: summing an
    // image again gives the same identity.
    sealed.identity = sealed.header_checksum = sealed.sums_checksum = 0;
    sums.identity = checksum64(plain.data(), plain.size() * sizeof(std::uint64_t), header_block_checksum(data, sealed));
    sums.blocks.resize(blocks);
    for_blocks(blocks, threads, [&](std::uint64_t b) {
        // The seed is made from the identity and the block's number, so a sum speaks for a block
        // in its place in this image and not for its content alone.
        sums.blocks[b] = checksum64(block_at(data, header, b), size, block_seed(sums.identity, b));
    });
    sums.sums_checksum = checksum64(sums.blocks.data(), sums.blocks.size() * sizeof(std::uint64_t), sums.identity);
    sealed.identity = sums.identity;
    sealed.sums_checksum = sums.sums_checksum;
    // Taken last, after the identity and the table's sum are set, because it covers them.
    sums.header_checksum = header_block_checksum(data, sealed);
    return sums;
}

// sums must hold header.block_count() entries. The answer is worth no more than the header, whose
// own checksum has to be tested first.
bool sums_hold(const std::uint64_t* sums, const IndexHeader& header) {
    return checksum64(sums, header.block_count() * sizeof(std::uint64_t), header.identity) == header.sums_checksum;
}

// Needs only the one block and the table, so a block can be tested by itself, without the rest of
// the image.
bool block_holds(const std::uint8_t* block, std::uint64_t number, const IndexHeader& header,
                 const std::uint64_t* sums) {
    // A number past the table (which check_sections leaves no section to
    // ask for) fails rather than reads past it.
    return number < header.block_count() &&
           checksum64(block, static_cast<std::size_t>(header.block_size), block_seed(header.identity, number)) ==
               sums[number];
}

// A chain of three links: the header's checksum vouches for the identity and the table's sum, the
// table's sum for the block sums, and those for the blocks. The header must have passed
// checked_header, as its offset and block count decide what is read here.
bool image_sums_hold(const std::uint8_t* data, const IndexHeader& header, unsigned threads) {
    if (header_block_checksum(data, header) != header.header_checksum) return false;
    // A copy: the table's place in the image need not suit a uint64.
    std::vector<std::uint64_t> sums(header.block_count());
    // An empty set has no block: no table to copy (and no pointer to it).
    if (!sums.empty()) std::memcpy(sums.data(), data + header.sums_offset, sums.size() * sizeof(std::uint64_t));
    if (!sums_hold(sums.data(), header)) return false;
    std::atomic<bool> all_hold{true};
    for_blocks(header.block_count(), threads, [&](std::uint64_t b) {
        // The flag only goes from true to false, so it does not matter which thread sets it or how
        // often.
        if (!block_holds(block_at(data, header, b), b, header, sums.data())) all_hold.store(false, std::memory_order_relaxed);
    });
    return all_hold.load();
}

IndexHeader checked_header(const std::uint8_t* data, std::size_t size) {
    return checked_header(data, std::min<std::size_t>(size, IndexHeader::header_size), size);
}

// header_block holds the first got bytes, while size is that of the whole image, so an image can
// be judged by its header before the rest is read. The magic word comes first, so that a file of
// another sort is not called truncated.
IndexHeader checked_header(const std::uint8_t* header_block, std::size_t got, std::uint64_t size) {
    if (got < sizeof(IndexHeader::magic_word) ||
        std::memcmp(header_block, IndexHeader::magic_word, sizeof IndexHeader::magic_word) != 0) {
        refuse("not a hashsift index (no magic word)");
    }
    if (size < IndexHeader::header_size || got < sizeof(IndexHeader)) {
        refuse("truncated: " + std::to_string(size) + " bytes, shorter than the header");
    }
    IndexHeader header;
    std::memcpy(&header, header_block, sizeof header);
    // Tested before the other numbers, which would come out with their bytes swapped.
    if (header.byte_order != IndexHeader::byte_order_mark) {
        refuse("written on a machine of the other byte order; rebuild it here with -o");
    }
    if (header.version != IndexHeader::current_version) {
        refuse("format version " + std::to_string(header.version) + ", this server reads version " +
               std::to_string(IndexHeader::current_version) + "; rebuild it from its sources with -o");
    }
    if (header.file_size != size) {
        refuse(std::string(size < header.file_size ? "truncated" : "longer than written") + ": " +
               std::to_string(size) + " bytes where the header says " + std::to_string(header.file_size));
    }
    // Later steps divide by the block size and multiply with it, so zero and huge values must stop
    // here. Accepted are the powers of two from 512 to 1048576.
    if (header.block_size < 512 || header.block_size > (std::uint64_t{1} << 20) ||
        !std::has_single_bit(header.block_size)) {
        refuse("damaged header (block size " + std::to_string(header.block_size) + ")");
    }
    // The first two tests keep the subtractions after them from wrapping. What is left must be
    // whole blocks between header and table, then one 8-byte sum for each and nothing more.
    if (header.sums_offset < IndexHeader::header_size || header.sums_offset > header.file_size ||
        (header.sums_offset - IndexHeader::header_size) % header.block_size != 0 ||
        header.file_size - header.sums_offset != header.block_count() * sizeof(std::uint64_t)) {
        refuse("damaged header (checksum table at " + std::to_string(header.sums_offset) + ")");
    }
    for (HashKind kind : all_kinds) {
        if (header.tables[kind_number(kind)].count > IndexHeader::max_count) {
            refuse("it holds " + std::to_string(header.tables[kind_number(kind)].count) + " " +
                   std::string(kind_label(kind)) + " hashes, more than the 4294967295 a set may hold");
        }
    }
    return header;
}

// Works on the header alone, so it can run before any section is read. It takes sums_offset as the
// limit, which checked_header must have vetted.
void check_sections(const IndexHeader& header) {
    // Everything that holds a byte lies between the header and the checksum
    // table: a set served from disk reads its sections by block, and a
    // section said to start inside the header would ask for no block at all.
    const std::uint64_t size = header.sums_offset;
    const auto in_body = [&](std::uint64_t offset, std::uint64_t count, std::uint64_t item_size) {
        // An empty section passes wherever it is said to start, as no byte of it is read; the
        // separate within tests still keep its offset below the limit.
        return count == 0 || (offset >= IndexHeader::header_size && within(offset, count, item_size, size));
    };
    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& table = header.tables[kind_number(kind)];
        const std::size_t n = digest_size(kind);
        // The bucket size must be exactly the one computed for the digest size, and a table has
        // buckets just when it has digests. A table can have neither more buckets nor more spilled
        // digests than its count.
        if (table.bucket_size != bucket_size_for(n) || (table.count == 0) != (table.buckets == 0) ||
            table.buckets > table.count || table.spill_count > table.count ||
            table.buckets_offset % cache_line != 0 ||
            !within(table.buckets_offset, table.buckets, table.bucket_size, size) ||
            !within(table.spill_offset, table.spill_count, n, size) ||
            !in_body(table.buckets_offset, table.buckets, table.bucket_size) ||
            !in_body(table.spill_offset, table.spill_count, n)) {
            refuse("inconsistent layout of the " + std::string(kind_label(kind)) + " table");
        }
    }
    if (!within(header.summary_offset, header.summary_size, 1, size) ||
        !in_body(header.summary_offset, header.summary_size, 1)) {
        refuse("inconsistent layout of the summary");
    }
}

// Fills in tables while it checks them, and they point into data, which must outlive them. If it
// throws, some may be set and not yet checked, so none should be used.
void check_layout(const std::uint8_t* data, const IndexHeader& header, std::array<DigestTable, 3>& tables,
                  unsigned threads) {
    check_sections(header);
    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& table = header.tables[kind_number(kind)];
        const std::size_t n = digest_size(kind);
        const std::string name(kind_label(kind));
        DigestTable& t = tables[kind_number(kind)];
        t = DigestTable::empty(n);
        // check_sections has tied no buckets to a count of 0, and the spill cannot exceed the
        // count, so the empty table is complete as it stands.
        if (table.buckets == 0) continue;
        t.buckets = data + table.buckets_offset;
        t.bucket_count = table.buckets;
        t.spill = data + table.spill_offset;
        t.spill_count = table.spill_count;
        t.count = table.count;
        // Every field has to be set before the checks below, which go through t itself.
        t.shape = BucketShape::of(n, table.buckets);
        const std::uint64_t stretches = (table.buckets + digest_tables::stretch_buckets - 1) / digest_tables::stretch_buckets;
        std::vector<std::uint64_t> held(stretches);
        try {
            parallel_for(stretches, threads, [&](std::size_t s) {
                const std::uint64_t first = s * digest_tables::stretch_buckets;
                // Each task stores the number of digests found in its own slot, so the totals need
                // no lock. The last stretch stops at the table's end.
                held[s] = digest_tables::check_buckets(t, first, std::min(table.buckets, first + digest_tables::stretch_buckets));
            });
            digest_tables::check_spill(t);
        } catch (const digest_tables::TableError& error) {
            refuse("inconsistent " + name + " table: " + error.what());
        }
        // Buckets and spill together must account for each digest: with a count of 1000 and 12
        // spilled, the buckets have to hold 988.
        std::uint64_t total = table.spill_count;
        for (const std::uint64_t h : held) total += h;
        if (total != table.count) {
            refuse("inconsistent " + name + " table: it holds " + std::to_string(total) +
                   " hashes where the header says " + std::to_string(table.count));
        }
    }
}

}  // namespace hashsift_server
