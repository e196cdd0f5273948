/*
 * Passes blocks round between a filling thread and the threads that use them: the filler takes a
 * free block and puts it filled, a user takes it and gives it back. One lock guards the lists and
 * the three end marks set by finish, abandon and fail. Each wait tests its condition again in a
 * loop, so a spurious wake-up does no harm. The blocks stay the queue's own; callers merely borrow
 * them.
 */
#include "server/input/block_queue.h"

// Each change is told under the lock: once a waiter sees it, the telling is
// done, so the queue may go with its owner at once.

namespace hashsift_server {

BlockQueue::Block* BlockQueue::free_block() {
    if (failure_) std::rethrow_exception(failure_);
    if (abandoned_) return nullptr;
    if (!free_.empty()) {
        Block* block = free_.front();
        free_.pop_front();
        return block;
    }
    // With most_ at 3 and none given back, the fourth call gets nullptr.
    if (blocks_.size() == most_) return nullptr;
    return &blocks_.emplace_back(Block{std::unique_ptr<char[]>(new char[block_size_])});
}

BlockQueue::Block* BlockQueue::try_take_free() {
    const MutexLock hold(lock_);
    return free_block();
}

BlockQueue::Block* BlockQueue::take_free() {
    const MutexLock hold(lock_);
    while (free_.empty() && blocks_.size() >= most_ && !failure_ && !abandoned_) freed_cv_.wait(lock_);
    return free_block();
}

void BlockQueue::put_filled(Block* block) {
    const MutexLock hold(lock_);
    filled_.push_back(block);
    // One block serves one user, so one waiter is woken; the calls that end the waiting wake all.
    filled_cv_.notify_one();
}

void BlockQueue::finish() {
    const MutexLock hold(lock_);
    finished_ = true;
    filled_cv_.notify_all();
}

void BlockQueue::wait_all_back() {
    const MutexLock hold(lock_);
    while (free_.size() != blocks_.size() && !failure_) freed_cv_.wait(lock_);
    if (failure_) std::rethrow_exception(failure_);
}

BlockQueue::Block* BlockQueue::filled_block() {
    if (abandoned_ || filled_.empty()) return nullptr;
    Block* block = filled_.front();
    filled_.pop_front();
    return block;
}

BlockQueue::Block* BlockQueue::try_take_filled() {
    const MutexLock hold(lock_);
    return filled_block();
}

BlockQueue::Block* BlockQueue::take_filled() {
    const MutexLock hold(lock_);
    while (filled_.empty() && !finished_ && !failure_ && !abandoned_) filled_cv_.wait(lock_);
    Block* block = filled_block();
    // Abandoning wins over a failure: users who stopped get nullptr, not an exception.
    if (block == nullptr && failure_ && !abandoned_) std::rethrow_exception(failure_);
    return block;
}

void BlockQueue::give_back(Block* block) {
    const MutexLock hold(lock_);
    free_.push_back(block);
    freed_cv_.notify_one();
}

void BlockQueue::abandon() {
    const MutexLock hold(lock_);
    abandoned_ = true;
    filled_cv_.notify_all();
    freed_cv_.notify_all();
}

void BlockQueue::fail(std::exception_ptr failure) {
    const MutexLock hold(lock_);
    if (!failure_) failure_ = std::move(failure);
    filled_cv_.notify_all();
    freed_cv_.notify_all();
}

}  // namespace hashsift_server
