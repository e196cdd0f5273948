// Reading a source in large blocks, for any reader that takes them, with
// the progress line as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/input/source.h"
#include "server/input/source_stream.h"

namespace hashsift_server {

// Sources are read in blocks of this size.
inline constexpr std::size_t read_block_size = std::size_t{1} << 20;

// A reader of one source, fed blocks that may split its input anywhere.
class BlockFeed {
public:
    virtual ~BlockFeed() = default;
    virtual void feed(std::string_view block) = 0;
    virtual std::uint64_t rows() const = 0;  // read so far
    // Called once, before the first block is fed, with the size of all that
    // will be fed; 0 where it is not known (a pipe, a compressed file).
    virtual void expect(std::string_view /*first_block*/, std::uint64_t /*content_size*/) {}
};

// Reads the whole stream into feed, on this thread (the decompression, with
// threads to spare, on one of its own: SourceStream::read_ahead).
void read_stream_blocks(SourceStream& stream, const SourceContext& context, BlockFeed& feed);

}  // namespace hashsift_server
