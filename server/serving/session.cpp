#include "server/serving/session.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace hashsift_server {

namespace {

namespace wire = hashsift::wire;
using wire::line_end;

// True when text starts with a word of exactly length bytes. The test for a
// space inside runs over the whole length without an early exit, so the
// compiler checks many bytes per instruction.
template <std::size_t length>
bool starts_with_word_of(std::string_view text) noexcept {
    if (text.size() < length || (text.size() > length && text[length] != ' ')) return false;
    unsigned char spaces = 0;
    for (std::size_t i = 0; i < length; ++i) spaces |= static_cast<unsigned char>(text[i] == ' ');
    return spaces == 0;
}

// The bit of the kind whose hashes have this many digits (at its
// kind_number), 0 for none.
constexpr unsigned kind_bit_of_length(std::size_t length) noexcept {
    const std::optional<HashKind> kind = kind_of_hex_length(length);
    return kind ? 1u << kind_number(*kind) : 0;
}

// The length of text's first word. The words of a query are nearly always
// hashes of one length, so the length of the word before is tried first.
// A word of another length adds the bit of its kind to kind_bits, so that
// the kinds a query asks for are gathered where nothing else is done: a
// word as long as the one before adds nothing new.
std::size_t first_word_length(std::string_view text, std::size_t length_before, unsigned& kind_bits) noexcept {
    switch (length_before) {
    case wire::md5_digits: if (starts_with_word_of<wire::md5_digits>(text)) return wire::md5_digits; break;
    case wire::sha1_digits: if (starts_with_word_of<wire::sha1_digits>(text)) return wire::sha1_digits; break;
    case wire::sha256_digits: if (starts_with_word_of<wire::sha256_digits>(text)) return wire::sha256_digits; break;
    default: break;
    }
    const std::size_t length = std::min(text.find(' '), text.size());
    kind_bits |= kind_bit_of_length(length);
    return length;
}

// The spaces in text. Counted in blocks of at most 255 bytes into a byte
// each, which the compiler turns into vector code of a few instructions for
// 16 bytes; std::count's count of machine words it widens every byte to.
std::size_t count_spaces(std::string_view text) noexcept {
    constexpr std::size_t block = 224;  // a multiple of the vectors' 16 and 32 bytes
    std::size_t spaces = 0;
    for (std::size_t at = 0; at < text.size(); at += block) {
        const std::size_t end = std::min(text.size(), at + block);
        std::uint8_t in_block = 0;
        for (std::size_t i = at; i < end; ++i) in_block += static_cast<std::uint8_t>(text[i] == ' ');
        spaces += in_block;
    }
    return spaces;
}

// The length of every word of a query whose words all have one hash
// length and lie one space apart, with no other space (none doubled, none
// at either end): they lie at a fixed stride, and are looked up where they
// are, without a split. 0 for any other query. It costs a search for the
// first space, a look at each word's end and a count of the spaces, which
// the compiler turns into vector code: less than splitting the words.
std::size_t stride_digits(std::string_view hashes) noexcept {
    const std::size_t length = std::min(hashes.find(' '), hashes.size());
    if (!kind_of_hex_length(length)) return 0;
    const std::size_t stride = length + 1;
    if ((hashes.size() + 1) % stride != 0) return 0;
    const std::size_t words = (hashes.size() + 1) / stride;
    bool spaced = true;
    for (std::size_t at = length; at < hashes.size(); at += stride) spaced &= hashes[at] == ' ';
    if (!spaced) return 0;
    // Each word's end is a space; no space elsewhere means no word holds one.
    return count_spaces(hashes) == words - 1 ? length : 0;
}

// Appends the answers of `count` words to out, as lookup(answers, pool)
// writes them, the -j pool lent where the catalog shares that many words
// over threads; returns what lookup returns.
template <typename Lookup>
std::size_t answer_into(std::string& out, const HashCatalog& catalog, LookupHelpers* helpers, std::size_t count,
                        Lookup&& lookup) {
    const std::size_t at = out.size();
    out.resize(at + count);
    char* answers = out.data() + at;
    if (!catalog.worth_sharing(count)) return lookup(answers, nullptr);
    const LookupHelpers::Loan loan(helpers);
    return lookup(answers, loan.pool());
}

// Replies of up to this size go out beside others; a query of a full batch
// of hashes has one of 4101 bytes.
constexpr std::size_t small_reply = 8 * 1024;
// Input beyond this is held in room for the longest line.
constexpr std::size_t small_input = 16 * 1024;

// Whether the reply to this line may pass small_reply: it holds one
// character per word and a few more, and every word but the last ends at a
// space.
bool may_have_large_reply(std::string_view line) noexcept {
    constexpr std::size_t most_without_words = 64;
    if (line.size() / 2 + most_without_words <= small_reply) return false;
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + most_without_words >
           small_reply;
}

}  // namespace

