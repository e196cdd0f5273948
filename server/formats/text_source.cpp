/*
 * Cuts a source's bytes into lines and hands the first word of a line to the DigestCollector,
 * whose answer makes it a hash or a rejection. Either one TextReader takes the blocks in turn, or
 * read_lines_in_parallel gets a factory that makes such readers. A reader goes through begin(),
 * feed() and end(): carry_ holds an unfinished line between feeds, and counts_.rows is both a
 * total and the line number in reports.
 */
#include "server/formats/text_source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "server/input/block_reader.h"

namespace hashsift_server {

constexpr std::string_view not_a_hash_line = "not a hash line";

SourceCounts read_text_source(SourceStream& stream, const SourceContext& context) {
    // The size is asked only of a seekable stream; any other goes parallel whatever its length,
    // given more than one thread.
    if (context.settings.threads > 1 && (!stream.seekable() || stream.file().size() >= context.settings.parallel_size)) {
        return read_lines_in_parallel(stream, context, [&](DigestCollector& digests) {
            return std::make_unique<TextReader>(digests, context.rejections);
        });
    }
    TextReader reader(context.digests, context.rejections);
    reader.begin(stream.path());
    read_stream_blocks(stream, context, reader);
    return reader.end();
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
    // An empty block has no lines, so this also keeps a zero divisor out of the estimate below.
    if (lines < 16 || block.size() >= file_size) return;  // too few to judge, or all there is
    for (HashKind kind : all_kinds) {
        if (kinds[kind_number(kind)] * 2 > lines) {
            // Only one kind can fill more than half the lines. With 20,000 MD5 lines in a
            // 1,000,000-byte block of a 10,000,000-byte file this reserves 10 * 20,000 * 103 / 100
            // = 206,000, three percent to spare.
            digests_.reserve(kind, file_size / block.size() * kinds[kind_number(kind)] * 103 / 100);
        }
    }
}

void TextReader::begin(std::string_view name) {
    name_.assign(name);
    held_ = nullptr;
    carry_.clear();
    counts_ = SourceCounts();
}

void TextReader::begin(std::vector<HeldRejection>& held, std::size_t most) {
    // This resets held_ to null, so it must come before held_ is set.
    begin(std::string_view());
    held_ = &held;
    held_most_ = most;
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
            // True for an empty carry_ too. "   ab" met first is kept as " ab"; if carry_ is
            // already " ", all three spaces go and it also becomes " ab".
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

SourceCounts TextReader::end() {
    // A last line without its line feed still counts; an empty file has none.
    if (!carry_.empty()) take_line(carry_);
    carry_.clear();
    return counts_;
}

void TextReader::take_line(std::string_view line) {
    // Counted before any return, so blank and '#' lines keep the numbering true to the file.
    ++counts_.rows;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') return;

    std::string_view rest = line;
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return;  // blank
    rest.remove_prefix(start);
    // Only a space ends the word: a hash followed by a tab is taken together with what follows it.
    // The word is never empty here, so front() is valid.
    std::string_view word = rest.substr(0, rest.find(' '));
    if (word.front() == '\\') word.remove_prefix(1);

    if (digests_.add_hex(word) != DigestCollector::Added::not_a_hash) {
        ++counts_.hashes;
    } else {
        ++counts_.rejected;
        if (held_ != nullptr) {
            if (held_->size() < held_most_) held_->push_back({counts_.rows, not_a_hash_line, std::string(line)});
            return;
        }
        // The strings are built only for a rejection that will be shown; the others just add to a
        // count.
        if (!rejections_.next_shown()) return rejections_.count_unshown();
        rejections_.reject(name_ + ":" + std::to_string(counts_.rows), not_a_hash_line, line);
    }
}

}  // namespace hashsift_server
