// Runs one job in parts on several threads at once and waits for all of them.
// A lookup is bound by memory latency; more cores keep more loads in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hashsift_server {

class LookupPool {
public:
    // job(part, parts) for part in [0, parts); part 0 runs on the caller.
    using Job = std::function<void(std::size_t part, std::size_t parts)>;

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
    std::mutex lock_;
    std::condition_variable start_;
    std::condition_variable done_;
    const Job* job_ = nullptr;
    std::size_t generation_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> helpers_;
};

}  // namespace hashsift_server
