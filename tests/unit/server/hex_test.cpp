#include "server/util/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "server_test_support.h"
#include "wire/protocol_facts.h"

namespace hashsift_server {
namespace {

using testing::random_hex;
using testing::reference_bytes;

template <std::size_t N>
std::string decoded(const std::string& hex, bool& ok) {
    std::uint8_t out[N];
    // Reads 2 * N digits from the start of hex, so the caller must pass at least that many.
    ok = decode_hex<N>(hex.data(), out);
    return std::string(reinterpret_cast<const char*>(out), N);
}

TEST(DecodeHex, MatchesDigitByDigitDecodingForEverySize) {
    std::mt19937_64 rng(1);
    for (int round = 0; round < 200; ++round) {
        for (std::size_t digits : {32u, 40u, 64u}) {
            std::string hex = random_hex(rng, digits);
            // Mix the letter case: decoding must not care.
            for (char& c : hex) {
                // A random bit decides for each character. Upper-casing leaves 0 to 9 as they are,
                // so only the letters change.
                if (rng() & 1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            bool ok = false;
            // The size is a template argument, so the run-time length has to be mapped to one of
            // three instances, each with half as many bytes as digits.
            const std::string got = digits == 32   ? decoded<16>(hex, ok)
                                    : digits == 40 ? decoded<20>(hex, ok)
                                                   : decoded<32>(hex, ok);
            ASSERT_TRUE(ok) << hex;
            EXPECT_EQ(got, reference_bytes(hex)) << hex;
        }
    }
}

TEST(DecodeHex, KnownWords) {
    struct Case {
        const char* hex;
        const char* bytes;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000", "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"},
        {"ffffffffffffffffffffffffffffffff", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
        {"0123456789abcdefABCDEF0123456789", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef\x01\x23\x45\x67\x89"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        // The length is given because the bytes may contain zeros: built from the pointer alone,
        // the first case would be an empty string.
        EXPECT_EQ(decoded<16>(c.hex, ok), std::string(c.bytes, 16)) << c.hex;
        EXPECT_TRUE(ok) << c.hex;
    }
}

// Every byte value at every digit of every size (the pieces decoded
// together, and the overlapping last piece of a SHA-1): only the 22 hex
// digit characters may pass.
template <std::size_t N>
void check_every_byte_at_every_position() {
    std::string base;
    // Repeats the 16 digits over the word, so neighbouring digits differ and a decoder that mixes
    // up positions gives wrong bytes.
    for (std::size_t i = 0; i < 2 * N; ++i) base += "0123456789abcdef"[i % 16];
    for (std::size_t position = 0; position < 2 * N; ++position) {
        for (int value = 0; value < 256; ++value) {
            std::string hex = base;
            hex[position] = static_cast<char>(value);
            // value runs from 0 to 255 as an int, the range isxdigit() accepts. A plain char could
            // be negative here, which it does not allow.
            const bool is_digit = std::isxdigit(value) != 0;
            bool ok = false;
            const std::string got = decoded<N>(hex, ok);
            ASSERT_EQ(ok, is_digit) << "byte " << value << " at " << position << " of " << 2 * N;
            if (is_digit) {
                ASSERT_EQ(got, reference_bytes(hex));
            }
            // The portable decoding, used where SSE2 is not, agrees.
            std::uint8_t out[N];
            ASSERT_EQ(decode_hex_portable<N>(hex.data(), out), is_digit);
            if (is_digit) {
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(out), N), reference_bytes(hex));
            }
#if defined(HASHSIFT_HEX_AVX2)
            // And so does the AVX2 one of MD5 queries, where the processor has it.
            if constexpr (N == 16) {
                // Being built with the AVX2 code does not mean the processor can run it, and
                // running it without support would stop the test with an illegal instruction.
                if (cpu_has_avx2()) {
                    ASSERT_EQ(decode_hex32_avx2(hex.data(), out), is_digit) << "byte " << value << " at " << position;
                    if (is_digit) {
                        ASSERT_EQ(std::string(reinterpret_cast<const char*>(out), N), reference_bytes(hex));
                    }
                }
            }
#endif
        }
    }
}

TEST(DecodeHex, RejectsEveryNonDigitByteAtAnyPosition) {
    // A failed ASSERT leaves only the helper, so the other sizes are still checked.
    check_every_byte_at_every_position<16>();
    check_every_byte_at_every_position<20>();
    check_every_byte_at_every_position<32>();
    // The smallest size, a single byte of two digits, takes 2 * 256 = 512 words.
    check_every_byte_at_every_position<1>();
}

TEST(DecodeHex, ReadsExactlyItsDigits) {
    // The bytes after the word are not looked at, nor are those before it.
    const std::string text = "zz0123456789abcdef0123456789abcdefzz";
    std::uint8_t out[16];
    // Offset 2 starts right at the 32 digits. Offset 1 takes in a z before them and offset 3 a z
    // after them, so each must fail. All three reads stay within the 36 characters.
    EXPECT_TRUE(decode_hex<16>(text.data() + 2, out));
    EXPECT_FALSE(decode_hex<16>(text.data() + 1, out));
    EXPECT_FALSE(decode_hex<16>(text.data() + 3, out));
}

// The server judges a request's hash words as it decodes them; the rule is
// the protocol's, which the client judges its input by. Every length, and
// at each hash length every byte value at every position, through every
// decoding the lookups take.
TEST(DecodeHashWord, AgreesWithTheProtocolsHashWordRule) {
    namespace wire = hashsift::wire;
    std::uint8_t digest[32];
    for (std::size_t length = 0; length <= 2 * wire::longest_hash + 1; ++length) {
        const std::string word(length, 'a');
        EXPECT_EQ(decode_hash_word(word, digest) != 0, wire::is_hash_word(word)) << length;
    }
    for (std::size_t length : {wire::md5_digits, wire::sha1_digits, wire::sha256_digits}) {
        std::string base;
        for (std::size_t i = 0; i < length; ++i) base += "0123456789abcdefABCDEF"[i % 22];
        for (std::size_t position = 0; position < length; ++position) {
            for (int value = 0; value < 256; ++value) {
                std::string word = base;
                word[position] = static_cast<char>(value);
                const bool rule = wire::is_hash_word(word);
                const std::size_t size = decode_hash_word(word, digest);
                ASSERT_EQ(size != 0, rule) << "byte " << value << " at " << position << " of " << length;
                if (rule) {
                    ASSERT_EQ(size, length / 2);
                    ASSERT_EQ(std::string(reinterpret_cast<const char*>(digest), size), reference_bytes(word));
                }
#if defined(HASHSIFT_HEX_AVX2)
                // The MD5 pipeline's own decoding, where the processor has it.
                if (length == wire::md5_digits && cpu_has_avx2()) {
                    ASSERT_EQ(decode_hex32_avx2(word.data(), digest), rule) << "byte " << value << " at " << position;
                }
#endif
            }
        }
    }
}

}  // namespace
}  // namespace hashsift_server
