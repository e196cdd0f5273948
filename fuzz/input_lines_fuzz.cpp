// The standard-input line reader fed any bytes in any chunks, with or without
// a read error: the lines it hands out, joined back, are the bytes read up to
// the line that holds the first NUL (then that line's bytes before the NUL
// come with Status::nul), and each line's "plain" flag is right.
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

    // What the reader must hand out: the lines before the first NUL's line.
    const std::size_t nul = stream.find('\0');
    std::size_t nul_line = nul;  // where the NUL's line starts
    if (nul != std::string::npos) {
        const std::size_t line_feed = stream.rfind('\n', nul);
        nul_line = line_feed == std::string::npos ? 0 : line_feed + 1;
    }
    std::string expected = stream.substr(0, nul_line);
    // A last line without a line feed still counts as a line.
    if (nul == std::string::npos && !expected.empty() && expected.back() != '\n')
        expected.push_back('\n');

    std::string joined;
    LineReader::Line line{};
    LineReader::Status status;
    while ((status = reader.next(line)) == LineReader::Status::line) {
        const std::string_view text(line.data, line.size);
        FUZZ_CHECK(text.find('\n') == std::string_view::npos);
        FUZZ_CHECK(line.plain == (text.find('\r') == std::string_view::npos));
        joined.append(text);
        joined.push_back('\n');
    }
    FUZZ_CHECK(joined == expected);
    if (nul == std::string::npos) {
        FUZZ_CHECK(status == (read_error ? LineReader::Status::error : LineReader::Status::end));
    } else {
        FUZZ_CHECK(status == LineReader::Status::nul);
        FUZZ_CHECK(std::string_view(line.data, line.size) ==
                   std::string_view(stream).substr(nul_line, nul - nul_line));
        // The read that brought the NUL was the last (a read is at most 70001 bytes).
        FUZZ_CHECK(offset <= nul + 70001);
    }
    FUZZ_CHECK(reader.next(line) == status);
    return 0;
}
