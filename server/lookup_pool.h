// Runs one job in parts on several threads at once and waits for all of them.
// A lookup is bound by memory latency; more cores keep more loads in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace hashsift_server {

class LookupPool {
public:
    // job(part, parts) for part in [0, parts); part 0 runs on the caller.
    using Job = std::function<void(std::size_t part, std::size_t parts)>;

    // After a job a helper stays awake this long for the next one before it
    // sleeps: a client's queries come a few hundred microseconds apart, and
    // waking a sleeping thread costs about as long as its share of a query.
    static constexpr std::chrono::microseconds stay_awake{2000};

    // threads counts the caller: 1 means no helper thread at all.
    explicit LookupPool(unsigned threads);
    ~LookupPool();
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    std::size_t parts() const noexcept { return parts_; }
    void run(const Job& job);

private:
    void help(std::size_t part);

    const std::size_t parts_;
    // A new job is published by a new generation; the helpers' count of
    // parts still running tells the caller when all are done.
    std::atomic<std::size_t> generation_{0};
    std::atomic<std::size_t> running_{0};
    std::atomic<bool> stopping_{false};
    const Job* job_ = nullptr;  // written before generation_ moves on
    std::vector<std::jthread> helpers_;
};

}  // namespace hashsift_server
