#include "driver/input_batches.h"

#include "core/hash_line.h"
#include "platform/platform.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace hashsift {

namespace {
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// True when the line holds more than spaces and tabs: text of some kind.
bool has_text(std::string_view line) {
    return line.find_first_not_of(" \t") != std::string_view::npos;
}
}  // namespace

InputEncoding detect_encoding(std::string_view first_line) {
    if (first_line.starts_with(utf8_bom)) return InputEncoding::utf8_bom;
    if (first_line.starts_with("\xFF\xFE") || first_line.starts_with("\xFE\xFF"))
        return InputEncoding::utf16;
    return InputEncoding::plain;
}

BatchFiller::BatchFiller(LineReader::Source source) : reader_(std::move(source)) {}

InputEnding BatchFiller::fill(HashBatch& batch) {
    LineReader::Line raw;
    LineReader::Status status;
    while ((status = reader_.next(raw)) == LineReader::Status::line) {
        if (first_line_) {
            first_line_ = false;
            switch (detect_encoding(std::string_view(raw.data, raw.size))) {
                case InputEncoding::utf16: return InputEnding::utf16;
                case InputEncoding::utf8_bom:
                    raw.data += utf8_bom.size();
                    raw.size -= utf8_bom.size();
                    break;
                case InputEncoding::plain: break;
            }
        }
        const std::string_view line(raw.data, raw.plain ? raw.size : clean_line(raw.data, raw.size));
        const std::optional<HashSpan> hash = find_hash(line);
        if (!hash) {
            if (!tally_.rejected_text) tally_.rejected_text = has_text(line);
            continue;
        }
        tally_.looked_up_any = true;
        batch.append(line, *hash);
        if (batch.full()) return InputEnding::full;
    }
    return status == LineReader::Status::error ? InputEnding::read_error : InputEnding::end;
}

// Two batches change hands: the reader fills an empty one while the run
// holds the other.
struct InputBatches::Shared {
    enum class Slot { empty, filled, held };
    // Each thread's busy fields on cache lines of their own: the reader
    // updates its batch line after line while the run reads the other one.
    static constexpr std::size_t cache_line = 128;
    struct alignas(cache_line) Filling {
        HashBatch batch;
        QueryLine query;
        InputEnding ending = InputEnding::end;
        InputTally tally;
        std::exception_ptr failure;
    };

    explicit Shared(LineReader::Source source) : filler(std::move(source)) {}

    alignas(cache_line) BatchFiller filler;  // used by the reading thread alone
    Filling fillings[2];
    alignas(cache_line) Slot slots[2] = {Slot::empty, Slot::empty};
    std::size_t next_taken = 0;
    bool stopping = false;
    std::mutex lock;
    std::condition_variable changed;
};

InputBatches::InputBatches(LineReader::Source source)
    : shared_(std::make_shared<Shared>(std::move(source))) {
    // Detached, with the state shared: a reader blocked on a terminal or a
    // pipe must never hold up the end of the run.
    std::thread([shared = shared_] { read_ahead(shared); }).detach();
}

InputBatches::~InputBatches() {
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
}

InputBatches::Batch InputBatches::next() {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> hold(s.lock);
    const std::size_t slot = s.next_taken;
    if (s.slots[slot ^ 1] == Shared::Slot::held) {
        s.slots[slot ^ 1] = Shared::Slot::empty;
        s.changed.notify_all();
    }
    s.changed.wait(hold, [&] { return s.slots[slot] == Shared::Slot::filled; });
    s.slots[slot] = Shared::Slot::held;
    s.next_taken = slot ^ 1;
    const Shared::Filling& filled = s.fillings[slot];
    if (filled.failure) std::rethrow_exception(filled.failure);
    return {filled.batch, filled.query, filled.ending, filled.tally};
}

void InputBatches::read_ahead(const std::shared_ptr<Shared>& shared) {
    using Slot = Shared::Slot;
    Shared& s = *shared;
    // Interrupts are the main thread's to take, between whole batches.
    platform::keep_interrupts_off_this_thread();
    for (std::size_t slot = 0;; slot ^= 1) {
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.changed.wait(hold, [&] { return s.stopping || s.slots[slot] == Slot::empty; });
            if (s.stopping) return;
        }
        Shared::Filling& filling = s.fillings[slot];
        HashBatch& batch = filling.batch;
        batch.clear();
        InputEnding ending = InputEnding::end;
        std::exception_ptr failure;
        try {
            ending = s.filler.fill(batch);
            if (!batch.empty()) filling.query.build(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> hold(s.lock);
            filling.ending = ending;
            filling.tally = s.filler.tally();
            filling.failure = failure;
            s.slots[slot] = Slot::filled;
        }
        s.changed.notify_all();
        if (failure || ending != InputEnding::full) return;
    }
}

}  // namespace hashsift
