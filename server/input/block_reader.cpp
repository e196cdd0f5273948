#include "server/input/block_reader.h"

#include <memory>

namespace hashsift_server {

void read_stream_blocks(SourceStream& stream, const SourceContext& context, BlockFeed& feed) {
    // Left uninitialised: clearing a megabyte per file costs more than
    // reading a small dpkg list.
    const std::unique_ptr<char[]> block(new char[read_block_size]);
    if (context.settings.threads > 1) stream.read_ahead();
    Progress progress(context.log, context.settings, stream.path(), stream.file().size(), Progress::Unit::bytes);
    std::uint64_t done = 0;
    for (;;) {
        const std::size_t got = stream.read(block.get(), read_block_size);
        if (got == 0) break;
        const std::string_view data(block.get(), got);
        if (done == 0) feed.expect(data, stream.seekable() ? stream.file().size() : 0);
        done += got;
        feed.feed(data);
        progress.update(feed.rows(), stream.file_done());
    }
}

}  // namespace hashsift_server
