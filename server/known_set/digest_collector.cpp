#include "server/known_set/digest_collector.h"

#include <utility>

#include "server/known_set/sorted_runs.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

void DigestBudget::change(std::int64_t delta) noexcept {
    const std::uint64_t now = held_.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed) +
                              static_cast<std::uint64_t>(delta);
    if (delta <= 0) return;
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

DigestCollector::DigestCollector(KindSet kinds, DigestBudget* budget)
    : DigestCollector(kinds, budget, budget != nullptr ? budget->threads_ : 1) {}

DigestCollector::DigestCollector(KindSet kinds, DigestBudget* budget, unsigned spill_threads)
    : kinds_(kinds), spill_threads_(spill_threads) {
    attach(budget);
}

DigestCollector::~DigestCollector() { detach(); }

DigestCollector::DigestCollector(DigestCollector&& other) noexcept
    : md5(std::move(other.md5)), sha1(std::move(other.sha1)), sha256(std::move(other.sha256)),
      kinds_(other.kinds_), other_kinds_(std::exchange(other.other_kinds_, 0)),
      spill_threads_(other.spill_threads_) {
    // The room moved here is counted again from here; the other is left
    // empty and without a budget.
    DigestBudget* budget = other.budget_;
    other.detach();
    attach(budget);
}

DigestCollector& DigestCollector::operator=(DigestCollector&& other) noexcept {
    if (this == &other) return *this;
    detach();
    md5 = std::move(other.md5);
    sha1 = std::move(other.sha1);
    sha256 = std::move(other.sha256);
    kinds_ = other.kinds_;
    other_kinds_ = std::exchange(other.other_kinds_, 0);
    spill_threads_ = other.spill_threads_;
    DigestBudget* budget = other.budget_;
    other.detach();
    attach(budget);
    return *this;
}

void DigestCollector::attach(DigestBudget* budget) {
    budget_ = budget;
    if (budget_ == nullptr) return;
    budget_->collectors_.fetch_add(1, std::memory_order_relaxed);
    md5.watch(this);
    sha1.watch(this);
    sha256.watch(this);
}

void DigestCollector::detach() noexcept {
    if (budget_ == nullptr) return;
    md5.watch(nullptr);
    sha1.watch(nullptr);
    sha256.watch(nullptr);
    budget_->change(-static_cast<std::int64_t>(held_.exchange(0, std::memory_order_relaxed)));
    budget_->collectors_.fetch_sub(1, std::memory_order_relaxed);
    budget_ = nullptr;
}

void DigestCollector::held_changed(std::int64_t delta) noexcept {
    held_.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
    budget_->change(delta);
}

void DigestCollector::before_growth(std::uint64_t bytes) {
    if (!budget_->fits(bytes)) budget_reached(bytes);
}

void DigestCollector::budget_reached(std::uint64_t more) {
    if (budget_->runs_ == nullptr) throw DigestBudget::Exceeded(budget_->held() + more);
    // The collector that reaches the budget spills when it holds a fair
    // share of it; a small one (a reading thread just begun, beside others
    // that hold much) grows on, and one of those others spills at its next
    // growth. So the budget is passed by at most a quarter of it.
    const unsigned collectors = std::max(1u, budget_->collectors_.load(std::memory_order_relaxed));
    if (held() >= budget_->bytes_ / (4 * collectors)) budget_->runs_->spill(*this, spill_threads_);
}

void DigestCollector::reserve(HashKind kind, std::uint64_t count) {
    if (!wants(kind)) return;
    const auto make_room = [&] {
        if (kind == HashKind::md5) md5.reserve(count);
        else if (kind == HashKind::sha1) sha1.reserve(count);
        else sha256.reserve(count);
    };
    if (budget_ == nullptr) return make_room();
    // Reading threads hint at once as they start: each takes at most half
    // of what is left, and of its share among the collectors.
    const std::lock_guard hold(budget_->hints_);
    const std::uint64_t left = budget_->bytes_ - std::min(budget_->bytes_, budget_->held());
    const unsigned collectors = std::max(1u, budget_->collectors_.load(std::memory_order_relaxed));
    const std::uint64_t room = std::min(left / 2, budget_->bytes_ / (2 * collectors)) / digest_size(kind);
    // The shards' room for count more is about count * 9 / 8 + 4096
    // digests (DigestShards::reserve).
    if (room <= 4096) return;
    count = std::min<std::uint64_t>(count, (room - 4096) / 9 * 8);
    make_room();
}

void DigestCollector::absorb(const std::vector<DigestCollector*>& others, unsigned threads) {
    std::vector<DigestShards<16>*> md5s;
    std::vector<DigestShards<20>*> sha1s;
    std::vector<DigestShards<32>*> sha256s;
    for (DigestCollector* other : others) {
        md5s.push_back(&other->md5);
        sha1s.push_back(&other->sha1);
        sha256s.push_back(&other->sha256);
        other_kinds_ += std::exchange(other->other_kinds_, 0);
    }
    // Shard by shard, so the copies run on all threads at once.
    parallel_for(3 * 256, threads, [&](std::size_t s) {
        if (s < 256) md5.absorb_shard(s, md5s);
        else if (s < 512) sha1.absorb_shard(s - 256, sha1s);
        else sha256.absorb_shard(s - 512, sha256s);
    });
    md5.absorb_counts(md5s);
    sha1.absorb_counts(sha1s);
    sha256.absorb_counts(sha256s);
    // The shards moved here freed theirs as they went, so the budget holds
    // about what it held; a spill, if one is due, is made once they are in.
    if (budget_ != nullptr && !budget_->fits(0)) budget_reached(0);
}

void DigestCollector::sort_unique(unsigned threads) {
    md5.sort_unique(threads);
    sha1.sort_unique(threads);
    sha256.sort_unique(threads);
}

void DigestCollector::release_all() {
    for (std::size_t first = 0; first < 256; ++first) {
        md5.release(first);
        sha1.release(first);
        sha256.release(first);
    }
}

}  // namespace hashsift_server