Session::Session(const std::shared_ptr<const HashCatalog>& catalog, const StatusFigures& figures,
                 LookupHelpers* helpers)
    : catalog_(catalog), figures_(figures), helpers_(helpers) {}

void Session::receive(std::string_view bytes) {
    if (state_ != State::open) return;
    // Short lines grow the buffer step by step; a long one takes room for
    // the longest line at once, so that no step of the growth is left behind
    // in the heap (only the pages used count).
    const std::size_t needed = in_.size() + bytes.size();
    if (needed > in_.capacity()) in_.reserve(needed <= small_input ? std::max(needed, 2 * in_.capacity()) : max_line);
    in_.append(bytes);
    answer_pending();
}

std::size_t Session::input_room() const noexcept {
    return state_ == State::open && in_.size() < max_line ? max_line - in_.size() : 0;
}

void Session::end_of_input() {
    if (state_ != State::open) return;
    state_ = State::closing;
    std::string().swap(in_);
    scanned_ = 0;
}

std::string_view Session::output() const noexcept {
    return std::string_view(out_).substr(out_head_);
}

void Session::consume(std::size_t sent) {
    out_head_ += sent;
    if (out_head_ >= out_.size()) {
        out_.clear();
        out_head_ = 0;
    } else if (out_head_ > out_.size() / 2) {
        out_.erase(0, out_head_);
        out_head_ = 0;
    }
    if (state_ == State::open) answer_pending();
}

bool Session::wants_input() const noexcept {
    return state_ == State::open && output().size() < output_limit && !line_waits_ && in_.size() < max_line;
}

