/*
 * Merges other collectors into this one, leaving them empty with their counts at zero.
 */
#include "server/known_set/digest_collector.h"

#include <utility>

#include "server/util/parallel_for.h"

namespace hashsift_server {

void DigestCollector::absorb(const std::vector<DigestCollector*>& others, unsigned threads) {
    std::vector<DigestShards<16>*> md5s;
    std::vector<DigestShards<20>*> sha1s;
    std::vector<DigestShards<32>*> sha256s;
    for (DigestCollector* other : others) {
        md5s.push_back(&other->md5);
        sha1s.push_back(&other->sha1);
        sha256s.push_back(&other->sha256);
        // Zeroed as it is read, so absorbing the same collector again adds nothing.
        other_kinds_ += std::exchange(other->other_kinds_, 0);
    }
    // Shard by shard, so the copies run on all threads at once.
    parallel_for(3 * 256, threads, [&](std::size_t s) {
        // Each s touches one shard of one kind, so tasks share no vector: 300 is SHA-1 shard 44.
        if (s < 256) md5.absorb_shard(s, md5s);
        else if (s < 512) sha1.absorb_shard(s - 256, sha1s);
        else sha256.absorb_shard(s - 512, sha256s);
    });
    // The totals span all shards, so they are added outside the parallel tasks.
    md5.absorb_counts(md5s);
    sha1.absorb_counts(sha1s);
    sha256.absorb_counts(sha256s);
}

}  // namespace hashsift_server
