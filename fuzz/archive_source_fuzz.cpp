// The archive reader fed any bytes, as a file read where it lies or,
// gzip-compressed, read in turn: it never fails but with LoadError, every
// member it hands out is named ARCHIVE:MEMBER and never gives more than it
// is asked for, and what the members hold, and whether the archive is
// refused, does not depend on how much is read from them at a time.
#include "fuzz_support.h"
#include "server/input/archive_source.h"
#include "server/input/source.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace hashsift_server;

namespace {

// Past this much member text two readings are compared as far as both went.
constexpr std::size_t most_text = 8 << 20;

struct Outcome {
    std::vector<std::string> members;
    std::string error;
    bool cut_off = false;
};

std::string gzip(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Outcome read_archive(const std::string& path, std::size_t room) {
    Outcome outcome;
    std::ostringstream log;
    std::size_t text = 0;
    try {
        SourceStream stream(SourceFile::open(path, log), 1);
        const auto format = detect_archive(stream.first_bytes());
        if (!format) return outcome;
        ArchiveReader archive(stream, *format, log, 1);
        std::string buffer(room, '\0');
        while (const auto member = archive.next()) {
            FUZZ_CHECK(member->path().starts_with(path + ":"));
            std::string& content = outcome.members.emplace_back();
            for (std::size_t got; (got = member->read(buffer.data(), room)) > 0;) {
                FUZZ_CHECK(got <= room);
                content.append(buffer, 0, got);
                text += got;
                if (text >= most_text) {
                    outcome.cut_off = true;
                    return outcome;
                }
            }
        }
    } catch (const LoadError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const bool compressed = input.flag();
    const std::size_t room = 1 + input.medium(65535);
    const std::string_view bytes = input.rest();
    const std::string content = compressed ? gzip(bytes) : std::string(bytes);
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const Outcome whole = read_archive(path, 1 << 20);
    const Outcome split = read_archive(path, room);
    ::close(fd);
    // As far as both went, the same members with the same bytes.
    const std::size_t both = std::min(whole.members.size(), split.members.size());
    for (std::size_t i = 0; i < both; ++i) {
        const std::size_t common = std::min(whole.members[i].size(), split.members[i].size());
        FUZZ_CHECK(whole.members[i].compare(0, common, split.members[i], 0, common) == 0);
    }
    if (whole.cut_off || split.cut_off) return 0;
    FUZZ_CHECK(whole.error.empty() == split.error.empty());
    if (whole.error.empty()) FUZZ_CHECK(whole.members == split.members);
    return 0;
}
