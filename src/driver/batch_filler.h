// Standard input judged line by line into batches of accepted lines.
#pragma once

#include "core/hash_batch.h"
#include "driver/line_reader.h"

#include <string_view>

namespace hashsift {

enum class InputEncoding { plain, utf8_bom, utf16 };
InputEncoding detect_encoding(std::string_view first_line);

// Why filling a batch stopped.
enum class InputEnding {
    full,        // 4096 lines; more input may follow
    end,         // the input ended (the batch may be empty)
    read_error,  // standard input could not be read past this batch
    utf16,       // the first line shows UTF-16 text; the batch is empty
    nul,         // a NUL byte stands in the line after this batch's lines
    later,       // filling without waiting, no more input was at hand
};

// What the lines read so far showed; final once filling has met the end of
// the input or a read error.
struct InputTally {
    bool looked_up_any = false;  // a line was accepted
    bool rejected_text = false;  // a rejected line held more than spaces and tabs
};

class BatchFiller {
public:
    BatchFiller(LineReader::Source source, LineReader::Ready ready);
    // Adds lines to the batch until it is full or the input ends, or, when
    // wait is false, until no more input is at hand.
    InputEnding fill(HashBatch& batch, bool wait);
    const InputTally& tally() const { return tally_; }

private:
    LineReader reader_;
    InputTally tally_;
    bool first_line_ = true;
};

}  // namespace hashsift
