/*
 * Pulls lines from a LineReader, judges each one and appends those holding a hash to the caller's
 * batch, until the batch is full or the reader stops. The tally and the first-line flag outlive
 * each call, so successive batches continue one input.
 */
#include "driver/batch_filler.h"

#include "core/hash_line.h"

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

BatchFiller::BatchFiller(LineReader::Source source, LineReader::Ready ready)
    : reader_(std::move(source), std::move(ready)) {}

InputEnding BatchFiller::fill(HashBatch& batch, bool wait) {
    // A batch handed in full takes no line from the reader, since a line read here would have no
    // place to go.
    if (batch.full()) return InputEnding::full;
    LineReader::Line raw;
    LineReader::Status status;
    const auto next = [&] { return wait ? reader_.next(raw) : reader_.next_at_hand(raw); };
    while ((status = next()) == LineReader::Status::line) {
        if (first_line_) {
            first_line_ = false;
            switch (detect_encoding(std::string_view(raw.data, raw.size))) {
                case InputEncoding::utf16: return InputEnding::utf16;
                case InputEncoding::utf8_bom:
                    // Steps over the three mark bytes, which would otherwise count as part of the
                    // first word and get a good hash rejected.
                    raw.data += utf8_bom.size();
                    raw.size -= utf8_bom.size();
                    break;
                case InputEncoding::plain: break;
            }
        }
        const std::string_view line(raw.data, raw.plain ? raw.size : clean_line(raw.data, raw.size));
        const std::optional<HashSpan> hash = find_hash(line);
        if (!hash) {
            // Once set, the flag stays set, so later rejected lines need no scan.
            if (!tally_.rejected_text) tally_.rejected_text = has_text(line);
            continue;
        }
        tally_.looked_up_any = true;
        batch.append(line, *hash);
        // Stops before another line is taken; the reader keeps the rest for the next call.
        if (batch.full()) return InputEnding::full;
    }
    switch (status) {
        case LineReader::Status::error: return InputEnding::read_error;
        case LineReader::Status::later: return InputEnding::later;
        case LineReader::Status::nul:
            // A byte-order mark tells more than the NUL after it: UTF-16 with
            // a mark is refused as such.
            if (first_line_ &&
                detect_encoding(std::string_view(raw.data, raw.size)) == InputEncoding::utf16)
                return InputEnding::utf16;
            return InputEnding::nul;
        default: return InputEnding::end;
    }
}

}  // namespace hashsift
