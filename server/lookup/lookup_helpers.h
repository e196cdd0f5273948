// The -j threads that one large query may borrow. Sharing a query's lookups
// pays only on an otherwise idle server: while other loops are at work, each
// looks up its own queries on its own core, and no helper takes a core from
// a loop that needs it.
#pragma once

#include <atomic>
#include <memory>

#include "server/lookup/lookup_pool.h"

namespace hashsift_server {

class LookupHelpers {
public:
    // threads counts the borrowing loop's own: 1 means no helper at all.
    explicit LookupHelpers(unsigned threads);

    // Marks a loop at work for its lifetime.
    class AtWork {
    public:
        explicit AtWork(LookupHelpers& helpers) noexcept : helpers_(helpers) {
            helpers_.at_work_.fetch_add(1, std::memory_order_relaxed);
        }
        ~AtWork() { helpers_.at_work_.fetch_sub(1, std::memory_order_relaxed); }
        AtWork(const AtWork&) = delete;
        AtWork& operator=(const AtWork&) = delete;

    private:
        LookupHelpers& helpers_;
    };

    // The helpers for one lookup, while held: lent only to a loop that is
    // the only one at work, and to one loop at a time.
    class Loan {
    public:
        explicit Loan(LookupHelpers* helpers) noexcept;
        ~Loan();
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        LookupPool* pool() const noexcept { return pool_; }

    private:
        LookupHelpers* helpers_;
        LookupPool* pool_ = nullptr;
    };

private:
    std::unique_ptr<LookupPool> pool_;  // the -j threads
    std::atomic<unsigned> at_work_{0};
    std::atomic<bool> lent_{false};
};

}  // namespace hashsift_server
