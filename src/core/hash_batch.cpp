/*
 * Sets up a batch's storage and handles the uncommon cases of append(): a line that must be
 * refused, or text that has outgrown its buffer.
 */
#include "core/hash_batch.h"

#include <cstring>
#include <stdexcept>

namespace hashsift {

HashBatch::HashBatch()
    : text_(new char[capacity * 128]), reserved_(capacity * 128), entries_(new Entry[capacity]) {}

void HashBatch::make_room(std::size_t needed, HashSpan hash) {
    if (full() || hash.size > longest_hash || hash.offset > 1)
        throw std::length_error("no room in the batch");
    if (needed <= reserved_) return;
    // Doubling keeps copies rare: with 1000 bytes reserved and 4500 needed, it goes through 2000
    // and 4000 to 8000.
    std::size_t grown = reserved_ * 2;
    while (grown < needed) grown *= 2;
    std::unique_ptr<char[]> larger(new char[grown]);
    std::memcpy(larger.get(), text_.get(), used_);
    text_ = std::move(larger);
    reserved_ = grown;
}

}  // namespace hashsift
