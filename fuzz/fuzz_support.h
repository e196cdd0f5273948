// What every fuzz target shares: reading its choices out of the input bytes,
// and a check that stops the run where a rule is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A failed check is a finding: the input that broke it is kept as a crash.
#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// Takes numbers off the front of the input; whatever is left is the payload.
class FuzzData {
public:
    FuzzData(const std::uint8_t* data, std::size_t size)
        : text_(reinterpret_cast<const char*>(data), size) {}

    // A number in [0, limit], from one byte or two; 0 once the input is used up.
    std::size_t small(std::size_t limit) { return take(1) % (limit + 1); }
    std::size_t medium(std::size_t limit) { return take(2) % (limit + 1); }
    bool flag() { return take(1) & 1; }

    std::string_view rest() const { return text_; }
    // The first count bytes of what is left (fewer at the end), removed.
    std::string_view bytes(std::size_t count) {
        const std::string_view part = text_.substr(0, count);
        text_.remove_prefix(part.size());
        return part;
    }

private:
    std::size_t take(std::size_t width) {
        std::size_t value = 0;
        for (std::size_t i = 0; i < width && !text_.empty(); ++i) {
            value = value << 8 | static_cast<unsigned char>(text_.front());
            text_.remove_prefix(1);
        }
        return value;
    }

    std::string_view text_;
};
