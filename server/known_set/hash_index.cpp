/*
 * Turns collected digests into one block of bytes and reads such a block back as lookup tables.
 * Sorting comes first, then plan fixes every offset from the counts, and emit puts the sections
 * out in that order through an ImageOut, which is either memory (build) or a file (write_index).
 * Reading runs through view, which checks the header, then if asked the checksum, then the layout,
 * before it points tables into the bytes. The tables hold pointers and no copies, so the bytes
 * have to live as long as the set does. write_index and IndexWriting::abandon share a lock that
 * decides which of them wins.
 */
#include "server/known_set/hash_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "server/known_set/checksum.h"
#include "server/util/file_descriptor.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

// Where an empty table's lookups land: one bucket, empty.
constexpr std::uint32_t empty_index[2] = {0, 0};
constexpr std::uint64_t items_alignment = 4096;
// A multiple of 4, so a bucket index placed by plan passes the alignment test in check_layout.
constexpr std::uint64_t section_alignment = 64;

// Rounds up to a multiple of alignment and leaves an exact multiple alone: 4097 with 4096 gives
// 8192 / 4096 * 4096 = 8192, while 4096 gives 8191 / 4096 * 4096 = 4096.
std::uint64_t align_up(std::uint64_t offset, std::uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

std::string system_reason(int error) { return std::strerror(error); }

// The layout of an image holding these counts and this summary.
IndexHeader plan(const std::array<std::uint64_t, 3>& counts, std::size_t summary_size) {
    // Value-initialised, so the checksum starts as zero. build leaves it so; write_index fills it
    // in once the file is written.
    IndexHeader header{};
    std::memcpy(header.magic, IndexHeader::magic_word, sizeof header.magic);
    header.version = IndexHeader::current_version;
    header.byte_order = IndexHeader::byte_order_mark;
    header.chunk_size = IndexHeader::default_chunk_size;
    // The first byte not yet given to a section; each table moves it on, so the sections cannot
    // overlap.
    std::uint64_t at = IndexHeader::header_size;
    for (HashKind kind : all_kinds) {
        IndexHeader::Table& table = header.tables[kind_number(kind)];
        table.count = counts[kind_number(kind)];
        table.bits = DigestTable::bits_for(table.count, digest_size(kind));
        table.items_offset = align_up(at, items_alignment);
        table.index_offset = align_up(table.items_offset + table.count * digest_size(kind), section_alignment);
        // One slot more than there are buckets: bucket b spans index[b] to index[b + 1], so the
        // last bucket needs an end too.
        at = table.index_offset + (DigestTable::buckets_for(table.bits) + 1) * sizeof(std::uint32_t);
    }
    header.summary_offset = align_up(at, section_alignment);
    header.summary_size = summary_size;
    header.file_size = align_up(header.summary_offset + summary_size, section_alignment);
    return header;
}

// Where the bytes of an image go, in order.
class ImageOut {
public:
    virtual ~ImageOut() = default;
    // The position moves only after write returns, so a write that throws leaves at_ where it was.
    void put(const void* data, std::size_t size) {
        if (size == 0) return;  // an empty shard's data may be null
        write(static_cast<const std::uint8_t*>(data), size);
        at_ += size;
    }
    // Puts zeros up to offset, at most 4096 at a time: from 100 to 8192 that is 4096 bytes and
    // then 3996. When the position is already at or past offset it does nothing, so sections must
    // be put in rising order of offset.
    void pad_to(std::uint64_t offset) {
        static constexpr std::uint8_t zeros[4096] = {};
        while (at_ < offset) put(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(offset - at_, sizeof zeros)));
    }

private:
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    // Bytes put so far, which is the offset of the next byte in the image as long as output began
    // with the header.
    std::uint64_t at_ = 0;
};

// Copies without a bounds test, so the block at base must have room for all that is put. build
// gives it header.file_size bytes, the offset at which emit's last padding ends.
class MemoryOut final : public ImageOut {
public:
    explicit MemoryOut(std::uint8_t* base) : next_(base) {}

private:
    void write(const std::uint8_t* data, std::size_t size) override {
        std::memcpy(next_, data, size);
        next_ += size;
    }
    std::uint8_t* next_;
};

