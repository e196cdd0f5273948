// Runs one job in parts on several threads at once and waits for all of them
// (fork-join, each part claimed from one shared counter by whichever thread
// comes first). A lookup is bound by memory latency; more cores keep more
// loads in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace hashsift_server {

class LookupPool {
public:
    // job(part, parts) for part in [0, parts), each part on whichever thread
    // claims it first, the caller among them.
    using Job = std::function<void(std::size_t part, std::size_t parts)>;

    // After a job a helper stays awake this long for the next one before it
    // sleeps. Spinning between queries would hold cores that the serving
    // loops need, so helpers sleep at once; one woken late takes only what
    // is left, and with small parts the caller waits at most for one.
    static constexpr std::chrono::microseconds stay_awake{0};
    // How long the caller spins for the parts that helpers have begun: they
    // end about when its own do.
    static constexpr std::chrono::microseconds parts_wait{2000};

    // threads counts the caller: 1 means no helper thread at all.
    explicit LookupPool(unsigned threads);
    ~LookupPool();
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    // One part per thread, the caller's included.
    std::size_t parts() const noexcept { return parts_; }
    // The most parts a job can have. More parts than threads keep the wait
    // for a helper that starts late to one small part.
    static constexpr std::size_t max_parts = 255;
    // Returns when every part has run; parts is at most max_parts. A part
    // that throws, on whichever thread, has what it threw rethrown here once
    // every part is done (the first, when several throw).
    void run(const Job& job, std::size_t parts);
    void run(const Job& job) { run(job, parts()); }

private:
    void help();
    // Claims and runs parts of the job that `claims` announces until none is
    // left unclaimed; returns the last value of claims_ it saw.
    std::uint64_t run_parts(std::uint64_t claims) noexcept;
    void keep_failure() noexcept;

    // claims_ holds the job's generation, its number of parts and the next
    // part nobody has claimed yet. A thread claims a part by moving that on,
    // so a thread that comes late takes nothing, and a helper that a busy
    // machine has not scheduled never holds the caller up: the caller runs
    // the parts nobody took.
    static constexpr unsigned field_bits = 8;  // parts and next, each below 256
    static constexpr std::uint64_t field_mask = (std::uint64_t{1} << field_bits) - 1;
    static constexpr std::uint64_t one_generation = std::uint64_t{1} << (2 * field_bits);

    const std::size_t parts_;
    std::atomic<std::uint64_t> claims_{0};
    std::atomic<std::size_t> done_{0};
    // A part of the current job threw: failure_ holds what, written by the
    // first that did before its part counts as done, read by the caller
    // once every part is.
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    std::atomic<bool> stopping_{false};
    // Written before claims_ announces a job, read after a claim of its part:
    // it cannot change while a part of it is unfinished.
    const Job* job_ = nullptr;
    std::vector<std::jthread> helpers_;
};

}  // namespace hashsift_server