void Session::answer_pending() {
    std::size_t head = 0;  // start of the first unanswered line
    line_waits_ = false;
    while (state_ == State::open && output().size() < output_limit) {
        const auto* base = in_.data();
        const auto* newline =
            static_cast<const char*>(std::memchr(base + scanned_, '\n', in_.size() - scanned_));
        if (!newline) {
            scanned_ = in_.size();
            // Even if a line feed came next, this line would be too long.
            if (in_.size() - head >= max_line) state_ = State::overlong;
            break;
        }
        const std::size_t end = static_cast<std::size_t>(newline - base);
        if (end + 1 - head > max_line) {
            state_ = State::overlong;
            break;
        }
        std::string_view line(base + head, end - head);
        // A line whose reply may be large is answered only once the replies
        // before it have gone, so that what waits for one client stays
        // within the limit plus a small reply, or one large reply alone.
        if (!output().empty() && may_have_large_reply(line)) {
            line_waits_ = true;
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        answer(line);
        head = end + 1;
        scanned_ = head;
    }
    if (state_ != State::open) {
        std::string().swap(in_);
        scanned_ = 0;
        return;
    }
    in_.erase(0, head);
    scanned_ -= head;
}

void Session::answer(std::string_view line) {
    ++stats_.requests;
    // Replies that pile up take room for all the limit lets wait at once,
    // for the same reason as the input.
    if (out_.size() >= small_reply && out_.capacity() < output_limit + small_reply) {
        out_.reserve(output_limit + small_reply);
    }
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    if (command == wire::query_command) {
        answer_query(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
    } else if (command == wire::version_command) {
        out_ += wire::ok_word;
        out_ += line_end;
    } else if (command == wire::status_command) {
        out_ += status_words(*catalog_, figures_.now());
        out_ += line_end;
    } else if (command == wire::bye_command) {
        state_ = State::closing;
    } else {
        out_ += wire::not_supported_reply;
        out_ += line_end;
    }
}

void Session::answer_query(std::string_view hashes) {
    const std::shared_ptr<const HashCatalog> catalog = catalog_;
    const std::size_t mark = out_.size();
    out_ += wire::ok_word;
    out_ += ' ';
    std::size_t count = 0;
    std::uint64_t known = 0;
    bool refused = false;  // a set on disk could not read what a lookup needs
    // The kinds asked for, by the words' lengths.
    unsigned kind_bits = 0;
    if (const std::size_t digits = stride_digits(hashes)) {
        count = (hashes.size() + 1) / (digits + 1);
        kind_bits = kind_bit_of_length(digits);
        const std::size_t found = answer_into(out_, *catalog, helpers_, count, [&](char* answers, LookupPool* pool) {
            return catalog->lookup_at_stride(hashes.data(), digits, count, answers, pool);
        });
        refused = found == HashCatalog::refused;
        known = refused ? 0 : found;
    } else {
        // Words go to the catalog in groups, which is faster than one by one
        // and keeps this buffer bounded however long the line; a full query
        // is one group, so its lookup is split over the threads only once.
        constexpr std::size_t group_size = wire::batch_size;
        std::string_view group[group_size];
        std::size_t grouped = 0;
        auto flush = [&] {
            if (!refused) {
                const std::size_t found = answer_into(out_, *catalog, helpers_, grouped, [&](char* answers, LookupPool* pool) {
                    return catalog->lookup(group, grouped, answers, pool);
                });
                refused = found == HashCatalog::refused;
                if (!refused) known += found;
            }
            count += grouped;
            grouped = 0;
        };
        std::string_view rest = hashes;
        std::size_t length = 0;
        while (!rest.empty()) {
            length = first_word_length(rest, length, kind_bits);
            const std::string_view word = rest.substr(0, length);
            rest.remove_prefix(std::min(length + 1, rest.size()));
            // Runs of spaces make empty words, which are not hashes of the request.
            if (word.empty()) continue;
            group[grouped++] = word;
            if (grouped == group_size) flush();
        }
        flush();
    }
    if (count == 0 || refused) {
        out_.resize(mark);
        out_ += wire::not_ok_reply;
        out_ += line_end;
        return;
    }
    out_ += line_end;
    ++stats_.queries;
    stats_.hashes += count;
    stats_.known += known;
    if (unheld_kinds_asked_.empty()) note_unheld_kinds(*catalog, hashes, kind_bits);
}

void Session::note_unheld_kinds(const HashCatalog& catalog, std::string_view hashes, unsigned kind_bits) {
    unsigned held = 0;
    for (const HashKind kind : all_kinds) held |= catalog.count(kind) != 0 ? 1u << kind_number(kind) : 0;
    const unsigned unheld = kind_bits & ~held;
    if (unheld == 0) return;
    // Only now are the words looked at: a word of a kind's length that is no
    // hash (a digit not hex) asks for no hash of that kind.
    for (std::size_t at = 0; at < hashes.size();) {
        const std::size_t end = std::min(hashes.find(' ', at), hashes.size());
        const std::string_view word = hashes.substr(at, end - at);
        at = end + 1;
        const std::optional<HashKind> kind = kind_of_hex_length(word.size());
        if (kind && (unheld >> kind_number(*kind) & 1) != 0 && wire::is_hash_word(word)) {
            unheld_kinds_asked_.add(*kind);
        }
    }
}

}  // namespace hashsift_server