// Writes straight from the caller's memory; the checksum is summed
// afterwards, on all cores, from the file as written.
class FileOut final : public ImageOut {
public:
    // Keeps a reference to name for its error messages; the string must outlive this object. The
    // descriptor stays the caller's to close.
    FileOut(int fd, const std::string& name) : fd_(fd), name_(name) {}

private:
    void write(const std::uint8_t* data, std::size_t size) override {
        // The system may take fewer bytes than offered, so the rest is offered again until none is
        // left.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 sets no errno, so it is reported as EIO; going round again instead
            // could loop without end.
            if (n <= 0) throw IndexError("cannot write index " + name_ + ": " + system_reason(n < 0 ? errno : EIO));
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    const std::string& name_;
};

// Needs sorted shards: walking them from 0 to 255 gives the digests in ascending order, so those
// of one bucket lie next to each other and a start position is enough to find them. The shards are
// empty afterwards.
template <std::size_t N>
void emit_table(DigestShards<N>& shards, const IndexHeader::Table& table, ImageOut& out) {
    out.pad_to(table.items_offset);
    // Bucket sizes counted as the digests go out, turned into positions after.
    std::vector<std::uint32_t> index(DigestTable::buckets_for(table.bits) + 1, 0);
    for (std::size_t first = 0; first < 256; ++first) {
        const auto& shard = shards.shard(first);
        // Counted one slot to the right, so that the running sum below yields the start of each
        // bucket and not its end.
        for (const auto& digest : shard) ++index[DigestTable::bucket_of(digest.data(), table.bits) + 1];
        out.put(shard.data(), shard.size() * N);
        // Freed only after its bytes are out, and before the next shard is read, so memory falls
        // as the image grows.
        shards.release(first);
    }
    // Sizes 2, 0 and 3 are held here as 0, 2, 0, 3 and become 0, 2, 2, 5: bucket 1 is the empty
    // range from 2 to 2, and bucket 2 runs from 2 to 5.
    for (std::size_t b = 1; b < index.size(); ++b) index[b] += index[b - 1];
    out.pad_to(table.index_offset);
    out.put(index.data(), index.size() * sizeof(std::uint32_t));
}

// The header must be the one planned from these very digests: the offsets are followed without
// being checked against what is put.
void emit(DigestCollector& digests, const IndexHeader& header, std::string_view summary, ImageOut& out) {
    out.put(&header, sizeof header);
    emit_table(digests.md5, header.tables[0], out);
    emit_table(digests.sha1, header.tables[1], out);
    emit_table(digests.sha256, header.tables[2], out);
    out.pad_to(header.summary_offset);
    out.put(summary.data(), summary.size());
    out.pad_to(header.file_size);
}

// Duplicates have to go before anything is counted, since plan derives each table's size and every
// later offset from the counts.
IndexHeader sort_and_plan(DigestCollector& digests, std::string_view summary, unsigned threads) {
    digests.md5.sort_unique(threads);
    digests.sha1.sort_unique(threads);
    digests.sha256.sort_unique(threads);
    const std::array<std::uint64_t, 3> counts = {digests.md5.size(), digests.sha1.size(),
                                                 digests.sha256.size()};
    // Bucket positions are 32 bits: 64 GiB of MD5 digests before this bites.
    for (HashKind kind : all_kinds) {
        if (counts[kind_number(kind)] > UINT32_MAX) {
            throw IndexError("more than 4294967295 distinct " + std::string(kind_label(kind)) +
                             " hashes; load fewer (-d) or split the set");
        }
    }
    return plan(counts, summary.size());
}

// The checksum of a whole image, its pieces summed on up to `threads` threads.
std::uint64_t image_checksum(const std::uint8_t* data, const IndexHeader& header, unsigned threads) {
    // The header is left out here because it is summed apart, below. The number of chunks is
    // rounded up: a body of 10000 bytes in chunks of 4096 makes 14095 / 4096 = 3 chunks, the last
    // of 1808 bytes.
    const std::uint64_t body = header.file_size - IndexHeader::header_size;
    const std::size_t chunks = static_cast<std::size_t>((body + header.chunk_size - 1) / header.chunk_size);
    std::vector<std::uint64_t> sums(chunks);
    parallel_for(chunks, threads, [&](std::size_t c) {
        const std::uint64_t at = IndexHeader::header_size + c * header.chunk_size;
        const std::uint64_t size = std::min(header.chunk_size, header.file_size - at);
        // Each task writes only its own slot, so no lock is needed and the result does not depend
        // on the number of threads.
        sums[c] = checksum64(data + at, static_cast<std::size_t>(size));
    });
    std::vector<std::uint8_t> first(data, data + IndexHeader::header_size);
    // The checksum cannot cover itself, so it counts as zero. The result is then the same before
    // and after the field is filled in.
    std::memset(first.data() + offsetof(IndexHeader, checksum), 0, sizeof header.checksum);
    const std::uint64_t seed = checksum64(first.data(), first.size());
    // Summing the chunk sums in order, seeded with the header's, makes one value that depends on
    // the header, on each chunk and on the chunks' order.
    return checksum64(sums.data(), sums.size() * sizeof(std::uint64_t), seed);
}

// An overflow-proof "[offset, offset + size) lies within limit".
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Subtracts instead of adding: with offset 100, size 2^64 - 1 and limit 200 the sum would wrap
    // round to 99 and seem to fit, whereas size <= 100 is plainly false.
    return offset <= limit && size <= limit - offset;
}

