// Where the source readers put the hashes they find: one set of shards per
// kind, for the kinds that -d asks for.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/known_set/digest_shards.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

class DigestCollector {
public:
    enum class Added { added, other_kind, not_a_hash };

    explicit DigestCollector(KindSet kinds = KindSet::all()) : kinds_(kinds) {}

    KindSet kinds() const noexcept { return kinds_; }
    bool wants(HashKind kind) const noexcept { return kinds_.has(kind); }

    // A hash in hex of any of the three lengths, its kind told by its length.
    Added add_hex(std::string_view word) {
        const auto kind = kind_of_hex_length(word.size());
        if (!kind) return Added::not_a_hash;
        return add_hex(*kind, word.data());
    }
    // 2 * digest_size(kind) hex digits at text.
    Added add_hex(HashKind kind, const char* text) {
        if (!wants(kind)) {
            // Still judged, so a bad value is counted the same with or without -d.
            std::uint8_t digest[32];
            const bool ok = kind == HashKind::md5    ? decode_hex<16>(text, digest)
                            : kind == HashKind::sha1 ? decode_hex<20>(text, digest)
                                                     : decode_hex<32>(text, digest);
            if (!ok) return Added::not_a_hash;
            ++other_kinds_;
            return Added::other_kind;
        }
        const bool ok = kind == HashKind::md5    ? md5.add_hex(text)
                        : kind == HashKind::sha1 ? sha1.add_hex(text)
                                                 : sha256.add_hex(text);
        return ok ? Added::added : Added::not_a_hash;
    }
    // A binary digest of digest_size(kind) bytes.
    Added add(HashKind kind, const std::uint8_t* digest) {
        if (!wants(kind)) {
            ++other_kinds_;
            return Added::other_kind;
        }
        if (kind == HashKind::md5) md5.add(digest);
        else if (kind == HashKind::sha1) sha1.add(digest);
        else sha256.add(digest);
        return Added::added;
    }

    // A hint from a reader that about count digests of this kind follow.
    void reserve(HashKind kind, std::uint64_t count) {
        if (!wants(kind)) return;
        if (kind == HashKind::md5) md5.reserve(count);
        else if (kind == HashKind::sha1) sha1.reserve(count);
        else sha256.reserve(count);
    }

    // Takes in what other collectors (of the same kinds) gathered, the
    // shards copied on up to `threads` threads.
    void absorb(const std::vector<DigestCollector*>& others, unsigned threads);

    // Hashes taken in, duplicates included; and those of kinds not wanted.
    std::uint64_t added() const noexcept { return md5.added() + sha1.added() + sha256.added(); }
    std::uint64_t other_kinds() const noexcept { return other_kinds_; }

    DigestShards<16> md5;
    DigestShards<20> sha1;
    DigestShards<32> sha256;

private:
    KindSet kinds_;
    std::uint64_t other_kinds_ = 0;
};

}  // namespace hashsift_server
