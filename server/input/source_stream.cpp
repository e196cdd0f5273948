#include "server/input/source_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "server/input/block_queue.h"

namespace hashsift_server {

// The decompressor on a thread of its own, filling a few blocks ahead of
// the reader; its failure comes out of read(), where the data ends.
class SourceStream::ReadAhead {
public:
    explicit ReadAhead(Decompressor& decompressor) : decompressor_(decompressor), thread_([this] { produce(); }) {}

    ~ReadAhead() { blocks_.abandon(); }  // joins: a regular file's reads all return

    std::size_t read(char* into, std::size_t room) {
        if (current_ != nullptr && taken_ == current_->size) {
            blocks_.give_back(current_);
            current_ = nullptr;
        }
        if (current_ == nullptr) {
            current_ = blocks_.take_filled();
            taken_ = 0;
            if (current_ == nullptr) return 0;
        }
        const std::size_t n = std::min(room, current_->size - taken_);
        std::memcpy(into, current_->bytes.get() + taken_, n);
        taken_ += n;
        return n;
    }

    // The compressed bytes behind what read() has handed out, about.
    std::uint64_t compressed_done() const noexcept { return current_ != nullptr ? current_->input_end : 0; }

private:
    // The thread's body: what it throws waits in the queue for the reader.
    void produce() {
        try {
            while (BlockQueue::Block* block = blocks_.take_free()) {
                block->size = decompressor_.read(block->bytes.get(), blocks_.block_size());
                block->input_end = decompressor_.compressed_read();
                if (block->size == 0) break;
                blocks_.put_filled(block);
            }
            blocks_.finish();
        } catch (...) {
            blocks_.fail(std::current_exception());
        }
    }

    Decompressor& decompressor_;
    BlockQueue blocks_{4, std::size_t{1} << 20};
    BlockQueue::Block* current_ = nullptr;  // the reader's
    std::size_t taken_ = 0;                 // of current_
    std::jthread thread_;                   // last: it stops before what it uses goes
};

SourceStream::SourceStream(SourceFile file, unsigned threads)
    : file_(std::move(file)), compression_(detect_compression(file_.first_bytes())) {
    if (compressed()) {
        decompressor_ = Decompressor::create(
            compression_, [this](char* into, std::size_t room) { return file_.read(into, room); }, file_.path(), threads);
        first_.resize(detect_size);
        first_.resize(decompressor_->read(first_.data(), first_.size()));
    }
    if (!first_bytes().starts_with(utf8_mark)) return;
    char mark[utf8_mark.size()];
    if (compressed()) first_handed_ = sizeof mark;
    else handed_ = file_.read(mark, sizeof mark);  // from the first bytes, kept in memory
}

SourceStream::~SourceStream() = default;

void SourceStream::read_ahead() {
    if (!compressed() || !file_.is_regular() || ahead_) return;
    try {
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