[[noreturn]] void refuse(const std::string& why) { throw IndexError(why); }

// Each test clears the way for the next: the size before the copy, the byte order before any other
// number is believed, the version before the remaining fields are given their meaning.
IndexHeader checked_header(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(IndexHeader::magic_word) ||
        std::memcmp(data, IndexHeader::magic_word, sizeof IndexHeader::magic_word) != 0) {
        refuse("not a hashsift index (no magic word)");
    }
    if (size < IndexHeader::header_size) {
        refuse("truncated: " + std::to_string(size) + " bytes, shorter than the header");
    }
    IndexHeader header;
    // Copied out, so the bytes need no particular alignment.
    std::memcpy(&header, data, sizeof header);
    if (header.byte_order != IndexHeader::byte_order_mark) {
        refuse("written on a machine of the other byte order; rebuild it here with -o");
    }
    if (header.version != IndexHeader::current_version) {
        refuse("format version " + std::to_string(header.version) + ", this server reads version " +
               std::to_string(IndexHeader::current_version) + "; rebuild it with -o");
    }
    if (header.file_size != size) {
        refuse(std::string(size < header.file_size ? "truncated" : "longer than written") + ": " +
               std::to_string(size) + " bytes where the header says " + std::to_string(header.file_size));
    }
    // image_checksum divides by the chunk size, so a zero must not get past here.
    if (header.chunk_size < 4096 || header.chunk_size > (std::uint64_t{1} << 32)) {
        refuse("damaged header (checksum chunk size " + std::to_string(header.chunk_size) + ")");
    }
    return header;
}

