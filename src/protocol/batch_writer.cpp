#include "protocol/batch_writer.h"

#include "platform/platform.h"
#include "wire/protocol_facts.h"

#include <utility>

namespace hashsift {

namespace {
// Each line goes to at most one output; it is written out with deliver().
void route(const HashBatch& batch, const std::string& answer, const Routing& routing) {
    const bool to_files = routing.known_out != nullptr || routing.unknown_out != nullptr;
    for (std::size_t j = 0; j < batch.size(); ++j) {
        const bool known = answer[j] == wire::known_answer;
        if (!to_files) {
            if (known == routing.show_known) routing.standard_output.write(batch.output_line(j));
        } else if (known) {
            if (routing.known_out != nullptr) routing.known_out->write(batch.output_line(j));
        } else if (routing.unknown_out != nullptr) {
            routing.unknown_out->write(batch.output_line(j));
        }
    }
}

// Hands the batch's lines to the system, so that whoever reads an output sees
// each batch as soon as it is answered. Returns false when an output has lost
// a line; its stream remembers that, and it is reported when the run ends.
bool deliver(const Routing& routing) {
    bool delivered = routing.standard_output.flush();
    if (routing.known_out != nullptr) delivered &= routing.known_out->flush();
    if (routing.unknown_out != nullptr && routing.unknown_out != routing.known_out)
        delivered &= routing.unknown_out->flush();
    return delivered;
}
}  // namespace

BatchWriter::BatchWriter(const Routing& routing, Mode mode)
    : routing_(routing), mode_(mode),
      thread_(mode == Mode::own_thread ? std::thread([this] { run(); }) : std::thread()) {}

BatchWriter::~BatchWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool BatchWriter::wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queued_ < batches_in_flight || failed_batch_ != 0; });
    return failed_batch_ == 0;
}

void BatchWriter::hand_over(HashBatch& batch, std::string& answer) {
    platform::hold_interrupts();
    if (mode_ == Mode::caller) {
        {
            const std::lock_guard lock(mutex_);
            ++handed_;
        }
        write_out(batch, answer);
    } else {
        {
            const std::lock_guard lock(mutex_);
            Slot& slot = slots_[(first_queued_ + queued_) % batches_in_flight];
            std::swap(slot.batch, batch);
            slot.answer.swap(answer);
            ++queued_;
            ++handed_;
        }
        work_.notify_one();
    }
    batch.clear();
}

void BatchWriter::wait_until_written() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queued_ == 0; });
}

std::size_t BatchWriter::batches_handed() const {
    const std::lock_guard lock(mutex_);
    return handed_;
}

std::size_t BatchWriter::first_failed_batch() const {
    const std::lock_guard lock(mutex_);
    if (fault_) std::rethrow_exception(fault_);
    return failed_batch_;
}

void BatchWriter::write_out(const HashBatch& batch, const std::string& answer) {
    // Only the writing side records a failure, so it reads it unlocked.
    bool lost = false;
    std::exception_ptr fault;
    if (failed_batch_ == 0) {
        try {
            route(batch, answer, routing_);
            lost = !deliver(routing_);
        } catch (...) {
            fault = std::current_exception();
        }
    }
    // Before the batch counts as written: when an interrupt waits for it,
    // the process ends here, before the run can go on to its goodbye.
    platform::release_interrupts();
    {
        const std::lock_guard lock(mutex_);
        ++written_;
        if ((lost || fault) && failed_batch_ == 0) {
            failed_batch_ = written_;
            fault_ = fault;
        }
        if (mode_ == Mode::own_thread) {
            first_queued_ = (first_queued_ + 1) % batches_in_flight;
            --queued_;
        }
    }
    room_.notify_all();
}

void BatchWriter::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return queued_ > 0 || stopping_; });
            if (queued_ == 0) return;
        }
        // The handing side fills another slot meanwhile, never this one.
        const Slot& slot = slots_[first_queued_];
        write_out(slot.batch, slot.answer);
    }
}

}  // namespace hashsift
