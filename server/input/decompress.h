// Compressed sources decompressed as they are read: gzip, xz, zstd and
// bzip2, every member, stream or frame in turn, as zcat, xzcat, zstdcat and
// bzcat read them, in memory bounded whatever the data says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/input/first_bytes.h"

namespace hashsift_server {

// The most memory that decompressing xz data may take, on one thread or on
// several (fewer threads where blocks are large). zstd data may use a window
// of up to 128 MiB (zstd's own limit without --long), gzip 32 KiB, bzip2
// under 4 MiB.
inline constexpr std::uint64_t xz_memory_limit = std::uint64_t{256} << 20;

class Decompressor {
public:
    // Where the compressed bytes come from: up to room bytes, 0 at their end.
    using Input = std::function<std::size_t(char* into, std::size_t room)>;

    // For data that detect_compression found compressed. name is the
    // source in messages; xz data made of several blocks is decompressed on
    // up to `threads` threads.
    static std::unique_ptr<Decompressor> create(Compression compression, Input input, std::string name,
                                                unsigned threads);
    virtual ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    Compression compression() const noexcept { return compression_; }

    // The decompressed bytes in order: room of them, fewer only at the end;
    // 0 once every member, stream or frame is read and nothing follows.
    // Throws LoadError naming the source and the format, for data that is
    // corrupt, cut short, followed by anything but another member, stream
    // or frame (trailing garbage), or that needs more memory than the limits
    // above; errors of the input pass through.
    std::size_t read(char* into, std::size_t room);

    // Compressed bytes read from the input so far.
    std::uint64_t compressed_read() const noexcept { return read_; }

protected:
    Decompressor(Compression compression, Input input, std::string name);

    // Some decompressed bytes, at most room; 0 only at the end of the data.
    virtual std::size_t decode(char* into, std::size_t room) = 0;

    // The compressed bytes at hand, and taking them.
    const char* data() const noexcept { return buffer_.get() + begin_; }
    std::size_t available() const noexcept { return end_ - begin_; }
    void take(std::size_t count) noexcept { begin_ += count; }
    // Reads more when none is at hand; false when the input has ended.
    bool fill();
    // At least count bytes at hand, unless the input ends first: how many are.
    std::size_t at_hand(std::size_t count);
    bool input_ended() const noexcept { return input_ended_; }
    // Where the bytes at hand lie in the input.
    std::uint64_t offset() const noexcept { return read_ - available(); }

    [[noreturn]] void fail(std::string_view reason) const;
    [[noreturn]] void corrupt(std::string_view reason) const;
    // unit: "member", "stream", "frame".
    [[noreturn]] void truncated(std::string_view unit) const;
    [[noreturn]] void trailing_garbage() const;
    // Between members, what is at hand does not start the next: data that
    // ends within magic, the first bytes of one, is a member cut short (as
    // truncated(unit) says), anything else trailing garbage.
    [[noreturn]] void no_next_member(std::string_view magic, std::string_view unit) const;

private:
    static constexpr std::size_t buffer_size = 256 * 1024;

    Compression compression_;
    Input input_;
    std::string name_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t read_ = 0;  // from the input, at hand or taken
    bool input_ended_ = false;
    bool finished_ = false;
};

}  // namespace hashsift_server
