/*
 * Reads a hash file from start to end through one reused buffer, handing each piece to a caller's
 * feed and then reporting progress. Failed system calls end the load as a LoadError carrying the
 * path and the system's reason.
 */
#include "server/loading/block_reader.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/util/file_descriptor.h"

namespace hashsift_server {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

LoadError read_error(const std::string& path, int error) {
    return LoadError("cannot read hash file " + path + ": " + std::strerror(error));
}

}  // namespace

void read_file_blocks(const std::string& path, const SourceContext& context, BlockFeed& feed) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw read_error(path, errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw read_error(path, errno);
    // Opening a directory read-only succeeds, so it is refused here, before any progress is set
    // up.
    if (S_ISDIR(info.st_mode)) throw read_error(path, EISDIR);

    // Left uninitialised: clearing a megabyte per file costs more than
    // reading a small dpkg list.
    const std::unique_ptr<char[]> block(new char[block_size]);
    Progress progress(context.log, context.settings, path, static_cast<std::uint64_t>(info.st_size),
                      Progress::Unit::bytes);
    std::uint64_t done = 0;
    for (;;) {
        const ssize_t got = ::read(file.get(), block.get(), block_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw read_error(path, errno);
        }
        // A short read is not the end; only zero is. An empty file therefore reaches neither
        // expect nor feed.
        if (got == 0) break;
        // This view is overwritten by the next read, so a feed must copy whatever it keeps.
        std::string_view data(block.get(), static_cast<std::size_t>(got));
        // The first read of a file brings at least its first three bytes.
        if (done == 0 && data.starts_with(utf8_mark)) data.remove_prefix(utf8_mark.size());
        if (done == 0) feed.expect(data, static_cast<std::uint64_t>(info.st_size));
        // Counts bytes read, not bytes fed, to match the file's size: ten bytes starting with the
        // mark feed seven but add ten.
        done += static_cast<std::uint64_t>(got);
        feed.feed(data);
        progress.update(feed.rows(), done);
    }
}

}  // namespace hashsift_server
