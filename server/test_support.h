// Helpers shared by the server's unit tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace hashsift_server::testing {

// A random hex word of the given number of digits, lower-case.
inline std::string random_hex(std::mt19937_64& rng, std::size_t digits) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string word(digits, '0');
    for (char& c : word) c = hex_digits[rng() & 15];
    return word;
}

// Independent reference for hex decoding: one digit at a time.
inline std::string reference_bytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace hashsift_server::testing
