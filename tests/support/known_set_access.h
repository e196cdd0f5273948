// What the server never needs of a KnownSet but benchmarks and tests do:
// the bytes of its image, to copy it elsewhere or look at it.
#pragma once

#include <cstdint>
#include <span>

#include "server/known_set/known_set.h"

namespace hashsift_server::testing {

struct KnownSetAccess {
    // The image a set lies in; empty for a view of someone else's bytes,
    // and for the empty set.
    static std::span<const std::uint8_t> image(const KnownSet& set) noexcept {
        return {set.memory_.data(), set.memory_.size()};
    }
};

}  // namespace hashsift_server::testing
