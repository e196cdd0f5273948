#include "server/lookup/lookup_pool.h"

#include <algorithm>
#include <utility>

namespace hashsift_server {

namespace {

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until value differs from old: spinning for a while, then asleep
// (spin-then-park, the sleep a futex wait through std::atomic::wait).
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

LookupPool::LookupPool(unsigned threads)
    : parts_(std::clamp<std::size_t>(threads, 1, field_mask)) {
    helpers_.reserve(parts_ - 1);
    for (std::size_t helper = 1; helper < parts_; ++helper) helpers_.emplace_back([this] { help(); });
}

LookupPool::~LookupPool() {
    stopping_.store(true, std::memory_order_release);
    claims_.fetch_add(one_generation, std::memory_order_release);
    claims_.notify_all();
    helpers_.clear();  // joins
}

void LookupPool::help() {
    std::uint64_t seen = 0;
    // The stop may be seen by the wait or by a failed claim: checked after both.
    while (!stopping_.load(std::memory_order_acquire)) {
        seen = run_parts(wait_for_change(claims_, seen, stay_awake));
    }
}

void LookupPool::keep_failure() noexcept {
    if (!failed_.exchange(true, std::memory_order_acq_rel)) failure_ = std::current_exception();
}

std::uint64_t LookupPool::run_parts(std::uint64_t claims) noexcept {
    for (;;) {
        const std::size_t parts = (claims >> field_bits) & field_mask;
        const std::size_t part = claims & field_mask;
        if (part >= parts) return claims;
        if (!claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            continue;  // claims now holds the newer value
        }
        // Nothing leaves a helper's thread: what a part throws goes to the caller.
        try {
            (*job_)(part, parts);
        } catch (...) {
            keep_failure();
        }
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) done_.notify_one();
        ++claims;
    }
}

void LookupPool::run(const Job& job, std::size_t parts) {
    parts = std::min(parts, max_parts);
    if (helpers_.empty() || parts <= 1) {
        for (std::size_t part = 0; part < parts; ++part) job(part, parts);
        return;
    }
    job_ = &job;
    done_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    const std::uint64_t generation = claims_.load(std::memory_order_relaxed) & ~(one_generation - 1);
    const std::uint64_t announced = generation + one_generation + (std::uint64_t{parts} << field_bits);
    claims_.store(announced, std::memory_order_release);
    claims_.notify_all();
    run_parts(announced);
    // Only parts that helpers have begun are left: they end about now.
    std::size_t done = done_.load(std::memory_order_acquire);
    while (done != parts) done = wait_for_change(done_, done, parts_wait);
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace hashsift_server
