#include "catalog.h"

#include <algorithm>

namespace hashsift_server {

bool HashCatalog::add_hex(std::string_view word) {
    bool ok = false;
    switch (word.size()) {
    case 32: ok = add(md5_, word); break;
    case 40: ok = add(sha1_, word); break;
    case 64: ok = add(sha256_, word); break;
    default: break;
    }
    added_ += ok;
    return ok;
}

std::size_t HashCatalog::lookup(const std::string_view* words, std::size_t count,
                               char* answers) const noexcept {
    constexpr std::size_t kGroup = 16;
    std::size_t known = 0;
    for (std::size_t base = 0; base < count; base += kGroup) {
        const std::size_t n = std::min(kGroup, count - base);
        std::uint8_t digests[kGroup][32];
        std::size_t sizes[kGroup];  // digest size, 0 when the word is no hash
        std::size_t buckets[kGroup];
        DigestProbe probes[kGroup];

        for (std::size_t j = 0; j < n; ++j) {
            const std::string_view word = words[base + j];
            bool ok = false;
            switch (word.size()) {
            case 32: ok = decode_hex<16>(word.data(), digests[j]); break;
            case 40: ok = decode_hex<20>(word.data(), digests[j]); break;
            case 64: ok = decode_hex<32>(word.data(), digests[j]); break;
            default: break;
            }
            sizes[j] = ok ? word.size() / 2 : 0;
            if (ok) with_set(sizes[j], [&](const auto& set) { buckets[j] = set.start(digests[j]); });
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (sizes[j] == 0) continue;
            with_set(sizes[j], [&](const auto& set) { probes[j] = set.locate(digests[j], buckets[j]); });
        }
        for (std::size_t j = 0; j < n; ++j) {
            bool hit = false;
            if (sizes[j] != 0) with_set(sizes[j], [&](const auto& set) { hit = set.found(probes[j]); });
            answers[base + j] = hit ? '1' : '0';
            known += hit;
        }
    }
    return known;
}

void HashCatalog::finish() {
    md5_.finish();
    sha1_.finish();
    sha256_.finish();
}

std::string_view HashCatalog::kind_name() const noexcept {
    const std::size_t all = total();
    if (all != 0) {
        if (md5_count() == all) return "MD5";
        if (sha1_count() == all) return "SHA-1";
        if (sha256_count() == all) return "SHA-256";
    }
    return "MIXED";
}

}  // namespace hashsift_server
