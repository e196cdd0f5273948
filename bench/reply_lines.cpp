// The client's reply reader alone: LineBuffer fed the way NetworkSocket feeds
// it (one receive area at a time until a line is there, then the line taken),
// over replies of the shapes a run meets.
//   reply_lines [--runs N]
// Each figure is the median of N runs with the spread (min-max), the shapes
// measured in turn within each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/line_buffer.h"
#include "net/network_socket.h"

using namespace hashsift;

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
    const char* name;
    std::string stream;  // every reply, back to back
    std::size_t piece;   // bytes a receive hands over at most
    int repeat;          // reads a run, so that each takes long enough to time
};

// The replies of a run of full batches: "OK " and 4096 answers.
std::string query_replies(std::size_t count) {
    std::string reply = "OK ";
    for (std::size_t i = 0; i < 4096; ++i) reply += "01"[i % 3 == 0];
    reply += "\r\n";
    std::string stream;
    for (std::size_t i = 0; i < count; ++i) stream += reply;
    return stream;
}

// One line just below the reader's cap.
std::string long_line() { return std::string(LineBuffer::max_pending - 2, '1') + "\r\n"; }

// Many short replies in each receive, as a pipelining peer would send them.
std::string short_replies(std::size_t count) {
    std::string stream;
    for (std::size_t i = 0; i < count; ++i) stream += "OK\r\n";
    return stream;
}

// Reads every line of the stream as NetworkSocket::read_line does; returns
// the bytes of the lines, so that nothing is optimised away.
std::size_t read_all(const Shape& shape) {
    LineBuffer buffer;
    std::size_t at = 0, total = 0;
    const std::string_view stream = shape.stream;
    while (at < stream.size() || buffer.has_line()) {
        while (!buffer.has_line() && at < stream.size()) {
            const std::size_t n = std::min(shape.piece, stream.size() - at);
            buffer.feed(stream.substr(at, n));
            at += n;
        }
        total += buffer.take_line().size();
    }
    return total;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: reply_lines [--runs N]\n");
            return 2;
        }
    }
    if (runs < 1) runs = 1;
    constexpr std::size_t piece = NetworkSocket::receive_area_size;
    const std::vector<Shape> shapes = {
        {"4096-answer replies x 2000, 8 KiB receives", query_replies(2000), piece, 1},
        {"4096-answer replies x 2000, 32 KiB receives", query_replies(2000), 4 * piece, 1},
        {"one line of 1 MiB, 8 KiB receives", long_line(), piece, 20},
        {"\"OK\" replies x 100000, 8 KiB receives", short_replies(100000), piece, 5},
    };
    std::vector<std::vector<double>> seconds(shapes.size());
    std::size_t check = 0;
    for (int run = 0; run < runs; ++run) {
        for (std::size_t s = 0; s < shapes.size(); ++s) {
            const auto start = Clock::now();
            const int repeat = shapes[s].repeat;
            for (int r = 0; r < repeat; ++r) check += read_all(shapes[s]);
            seconds[s].push_back(std::chrono::duration<double>(Clock::now() - start).count() / repeat);
        }
    }
    std::printf("%-48s %12s %12s %12s\n", "shape", "MB/s median", "min", "max");
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        const double mb = static_cast<double>(shapes[s].stream.size()) / 1e6;
        const auto [fastest, slowest] = std::minmax_element(seconds[s].begin(), seconds[s].end());
        std::printf("%-48s %12.0f %12.0f %12.0f\n", shapes[s].name, mb / median(seconds[s]), mb / *slowest,
                    mb / *fastest);
    }
    std::fprintf(stderr, "(%zu bytes of lines read)\n", check);
    return 0;
}
