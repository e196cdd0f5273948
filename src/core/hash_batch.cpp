#include "core/hash_batch.h"

#include <cstring>
#include <stdexcept>

namespace hashsift {

HashBatch::HashBatch() : text_(new char[capacity * 128]), reserved_(capacity * 128) {
    entries_.reserve(capacity);
}

void HashBatch::append(std::string_view line, HashSpan hash) {
    if (full() || hash.size > longest_hash || hash.offset > 1) throw std::length_error("no room in the batch");
    const std::size_t needed = used_ + line.size() + 1;
    if (needed > reserved_) {
        std::size_t grown = reserved_ * 2;
        while (grown < needed) grown *= 2;
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), text_.get(), used_);
        text_ = std::move(larger);
        reserved_ = grown;
    }
    entries_.push_back({used_ + line.size(), static_cast<std::uint8_t>(hash.offset),
                        static_cast<std::uint8_t>(hash.size)});
    std::memcpy(text_.get() + used_, line.data(), line.size());
    text_[used_ + line.size()] = '\n';
    used_ = needed;
}

void HashBatch::clear() {
    entries_.clear();
    used_ = 0;
}

}  // namespace hashsift
