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
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

using digest_tables::DigestRun;

constexpr std::uint64_t buckets_alignment = 4096;
constexpr std::uint64_t section_alignment = 64;
// Stretches built at once between writes: several for every core, not
// much memory (a stretch is 1 MiB of MD5 buckets).
constexpr std::uint64_t stretches_per_batch = 128;

std::uint64_t align_up(std::uint64_t offset, std::uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

[[noreturn]] void refuse(const std::string& why) { throw IndexError(why); }

// The header of an image holding these counts, with its bucket sections
// placed; the spills and the summary are placed once the buckets are built.
IndexHeader plan_buckets(const std::array<std::uint64_t, 3>& counts) {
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

std::uint64_t buckets_end(const IndexHeader& header) {
    const IndexHeader::Table& last = header.tables[2];
    return last.buckets_offset + last.buckets * last.bucket_size;
}

// The digests of each stretch of a table, as runs within the shards, and
// the shard where each stretch's digests begin.
struct StretchDigests {
    std::vector<std::vector<DigestRun>> runs;
    std::vector<std::size_t> first_shard;
};

template <std::size_t N>
StretchDigests stretch_digests(const DigestShards<N>& shards, std::uint64_t buckets) {
    const std::uint64_t stretches = (buckets + digest_tables::stretch_buckets - 1) / digest_tables::stretch_buckets;
    StretchDigests result;
    result.runs.resize(stretches);
    result.first_shard.resize(stretches);
    std::size_t shard = 0, at = 0;  // the next digest not given to a stretch
    for (std::uint64_t s = 0; s < stretches; ++s) {
        result.first_shard[s] = shard;
        const unsigned __int128 end =
            digest_tables::first_key_of_bucket(std::min(buckets, (s + 1) * digest_tables::stretch_buckets), buckets);
        for (; shard < 256; ++shard, at = 0) {
            const auto& digests = shards.shard(shard);
            const auto last = std::partition_point(digests.begin() + static_cast<std::ptrdiff_t>(at), digests.end(),
                                                   [&](const auto& d) { return load_be64(d.data()) < end; });
            const auto taken = static_cast<std::size_t>(last - digests.begin());
            if (taken > at) result.runs[s].push_back({digests[at].data(), taken - at});
            at = taken;
            if (at < digests.size()) break;
        }
    }
    return result;
}

// Builds one kind's buckets in batches of stretches on up to `threads`
// threads and puts them out in order; returns its spill. The shards are
// freed as their digests are laid out.
template <std::size_t N>
std::vector<std::uint8_t> emit_buckets(DigestShards<N>& shards, const IndexHeader::Table& table, unsigned threads,
                                       ImageOut& out) {
    out.pad_to(table.buckets_offset);
    std::vector<std::uint8_t> spill;
    if (table.buckets == 0) return spill;
    const StretchDigests stretches = stretch_digests(shards, table.buckets);
    const std::uint64_t stretch_count = stretches.runs.size();
    const std::uint64_t stretch_bytes = digest_tables::stretch_buckets * table.bucket_size;
    std::vector<std::uint8_t> batch;
    std::vector<std::vector<std::uint8_t>> spills(stretches_per_batch);
    std::size_t freed = 0;  // shards before this one are freed
    for (std::uint64_t first = 0; first < stretch_count; first += stretches_per_batch) {
        const std::uint64_t count = std::min<std::uint64_t>(stretches_per_batch, stretch_count - first);
        const std::uint64_t first_bucket = first * digest_tables::stretch_buckets;
        const std::uint64_t bucket_count =
            std::min(table.buckets - first_bucket, count * digest_tables::stretch_buckets);
        batch.assign(bucket_count * table.bucket_size, 0);
        parallel_for(count, threads, [&](std::size_t i) {
            spills[i].clear();
            digest_tables::build_stretch(N, table.buckets, (first + i) * digest_tables::stretch_buckets,
                                         stretches.runs[first + i], batch.data() + i * stretch_bytes, spills[i]);
        });
        out.put(batch.data(), batch.size());
        for (std::uint64_t i = 0; i < count; ++i) spill.insert(spill.end(), spills[i].begin(), spills[i].end());
        // The shards before the one where the next batch begins are done.
        const std::size_t done = first + count < stretch_count ? stretches.first_shard[first + count] : 256;
        for (; freed < done; ++freed) shards.release(freed);
    }
    return spill;
}

// An overflow-proof "[offset, offset + count * size) lies within limit".
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t limit) {
    return offset <= limit && (size == 0 || count <= (limit - offset) / size);
}

}  // namespace

