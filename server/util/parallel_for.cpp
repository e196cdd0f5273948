#include "server/util/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace hashsift_server {

unsigned cores_up_to(unsigned cap) {
    // hardware_concurrency may return 0 when the number is unknown, and a cap of 0 would put the
    // upper bound of clamp below its lower one.
    return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(cap, 1u));
}

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body,
                  const std::function<void()>& watch, unsigned watch_interval_ms) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> working{0};
    // The first failure, kept by whichever thread claims `failed` first:
    // nothing that can throw, so a failure never escapes a helper's thread.
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    auto keep_failure = [&]() noexcept {
        if (!failed.exchange(true)) failure = std::current_exception();
    };
    auto work = [&]() noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count || failed.load(std::memory_order_relaxed)) break;
            try {
                body(i);
            } catch (...) {
                keep_failure();
            }
        }
        working.fetch_sub(1, std::memory_order_release);
    };
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), count);
    const std::size_t helpers_wanted = watch ? workers : workers - 1;
    {
        // Fork-join: the helpers and the caller claim items from `next`.
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(helpers_wanted);
            for (std::size_t h = 0; h < helpers_wanted; ++h) {
                working.fetch_add(1, std::memory_order_relaxed);
                try {
                    helpers.emplace_back(work);
                } catch (...) {
                    working.fetch_sub(1, std::memory_order_relaxed);
                    throw;
                }
            }
        } catch (const std::system_error&) {
            // Fewer helpers then; those that run share the rest.
        }
        if (watch && !helpers.empty()) {
            while (working.load(std::memory_order_acquire) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
                try {
                    watch();
                } catch (...) {
                    // The helpers begin no further item; theirs are waited for.
                    keep_failure();
                    break;
                }
            }
        } else {
            working.fetch_add(1, std::memory_order_relaxed);
            work();
        }
    }  // joins the helpers
    if (failure) std::rethrow_exception(failure);
}

}  // namespace hashsift_server
