#include "server/loading/parallel_lines.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "server/loading/block_queue.h"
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
        if (!context.rejections.next_shown()) {
            context.rejections.count_unshown();
            continue;
        }
        context.rejections.reject(path + ":" + std::to_string(counts.rows + one.line), one.why, one.text);
    }
    context.rejections.count_unshown(piece.counts.rejected - piece.held.size());
    counts.rows += piece.counts.rows;
    counts.hashes += piece.counts.hashes;
    counts.rejected += piece.counts.rejected;
}

// Up to room bytes of the file from offset at; fewer only at its end.
std::size_t read_at(const SourceFile& file, char* into, std::size_t room, std::uint64_t at) {
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::pread(file.fd(), into + got, room - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LoadError("cannot read hash file " + file.path() + ": " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// One part of a large file, read on a thread of its own into digests of its
// own: the lines that start in [begin, end).
struct Part {
    Part(const SourceContext& context, std::uint64_t from, std::uint64_t to, bool first_part)
        : begin(from), end(to), first(first_part), digests(context.digests.kinds()) {}

    std::uint64_t begin;
    std::uint64_t end;
    bool first;  // starts at the file's first line
    DigestCollector digests;
    Piece piece;
};

class PartReader {
public:
    PartReader(const SourceFile& file, std::atomic<std::uint64_t>& bytes_done, std::atomic<std::uint64_t>& rows_done)
        : file_(file), bytes_done_(bytes_done), rows_done_(rows_done), block_(new char[read_block_size]) {}

    void read(Part& part, LineParser& parser, std::size_t most_held) {
        parser.begin(part.piece.held, most_held);
        std::uint64_t at = part.begin;
        if (!part.first && !find_line_start(part, at)) return;
        const std::uint64_t size = file_.size();
        bool expected = false;
        while (at < size) {
            const std::size_t got = read_at(file_, block_.get(), std::min<std::uint64_t>(read_block_size, size - at), at);
            if (got == 0) break;  // cut short since it was opened: told by the change check
            std::string_view data(block_.get(), got);
            if (!expected) {
                parser.expect(data, part.end - part.begin);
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
            const std::uint64_t rows = parser.rows();
            parser.feed(data);
            bytes_done_ += data.size();
            rows_done_ += parser.rows() - rows;
            at += data.size();
            if (last) break;
        }
        part.piece.counts = parser.end();
    }

private:
    // A line starts at s when byte s - 1 is a line feed: the first such s in
    // [begin, end), or false when the part holds only the rest of a line
    // that started before it.
    bool find_line_start(const Part& part, std::uint64_t& start) {
        for (std::uint64_t at = part.begin - 1; at < part.end - 1;) {
            const std::size_t got =
                read_at(file_, block_.get(), std::min<std::uint64_t>(read_block_size, part.end - 1 - at), at);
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
    std::atomic<std::uint64_t>& bytes_done_;
    std::atomic<std::uint64_t>& rows_done_;
    std::unique_ptr<char[]> block_;
};

SourceCounts read_in_parts(const SourceFile& file, const SourceContext& context, const MakeLineParser& make) {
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
    // parallel_for hands what a part throws to this thread, once all stopped.
    parallel_for(
        parts.size(), context.settings.threads,
        [&](std::size_t i) {
            // A block per part, given back when it is read.
            PartReader(file, bytes_done, rows_done).read(*parts[i], *make(parts[i]->digests), context.settings.max_shown);
        },
        [&] { progress.update(rows_done, bytes_done); });

    std::vector<DigestCollector*> gathered;
    for (auto& part : parts) gathered.push_back(&part->digests);
    context.digests.absorb(gathered, context.settings.threads);
    SourceCounts counts;
    for (auto& part : parts) count_piece(context, file.path(), part->piece, counts);
    return counts;
}

// A stream cannot be cut into parts where it lies: it is cut into chunks
// of whole lines as it is read, on the calling thread, and each chunk is
// parsed on whichever thread is free, into that thread's own digests, while
// the next are read (and decompressed). The chunks are few and go round a
// BlockQueue, so memory stays bounded however long the stream; a line longer
// than a chunk is read on the calling thread alone, in pieces. Reports come
// out in the stream's order, with its line numbers, however the chunks were
// shared.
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
        std::vector<DigestCollector*> gathered;
        for (auto& parser : parsers_) gathered.push_back(&parser->digests);
        context_.digests.absorb(gathered, context_.settings.threads);
        return counts_;
    }

private:
    using Chunk = BlockQueue::Block;
    struct Parser {
        Parser(const SourceContext& context, const MakeLineParser& make)
            : digests(context.digests.kinds()), lines(make(digests)) {}
        DigestCollector digests;
        std::unique_ptr<LineParser> lines;
    };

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
        waiting_.emplace(next_number_++, std::move(piece));
        return rest;
    }

    // Parses a chunk, and gives it back once its piece is in done_: when
    // every chunk is back, every piece is there.
    void parse(Chunk* chunk, LineParser& parser) {
        Piece piece;
        parser.begin(piece.held, context_.settings.max_shown);
        parser.feed(std::string_view(chunk->bytes.get(), chunk->size));
        piece.counts = parser.end();
        {
            const std::lock_guard<std::mutex> hold(done_lock_);
            done_.emplace_back(chunk->number, std::move(piece));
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
        const bool second = chunk->number == 1;
        chunks_.put_filled(chunk);
        // Threads only for a stream of more than one chunk.
        if (second) start_workers();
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
        workers_.clear();
    }

    // Takes in the pieces that are next in the stream's order.
    void fold() {
        {
            const std::lock_guard<std::mutex> hold(done_lock_);
            for (auto& [number, piece] : done_) waiting_.emplace(number, std::move(piece));
            done_.clear();
        }
        for (auto next = waiting_.begin(); next != waiting_.end() && next->first == folded_; next = waiting_.begin()) {
            count_piece(context_, stream_.path(), next->second, counts_);
            waiting_.erase(next);
            ++folded_;
        }
    }

    SourceStream& stream_;
    const SourceContext& context_;
    const MakeLineParser& make_;
    BlockQueue chunks_;
    Progress progress_;
    std::vector<std::unique_ptr<Parser>> parsers_;  // the calling thread's first, then one per worker
    std::uint64_t next_number_ = 0;
    // The calling thread's alone.
    std::map<std::uint64_t, Piece> waiting_;  // parsed, not yet folded
    std::uint64_t folded_ = 0;
    SourceCounts counts_;
    std::mutex done_lock_;
    std::vector<std::pair<std::uint64_t, Piece>> done_;  // parsed, under done_lock_
    std::vector<std::jthread> workers_;                  // last: they stop before what they use goes
};

}  // namespace

SourceCounts read_lines_in_parallel(SourceStream& stream, const SourceContext& context, const MakeLineParser& make) {
    if (stream.seekable()) return read_in_parts(stream.file(), context, make);
    return ChunkedRead(stream, context, make).run();
}

}  // namespace hashsift_server