IndexHeader plan_image(DigestCollector& digests, unsigned threads) {
    digests.md5.sort_unique(threads);
    digests.sha1.sort_unique(threads);
    digests.sha256.sort_unique(threads);
    const std::array<std::uint64_t, 3> counts = {digests.md5.size(), digests.sha1.size(), digests.sha256.size()};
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
    return most + (most / planned.block_size + 1) * sizeof(std::uint64_t);
}

IndexHeader put_image(DigestCollector& digests, IndexHeader header, std::string_view summary, unsigned threads,
                      ImageOut& out) {
    out.pad_to(IndexHeader::header_size);
    std::vector<std::uint8_t> spills[3];
    spills[0] = emit_buckets(digests.md5, header.tables[0], threads, out);
    spills[1] = emit_buckets(digests.sha1, header.tables[1], threads, out);
    spills[2] = emit_buckets(digests.sha256, header.tables[2], threads, out);
    for (HashKind kind : all_kinds) {
        IndexHeader::Table& table = header.tables[kind_number(kind)];
        const auto& spill = spills[kind_number(kind)];
        table.spill_offset = align_up(out.at(), section_alignment);
        table.spill_count = spill.size() / digest_size(kind);
        out.pad_to(table.spill_offset);
        out.put(spill.data(), spill.size());
    }
    header.summary_offset = align_up(out.at(), section_alignment);
    header.summary_size = summary.size();
    out.pad_to(header.summary_offset);
    out.put(summary.data(), summary.size());
    header.sums_offset = align_up(out.at(), header.block_size);
    out.pad_to(header.sums_offset);
    // The checksum table, zeros until the image is summed (a file's only).
    header.file_size = header.sums_offset + header.block_count() * sizeof(std::uint64_t);
    out.pad_to(header.file_size);
    out.put_header(header);
    return header;
}

namespace {

// Runs body(b) for every block, in groups of blocks on up to `threads` threads.
void for_blocks(std::uint64_t blocks, unsigned threads, const std::function<void(std::uint64_t)>& body) {
    constexpr std::uint64_t group = 4096;
    parallel_for(static_cast<std::size_t>((blocks + group - 1) / group), threads, [&](std::size_t g) {
        const std::uint64_t last = std::min(blocks, (g + 1) * group);
        for (std::uint64_t b = g * group; b < last; ++b) body(b);
    });
}

const std::uint8_t* block_at(const std::uint8_t* data, const IndexHeader& header, std::uint64_t number) {
    return data + IndexHeader::header_size + number * header.block_size;
}

}  // namespace

std::uint64_t header_block_checksum(const std::uint8_t* header_block, const IndexHeader& header) {
    std::vector<std::uint8_t> block(header_block, header_block + IndexHeader::header_size);
    IndexHeader unsummed = header;
    unsummed.header_checksum = 0;
    std::memcpy(block.data(), &unsummed, sizeof unsummed);
    return checksum64(block.data(), block.size());
}

ImageSums sum_image(const std::uint8_t* data, const IndexHeader& header, unsigned threads) {
    const std::uint64_t blocks = header.block_count();
    const std::size_t size = static_cast<std::size_t>(header.block_size);
    ImageSums sums;
    // The identity first, from the content alone: unseeded sums of the
    // blocks, seeded with the header's without the fields summed here.
    std::vector<std::uint64_t> plain(blocks);
    for_blocks(blocks, threads, [&](std::uint64_t b) { plain[b] = checksum64(block_at(data, header, b), size); });
    IndexHeader sealed = header;
    sealed.identity = sealed.header_checksum = sealed.sums_checksum = 0;
    sums.identity = checksum64(plain.data(), plain.size() * sizeof(std::uint64_t), header_block_checksum(data, sealed));
    sums.blocks.resize(blocks);
    for_blocks(blocks, threads, [&](std::uint64_t b) {
        sums.blocks[b] = checksum64(block_at(data, header, b), size, block_seed(sums.identity, b));
    });
    sums.sums_checksum = checksum64(sums.blocks.data(), sums.blocks.size() * sizeof(std::uint64_t), sums.identity);
    sealed.identity = sums.identity;
    sealed.sums_checksum = sums.sums_checksum;
    sums.header_checksum = header_block_checksum(data, sealed);
    return sums;
}