// Every offset and position a lookup can follow lies within the image.
void check_layout(const std::uint8_t* data, const IndexHeader& header) {
    const std::uint64_t size = header.file_size;
    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& table = header.tables[kind_number(kind)];
        const std::string name(kind_label(kind));
        // The order matters: bits is bounded before buckets_for is given it, and count before it
        // is multiplied by the digest size, which then stays far below 64 bits (4294967295 times
        // 32 is under 2^37).
        if (table.bits > 32 || table.count > UINT32_MAX ||
            !within(table.items_offset, table.count * digest_size(kind), size) ||
            table.index_offset % sizeof(std::uint32_t) != 0 ||
            !within(table.index_offset, (DigestTable::buckets_for(table.bits) + 1) * sizeof(std::uint32_t), size)) {
            refuse("inconsistent layout of the " + name + " table");
        }
        std::uint32_t previous = 0;
        const auto* index = reinterpret_cast<const std::uint32_t*>(data + table.index_offset);
        const std::uint64_t slots = DigestTable::buckets_for(table.bits) + 1;
        // With the first slot 0, the last equal to count and no slot below the one before it, each
        // bucket is a range within the items, possibly an empty one.
        if (index[0] != 0 || index[slots - 1] != table.count) refuse("inconsistent " + name + " bucket table");
        for (std::uint64_t b = 0; b < slots; ++b) {
            if (index[b] < previous) refuse("inconsistent " + name + " bucket table");
            previous = index[b];
        }
    }
    if (!within(header.summary_offset, header.summary_size, size)) refuse("inconsistent layout of the summary");
}

}  // namespace

KnownSet::KnownSet() {
    for (auto& table : tables_) table.index = empty_index;
}

// Only the tables change: the bytes stay in memory and the summary still tells of all kinds. The
// dropped tables cannot be brought back from this set.
void KnownSet::keep_only(KindSet kinds) noexcept {
    for (HashKind kind : all_kinds) {
        if (!kinds.has(kind)) tables_[kind_number(kind)] = DigestTable{nullptr, 0, empty_index, 0};
    }
}

// The header is checked first because summing relies on its file size and chunk size. The summary
// is copied, while the tables point into data.
KnownSet KnownSet::view(const std::uint8_t* data, std::size_t size, bool check_sums,
                        unsigned threads) {
    const IndexHeader header = checked_header(data, size);
    if (check_sums && image_checksum(data, header, threads) != header.checksum) {
        refuse("checksum mismatch: the file is damaged; rebuild it with -o");
    }
    // Needed even after the sums agree: they show that the bytes are those that were written, not
    // that the offsets in them make sense.
    check_layout(data, header);
    KnownSet set;
    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& table = header.tables[kind_number(kind)];
        set.tables_[kind_number(kind)] = DigestTable{
            data + table.items_offset, table.count,
            reinterpret_cast<const std::uint32_t*>(data + table.index_offset), table.bits};
    }
    set.summary_.assign(reinterpret_cast<const char*>(data + header.summary_offset), header.summary_size);
    return set;
}

KnownSet KnownSet::build(DigestCollector& digests, std::string_view summary, unsigned threads) {
    const IndexHeader header = sort_and_plan(digests, summary, threads);
    Mapping memory = Mapping::anonymous(header.file_size);
    MemoryOut out(memory.data());
    emit(digests, header, summary, out);
    // No sums are asked for, because the checksum field of an image built in memory is still zero.
    KnownSet set = view(memory.data(), memory.size(), false);
    // The tables already point into these bytes, so moving the mapping must leave the bytes at the
    // same address.
    set.memory_ = std::move(memory);
    return set;
}

