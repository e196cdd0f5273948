// The decompressor fed any bytes that start like gzip, xz, zstd or bzip2
// data: it never fails but with LoadError naming the format, never hands out
// more than it is asked for, and whether it refuses the data, and what it
// hands out, does not depend on how the input comes or how much is asked
// for at a time.
#include "fuzz_support.h"
#include "server/input/decompress.h"
#include "server/input/source.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace hashsift_server;

namespace {

// Past this much decompressed text two readings are compared as far as
// both went: a few kilobytes of zstd may stand for gigabytes.
constexpr std::size_t most_text = 8 << 20;

struct Outcome {
    std::string text;
    std::string error;
    bool cut_off = false;  // stopped at most_text
};

Outcome decompress(std::string_view data, std::size_t input_piece, std::size_t room) {
    std::size_t at = 0;
    auto input = [&](char* into, std::size_t space) {
        const std::size_t n = std::min({space, input_piece, data.size() - at});
        std::memcpy(into, data.data() + at, n);
        at += n;
        return n;
    };
    Outcome outcome;
    try {
        const auto decompressor = Decompressor::create(detect_compression(data), input, "f", 1);
        std::string buffer(room, '\0');
        for (;;) {
            const std::size_t got = decompressor->read(buffer.data(), room);
            FUZZ_CHECK(got <= room);
            if (got == 0) break;
            outcome.text.append(buffer, 0, got);
            if (outcome.text.size() >= most_text) {
                outcome.text.resize(most_text);
                outcome.cut_off = true;
                break;
            }
        }
    } catch (const LoadError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const std::size_t piece = 1 + input.medium(4095);
    const std::size_t room = 1 + input.medium(65535);
    const std::string_view compressed = input.rest();
    if (detect_compression(compressed) == Compression::none) return 0;
    const Outcome whole = decompress(compressed, compressed.size() + 1, 1 << 20);
    const Outcome split = decompress(compressed, piece, room);
    // What came before an error, or the cut, depends on how much was asked
    // at a time; as far as both went it is the same.
    const std::size_t both = std::min(whole.text.size(), split.text.size());
    FUZZ_CHECK(whole.text.compare(0, both, split.text, 0, both) == 0);
    if (whole.cut_off || split.cut_off) return 0;
    // Damage may be met at another place, and so told by the library in
    // other words; but it is met, and the format is named.
    FUZZ_CHECK(whole.error.empty() == split.error.empty());
    const std::string format = std::string(compression_name(detect_compression(compressed))) + " data";
    if (!whole.error.empty()) {
        FUZZ_CHECK(whole.error.find(format) != std::string::npos);
        FUZZ_CHECK(split.error.find(format) != std::string::npos);
        return 0;
    }
    FUZZ_CHECK(whole.text == split.text);
    return 0;
}
