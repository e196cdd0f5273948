// What client and server agree on about the lookup protocol: every word
// either side sends and the rule for a hash word, in one place, so the two
// programs cannot drift apart. Standard C++ only: the Windows client builds
// it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hashsift::wire {

// The most hashes one query line carries.
inline constexpr std::size_t batch_size = 4096;

// The lengths of a hash word in hex digits: MD5, SHA-1, SHA-256.
inline constexpr std::size_t md5_digits = 32;
inline constexpr std::size_t sha1_digits = 40;
inline constexpr std::size_t sha256_digits = 64;
inline constexpr std::size_t longest_hash = sha256_digits;

// Every line, request or reply, ends so; a reader takes a line feed alone too.
inline constexpr std::string_view line_end = "\r\n";

// The requests: "Version: 2.0" first, then "query H1 H2 ..." or "STATUS",
// and "BYE", which has no reply, last.
inline constexpr std::string_view version_command = "Version:";
inline constexpr std::string_view protocol_version = "2.0";
inline constexpr std::string_view query_command = "query";
inline constexpr std::string_view status_command = "STATUS";
inline constexpr std::string_view bye_command = "BYE";

// A request line as sent: its words and the line end.
inline std::string request_line(std::string_view words) {
    std::string line(words);
    line += line_end;
    return line;
}

// The longest legal request line, its CR LF included: a query of a full
// batch of SHA-256 hashes, each behind one space.
inline constexpr std::size_t longest_query_line =
    query_command.size() + batch_size * (1 + longest_hash) + line_end.size();
static_assert(longest_query_line == 266'247);

// Every reply starts with ok_word (the request was answered: "OK" to the
// version line) or with refusal_word: "NOT OK" to a query without a word,
// "NOT SUPPORTED" to a request the server does not know.
inline constexpr std::string_view ok_word = "OK";
inline constexpr std::string_view refusal_word = "NOT";
inline constexpr std::string_view not_ok_reply = "NOT OK";
inline constexpr std::string_view not_supported_reply = "NOT SUPPORTED";
static_assert(not_ok_reply.starts_with(refusal_word) && not_ok_reply[refusal_word.size()] == ' ');
static_assert(not_supported_reply.starts_with(refusal_word) && not_supported_reply[refusal_word.size()] == ' ');

// The answer to a query: ok_word, a space, then one character per word of
// the query, in its order.
inline constexpr char unknown_answer = '0';
inline constexpr char known_answer = '1';
static_assert(known_answer == unknown_answer + 1);
// Without a branch, for the lookup loops.
inline constexpr char answer(bool known) noexcept { return static_cast<char>(unknown_answer + known); }

// The STATUS reply: "OK COUNT KIND CLIENTS UPTIME LOAD1 LOAD5 LOAD15", each
// word at its place.
namespace status_word {
inline constexpr std::size_t count = 1;       // distinct hashes served
inline constexpr std::size_t kind = 2;        // one of the kind names below
inline constexpr std::size_t clients = 3;     // connections open, the asking one included
inline constexpr std::size_t uptime = 4;      // seconds since the server started listening
inline constexpr std::size_t first_load = 5;  // the 1, 5 and 15 minute load averages
inline constexpr std::size_t words = 8;
}  // namespace status_word

// The kind a STATUS reply names: that of every hash served, or mixed_name
// (also for none).
inline constexpr std::string_view md5_name = "MD5";
inline constexpr std::string_view sha1_name = "SHA-1";
inline constexpr std::string_view sha256_name = "SHA-256";
inline constexpr std::string_view mixed_name = "MIXED";

namespace detail {
// Arithmetic tests over a fixed length without an early exit, so the compiler
// checks many characters per instruction.
template <std::size_t length>
inline bool all_hex(const char* text) noexcept {
    unsigned char bad = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
        const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 6;
        bad |= static_cast<unsigned char>((digit | letter) ^ 1);
    }
    return bad == 0;
}
}  // namespace detail

// The hash-word rule: exactly 32, 40 or 64 hex digits, either case. The
// server's decoder, which checks as it decodes, is held equal to it by its
// tests, byte by byte.
inline bool is_hash_word(std::string_view word) noexcept {
    switch (word.size()) {
        case md5_digits: return detail::all_hex<md5_digits>(word.data());
        case sha1_digits: return detail::all_hex<sha1_digits>(word.data());
        case sha256_digits: return detail::all_hex<sha256_digits>(word.data());
        default: return false;
    }
}

}  // namespace hashsift::wire
