// A bounded queue of large blocks from the one thread that fills them to
// those that use them up (producer-consumer): at most a few blocks, made as
// first needed, each going from free to filled and back. A failure on one
// side is handed to the other, which rethrows it on its own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>

#include "server/util/mutex.h"

namespace hashsift_server {

class BlockQueue {
public:
    struct Block {
        std::unique_ptr<char[]> bytes;  // block_size() of them, left uninitialised
        std::size_t size = 0;           // filled
        std::uint64_t number = 0;       // the filler's: its place in the source
        std::uint64_t input_end = 0;    // the filler's: how far its input was read
    };

    BlockQueue(std::size_t most_blocks, std::size_t block_size) : most_(most_blocks), block_size_(block_size) {}

    std::size_t block_size() const noexcept { return block_size_; }

    // The filler's side. A block to fill: the one given back longest ago
    // (likeliest to have left the cache of the thread that used it, which
    // costs the writing less), else a new one while there are fewer than
    // most_blocks; nullptr when none is (try_), or once abandoned. Both
    // rethrow a failure.
    Block* try_take_free();
    Block* take_free();
    void put_filled(Block* block);
    // No block comes after those put.
    void finish();
    // Waits until every block made is given back; rethrows a failure.
    void wait_all_back();

    // The users' side. The next filled block, in the order put; nullptr when
    // none waits (try_), at the end, or once abandoned. take_filled rethrows
    // a failure, after the blocks put before it.
    Block* try_take_filled();
    Block* take_filled();
    void give_back(Block* block);
    // The users stop: every wait ends, no block is handed out again.
    void abandon();
    // Either side; the first failure is kept, every wait ends.
    void fail(std::exception_ptr failure);

private:
    Block* free_block() REQUIRES(lock_);
    Block* filled_block() REQUIRES(lock_);

    const std::size_t most_;
    const std::size_t block_size_;
    Mutex lock_;
    std::condition_variable_any filled_cv_;  // the users wait on it
    std::condition_variable_any freed_cv_;   // the filler waits on it
    std::deque<Block> blocks_ GUARDED_BY(lock_);  // every block made; a deque does not move them
    std::deque<Block*> free_ GUARDED_BY(lock_);
    std::deque<Block*> filled_ GUARDED_BY(lock_);
    bool finished_ GUARDED_BY(lock_) = false;
    bool abandoned_ GUARDED_BY(lock_) = false;
    std::exception_ptr failure_ GUARDED_BY(lock_);
};

}  // namespace hashsift_server
