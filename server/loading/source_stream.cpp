#include "server/loading/source_stream.h"

#include <algorithm>
#include <cstring>

namespace hashsift_server {

SourceStream::SourceStream(SourceFile file, unsigned threads)
    : file_(std::move(file)), compression_(detect_compression(file_.first_bytes())) {
    if (!compressed()) return;
    decompressor_ = Decompressor::create(
        compression_, [this](char* into, std::size_t room) { return file_.read(into, room); }, file_.path(), threads);
    first_.resize(detect_size);
    first_.resize(decompressor_->read(first_.data(), first_.size()));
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
    return decompressor_->read(into, room);
}

std::uint64_t SourceStream::file_done() const noexcept {
    return compressed() ? decompressor_->compressed_read() : handed_;
}

}  // namespace hashsift_server
