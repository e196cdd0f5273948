#include "server/catalog.h"

namespace hashsift_server {

namespace {

// Kept out of line: inlined into the lookup pipeline, the compiler turns the
// digit loop into much slower code.
[[gnu::noinline]] bool decode_word(std::string_view word, std::uint8_t* digest) noexcept {
    switch (word.size()) {
    case 32: return decode_hex<16>(word.data(), digest);
    case 40: return decode_hex<20>(word.data(), digest);
    case 64: return decode_hex<32>(word.data(), digest);
    default: return false;
    }
}

}  // namespace

bool HashCatalog::add_hex(std::string_view word) {
    bool ok = false;
    switch (word.size()) {
    case 32: ok = md5_.add_hex(word.data()); break;
    case 40: ok = sha1_.add_hex(word.data()); break;
    case 64: ok = sha256_.add_hex(word.data()); break;
    default: break;
    }
    added_ += ok;
    return ok;
}

void HashCatalog::use_threads(unsigned threads) {
    pool_ = threads > 1 ? std::make_unique<LookupPool>(threads) : nullptr;
}

std::size_t HashCatalog::lookup(const std::string_view* words, std::size_t count,
                                char* answers) const {
    // Below this a part is too small to pay for waking a thread.
    constexpr std::size_t per_thread = 256;
    if (!pool_ || count < 2 * per_thread) return lookup_range(words, count, answers);
    const std::size_t parts = std::min(pool_->parts(), count / per_thread);
    std::size_t known[64] = {};
    pool_->run([&](std::size_t part, std::size_t) {
        if (part >= parts) return;
        const std::size_t first = count * part / parts;
        const std::size_t last = count * (part + 1) / parts;
        known[part] = lookup_range(words + first, last - first, answers + first);
    });
    std::size_t total = 0;
    for (std::size_t part = 0; part < parts; ++part) total += known[part];
    return total;
}

std::size_t HashCatalog::lookup_range(const std::string_view* words, std::size_t count,
                                      char* answers) const noexcept {
    // A three-stage pipeline: decode a word and start loading its index slot;
    // read the slot and start loading the bucket; search the bucket. The
    // stages run distance words apart, so each load has had time to arrive
    // when it is used, and many are in flight at once.
    constexpr std::size_t distance = 16;
    constexpr std::size_t ring_size = 64;  // more than 2 * distance words in flight
    struct Slot {
        std::uint8_t digest[32];
        std::size_t size;  // digest size, 0 when the word is no hash
        std::size_t bucket;
        DigestProbe probe;
    };
    Slot ring[ring_size];
    std::size_t known = 0;
    for (std::size_t i = 0; i < count + 2 * distance; ++i) {
        if (i < count) {
            Slot& slot = ring[i % ring_size];
            const std::string_view word = words[i];
            slot.size = decode_word(word, slot.digest) ? word.size() / 2 : 0;
            const bool ok = slot.size != 0;
            if (ok) with_set(slot.size, [&](const auto& set) { slot.bucket = set.start(slot.digest); });
        }
        if (i >= distance && i - distance < count) {
            Slot& slot = ring[(i - distance) % ring_size];
            if (slot.size != 0) {
                with_set(slot.size, [&](const auto& set) {
                    slot.probe = set.locate(slot.digest, slot.bucket);
                });
            }
        }
        if (i >= 2 * distance) {
            const std::size_t j = i - 2 * distance;
            const Slot& slot = ring[j % ring_size];
            bool hit = false;
            if (slot.size != 0) with_set(slot.size, [&](const auto& set) { hit = set.found(slot.probe); });
            answers[j] = hit ? '1' : '0';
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
