#include "server/lookup/lookup_helpers.h"

#include <algorithm>

#include "server/lookup/lookup_threads.h"

namespace hashsift_server {

LookupHelpers::LookupHelpers(unsigned threads) {
    threads = std::min(threads, max_lookup_threads);
    if (threads > 1) pool_ = std::make_unique<LookupPool>(threads);
}

LookupHelpers::Loan::Loan(LookupHelpers* helpers) noexcept : helpers_(helpers) {
    if (!helpers_ || !helpers_->pool_) return;
    // The borrower itself is at work: any other means the server is busy.
    if (helpers_->at_work_.load(std::memory_order_relaxed) > 1) return;
    if (helpers_->lent_.exchange(true, std::memory_order_acquire)) return;
    pool_ = helpers_->pool_.get();
}

LookupHelpers::Loan::~Loan() {
    if (pool_) helpers_->lent_.store(false, std::memory_order_release);
}

}  // namespace hashsift_server
