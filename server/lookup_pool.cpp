#include "server/lookup_pool.h"

namespace hashsift_server {

LookupPool::LookupPool(unsigned threads) : parts_(threads > 1 ? threads : 1) {
    helpers_.reserve(parts_ - 1);
    for (std::size_t part = 1; part < parts_; ++part) helpers_.emplace_back([this, part] { help(part); });
}

LookupPool::~LookupPool() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    start_.notify_all();
    helpers_.clear();  // joins
}

void LookupPool::help(std::size_t part) {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        start_.wait(hold, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const Job* job = job_;
        hold.unlock();
        (*job)(part, parts());
        hold.lock();
        if (--running_ == 0) done_.notify_one();
    }
}

void LookupPool::run(const Job& job) {
    if (helpers_.empty()) {
        job(0, 1);
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        job_ = &job;
        running_ = helpers_.size();
        ++generation_;
    }
    start_.notify_all();
    job(0, parts());
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return running_ == 0; });
}

}  // namespace hashsift_server
