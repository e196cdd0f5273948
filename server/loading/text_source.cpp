#include "server/loading/text_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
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
        : begin(from), end(to), first(first_part), digests(DigestCollector::part_of(context.digests)),
          rejections(discarded, 0) {}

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

// Reports what a part of a source, read apart, held back, with the source's
// own line numbers: its lines follow the rows_before lines before it.
void report_held(const SourceContext& context, const std::string& path, std::uint64_t rows_before,
                 const std::vector<TextReader::HeldRejection>& held, std::uint64_t rejected) {
    for (const auto& one : held) {
        if (!context.rejections.next_shown()) {
            context.rejections.count_unshown();
            continue;
        }
        context.rejections.reject(path + ":" + std::to_string(rows_before + one.line), "not a hash line", one.text);
    }
    context.rejections.count_unshown(rejected - held.size());
}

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
        report_held(context, file.path(), counts.rows, part->held, part->counts.rejected);
        counts.rows += part->counts.rows;
        counts.hashes += part->counts.hashes;
        counts.rejected += part->counts.rejected;
    }
    return counts;
}

// A stream cannot be cut into parts where it lies: it is cut into chunks
// of whole lines as it is read, on the calling thread, and each chunk is
// parsed on whichever thread is free, into that thread's own digests, while
// the next are read (and decompressed). The chunks are few and reused, so
// memory stays bounded however long the stream; a line longer than a chunk
// is read on the calling thread alone, in pieces. Reports come out in the
// stream's order, with its line numbers, however the chunks were shared.
class ChunkedRead {
public:
    ChunkedRead(SourceStream& stream, const SourceContext& context)
        : stream_(stream), context_(context),
          most_chunks_(static_cast<std::size_t>(std::max(context.settings.threads, 2u)) + 2),
          progress_(context.log, context.settings, stream.path(), stream.file().size(), Progress::Unit::bytes) {
        parsers_.push_back(std::make_unique<Parser>(context));  // the calling thread's
    }

    // After a failure the workers stop without parsing what waits.
    ~ChunkedRead() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            abandoned_ = true;
        }
        stop_workers();
    }

    SourceCounts run() {
        Chunk* chunk = take_free();
        std::size_t filled = 0;
        bool first = true;
        for (;;) {
            const Fill state = fill(*chunk, filled);
            if (first && (filled >= utf8_mark.size() || state == Fill::ended)) {
                first = false;
                if (std::string_view(chunk->bytes.get(), filled).starts_with(utf8_mark)) {
                    std::memmove(chunk->bytes.get(), chunk->bytes.get() + utf8_mark.size(), filled - utf8_mark.size());
                    filled -= utf8_mark.size();
                    continue;
                }
            }
            if (state == Fill::ended) {
                if (filled > 0) publish(chunk, filled);
                else give_back(chunk);
                break;
            }
            const void* line_feed = ::memrchr(chunk->bytes.get(), '\n', filled);
            if (line_feed == nullptr) {
                if (state == Fill::full) filled = read_long_line(*chunk, filled);
                continue;
            }
            const std::size_t lines = static_cast<std::size_t>(static_cast<const char*>(line_feed) - chunk->bytes.get()) + 1;
            Chunk* next = take_free();
            std::memcpy(next->bytes.get(), chunk->bytes.get() + lines, filled - lines);
            publish(chunk, lines);
            chunk = next;
            filled -= lines;
            fold();
            progress_.update(counts_.rows, stream_.file_done());
        }
        finish();
        fold();
        std::vector<DigestCollector*> gathered;
        for (auto& parser : parsers_) gathered.push_back(&parser->digests);
        context_.digests.absorb(gathered, context_.settings.threads);
        return counts_;
    }

