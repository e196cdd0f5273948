// Lookups in the server's own process on one thread, against what the
// memory allows: random reads over the same bytes, with as many reads in
// flight as the lookup pipeline keeps, and with one.
//   lookup_memory (--index FILE | --random COUNT [--kind md5|sha1|sha256])
//                 [--pages huge|small|both] [--runs N] [--seconds S]
// Queries are 4096 hex words, half of them hashes the set holds, half
// random, looked up through views of the words and where they lie in the
// query's text; the set's bytes are copied into memory on huge pages or on 4 KiB
// pages. Each figure is the median of N runs, the measurements alternating,
// with the spread (min-max).
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/known_set/digest_table.h"
#include "server/known_set/index_file.h"
#include "server/lookup/catalog.h"
#include "known_set_access.h"

using namespace hashsift_server;

namespace {

using Clock = std::chrono::steady_clock;

// Words between the lookup pipeline's stages (server/lookup/catalog.cpp).
constexpr std::size_t lookup_distance = 16;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: lookup_memory (--index FILE | --random COUNT [--kind md5|sha1|sha256])\n"
                 "                     [--pages huge|small|both] [--runs N] [--seconds S]\n");
    std::exit(2);
}

// Anonymous memory on the pages asked for, freed at the end.
struct Region {
    std::uint8_t* data = nullptr;
    std::size_t size = 0, mapped = 0;
    void* base = nullptr;
    Region(std::size_t bytes, bool huge) : size(bytes) {
        constexpr std::size_t page = 2 << 20;
        mapped = (bytes + page - 1) / page * page + page;
        base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        data = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + page - 1) / page * page);
        ::madvise(data, mapped - page, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    }
    ~Region() { ::munmap(base, mapped); }
    // MB of the region on huge pages, from the process's own page map.
    double huge_mb() const {
        std::ifstream smaps("/proc/self/smaps");
        std::string line;
        bool inside = false;
        double kb = 0;
        while (std::getline(smaps, line)) {
            unsigned long from, to;
            if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
                inside = from <= reinterpret_cast<std::uintptr_t>(data) && reinterpret_cast<std::uintptr_t>(data) < to;
            } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
                kb += std::atof(line.c_str() + 14);
            }
        }
        return kb / 1024;
    }
};

std::string hex_of(const std::uint8_t* digest, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Digests the table holds, from random buckets.
std::vector<std::string> known_sample(const DigestTable& table, std::size_t count, std::mt19937_64& rng) {
    std::vector<std::string> known;
    const std::size_t n = table.shape.digest_size;
    std::uint8_t digest[32];
    while (known.size() < count) {
        const std::uint64_t b = rng() % table.bucket_count;
        const std::uint8_t* bucket = table.buckets + b * table.shape.bucket_size;
        const BucketHeader header = BucketHeader::read(bucket);
        for (unsigned i = 0; i < header.own; ++i) {
            digest_tables::own_digest(table, b, i, digest);
            known.push_back(hex_of(digest, n));
        }
        const std::uint8_t* guests = bucket + BucketShape::header_size + header.own * table.shape.entry_size;
        for (unsigned g = 0; g < header.guests; ++g) known.push_back(hex_of(guests + g * n, n));
    }
    known.resize(count);
    return known;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> rates;
    void print(const char* name) const {
        std::printf("  %-34s %8.2fM/s  %6.2f-%.2f\n", name, median(rates) / 1e6,
                    *std::min_element(rates.begin(), rates.end()) / 1e6,
                    *std::max_element(rates.begin(), rates.end()) / 1e6);
    }
};

// Runs f (which does `per_call` operations) for at least `seconds`; returns operations/s.
template <typename F>
double rate(double seconds, std::size_t per_call, F&& f) {
    const auto start = Clock::now();
    std::size_t calls = 0;
    double elapsed = 0;
    do {
        f();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(calls * per_call) / elapsed;
}

volatile std::uint64_t sink;
volatile std::uint64_t zero_source = 0;

// Reads one word of each of the picked cache lines of region, in order,
// with exactly `ahead` reads in flight: each read's address waits on the
// read before (through a zero the compiler cannot see), so only reads
// started ahead by a prefetch overlap, as in the lookup pipeline, where a
// word's bucket is prefetched `distance` words before it is compared. With
// ahead 0 one read is in flight at a time.
void reads_in_flight(const std::uint8_t* region, const std::vector<std::uint32_t>& picks, std::size_t ahead) {
    const std::uint64_t zero = zero_source;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < picks.size(); ++i) {
        if (ahead > 0 && i + ahead < picks.size()) prefetch(region + std::size_t{picks[i + ahead]} * cache_line);
        std::uint64_t word;
        std::memcpy(&word, region + (std::size_t{picks[i]} + (sum & zero)) * cache_line, sizeof word);
        sum += word;
    }
    sink = sum;
}

// The same reads, all independent, as many in flight as the processor's
// out-of-order window allows: what the memory gives a loop that does
// nothing else.
void reads_unbounded(const std::uint8_t* region, const std::vector<std::uint32_t>& picks) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < picks.size(); ++i) {
        if (i + 16 < picks.size()) prefetch(region + std::size_t{picks[i + 16]} * cache_line);
        std::uint64_t word;
        std::memcpy(&word, region + std::size_t{picks[i]} * cache_line, sizeof word);
        sum += word;
    }
    sink = sum;
}

}  // namespace

