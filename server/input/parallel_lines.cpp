#include "server/input/parallel_lines.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "server/input/block_queue.h"
#include "server/util/error_text.h"
#include "server/util/mutex.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

// What a piece of the source came to, waiting for its turn.
struct Piece {
    SourceCounts counts;
    std::vector<HeldRejection> held;
};

// Takes a piece in, after those before it: reports what it held back with
// the source's own line numbers (its lines follow those already counted).
void count_piece(const SourceContext& context, const std::string& path, const Piece& piece, SourceCounts& counts) {
    for (const auto& one : piece.held) {
        if (context.rejections.next_shown()) {
            context.rejections.reject(path + ":" + std::to_string(counts.rows + one.line), one.why, one.text);
        } else {
            context.rejections.count_unshown();
        }
    }
    context.rejections.count_unshown(piece.counts.rejected - piece.held.size());
    counts.rows += piece.counts.rows;
    counts.hashes += piece.counts.hashes;
    counts.rejected += piece.counts.rejected;
}

// A parser into digests of its own: one per part of a file, or per thread.
struct Parser {
    Parser(const SourceContext& context, const MakeLineParser& make)
        : digests(DigestCollector::part_of(context.digests)), lines(make(digests)) {}
    DigestCollector digests;
    std::unique_ptr<LineParser> lines;
};

// What they gathered, into the set's digests.
void absorb(const SourceContext& context, const std::vector<std::unique_ptr<Parser>>& parsers) {
    std::vector<DigestCollector*> gathered;
    for (auto& parser : parsers) gathered.push_back(&parser->digests);
    context.digests.absorb(gathered, context.settings.threads);
}

