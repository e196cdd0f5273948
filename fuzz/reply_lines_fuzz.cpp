// The connection's line buffer fed any bytes in any chunks: the lines taken
// out, joined back, are the bytes fed; after a close only the rest remains,
// stripped of line ends.
#include "fuzz_support.h"
#include "net/line_buffer.h"
#include "net/network_errors.h"

#include <string>

using namespace hashsift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    const std::size_t chunk = 1 + input.small(255);
    const bool take_eagerly = input.flag();
    const std::string_view bytes = input.rest();

    LineBuffer buffer;
    std::string joined;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        buffer.feed(bytes.substr(at, chunk));
        // Either the way the socket reads (a line as soon as there is one) or
        // with many lines pending at once.
        while (take_eagerly && buffer.has_line()) joined += buffer.take_line() + '\n';
    }
    while (buffer.has_line()) joined += buffer.take_line() + '\n';
    const std::size_t last_feed = bytes.rfind('\n') + 1;
    FUZZ_CHECK(joined == bytes.substr(0, last_feed));

    const std::string_view rest = bytes.substr(last_feed);
    if (rest.empty()) {
        bool ended = false;
        try {
            buffer.take_after_close();
        } catch (const EOFException&) {
            ended = true;
        }
        FUZZ_CHECK(ended);
    } else {
        std::string rest_expected;
        for (const char c : rest)
            if (c != '\r') rest_expected.push_back(c);
        FUZZ_CHECK(buffer.take_after_close() == rest_expected);
    }
    return 0;
}
