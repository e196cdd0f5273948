// Reading a source of lines on several threads at once, for any line format
// whose lines can be parsed apart from each other: the reading strategy;
// the format is a LineParser's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/input/block_reader.h"
#include "server/input/source.h"
#include "server/input/source_stream.h"

namespace hashsift_server {

// A rejected line kept for its report, numbered within its piece: a piece
// parsed apart knows its first line's number once those before it are read.
struct HeldRejection {
    std::uint64_t line;
    std::string_view why;  // a literal: it outlives the load
    std::string text;
};

// A line format as the parallel reader drives it, one parser per thread,
// each into digests of its own: pieces of whole lines, each parsed apart
// between begin() and end(), fed in blocks that may split lines anywhere
// (expect() first, where the piece is a part of a file); a piece's lines
// are numbered from 1, rows() counts them so far.
class LineParser : public BlockFeed {
public:
    // Every rejected line is counted; the first `most` are kept in held
    // instead of being reported.
    virtual void begin(std::vector<HeldRejection>& held, std::size_t most) = 0;
    // What the piece came to.
    virtual SourceCounts end() = 0;
};

// Makes a parser that adds to digests; called on the calling thread.
using MakeLineParser = std::function<std::unique_ptr<LineParser>(DigestCollector& digests)>;

// Reads a whole source of lines on up to settings.threads threads, a UTF-8
// byte-order mark at its start skipped, never all of it in memory: a file
// that is not compressed in parts at once, each through a block of its own;
// a stream (a pipe, a compressed file) in chunks of whole lines, each parsed
// on whichever thread is free while the next are read and decompressed.
// Rejections are reported in the source's order with its line numbers; all
// digests end in context.digests. What a parser or the source throws, on
// any thread, is rethrown here once every thread has stopped.
SourceCounts read_lines_in_parallel(SourceStream& stream, const SourceContext& context, const MakeLineParser& make);

}  // namespace hashsift_server