bool sums_hold(const std::uint64_t* sums, const IndexHeader& header) {
    return checksum64(sums, header.block_count() * sizeof(std::uint64_t), header.identity) == header.sums_checksum;
}

bool block_holds(const std::uint8_t* block, std::uint64_t number, const IndexHeader& header,
                 const std::uint64_t* sums) {
    return checksum64(block, static_cast<std::size_t>(header.block_size), block_seed(header.identity, number)) ==
           sums[number];
}

bool image_sums_hold(const std::uint8_t* data, const IndexHeader& header, unsigned threads) {
    if (header_block_checksum(data, header) != header.header_checksum) return false;
    // A copy: the table's place in the image need not suit a uint64.
    std::vector<std::uint64_t> sums(header.block_count());
    std::memcpy(sums.data(), data + header.sums_offset, sums.size() * sizeof(std::uint64_t));
    if (!sums_hold(sums.data(), header)) return false;
    std::atomic<bool> all_hold{true};
    for_blocks(header.block_count(), threads, [&](std::uint64_t b) {
        if (!block_holds(block_at(data, header, b), b, header, sums.data())) all_hold.store(false, std::memory_order_relaxed);
    });
    return all_hold.load();
}

IndexHeader checked_header(const std::uint8_t* data, std::size_t size) {
    return checked_header(data, std::min<std::size_t>(size, IndexHeader::header_size), size);
}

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
    if (header.block_size < 512 || header.block_size > (std::uint64_t{1} << 20) ||
        !std::has_single_bit(header.block_size)) {
        refuse("damaged header (block size " + std::to_string(header.block_size) + ")");
    }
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

void check_sections(const IndexHeader& header) {
    // Everything lies before the checksum table.
    const std::uint64_t size = header.sums_offset;
    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& table = header.tables[kind_number(kind)];
        const std::size_t n = digest_size(kind);
        if (table.bucket_size != bucket_size_for(n) || (table.count == 0) != (table.buckets == 0) ||
            table.buckets > table.count || table.spill_count > table.count ||
            table.buckets_offset % cache_line != 0 ||
            !within(table.buckets_offset, table.buckets, table.bucket_size, size) ||
            !within(table.spill_offset, table.spill_count, n, size)) {
            refuse("inconsistent layout of the " + std::string(kind_label(kind)) + " table");
        }
    }
    if (!within(header.summary_offset, header.summary_size, 1, size)) refuse("inconsistent layout of the summary");
}

void check_layout(const std::uint8_t* data, const IndexHeader& header, std::array<DigestTable, 3>& tables,
                  unsigned threads) {
    check_sections(header);
    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& table = header.tables[kind_number(kind)];
        const std::size_t n = digest_size(kind);
        const std::string name(kind_label(kind));
        DigestTable& t = tables[kind_number(kind)];
        t = DigestTable::empty(n);
        if (table.buckets == 0) continue;
        t.buckets = data + table.buckets_offset;
        t.bucket_count = table.buckets;
        t.spill = data + table.spill_offset;
        t.spill_count = table.spill_count;
        t.count = table.count;
        t.shape = BucketShape::of(n, table.buckets);
        const std::uint64_t stretches = (table.buckets + digest_tables::stretch_buckets - 1) / digest_tables::stretch_buckets;
        std::vector<std::uint64_t> held(stretches);
        try {
            parallel_for(stretches, threads, [&](std::size_t s) {
                const std::uint64_t first = s * digest_tables::stretch_buckets;
                held[s] = digest_tables::check_buckets(t, first, std::min(table.buckets, first + digest_tables::stretch_buckets));
            });
            digest_tables::check_spill(t);
        } catch (const digest_tables::TableError& error) {
            refuse("inconsistent " + name + " table: " + error.what());
        }
        std::uint64_t total = table.spill_count;
        for (const std::uint64_t h : held) total += h;
        if (total != table.count) {
            refuse("inconsistent " + name + " table: it holds " + std::to_string(total) +
                   " hashes where the header says " + std::to_string(table.count));
        }
    }
}

}  // namespace hashsift_server
