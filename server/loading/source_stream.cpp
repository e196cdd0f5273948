/*
 * Hands out a source's content from its start, either straight from the file or through a
 * decompressor that pulls its input from the file. The constructor decompresses the first bytes,
 * read() gives those out before anything later, and read_ahead() may move the remaining
 * decompression to a worker thread. From then on only the worker touches the decompressor; four
 * blocks circulate between it and the reader through a free and a filled list, both guarded by one
 * mutex.
 */
#include "server/loading/source_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace hashsift_server {

// The decompressor on a thread of its own, filling a few blocks ahead of
// the reader; its failure comes out of read(), where the data ends.
class SourceStream::ReadAhead {
public:
    explicit ReadAhead(Decompressor& decompressor) : decompressor_(decompressor) {
        for (auto& block : blocks_) free_.push_back(&block);
        thread_ = std::jthread([this] { produce(); });
    }

    ~ReadAhead() {
        {
            // Set under the lock, so the worker cannot miss it between testing its condition and
            // going to sleep.
            const std::lock_guard<std::mutex> hold(lock_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }  // joins: a regular file's reads all return

    std::size_t read(char* into, std::size_t room) {
        // An emptied block goes back on the next call. current_ and taken_ belong to the reader
        // alone, so the copying below needs no lock.
        if (current_ != nullptr && taken_ == current_->size) {
            const std::lock_guard<std::mutex> hold(lock_);
            free_.push_back(current_);
            current_ = nullptr;
            changed_.notify_all();
        }
        if (current_ == nullptr) {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return !filled_.empty() || ended_; });
            // Filled blocks are used up before the failure is looked at, so all data decompressed
            // ahead of an error still reaches the reader.
            if (filled_.empty()) {
                if (failure_) std::rethrow_exception(failure_);
                return 0;
            }
            current_ = filled_.front();
            filled_.pop_front();
            taken_ = 0;
        }
        const std::size_t n = std::min(room, current_->size - taken_);
        std::memcpy(into, current_->bytes.get() + taken_, n);
        taken_ += n;
        return n;
    }

    // The compressed bytes behind what read() has handed out, about.
    std::uint64_t compressed_done() const noexcept { return current_ != nullptr ? current_->compressed_end : 0; }

private:
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    struct Block {
        std::unique_ptr<char[]> bytes{new char[block_size]};
        std::size_t size = 0;
        // Kept with the block because the decompressor's own counter runs ahead of the reader and
        // changes on the worker's thread.
        std::uint64_t compressed_end = 0;  // the decompressor's input read after it
    };

    void produce() {
        try {
            for (;;) {
                Block* block;
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    // With one block at the reader and three filled, none is free and the worker
                    // sleeps until one returns.
                    changed_.wait(hold, [&] { return !free_.empty() || abandoned_; });
                    if (abandoned_) break;
                    block = free_.back();
                    free_.pop_back();
                }
                // Done without the lock, so the reader can take filled blocks meanwhile.
                block->size = decompressor_.read(block->bytes.get(), block_size);
                block->compressed_end = decompressor_.compressed_read();
                const std::lock_guard<std::mutex> hold(lock_);
                if (block->size == 0) break;
                filled_.push_back(block);
                changed_.notify_all();
            }
        } catch (...) {
            // An exception leaving the thread's function would end the process; it is kept for the
            // reader instead.
            const std::lock_guard<std::mutex> hold(lock_);
            failure_ = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            // Reached after the end, a failure or abandonment alike; without it a reader facing an
            // empty list would wait for ever.
            ended_ = true;
        }
        changed_.notify_all();
    }

    Decompressor& decompressor_;
    Block blocks_[4];
    Block* current_ = nullptr;  // the reader's
    std::size_t taken_ = 0;     // of current_
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Block*> free_;
    std::deque<Block*> filled_;
    bool ended_ = false;      // nothing more comes
    bool abandoned_ = false;  // the reader went
    std::exception_ptr failure_;
    std::jthread thread_;     // last: it stops before what it uses goes
};

// file_ is declared before compression_, so it is already moved into place when its first bytes
// are examined.
SourceStream::SourceStream(SourceFile file, unsigned threads)
    : file_(std::move(file)), compression_(detect_compression(file_.first_bytes())) {
    if (!compressed()) return;
    decompressor_ = Decompressor::create(
        compression_, [this](char* into, std::size_t room) { return file_.read(into, room); }, file_.path(), threads);
    first_.resize(detect_size);
    first_.resize(decompressor_->read(first_.data(), first_.size()));
}

// Defined here, where ReadAhead is a complete type, as its unique_ptr needs for deletion.
SourceStream::~SourceStream() = default;

void SourceStream::read_ahead() {
    if (!compressed() || !file_.is_regular() || ahead_) return;
    try {
        // The worker continues behind first_, which the constructor has already taken from the
        // decompressor.
        ahead_ = std::make_unique<ReadAhead>(*decompressor_);
    } catch (const std::system_error&) {
        // No thread to spare: decompressed as it is read.
    }
}

std::size_t SourceStream::read(char* into, std::size_t room) {
    if (!compressed()) {
        const std::size_t got = file_.read(into, room);
        handed_ += got;
        return got;
    }
    // With 100 bytes in first_ and room for 64, calls return 64, then 36, then what follows; a
    // short piece does not mean the end.
    if (first_handed_ < first_.size()) {
        const std::size_t n = std::min(room, first_.size() - first_handed_);
        std::memcpy(into, first_.data() + first_handed_, n);
        first_handed_ += n;
        return n;
    }
    return ahead_ ? ahead_->read(into, room) : decompressor_->read(into, room);
}

std::uint64_t SourceStream::file_done() const noexcept {
    if (!compressed()) return handed_;
    return ahead_ ? ahead_->compressed_done() : decompressor_->compressed_read();
}

}  // namespace hashsift_server
