// A serving loop's share of a query in process, on one thread, without a
// socket: Session::receive of 4096-word MD5 queries, half of them hashes the
// set holds, the words split, the kinds they ask for gathered and compared
// with the set's, and the lookups.
//   session_queries [HELD [SECONDS]]
// HELD random MD5 hashes (default 1000000); prints the hashes a second over
// SECONDS (default 2). Built against an older tree's libraries, it measures
// that tree the same way: run the two in turns, pinned to one core.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/known_set/digest_collector.h"
#include "server/known_set/known_set.h"
#include "server/serving/session.h"

using namespace hashsift_server;

int main(int argc, char** argv) {
    const std::size_t held = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2;
    if (held == 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: session_queries [HELD [SECONDS]]\n");
        return 2;
    }
    std::mt19937_64 random(42);
    auto random_md5 = [&] {
        char text[33];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        return std::string(text, 32);
    };
    DigestCollector digests;
    std::vector<std::string> known;
    for (std::size_t i = 0; i < held; ++i) {
        known.push_back(random_md5());
        digests.add_hex(known.back());
    }
    std::shared_ptr<const HashCatalog> catalog =
        std::make_shared<const HashCatalog>(KnownSet::build(digests, "random", 4));
    constexpr std::size_t words = 4096;
    std::vector<std::string> queries;
    for (int q = 0; q < 64; ++q) {
        std::string line = "query";
        for (std::size_t i = 0; i < words; ++i) {
            line += ' ';
            line += i % 2 ? known[random() % held] : random_md5();
        }
        queries.push_back(line + "\r\n");
    }
    ConnectionCap cap(1);
    StatusFigures figures(cap);
    Session session(catalog, figures);
    std::size_t done = 0;
    std::size_t replied = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i, ++done) {
            session.receive(queries[done % queries.size()]);
            replied += session.output().size();
            session.consume(session.output().size());
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (replied != done * (words + 5)) {
        std::fprintf(stderr, "session_queries: replies of %zu bytes for %zu queries\n", replied, done);
        return 1;
    }
    std::printf("%.0f hashes/s\n", static_cast<double>(done * words) / took);
    return 0;
}
