#include "server/lookup_pool.h"

namespace hashsift_server {

namespace {

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until value differs from old: spinning for a while, then asleep.
// Kept out of line so that a profile shows the waiting as such.
template <typename T>
[[gnu::noinline]] T wait_for_change(const std::atomic<T>& value, T old, std::chrono::microseconds spin) {
    const auto give_up = std::chrono::steady_clock::now() + spin;
    for (unsigned round = 0;; ++round) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        // The clock is read once in a while only: it costs more than a pause.
        if (round % 64 == 63 && std::chrono::steady_clock::now() >= give_up) break;
        relax();
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

}  // namespace

LookupPool::LookupPool(unsigned threads) : parts_(threads > 1 ? threads : 1) {
    helpers_.reserve(parts_ - 1);
    for (std::size_t part = 1; part < parts_; ++part) helpers_.emplace_back([this, part] { help(part); });
}

LookupPool::~LookupPool() {
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    helpers_.clear();  // joins
}

void LookupPool::help(std::size_t part) {
    std::size_t seen = 0;
    for (;;) {
        seen = wait_for_change(generation_, seen, stay_awake);
        if (stopping_.load(std::memory_order_acquire)) return;
        (*job_)(part, parts());
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_one();
    }
}

void LookupPool::run(const Job& job) {
    if (helpers_.empty()) {
        job(0, 1);
        return;
    }
    job_ = &job;
    running_.store(helpers_.size(), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    job(0, parts());
    // The parts are of one size, so the helpers are about done as well.
    std::size_t left = running_.load(std::memory_order_acquire);
    while (left != 0) left = wait_for_change(running_, left, stay_awake);
}

}  // namespace hashsift_server
