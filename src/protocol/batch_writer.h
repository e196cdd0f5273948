// The writing side of a batch run: each answered batch, its lines and its
// answers, is routed to its outputs and written out whole, in the order the
// batches were answered, on a thread of its own, while the run reads, sends
// and awaits the next batch.
#pragma once

#include "core/hash_batch.h"
#include "core/output_stream.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace hashsift {

// Where the lines of an answered batch go.
struct Routing {
    OutputStream& standard_output;
    OutputStream* known_out;  // -K, or nullptr
    OutputStream* unknown_out;  // -U, or nullptr
    bool show_known;
};

class BatchWriter {
public:
    // The batches answered and not yet written out, at most: the one being
    // written. The next batch is sent meanwhile, but its answer is read only
    // once this one is out. An interrupt waits for these (and no more), and
    // they bound the run's memory. One keeps up: a batch's writing takes the
    // writer less time than the run's reading, judging and round trip take
    // (two measured the same, bench/results.md).
    static constexpr std::size_t batches_in_flight = 1;

    enum class Mode { own_thread, caller };

    // With Mode::caller each batch is written out on the thread that hands
    // it over, from its own storage, before hand_over returns. The outputs
    // are the writer's own until it is destroyed.
    explicit BatchWriter(const Routing& routing, Mode mode = Mode::own_thread);
    // Writes out every batch handed over, then stops the thread.
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Waits until a batch can be handed over: fewer than batches_in_flight
    // wait to be written. Returns false, at once, when a batch before has
    // failed: nothing more is written, the run ends.
    bool wait_for_room();
    // Hands over an answered batch (answer: one character per line) after
    // wait_for_room. batch comes back empty (on the writer's thread, with the
    // storage of one written before: nothing is copied); answer is taken.
    // Interrupts are held from here until the batch is written out; once
    // one waits, this never returns (see platform::hold_interrupts).
    void hand_over(HashBatch& batch, std::string& answer);
    // Waits until every batch handed over is written out.
    void wait_until_written();

    // The batches handed over so far; each one's number is its place in
    // that count, from 1.
    std::size_t batches_handed() const;
    // The number of the first batch an output lost lines of, 0 while none
    // has. No later batch is written: a run ends right after that one.
    // Rethrows what escaped the writing, if anything did.
    std::size_t first_failed_batch() const;

private:
    struct Slot {
        HashBatch batch;
        std::string answer;
    };

    // Routes and writes out a batch on the writing side (the writer's
    // thread or the caller's), unless one before it failed, and releases
    // its interrupt hold.
    void write_out(const HashBatch& batch, const std::string& answer);
    void run();

    const Routing routing_;
    const Mode mode_;
    Slot slots_[batches_in_flight];

    mutable std::mutex mutex_;
    std::condition_variable work_;  // a batch was handed over, or the writer is to stop
    std::condition_variable room_;  // a batch was written out
    std::size_t first_queued_ = 0;  // the slot written next
    std::size_t queued_ = 0;
    std::size_t handed_ = 0;
    std::size_t written_ = 0;
    std::size_t failed_batch_ = 0;
    std::exception_ptr fault_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything above is made
};

}  // namespace hashsift
