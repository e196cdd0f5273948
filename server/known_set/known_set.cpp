/*
 * Builds, checks and hands out known sets whose tables point into one block of image bytes.
 * build() plans the image, maps room for the largest it can become, writes it through MemoryOut,
 * trims the mapping and passes it to adopt(). adopt() goes through view(), which does the checking
 * and sets up the tables, then moves the memory into the set.
 */
#include "server/known_set/known_set.h"

#include <cstring>
#include <utility>

namespace hashsift_server {

namespace {

class MemoryOut final : public ImageOut {
public:
    explicit MemoryOut(std::uint8_t* base) : base_(base), next_(base) {}
    // Leaves next_ where it is, so the header can be put after the sections it describes.
    void put_header(const IndexHeader& header) override { std::memcpy(base_, &header, sizeof header); }
    // Fresh anonymous memory, never written past next_: zeroed.
    std::uint8_t* in_place(std::size_t) noexcept override { return next_; }

private:
    void write(const std::uint8_t* data, std::size_t size) override {
        std::memcpy(next_, data, size);
        next_ += size;
    }
    // Steps over bytes laid down through in_place(), or leaves them zero.
    void advance(std::size_t size) override { next_ += size; }
    std::uint8_t* base_;
    std::uint8_t* next_;
};

}  // namespace

KnownSet::KnownSet() {
    for (HashKind kind : all_kinds) tables_[kind_number(kind)] = DigestTable::empty(digest_size(kind));
}

// Swaps in empty tables only: the image stays in memory and held_bytes() does not fall.
void KnownSet::keep_only(KindSet kinds) noexcept {
    for (HashKind kind : all_kinds) {
        if (!kinds.has(kind)) tables_[kind_number(kind)] = DigestTable::empty(digest_size(kind));
    }
}

std::uint64_t KnownSet::add_to(DigestCollector& digests) const {
    std::uint64_t added = 0;
    for (HashKind kind : all_kinds) {
        if (!digests.wants(kind)) continue;
        const DigestTable& table = tables_[kind_number(kind)];
        digests.reserve(kind, table.count);
        digest_tables::for_each_digest(table, [&](const std::uint8_t* digest) { digests.add(kind, digest); });
        // Counts what was handed over, including digests the collector already had from another
        // source.
        added += table.count;
    }
    return added;
}

KnownSet KnownSet::view(const std::uint8_t* data, std::size_t size, bool check_sums, unsigned threads) {
    // The header comes first because the sums and the layout are found through its offsets.
    const IndexHeader header = checked_header(data, size);
    if (check_sums && !image_sums_hold(data, header, threads)) {
        throw IndexError("checksum mismatch: the file is damaged; rebuild it with -o");
    }
    KnownSet set;
    check_layout(data, header, set.tables_, threads);
    set.summary_.assign(reinterpret_cast<const char*>(data + header.summary_offset), header.summary_size);
    return set;
}

KnownSet KnownSet::adopt(Mapping memory, bool check_sums, unsigned threads) {
    KnownSet set = view(memory.data(), memory.size(), check_sums, threads);
    // Moving a Mapping hands over its pointer without copying the bytes, so the tables set up by
    // view() stay valid.
    set.memory_ = std::move(memory);
    return set;
}

KnownSet KnownSet::build(DigestCollector& digests, std::string_view summary, unsigned threads,
                         const MemoryClaimCheck& claim) {
    const IndexHeader planned = plan_image(digests, threads);
    // The spills' size is known once the buckets are built: room for the
    // most they can hold, which costs address space only.
    const std::uint64_t most = most_image_bytes(planned, summary.size());
    if (claim) claim(planned_image_bytes(planned, summary.size()), most);
    Mapping memory = Mapping::anonymous(static_cast<std::size_t>(most));
    MemoryOut out(memory.data());
    const IndexHeader header = put_image(digests, planned, summary, threads, out);
    // Must come before adopt(), which takes the image's size from the mapping. The start stays in
    // place.
    memory.shrink(static_cast<std::size_t>(header.file_size));
    return adopt(std::move(memory), false, threads);
}

}  // namespace hashsift_server
