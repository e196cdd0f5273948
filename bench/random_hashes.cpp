// Writes COUNT random MD5-sized hex hashes, one a line, to standard output:
// the sets of the disk-mode benchmark (bench/disk_sets.py), made at the
// speed of the disk rather than of Python.
//   random_hashes COUNT [SEED]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: random_hashes COUNT [SEED]\n");
        return 2;
    }
    const unsigned long long count = std::strtoull(argv[1], nullptr, 10);
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<char> buffer;
    buffer.reserve(33 * 65536);
    for (unsigned long long i = 0; i < count; ++i) {
        for (int half = 0; half < 2; ++half) {
            std::uint64_t bits = rng();
            for (int d = 0; d < 16; ++d, bits >>= 4) buffer.push_back(digits[bits & 15]);
        }
        buffer.push_back('\n');
        if (buffer.size() >= 33 * 65536 || i + 1 == count) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size()) return 1;
            buffer.clear();
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
