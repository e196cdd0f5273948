// Reading a source in large blocks, for any reader that takes them: the
// progress line as it goes, a UTF-8 byte-order mark at its start skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/loading/source.h"
#include "server/loading/source_stream.h"

namespace hashsift_server {

// Sources are read in blocks of this size.
inline constexpr std::size_t read_block_size = std::size_t{1} << 20;
// Skipped at a source's start.
inline constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

// The same block loop for any reader with feed(): the progress line as it
// goes; rows() tells the rows read so far.
template <typename Reader>
void read_blocks(SourceStream& stream, const SourceContext& context, Reader& reader);

// What takes the blocks: a reader, fed blocks that may split its input
// anywhere.
class BlockFeed {
public:
    virtual ~BlockFeed() = default;
    virtual void feed(std::string_view block) = 0;
    virtual std::uint64_t rows() const = 0;
    // Called once, before the first block is fed, with the size of all that
    // will be fed; 0 where it is not known (a pipe, a compressed file).
    virtual void expect(std::string_view /*first_block*/, std::uint64_t /*content_size*/) {}
};
// The block loop itself, for a caller-made feed.
void read_stream_blocks(SourceStream& stream, const SourceContext& context, BlockFeed& feed);

template <typename Reader>
void read_blocks(SourceStream& stream, const SourceContext& context, Reader& reader) {
    struct Feed final : BlockFeed {
        explicit Feed(Reader& r) : reader(r) {}
        void feed(std::string_view block) override { reader.feed(block); }
        void expect(std::string_view block, std::uint64_t size) override {
            if constexpr (requires { reader.expect(block, size); }) reader.expect(block, size);
        }
        std::uint64_t rows() const override { return reader.counts().rows; }
        Reader& reader;
    } feed(reader);
    read_stream_blocks(stream, context, feed);
}

}  // namespace hashsift_server