int main(int argc, char** argv) {
    std::string index, kind_name = "md5", pages = "both";
    std::uint64_t random_count = 0;
    int runs = 5;
    double seconds = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--index") index = value;
        else if (arg == "--random") random_count = std::strtoull(value, nullptr, 10);
        else if (arg == "--kind") kind_name = value;
        else if (arg == "--pages") pages = value;
        else if (arg == "--runs") runs = std::atoi(value);
        else if (arg == "--seconds") seconds = std::atof(value);
        else usage();
    }
    if (index.empty() == (random_count == 0)) usage();
    const HashKind kind = kind_name == "sha256" ? HashKind::sha256 : kind_name == "sha1" ? HashKind::sha1 : HashKind::md5;

    // The image: an index file's bytes, or a set built of random digests.
    KnownSet built;
    std::size_t image_size = 0;
    if (!index.empty()) {
        image_size = testing::KnownSetAccess::image(read_index(index, 16)).size();  // checked once
    } else {
        std::mt19937_64 rng(1);
        DigestCollector digests;
        std::uint8_t digest[32];
        for (std::uint64_t i = 0; i < random_count; ++i) {
            for (auto& b : digest) b = static_cast<std::uint8_t>(rng());
            digests.add(kind, digest);
        }
        built = KnownSet::build(digests, "random", 16);
        image_size = testing::KnownSetAccess::image(built).size();
    }
    auto fill = [&](std::uint8_t* to) {
        if (index.empty()) {
            std::memcpy(to, testing::KnownSetAccess::image(built).data(), image_size);
            return;
        }
        const int fd = ::open(index.c_str(), O_RDONLY);
        for (std::size_t at = 0; at < image_size;) {
            const ssize_t got = ::pread(fd, to + at, image_size - at, static_cast<off_t>(at));
            if (got <= 0) {
                std::perror("lookup_memory: read");
                std::exit(1);
            }
            at += static_cast<std::size_t>(got);
        }
        ::close(fd);
    };

    std::vector<bool> page_choices;
    if (pages != "small") page_choices.push_back(true);
    if (pages != "huge") page_choices.push_back(false);
    for (const bool huge : page_choices) {
        Region region(image_size, huge);
        fill(region.data);
        const HashCatalog catalog(KnownSet::view(region.data, region.size, false));
        const DigestTable& table = catalog.known_set().table(kind);
        if (table.count == 0) {
            std::fprintf(stderr, "lookup_memory: the set holds no %s hashes\n", kind_name.c_str());
            return 1;
        }
        std::printf("%s, %llu held, %.0f MB, on %s pages (%.0f MB of it on huge pages)\n", std::string(kind_label(kind)).c_str(),
                    static_cast<unsigned long long>(table.count), region.size / 1e6, huge ? "huge" : "4 KiB",
                    region.huge_mb());

        // 4M words, half known, in queries of 4096.
        std::mt19937_64 rng(2);
        constexpr std::size_t group = 4096, words_count = 1024 * group;
        std::vector<std::string> words = known_sample(table, words_count / 2, rng);
        const std::size_t n = digest_size(kind);
        std::uint8_t digest[32];
        while (words.size() < words_count) {
            for (std::size_t b = 0; b < n; ++b) digest[b] = static_cast<std::uint8_t>(rng());
            words.push_back(hex_of(digest, n));
        }
        std::shuffle(words.begin(), words.end(), rng);
        // The words as the text of query lines; each query is copied into
        // one buffer before it is looked up, as a request lies in the
        // server's receive buffer (in cache) when it is answered.
        std::string text;
        text.reserve(words_count * (2 * n + 1));
        for (const auto& word : words) text += word + ' ';
        const std::size_t query_bytes = group * (2 * n + 1);
        std::string request(query_bytes, ' ');
        std::vector<std::string_view> views;
        for (std::size_t i = 0; i < group; ++i) views.emplace_back(request.data() + i * (2 * n + 1), 2 * n);
        std::vector<char> answers(group);
        // Runs every query once; returns the seconds spent in lookups: of
        // views of the words, or of the words where they lie, one space
        // apart, as the server looks up a query of one kind.
        auto lookup_all = [&](std::size_t& known, bool at_stride = false) {
            double spent = 0;
            for (std::size_t at = 0; at < words_count; at += group) {
                std::memcpy(request.data(), text.data() + at * (2 * n + 1), query_bytes);
                const auto start = Clock::now();
                known += at_stride ? catalog.lookup_at_stride(request.data(), 2 * n, group, answers.data())
                                   : catalog.lookup(views.data(), group, answers.data());
                spent += std::chrono::duration<double>(Clock::now() - start).count();
            }
            return spent;
        };

        // Lines read per lookup, counted through the table's own steps.
        double known_lines = 0, unknown_lines = 0;
        std::size_t known_count = 0;
        for (std::size_t i = 0; i < 200000; ++i) {
            std::uint8_t d[32];
            for (std::size_t b = 0; b < n; ++b) d[b] = static_cast<std::uint8_t>(std::stoi(words[i].substr(2 * b, 2), nullptr, 16));
            LineCount count;
            bool hit = false;
            if (n == 16) hit = TableLookup<16>::contains(table, d, count);
            else if (n == 20) hit = TableLookup<20>::contains(table, d, count);
            else hit = TableLookup<32>::contains(table, d, count);
            (hit ? known_lines : unknown_lines) += static_cast<double>(count.count);
            known_count += hit;
        }
        std::printf("  cache lines read per lookup (counted by the table): %.3f (known %.3f, unknown %.3f)\n",
                    (known_lines + unknown_lines) / 200000, known_lines / static_cast<double>(known_count),
                    unknown_lines / static_cast<double>(200000 - known_count));

        const std::size_t lines = table.bucket_count * table.shape.bucket_size / cache_line;
        std::vector<std::uint32_t> picks(words_count);
        for (auto& p : picks) p = static_cast<std::uint32_t>(rng() % lines);
        std::size_t known = 0;
        lookup_all(known);
        Figures lookups, lookups_at_stride, reads_many, reads_one, reads_free;
        for (int run = 0; run < runs; ++run) {
            for (const bool at_stride : {false, true}) {
                double spent = 0;
                std::size_t done = 0, ignored = 0;
                while (spent < seconds) {
                    spent += lookup_all(ignored, at_stride);
                    done += words_count;
                }
                (at_stride ? lookups_at_stride : lookups).rates.push_back(static_cast<double>(done) / spent);
            }
            reads_many.rates.push_back(rate(seconds, picks.size(), [&] { reads_in_flight(table.buckets, picks, lookup_distance); }));
            reads_one.rates.push_back(rate(seconds, picks.size() / 8, [&] {
                reads_in_flight(table.buckets, std::vector<std::uint32_t>(picks.begin(), picks.begin() + picks.size() / 8), 0);
            }));
            reads_free.rates.push_back(rate(seconds, picks.size(), [&] { reads_unbounded(table.buckets, picks); }));
        }
        std::printf("  %.3f of the words known\n", static_cast<double>(known) / words_count);
        lookups.print("lookups, one thread");
        lookups_at_stride.print("lookups at the words' stride");
        reads_many.print("line reads, 16 in flight");
        reads_one.print("line reads, 1 in flight");
        reads_free.print("line reads, unbounded");
        const double lines_per_lookup = (known_lines + unknown_lines) / 200000;
        std::printf("  lookups / reads with 16 in flight: %.2f (line reads a second: %.2f)\n",
                    median(lookups.rates) / median(reads_many.rates),
                    median(lookups.rates) * lines_per_lookup / median(reads_many.rates));
        std::printf("  lookups / unbounded reads: %.2f\n", median(lookups.rates) / median(reads_free.rates));
    }
    return 0;
}
