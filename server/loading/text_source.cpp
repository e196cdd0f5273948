#include "server/loading/text_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "server/loading/block_reader.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

LoadError read_error(const std::string& path, int error) {
    return LoadError("cannot read hash file " + path + ": " + std::strerror(error));
}

// Up to room bytes of the file from offset at; fewer only at its end.
std::size_t read_at(const SourceFile& file, char* into, std::size_t room, std::uint64_t at) {
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::pread(file.fd(), into + got, room - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw read_error(file.path(), errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// One part of a large file, read on a thread of its own into its own
// collector: the lines that start in [begin, end). Its rejected lines wait,
// numbered within the part, until the parts are joined in order.
struct Part {
    Part(const SourceContext& context, std::uint64_t from, std::uint64_t to, bool first_part)
        : begin(from), end(to), first(first_part), digests(context.digests.kinds()), rejections(discarded, 0) {}

    std::uint64_t begin;
    std::uint64_t end;
    bool first;  // starts at the file's first line
    DigestCollector digests;
    std::ostringstream discarded;  // a held reader reports nothing itself
    Rejections rejections;
    std::vector<TextReader::HeldRejection> held;
    SourceCounts counts;
};

class PartReader {
public:
    PartReader(const SourceFile& file, const SourceContext& context, std::atomic<std::uint64_t>& bytes_done,
               std::atomic<std::uint64_t>& rows_done)
        : file_(file), context_(context), bytes_done_(bytes_done), rows_done_(rows_done),
          block_(new char[block_size]) {}

    void read(Part& part) {
        TextReader reader(part.digests, part.rejections);
        reader.begin(file_.path());
        reader.hold_rejections(part.held, context_.settings.max_shown);
        std::uint64_t at = part.begin;
        if (!part.first && !find_line_start(part, at)) return;
        const std::uint64_t size = file_.size();
        bool expected = false;
        while (at < size) {
            const std::size_t got = read_at(file_, block_.get(), std::min<std::uint64_t>(block_size, size - at), at);
            if (got == 0) break;  // cut short since it was opened: told by the change check
            std::string_view data(block_.get(), got);
            if (!expected) {
                reader.expect(data, part.end - part.begin);
                expected = true;
            }
            // The part's last line is the one that holds its byte end - 1.
            bool last = false;
            if (at + got >= part.end) {
                const std::size_t from = part.end - 1 >= at ? static_cast<std::size_t>(part.end - 1 - at) : 0;
                const std::size_t line_feed = data.find('\n', from);
                if (line_feed != std::string_view::npos) {
                    data = data.substr(0, line_feed + 1);
                    last = true;
                }
            }
            const std::uint64_t rows = reader.counts().rows;
            reader.feed(data);
            bytes_done_ += data.size();
            rows_done_ += reader.counts().rows - rows;
            at += data.size();
            if (last) break;
        }
        reader.end();
        part.counts = reader.counts();
    }

private:
    // A line starts at s when byte s - 1 is a line feed: the first such s in
    // [begin, end), or false when the part holds only the rest of a line
    // that started before it.
    bool find_line_start(const Part& part, std::uint64_t& start) {
        for (std::uint64_t at = part.begin - 1; at < part.end - 1;) {
            const std::size_t got = read_at(file_, block_.get(), std::min<std::uint64_t>(block_size, part.end - 1 - at), at);
            if (got == 0) return false;
            const void* line_feed = std::memchr(block_.get(), '\n', got);
            if (line_feed != nullptr) {
                start = at + static_cast<std::uint64_t>(static_cast<const char*>(line_feed) - block_.get()) + 1;
                return true;
            }
            at += got;
        }
        return false;
    }

    const SourceFile& file_;
    const SourceContext& context_;
    std::atomic<std::uint64_t>& bytes_done_;
    std::atomic<std::uint64_t>& rows_done_;
    std::unique_ptr<char[]> block_;
};

SourceCounts read_in_parts(const SourceFile& file, const SourceContext& context) {
    const std::uint64_t first = file.first_bytes().starts_with(utf8_mark) ? utf8_mark.size() : 0;
    const std::uint64_t size = file.size();
    const std::size_t count = std::max(2u, context.settings.threads);
    std::vector<std::unique_ptr<Part>> parts;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t from = first + (size - first) * i / count;
        const std::uint64_t to = first + (size - first) * (i + 1) / count;
        if (from < to) parts.push_back(std::make_unique<Part>(context, from, to, parts.empty()));
    }

    std::atomic<std::uint64_t> bytes_done{0}, rows_done{0};
    Progress progress(context.log, context.settings, file.path(), size, Progress::Unit::bytes);
    parallel_for(
        parts.size(), context.settings.threads,
        [&](std::size_t i) {
            // A block per part, given back when it is read.
            PartReader(file, context, bytes_done, rows_done).read(*parts[i]);
        },
        [&] { progress.update(rows_done, bytes_done); });

    SourceCounts counts;
    std::vector<DigestCollector*> gathered;
    for (auto& part : parts) gathered.push_back(&part->digests);
    context.digests.absorb(gathered, context.settings.threads);
    // Reports with the file's own line numbers: each part's lines follow
    // those of the parts before it.
    for (auto& part : parts) {
        for (const auto& held : part->held) {
            if (!context.rejections.next_shown()) {
                context.rejections.count_unshown();
                continue;
            }
            context.rejections.reject(file.path() + ":" + std::to_string(counts.rows + held.line),
                                      "not a hash line", held.text);
        }
        context.rejections.count_unshown(part->counts.rejected - part->held.size());
        counts.rows += part->counts.rows;
        counts.hashes += part->counts.hashes;
        counts.rejected += part->counts.rejected;
    }
    return counts;
}

}  // namespace

TextReader::TextReader(DigestCollector& digests, Rejections& rejections)
    : digests_(digests), rejections_(rejections) {}

SourceCounts read_text_source(SourceFile& file, const SourceContext& context) {
    if (file.is_regular() && file.size() >= context.settings.parallel_size && context.settings.threads > 1) {
        return read_in_parts(file, context);
    }
    TextReader reader(context.digests, context.rejections);
    reader.begin(file.path());
    read_blocks(file, context, reader);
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

void TextReader::hold_rejections(std::vector<HeldRejection>& held, std::size_t most) {
    held_ = &held;
    held_most_ = most;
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
        if (held_ != nullptr) {
            if (held_->size() < held_most_) held_->push_back({first_line_ + counts_.rows, std::string(line)});
            return;
        }
        if (!rejections_.next_shown()) return rejections_.count_unshown();
        rejections_.reject(name_ + ":" + std::to_string(first_line_ + counts_.rows), "not a hash line", line);
    }
}

}  // namespace hashsift_server
