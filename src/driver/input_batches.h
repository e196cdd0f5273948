// Standard input as batches of accepted lines, read one batch ahead: while
// the server answers one batch, the next is read and judged on a thread of
// its own. Nothing is sent or written from here, at most two batches are
// held, and every batch comes with how the input stood when it was cut, so
// the run meets a read error or the end exactly where it would have met them
// reading one batch at a time.
#pragma once

#include "core/hash_batch.h"
#include "driver/line_reader.h"
#include "protocol/protocol.h"

#include <memory>
#include <string_view>

namespace hashsift {

enum class InputEncoding { plain, utf8_bom, utf16 };
InputEncoding detect_encoding(std::string_view first_line);

// Why a batch ended.
enum class InputEnding {
    full,        // 4096 lines; more input may follow
    end,         // the input ended (the batch may be empty)
    read_error,  // standard input could not be read past this batch
    utf16,       // the first line shows UTF-16 text; the batch is empty
};

// What the lines read so far showed; final once a batch with an ending other
// than full has come.
struct InputTally {
    bool looked_up_any = false;  // a line was accepted
    bool rejected_text = false;  // a rejected line held more than spaces and tabs
};

// Reads lines into the empty batch until it is full or the input ends.
class BatchFiller {
public:
    explicit BatchFiller(LineReader::Source source);
    InputEnding fill(HashBatch& batch);
    const InputTally& tally() const { return tally_; }

private:
    LineReader reader_;
    InputTally tally_;
    bool first_line_ = true;
};

class InputBatches {
public:
    struct Batch {
        const HashBatch& lines;
        const QueryLine& query;  // built when lines were
        InputEnding ending;
        InputTally tally;  // as it stood at the end of this batch
    };

    // Starts reading at once.
    explicit InputBatches(LineReader::Source source);
    // Leaves the reader to stop at its next batch; it may be waiting for input.
    ~InputBatches();
    InputBatches(const InputBatches&) = delete;
    InputBatches& operator=(const InputBatches&) = delete;

    // Waits for the next batch; the one returned before goes back to be
    // refilled. Throws what the reader met (std::bad_alloc for a line larger
    // than memory). Not to be called again after a batch whose ending is not full.
    Batch next();

private:
    struct Shared;
    static void read_ahead(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace hashsift