private:
    static constexpr std::size_t chunk_size = std::size_t{1} << 20;

    struct Chunk {
        std::unique_ptr<char[]> bytes{new char[chunk_size]};
        std::size_t size = 0;
        std::uint64_t number = 0;  // its place in the stream
    };
    struct Result {
        std::uint64_t number = 0;
        SourceCounts counts;
        std::vector<TextReader::HeldRejection> held;
    };
    // What one thread parses into; its reader reports nothing itself.
    struct Parser {
        explicit Parser(const SourceContext& context)
            : digests(DigestCollector::part_of(context.digests)), rejections(discarded, 0),
              reader(digests, rejections) {}
        DigestCollector digests;
        std::ostringstream discarded;
        Rejections rejections;
        TextReader reader;
    };

    enum class Fill { full, slow, ended };

    // Reads into chunk until it is full (or the stream ends). A stream that
    // comes slowly (a pipe fed as its writer works) gives what it has after
    // a while: its lines are parsed, and counted in the progress line, as
    // they come.
    Fill fill(Chunk& chunk, std::size_t& filled) {
        const auto started = std::chrono::steady_clock::now();
        while (filled < chunk_size) {
            const std::size_t got = stream_.read(chunk.bytes.get() + filled, chunk_size - filled);
            if (got == 0) return Fill::ended;
            filled += got;
            progress_.update(counts_.rows, stream_.file_done());
            if (filled < chunk_size && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(50)) {
                return Fill::slow;
            }
        }
        return Fill::full;
    }

    // A chunk full of one line that goes on: that line alone, fed piece by
    // piece to the calling thread's reader. Returns what follows it, moved
    // to the chunk's start.
    std::size_t read_long_line(Chunk& chunk, std::size_t filled) {
        Result result;
        result.number = next_number_++;
        TextReader& reader = parsers_.front()->reader;
        reader.begin(stream_.path());
        reader.hold_rejections(result.held, context_.settings.max_shown);
        std::size_t rest = 0;
        for (;;) {
            const void* line_feed = std::memchr(chunk.bytes.get(), '\n', filled);
            if (line_feed != nullptr) {
                const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(line_feed) - chunk.bytes.get()) + 1;
                reader.feed(std::string_view(chunk.bytes.get(), end));
                rest = filled - end;
                std::memmove(chunk.bytes.get(), chunk.bytes.get() + end, rest);
                break;
            }
            reader.feed(std::string_view(chunk.bytes.get(), filled));
            filled = 0;
            if (fill(chunk, filled) == Fill::ended && filled == 0) break;
        }
        reader.end();
        result.counts = reader.counts();
        waiting_.emplace(result.number, std::move(result));
        return rest;
    }

    Result parse(const Chunk& chunk, Parser& parser) const {
        Result result;
        result.number = chunk.number;
        parser.reader.begin(stream_.path());
        parser.reader.hold_rejections(result.held, context_.settings.max_shown);
        parser.reader.feed(std::string_view(chunk.bytes.get(), chunk.size));
        parser.reader.end();
        result.counts = parser.reader.counts();
        return result;
    }

    // A chunk to fill: a free one, a new one while there are few, or, when
    // all are taken, one set free by parsing a waiting chunk here. The one
    // freed longest ago comes first: the likeliest to have left the cache
    // of the thread that parsed it, which costs the writing here less.
    Chunk* take_free() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (failure_) std::rethrow_exception(failure_);
            if (!free_.empty()) {
                Chunk* chunk = free_.front();
                free_.pop_front();
                return chunk;
            }
            if (chunks_.size() < most_chunks_) return chunks_.emplace_back(std::make_unique<Chunk>()).get();
            if (!queued_.empty()) {
                parse_one_here(hold);
                continue;
            }
            chunk_freed_.wait(hold);
        }
    }

    void parse_one_here(std::unique_lock<std::mutex>& hold) {
        Chunk* chunk = queued_.front();
        queued_.pop_front();
        hold.unlock();
        Result result = parse(*chunk, *parsers_.front());
        hold.lock();
        done_.push_back(std::move(result));
        free_.push_back(chunk);
    }

    void give_back(Chunk* chunk) {
        const std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(chunk);
    }

    void publish(Chunk* chunk, std::size_t size) {
        chunk->size = size;
        chunk->number = next_number_++;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            queued_.push_back(chunk);
        }
        work_queued_.notify_one();
        // Threads only for a stream of more than one chunk.
        if (chunk->number == 1) start_workers();
    }

    void start_workers() {
        const unsigned workers = context_.settings.threads - 1;
        // Made before any thread runs: the list does not move under them.
        for (unsigned i = 0; i < workers; ++i) parsers_.push_back(std::make_unique<Parser>(context_));
        try {
            for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(*parsers_[i + 1]); });
        } catch (const std::system_error&) {
            // Fewer helpers then; the calling thread parses what they leave.
        }
    }

    void work(Parser& parser) {
        try {
            std::unique_lock<std::mutex> hold(lock_);
            for (;;) {
                work_queued_.wait(hold, [&] { return !queued_.empty() || finished_ || abandoned_; });
                if (queued_.empty() || abandoned_) return;
                Chunk* chunk = queued_.front();
                queued_.pop_front();
                hold.unlock();
                Result result = parse(*chunk, parser);
                hold.lock();
                done_.push_back(std::move(result));
                free_.push_back(chunk);
                chunk_freed_.notify_all();
            }
        } catch (...) {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (!failure_) failure_ = std::current_exception();
            }
            chunk_freed_.notify_all();
            work_queued_.notify_all();
        }
    }

    // After the last chunk: parses what waits here too, until every chunk
    // is back.
    void finish() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            finished_ = true;
        }
        work_queued_.notify_all();
        std::unique_lock<std::mutex> hold(lock_);
        while (!failure_ && free_.size() < chunks_.size()) {
            if (!queued_.empty()) {
                parse_one_here(hold);
                continue;
            }
            chunk_freed_.wait(hold);
        }
        if (failure_) std::rethrow_exception(failure_);
        hold.unlock();
        stop_workers();
    }

    void stop_workers() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            finished_ = true;
        }
        work_queued_.notify_all();
        workers_.clear();  // joins them
    }

    // Takes in the results that are next in the stream's order.
    void fold() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (Result& result : done_) waiting_.emplace(result.number, std::move(result));
            done_.clear();
        }
        for (auto next = waiting_.begin(); next != waiting_.end() && next->first == folded_; next = waiting_.begin()) {
            const Result& result = next->second;
            report_held(context_, stream_.path(), counts_.rows, result.held, result.counts.rejected);
            counts_.rows += result.counts.rows;
            counts_.hashes += result.counts.hashes;
            counts_.rejected += result.counts.rejected;
            waiting_.erase(next);
            ++folded_;
        }
    }

    SourceStream& stream_;
    const SourceContext& context_;
    const std::size_t most_chunks_;
    Progress progress_;
    std::vector<std::unique_ptr<Parser>> parsers_;  // the calling thread's first, then one per worker
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::uint64_t next_number_ = 0;
    // The calling thread's alone.
    std::map<std::uint64_t, Result> waiting_;  // parsed, not yet folded
    std::uint64_t folded_ = 0;
    SourceCounts counts_;
    // Shared, under lock_.
    std::mutex lock_;
    std::condition_variable work_queued_;
    std::condition_variable chunk_freed_;
    std::deque<Chunk*> queued_;
    std::deque<Chunk*> free_;
    std::vector<Result> done_;
    bool finished_ = false;   // no chunk comes after those queued
    bool abandoned_ = false;  // nor are those parsed
    std::exception_ptr failure_;
    std::vector<std::jthread> workers_;  // last: they stop before what they use goes
};

}  // namespace

TextReader::TextReader(DigestCollector& digests, Rejections& rejections)
    : digests_(digests), rejections_(rejections) {}

SourceCounts read_text_source(SourceStream& stream, const SourceContext& context) {
    const bool threads = context.settings.threads > 1;
    if (stream.seekable() && stream.file().size() >= context.settings.parallel_size && threads) {
        return read_in_parts(stream.file(), context);
    }
    if (!stream.seekable() && threads) return ChunkedRead(stream, context).run();
    TextReader reader(context.digests, context.rejections);
    reader.begin(stream.path());
    read_blocks(stream, context, reader);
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
