#include "server/loading/text_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/known_set/mapping.h"
#include "server/loading/block_reader.h"
#include "server/util/file_descriptor.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

LoadError read_error(const std::string& path, int error) {
    return LoadError("cannot read hash file " + path + ": " + std::strerror(error));
}

}  // namespace

TextReader::TextReader(DigestCollector& digests, Rejections& rejections)
    : digests_(digests), rejections_(rejections) {}

namespace {

// One part of a large file, read on a thread of its own into its own
// collector; its reports wait in its own log until the parts are joined, in
// order.
struct Part {
    Part(const SourceContext& context, std::string_view bytes)
        : text(bytes), digests(context.digests.kinds()), rejections(log, context.settings.max_shown) {}

    std::string_view text;
    std::uint64_t first_line = 0;  // lines in the parts before
    std::ostringstream log;
    DigestCollector digests;
    Rejections rejections;
    SourceCounts counts;
};

SourceCounts read_in_parts(const std::string& path, std::string_view all, const SourceContext& context) {
    if (all.starts_with(utf8_mark)) all.remove_prefix(utf8_mark.size());
    const std::size_t count = std::max(2u, context.settings.threads);
    std::vector<std::unique_ptr<Part>> parts;
    for (std::size_t at = 0, i = 1; at < all.size(); ++i) {
        std::size_t end = i == count ? all.size() : std::max(at, all.size() / count * i);
        end = std::min(all.size(), all.find('\n', end) == std::string_view::npos ? all.size()
                                                                                 : all.find('\n', end) + 1);
        parts.push_back(std::make_unique<Part>(context, all.substr(at, end - at)));
        at = end;
    }
    // Line numbers in reports are the file's: each part counts its lines first.
    parallel_for(parts.size(), context.settings.threads, [&](std::size_t i) {
        Part& p = *parts[i];
        for (const char* at = p.text.data(), *end = at + p.text.size();
             (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at) {
            ++p.first_line;
        }
    });
    std::uint64_t before = 0;
    for (auto& part : parts) before += std::exchange(part->first_line, before);

    std::atomic<std::uint64_t> bytes_done{0}, rows_done{0};
    Progress progress(context.log, context.settings, path, all.size(), Progress::Unit::bytes);
    parallel_for(
        parts.size(), context.settings.threads,
        [&](std::size_t i) {
            Part& p = *parts[i];
            TextReader reader(p.digests, p.rejections);
            reader.begin(path, p.first_line);
            reader.expect(p.text.substr(0, block_size), p.text.size());
            for (std::size_t at = 0; at < p.text.size(); at += block_size) {
                const std::uint64_t rows = reader.counts().rows;
                const std::string_view block = p.text.substr(at, block_size);
                reader.feed(block);
                bytes_done += block.size();
                rows_done += reader.counts().rows - rows;
            }
            reader.end();
            p.counts = reader.counts();
        },
        [&] { progress.update(rows_done, bytes_done); });
    SourceCounts counts;
    std::vector<DigestCollector*> gathered;
    for (auto& part : parts) gathered.push_back(&part->digests);
    context.digests.absorb(gathered, context.settings.threads);
    for (auto& part : parts) {
        context.rejections.absorb(part->rejections, part->log.str());
        counts.rows += part->counts.rows;
        counts.hashes += part->counts.hashes;
        counts.rejected += part->counts.rejected;
    }
    return counts;
}

}  // namespace

SourceCounts read_text_source(const std::string& path, const SourceContext& context) {
    // Looked at with stat, not opened: a named pipe is opened once only, by
    // the reader below, or it would wait for a second writer.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) throw read_error(path, errno);
    if (S_ISREG(named.st_mode) && static_cast<std::uint64_t>(named.st_size) >= context.settings.parallel_size &&
        context.settings.threads > 1) {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) throw read_error(path, errno);
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) throw read_error(path, errno);
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (S_ISREG(info.st_mode) && size >= context.settings.parallel_size) {
            Mapping mapped;
            try {
                mapped = Mapping::of_file(file.get(), static_cast<std::size_t>(size), false);
            } catch (const std::system_error& error) {
                throw read_error(path, error.code().value());
            }
            return read_in_parts(path, std::string_view(reinterpret_cast<const char*>(mapped.data()), mapped.size()),
                                 context);
        }
    }
    TextReader reader(context.digests, context.rejections);
    reader.begin(path);
    read_blocks(path, context, reader);
    reader.end();
    return reader.counts();
}

void TextReader::expect(std::string_view block, std::uint64_t file_size) {
    std::uint64_t lines = 0;
    std::array<std::uint64_t, 3> kinds = {};
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = std::min(block.find('\n', at), block.size());
        const std::string_view line = block.substr(at, end - at);
        if (const auto kind = kind_of_hex_length(line.substr(0, line.find(' ')).size())) ++kinds[kind_number(*kind)];
        ++lines;
        at = end + 1;
    }
    if (lines < 16 || block.size() >= file_size) return;  // too few to judge, or all there is
    for (HashKind kind : all_kinds) {
        if (kinds[kind_number(kind)] * 2 > lines) {
            digests_.reserve(kind, file_size / block.size() * kinds[kind_number(kind)] * 103 / 100);
        }
    }
}

void TextReader::begin(std::string_view name, std::uint64_t first_line) {
    name_.assign(name);
    first_line_ = first_line;
    carry_.clear();
    counts_ = SourceCounts();
}

void TextReader::feed(std::string_view block) {
    const char* pos = block.data();
    const char* const stop = pos + block.size();
    while (pos != stop) {
        const auto* newline = static_cast<const char*>(std::memchr(pos, '\n', stop - pos));
        const char* line_end = newline ? newline : stop;
        if (!newline || !carry_.empty()) {
            // Part of a line that spans blocks: keep its start only. Leading
            // spaces shrink to one, so that however many there are, the hash
            // after them is kept; one stays so that the line is still judged
            // as one that does not start with its hash or a '#'.
            std::string_view part(pos, static_cast<std::size_t>(line_end - pos));
            if (carry_.find_first_not_of(' ') == std::string::npos) {
                std::size_t spaces = std::min(part.size(), part.find_first_not_of(' '));
                if (carry_.empty() && spaces > 0) --spaces;
                part.remove_prefix(spaces);
            }
            const std::size_t room = carry_limit - std::min(carry_.size(), carry_limit);
            carry_.append(part.substr(0, room));
            if (!newline) return;
            take_line(carry_);
            carry_.clear();
        } else {
            take_line(std::string_view(pos, line_end - pos));
        }
        pos = newline + 1;
    }
}

void TextReader::end() {
    // A last line without its line feed still counts; an empty file has none.
    if (!carry_.empty()) take_line(carry_);
    carry_.clear();
}

void TextReader::take_line(std::string_view line) {
    ++counts_.rows;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') return;

    std::string_view rest = line;
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return;  // blank
    rest.remove_prefix(start);
    std::string_view word = rest.substr(0, rest.find(' '));
    if (word.front() == '\\') word.remove_prefix(1);

    if (digests_.add_hex(word) != DigestCollector::Added::not_a_hash) {
        ++counts_.hashes;
    } else {
        ++counts_.rejected;
        if (!rejections_.next_shown()) return rejections_.count_unshown();
        rejections_.reject(name_ + ":" + std::to_string(first_line_ + counts_.rows), "not a hash line", line);
    }
}

}  // namespace hashsift_server