// Up to room bytes of the file from offset at; fewer only at its end.
std::size_t read_at(const SourceFile& file, char* into, std::size_t room, std::uint64_t at) {
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::pread(file.fd(), into + got, room - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LoadError("cannot read hash file " + file.path() + ": " + error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// One part of a large file, read on a thread of its own: the lines that
// start in [begin, end).
struct Part {
    std::uint64_t begin;
    std::uint64_t end;
    bool first;  // starts at the file's first line
    Piece piece;
};

// A line starts at s when byte s - 1 is a line feed: the first such s in
// [begin, end), or false when the part holds only the rest of a line that
// started before it.
bool find_line_start(const SourceFile& file, char* block, const Part& part, std::uint64_t& start) {
    for (std::uint64_t at = part.begin - 1; at < part.end - 1;) {
        const std::size_t got = read_at(file, block, std::min<std::uint64_t>(read_block_size, part.end - 1 - at), at);
        if (got == 0) return false;
        const void* line_feed = std::memchr(block, '\n', got);
        if (line_feed != nullptr) {
            start = at + static_cast<std::uint64_t>(static_cast<const char*>(line_feed) - block) + 1;
            return true;
        }
        at += got;
    }
    return false;
}

// bytes_done and rows_done: of all parts so far, for the progress line.
void read_part(const SourceFile& file, Part& part, LineParser& parser, std::size_t most_held,
               std::atomic<std::uint64_t>& bytes_done, std::atomic<std::uint64_t>& rows_done) {
    parser.begin(part.piece.held, most_held);
    // A block per part, given back when it is read.
    const std::unique_ptr<char[]> block(new char[read_block_size]);
    std::uint64_t start = part.begin;
    if (!part.first && !find_line_start(file, block.get(), part, start)) return;
    const std::uint64_t size = file.size();
    for (std::uint64_t at = start; at < size;) {
        const std::size_t got = read_at(file, block.get(), std::min<std::uint64_t>(read_block_size, size - at), at);
        if (got == 0) break;  // cut short since it was opened: told by the change check
        std::string_view data(block.get(), got);
        if (at == start) parser.expect(data, part.end - part.begin);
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
        const std::uint64_t rows = parser.rows();
        parser.feed(data);
        bytes_done += data.size();
        rows_done += parser.rows() - rows;
        at += data.size();
        if (last) break;
    }
    part.piece.counts = parser.end();
}

SourceCounts read_in_parts(const SourceFile& file, const SourceContext& context, const MakeLineParser& make) {
    const std::uint64_t first = file.first_bytes().starts_with(utf8_mark) ? utf8_mark.size() : 0;
    const std::uint64_t size = file.size();
    const std::size_t count = std::max(2u, context.settings.threads);
    std::vector<Part> parts;
    std::vector<std::unique_ptr<Parser>> parsers;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t from = first + (size - first) * i / count;
        const std::uint64_t to = first + (size - first) * (i + 1) / count;
        if (from == to) continue;
        parts.push_back({from, to, parts.empty(), {}});
        parsers.push_back(std::make_unique<Parser>(context, make));
    }

    std::atomic<std::uint64_t> bytes_done{0}, rows_done{0};
    Progress progress(context.log, context.settings, file.path(), size, Progress::Unit::bytes);
    // parallel_for hands what a part throws to this thread, once all stopped.
    parallel_for(
        parts.size(), context.settings.threads,
        [&](std::size_t i) {
            read_part(file, parts[i], *parsers[i]->lines, context.settings.max_shown, bytes_done, rows_done);
            // Freed here, in the heap (malloc arena) of the thread it grew in:
            // kept, it sits above the part's digests there, and the heap cannot
            // shrink as they are gathered (25 MiB more at the peak, 10M lines).
            parsers[i]->lines.reset();
        },
        [&] { progress.update(rows_done, bytes_done); });

    absorb(context, parsers);
    SourceCounts counts;
    for (const Part& part : parts) count_piece(context, file.path(), part.piece, counts);
    return counts;
}

// A stream is cut into chunks of whole lines on the calling thread, as it
// reads; the chunks are few and go round a BlockQueue, so memory stays
// bounded however long the stream. A line longer than a chunk is read on the
// calling thread alone, in pieces.
class ChunkedRead {
public:
    ChunkedRead(SourceStream& stream, const SourceContext& context, const MakeLineParser& make)
        : stream_(stream), context_(context), make_(make),
          chunks_(static_cast<std::size_t>(std::max(context.settings.threads, 2u)) + 2, read_block_size),
          progress_(context.log, context.settings, stream.path(), stream.file().size(), Progress::Unit::bytes) {
        parsers_.push_back(std::make_unique<Parser>(context, make));  // the calling thread's
    }

    // After a failure the workers stop without parsing what waits.
    ~ChunkedRead() {
        chunks_.abandon();
        workers_.clear();  // joins them
    }

    SourceCounts run() {
        Chunk* chunk = take_free();
        std::size_t filled = 0;
        for (;;) {
            const Fill state = fill(*chunk, filled);
            if (state == Fill::ended) {
                if (filled > 0) publish(chunk, filled);
                else chunks_.give_back(chunk);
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
        absorb(context_, parsers_);
        return counts_;
    }

private:
    using Chunk = BlockQueue::Block;

    enum class Fill { full, slow, ended };

    // Reads into chunk until it is full (or the stream ends). A stream that
    // comes slowly (a pipe fed as its writer works) gives what it has after
    // a while: its lines are parsed, and counted in the progress line, as
    // they come.
    Fill fill(Chunk& chunk, std::size_t& filled) {
        const auto started = std::chrono::steady_clock::now();
        while (filled < read_block_size) {
            const std::size_t got = stream_.read(chunk.bytes.get() + filled, read_block_size - filled);
            if (got == 0) return Fill::ended;
            filled += got;
            progress_.update(counts_.rows, stream_.file_done());
            if (filled < read_block_size && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(50)) {
                return Fill::slow;
            }
        }
        return Fill::full;
    }

    // A chunk full of one line that goes on: that line alone, fed piece by
    // piece to the calling thread's parser. Returns what follows it, moved
    // to the chunk's start.
    std::size_t read_long_line(Chunk& chunk, std::size_t filled) {
        Piece piece;
        LineParser& parser = *parsers_.front()->lines;
        parser.begin(piece.held, context_.settings.max_shown);
        std::size_t rest = 0;
        for (;;) {
            const void* line_feed = std::memchr(chunk.bytes.get(), '\n', filled);
            if (line_feed != nullptr) {
                const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(line_feed) - chunk.bytes.get()) + 1;
                parser.feed(std::string_view(chunk.bytes.get(), end));
                rest = filled - end;
                std::memmove(chunk.bytes.get(), chunk.bytes.get() + end, rest);
                break;
            }
            parser.feed(std::string_view(chunk.bytes.get(), filled));
            filled = 0;
            if (fill(chunk, filled) == Fill::ended && filled == 0) break;
        }
        piece.counts = parser.end();
        const MutexLock hold(parsed_lock_);
        parsed_.emplace(next_number_++, std::move(piece));
        return rest;
    }

    // Parses a chunk, and gives it back once its piece is in parsed_: when
    // every chunk is back, every piece is there.
    void parse(Chunk* chunk, LineParser& parser) {
        Piece piece;
        parser.begin(piece.held, context_.settings.max_shown);
        parser.feed(std::string_view(chunk->bytes.get(), chunk->size));
        piece.counts = parser.end();
        {
            const MutexLock hold(parsed_lock_);
            parsed_.emplace(chunk->number, std::move(piece));
        }
        chunks_.give_back(chunk);
    }

    // A chunk to fill: a free one, a new one while there are few, or, when
    // all are taken, one set free by parsing a waiting chunk here. Only this
    // thread fills them, so none comes to wait while it waits for one.
    Chunk* take_free() {
        for (;;) {
            if (Chunk* chunk = chunks_.try_take_free()) return chunk;
            Chunk* waiting = chunks_.try_take_filled();
            if (waiting == nullptr) return chunks_.take_free();
            parse(waiting, *parsers_.front()->lines);
        }
    }

    void publish(Chunk* chunk, std::size_t size) {
        chunk->size = size;
        chunk->number = next_number_++;
        chunks_.put_filled(chunk);
        // Threads only for a stream of more than one piece.
        if (next_number_ > 1 && parsers_.size() == 1) start_workers();
    }

    void start_workers() {
        const unsigned workers = context_.settings.threads - 1;
        // Made before any thread runs: the list does not move under them.
        for (unsigned i = 0; i < workers; ++i) parsers_.push_back(std::make_unique<Parser>(context_, make_));
        try {
            for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(*parsers_[i + 1]->lines); });
        } catch (const std::system_error&) {
            // Fewer helpers then; the calling thread parses what they leave.
        }
    }

    // A worker's body: what it throws goes to the calling thread, which
    // rethrows it when it next takes a chunk, or at the end.
    void work(LineParser& parser) {
        try {
            while (Chunk* chunk = chunks_.take_filled()) parse(chunk, parser);
        } catch (...) {
            chunks_.fail(std::current_exception());
        }
    }

    // After the last chunk: parses what waits here too, until every chunk
    // is back.
    void finish() {
        chunks_.finish();
        while (Chunk* waiting = chunks_.try_take_filled()) parse(waiting, *parsers_.front()->lines);
        chunks_.wait_all_back();
    }

    // Takes in the pieces that are next in the stream's order.
    void fold() {
        const MutexLock hold(parsed_lock_);
        for (auto next = parsed_.begin(); next != parsed_.end() && next->first == folded_; next = parsed_.begin()) {
            count_piece(context_, stream_.path(), next->second, counts_);
            parsed_.erase(next);
            ++folded_;
        }
    }

    SourceStream& stream_;
    const SourceContext& context_;
    const MakeLineParser& make_;
    BlockQueue chunks_;
    Progress progress_;
    std::vector<std::unique_ptr<Parser>> parsers_;  // the calling thread's first, then one per worker
    std::uint64_t next_number_ = 0;  // the calling thread's, as folded_ and counts_
    std::uint64_t folded_ = 0;
    SourceCounts counts_;
    Mutex parsed_lock_;
    std::map<std::uint64_t, Piece> parsed_ GUARDED_BY(parsed_lock_);  // not yet folded
    std::vector<std::jthread> workers_;      // last: they stop before what they use goes
};

}  // namespace

SourceCounts read_lines_in_parallel(SourceStream& stream, const SourceContext& context, const MakeLineParser& make) {
    if (stream.seekable()) return read_in_parts(stream.file(), context, make);
    return ChunkedRead(stream, context, make).run();
}

}  // namespace hashsift_server