KnownSet KnownSet::open(const std::string& path, unsigned threads) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) refuse(system_reason(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) refuse(system_reason(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < IndexHeader::header_size) {
        // Too short to map usefully; judged from what is there.
        std::uint8_t head[IndexHeader::header_size];
        const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
        // With fewer bytes than a header this throws, either for want of the magic word or as
        // truncated. A failed read counts as 0 bytes and is reported as the former.
        checked_header(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    Mapping memory;
    try {
        memory = Mapping::of_file(file.get(), static_cast<std::size_t>(size));
    } catch (const std::system_error& error) {
        // Turned into an IndexError, so that a caller has one type to catch for a file that cannot
        // be used.
        refuse(system_reason(error.code().value()));
    }
    KnownSet set = view(memory.data(), memory.size(), true, threads);
    // Comes after view, whose sums go through the whole file in long stretches and not at random.
    memory.expect_random_reads();
    set.memory_ = std::move(memory);
    return set;
}

// May be called more than once: the name is cleared after the first removal, so nothing is
// unlinked twice. The writer is not interrupted; it finds the flag at its next look under the
// lock.
bool IndexWriting::abandon() {
    const std::lock_guard hold(lock_);
    if (in_place_) return false;
    abandoned_ = true;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    return true;
}

// With writing given, the lock is held while the temporary file is made and again while it is
// renamed, but not during the long writing and summing between, so abandon() need not wait for
// those.
std::array<std::uint64_t, 3> write_index(DigestCollector& digests, std::string_view summary,
                                         const std::string& path, unsigned threads, IndexWriting* writing) {
    const IndexHeader header = sort_and_plan(digests, summary, threads);
    // The temporary file is made, removed and renamed under the lock, so
    // that abandon() finds the one there is, and none is made after it.
    std::unique_lock<std::mutex> hold;
    if (writing != nullptr) hold = std::unique_lock(writing->lock_);
    // Call it only with the lock held when writing is given, as abandon() sets the flag from
    // another thread. Without writing it is always false.
    const auto abandoned = [&] { return writing != nullptr && writing->abandoned_; };
    if (abandoned()) throw IndexError("cannot write index " + path + ": stopped");
    std::string temporary = path + ".tmp-XXXXXX";
    const auto remove_temporary = [&] {
        if (writing != nullptr && !hold.owns_lock()) hold.lock();
        // After abandon() the file is already gone, and the name is no longer this writer's to
        // remove.
        if (!abandoned()) ::unlink(temporary.c_str());
    };
    // Replaces the XXXXXX in place, so from here on temporary is the real name. It lies beside
    // path, which keeps the rename within one folder.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw IndexError("cannot write index " + path + ": " + system_reason(errno));
    if (writing != nullptr) {
        writing->temporary_ = temporary;
        // From here abandon() can get in, and it finds the name just recorded.
        hold.unlock();
    }
    try {
        // Readable like any file made here: other server processes map it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // mkstemp makes the file 0600. With a umask of 022 this gives it 0666 & ~022 = 0644.
        if (::fchmod(fd, 0666 & ~mask) != 0) throw IndexError("cannot write index " + path + ": " + system_reason(errno));
        FileOut out(fd, path);
        emit(digests, header, summary, out);
        std::uint64_t checksum = 0;
        try {
            const Mapping written = Mapping::of_file(fd, static_cast<std::size_t>(header.file_size));
            checksum = image_checksum(written.data(), header, threads);
        } catch (const std::system_error& error) {
            throw IndexError("cannot write index " + path + ": " + system_reason(error.code().value()));
        }
        // Patches the one field in place; image_checksum took it as zero, so filling it in does
        // not upset the sum.
        if (::pwrite(fd, &checksum, sizeof checksum, offsetof(IndexHeader, checksum)) != sizeof checksum) {
            throw IndexError("cannot write index " + path + ": " + system_reason(errno));
        }
        // Synced before the rename, so that path does not come to name a file whose bytes have not
        // reached the disk.
        if (::fsync(fd) != 0) throw IndexError("cannot write index " + path + ": " + system_reason(errno));
    } catch (...) {
        ::close(fd);
        remove_temporary();
        throw;
    }
    if (::close(fd) != 0) {
        // Kept at once, since the calls in remove_temporary may change errno.
        const int error = errno;
        remove_temporary();
        throw IndexError("cannot write index " + path + ": " + system_reason(error));
    }
    // The last look at the flag, the rename and in_place_ share one hold of the lock. Either
    // abandon() came first and nothing is renamed, or the rename did and abandon() returns false.
    if (writing != nullptr) hold.lock();
    if (abandoned()) throw IndexError("cannot write index " + path + ": stopped");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw IndexError("cannot write index " + path + ": " + system_reason(error));
    }
    if (writing != nullptr) {
        writing->temporary_.clear();
        writing->in_place_ = true;
    }
    return {header.tables[0].count, header.tables[1].count, header.tables[2].count};
}

}  // namespace hashsift_server
