// The standard-input line reader fed any bytes in any chunks, with or without
// a read error: the lines it hands out, joined back, are the bytes read, and
// each line's "plain" flag is right.
#include "driver/line_reader.h"
#include "fuzz_support.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace hashsift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    // Repeating the payload makes streams longer than the reader's first
    // buffer, so its growing and moving is reached with small inputs.
    const std::size_t repeats = 1 + input.small(63);
    const bool read_error = input.flag();
    std::vector<std::size_t> chunks;
    for (int i = 0; i < 8; ++i) chunks.push_back(1 + input.medium(70000));
    std::string stream;
    for (std::size_t i = 0; i < repeats; ++i) stream.append(input.rest());

    std::size_t offset = 0;
    std::size_t reads = 0;
    LineReader reader([&](char* buffer, std::size_t room) -> long {
        if (offset == stream.size()) return read_error ? -1 : 0;
        const std::size_t n = std::min({room, chunks[reads++ % chunks.size()], stream.size() - offset});
        std::copy_n(stream.data() + offset, n, buffer);
        offset += n;
        return static_cast<long>(n);
    });

    std::string joined;
    LineReader::Line line{};
    LineReader::Status status;
    while ((status = reader.next(line)) == LineReader::Status::line) {
        const std::string_view text(line.data, line.size);
        FUZZ_CHECK(text.find('\n') == std::string_view::npos);
        const bool plain = text.find('\r') == std::string_view::npos &&
                           text.find('\0') == std::string_view::npos;
        FUZZ_CHECK(line.plain == plain);
        joined.append(text);
        joined.push_back('\n');
    }
    FUZZ_CHECK(status == (read_error ? LineReader::Status::error : LineReader::Status::end));
    // A last line without a line feed still counts as a line.
    if (!stream.empty() && stream.back() != '\n') stream.push_back('\n');
    FUZZ_CHECK(joined == stream);
    FUZZ_CHECK(reader.next(line) == status);
    return 0;
}
