#include "server/input/decompress.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compression_fixtures.h"
#include "server/input/source.h"

namespace hashsift_server {
namespace {

using testing::bzip2;
using testing::compress;
using testing::gzip;
using testing::xz;
using testing::zstd;
using testing::zstd_skippable;

const Compression all_formats[] = {Compression::gzip, Compression::xz, Compression::zstd, Compression::bzip2};

std::string name_of(Compression format) { return std::string(compression_name(format)); }

// What each format calls the pieces it holds one after another.
std::string unit_of(Compression format) {
    return format == Compression::gzip ? "member" : format == Compression::zstd ? "frame" : "stream";
}

// The message for data cut short within its last member, stream or frame.
std::string truncated_message(Compression format) {
    return "cannot read hash file list.gz: truncated " + name_of(format) + " data: it ends within a " +
           unit_of(format);
}

// Lines of hashes and names, compressible as real lists are.
std::string hash_lines(std::size_t size, unsigned seed = 1) {
    std::mt19937_64 rng(seed);
    std::string text;
    char line[96];
    for (std::size_t i = 0; text.size() < size; ++i) {
        std::snprintf(line, sizeof line, "%016llx%016llx  /usr/share/doc/file-%zu\n",
                      static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()), i);
        text += line;
    }
    text.resize(size);
    return text;
}

struct Outcome {
    std::string text;
    std::string error;  // the LoadError's message, empty when none
};

// Decompresses data as a source would be read: the compressed bytes come in
// pieces of input_piece, the decompressed are asked for room at a time.
Outcome decompress(const std::string& data, std::size_t room = 1 << 20, std::size_t input_piece = 1 << 16,
                   unsigned threads = 1) {
    std::size_t at = 0;
    auto input = [&](char* into, std::size_t space) {
        const std::size_t n = std::min({space, input_piece, data.size() - at});
        std::memcpy(into, data.data() + at, n);
        at += n;
        return n;
    };
    Outcome outcome;
    try {
        const auto decompressor = Decompressor::create(detect_compression(data), input, "list.gz", threads);
        std::string buffer(room, '\0');
        for (;;) {
            const std::size_t got = decompressor->read(buffer.data(), room);
            EXPECT_LE(got, room);
            if (got == 0) break;
            outcome.text.append(buffer, 0, got);
            // Fewer than room only at the end.
            if (got < room) {
                EXPECT_EQ(decompressor->read(buffer.data(), room), 0u);
                break;
            }
        }
        EXPECT_EQ(decompressor->compressed_read(), data.size());
    } catch (const LoadError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

TEST(DetectCompression, ByMagicBytesAlone) {
    const std::pair<std::string, Compression> cases[] = {
        {gzip("a"), Compression::gzip},
        {xz("a"), Compression::xz},
        {zstd("a"), Compression::zstd},
        {zstd_skippable("index") + zstd("a"), Compression::zstd},
        {bzip2("a"), Compression::bzip2},
        {bzip2(""), Compression::bzip2},
        {"BZh9 is how a bzip2 file starts\n", Compression::none},
        {"\x1F\x8B", Compression::none},
        {std::string("\x1F\x8B\x07\0", 4), Compression::none},
        {"d41d8cd98f00b204e9800998ecf8427e  a\n", Compression::none},
        {"", Compression::none},
    };
    for (const auto& [bytes, format] : cases) EXPECT_EQ(detect_compression(bytes), format) << bytes;
}

// However the compressed bytes come and the decompressed are asked for.
TEST(Decompressor, EveryFormatGivesItsTextInAnyPieces) {
    const std::string texts[] = {"", "d41d8cd98f00b204e9800998ecf8427e  a\n", hash_lines(3 << 20)};
    struct Pieces {
        std::size_t room, input;
    };
    for (const Compression format : all_formats) {
        for (const std::string& text : texts) {
            const std::string data = compress(format, text);
            for (const Pieces pieces : {Pieces{1 << 20, 1 << 16}, Pieces{4093, 1}, Pieces{1, 7}, Pieces{65536, 3}}) {
                if (pieces.room == 1 && text.size() > 4096) continue;  // slow, and no different
                if (pieces.input == 1 && text.size() > 4096 && format == Compression::bzip2) continue;
                const Outcome got = decompress(data, pieces.room, pieces.input);
                EXPECT_EQ(got.error, "") << name_of(format);
                EXPECT_TRUE(got.text == text) << name_of(format) << " " << text.size() << " room " << pieces.room
                                              << " input " << pieces.input << ": " << got.text.size() << " bytes";
            }
        }
    }
}

// As zcat, xzcat, zstdcat and bzcat do: the members, streams or frames one
// after another make one text.
TEST(Decompressor, EveryMemberStreamAndFrameIsRead) {
    const std::string a = "d41d8cd98f00b204e9800998ecf8427e  a\n", b = hash_lines(200000, 2), c = "tail without a line feed";
    const std::string padding(8, '\0');  // xz's stream padding: zero bytes in fours
    const std::pair<std::string, std::string> cases[] = {
        {gzip(a) + gzip("") + gzip(b) + gzip(c), "gzip"},
        {xz(a) + xz(b) + padding + xz("") + xz(c, 4096) + padding, "xz"},
        {zstd(a) + zstd_skippable("skipped") + zstd(b) + zstd("") + zstd(c) + zstd_skippable(""), "zstd"},
        {bzip2(a) + bzip2(b) + bzip2("") + bzip2(c), "bzip2"},
    };
    for (const auto& [data, format] : cases) {
        for (const std::size_t room : {std::size_t{1} << 20, std::size_t{1000}}) {
            const Outcome got = decompress(data, room, 4096);
            EXPECT_EQ(got.error, "") << format;
            EXPECT_TRUE(got.text == a + b + c) << format << ": " << got.text.size() << " bytes";
        }
    }
}

// Anything after the last member, stream or frame that is not another one is
// refused, named with where it starts; so is xz padding not in fours. The
// start of the format's own magic bytes is another one cut short.
TEST(Decompressor, TrailingGarbageIsRefused) {
    const std::string text = hash_lines(5000);
    const std::pair<Compression, std::string> own_magic_starts[] = {
        {Compression::gzip, "\x1F"}, {Compression::bzip2, "BZh"}, {Compression::zstd, "\x28\xB5\x2F"}};
    for (const Compression format : all_formats) {
        const std::string data = compress(format, text);
        const std::string garbage[] = {"x", "garbage after it", std::string(3, '\0'), std::string(9, '\0') + "z",
                                       "\x1F", "BZh", std::string("\x28\xB5\x2F", 3)};
        for (const std::string& tail : garbage) {
            const Outcome got = decompress(data + tail);
            if (std::find(std::begin(own_magic_starts), std::end(own_magic_starts), std::pair(format, tail)) !=
                std::end(own_magic_starts)) {
                EXPECT_EQ(got.error, truncated_message(format));
                continue;
            }
            const std::string expected = "cannot read hash file list.gz: trailing garbage after the " + name_of(format) +
                                         " data, at byte ";
            EXPECT_EQ(got.error.substr(0, expected.size()), expected) << name_of(format) << ": " << got.error;
            if (tail.front() != '\0' || format != Compression::xz) {
                EXPECT_EQ(got.error, expected + std::to_string(data.size())) << name_of(format);
            }
        }
    }
    // Four zero bytes after an xz stream are its padding, not garbage.
    EXPECT_EQ(decompress(xz(text) + std::string(4, '\0')).error, "");
}

// Cut anywhere within its last member, stream or frame, its magic bytes
// too, data is refused as cut short; cut between two, it is the whole of
// those before. (xz: the second stream in blocks, decompressed on several
// threads.)
TEST(Decompressor, TruncatedDataIsRefused) {
    const std::string first = "d41d8cd98f00b204e9800998ecf8427e  a\n", second = hash_lines(3000, 3);
    for (const Compression format : all_formats) {
        const std::string head = compress(format, first);
        const std::string data = head + (format == Compression::xz ? xz(second, 1024) : compress(format, second));
        const unsigned threads = format == Compression::xz ? 3 : 1;
        for (std::size_t cut = 1; cut < data.size(); ++cut) {
            if (detect_compression(data.substr(0, cut)) != format) continue;  // too short to be told
            const Outcome got = decompress(data.substr(0, cut), 1 << 20, 777, threads);
            if (cut == head.size()) {
                EXPECT_EQ(got.error, "") << name_of(format);
                EXPECT_EQ(got.text, first);
                continue;
            }
            EXPECT_EQ(got.error, truncated_message(format))
                << name_of(format) << " cut at " << cut << " of " << data.size() << ": " << got.error;
        }
    }
}

// A changed byte anywhere past the header is refused, with the format named:
// each format checks what it decompresses.
TEST(Decompressor, CorruptDataIsRefused) {
    const std::string text = hash_lines(20000, 4);
    for (const Compression format : all_formats) {
        const std::string data = compress(format, text);
        // gzip's header holds a time and a system that nothing checks.
        const std::size_t header = format == Compression::gzip ? 10 : 0;
        std::size_t tried = 0;
        for (std::size_t at = header; at < data.size(); at += 1 + data.size() / 400) {
            std::string damaged = data;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
            if (detect_compression(damaged) != format) continue;  // no longer its magic bytes
            ++tried;
            const Outcome got = decompress(damaged);
            EXPECT_NE(got.error.find(name_of(format) + " data"), std::string::npos)
                << name_of(format) << " byte " << at << " of " << data.size() << ": " << got.error;
        }
        EXPECT_GT(tried, 300u) << name_of(format);
    }
    // The library's own reason is kept.
    std::string damaged = gzip(text);
    damaged[damaged.size() - 5] ^= 1;  // in the CRC of the data
    EXPECT_EQ(decompress(damaged).error, "cannot read hash file list.gz: corrupt gzip data: incorrect data check");
}

// A stream of many blocks, as a threaded xz writes, decompressed on several
// threads gives the same text, and a damaged block is still refused.
TEST(Decompressor, XzBlocksOnSeveralThreads) {
    const std::string text = hash_lines(6 << 20, 5);
    const std::string data = xz(text, 256 * 1024);
    for (const unsigned threads : {1u, 4u}) {
        const Outcome got = decompress(data, 1 << 20, 1 << 16, threads);
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(got.text == text) << threads << ": " << got.text.size() << " bytes";
        std::string damaged = data;
        damaged[data.size() / 2] ^= 0x40;
        EXPECT_NE(decompress(damaged, 1 << 20, 1 << 16, threads).error.find("corrupt xz data"), std::string::npos);
    }
}

// Data whose header asks for more memory than the limits is refused before
// any is taken, with what to do instead.
TEST(Decompressor, DataThatNeedsTooMuchMemoryIsRefused) {
    // xz: LZMA2's dictionary size is the property byte of the block's filter
    // (40: 4 GiB), its header then checked by a CRC32.
    std::string big_dictionary = xz("d41d8cd98f00b204e9800998ecf8427e  a\n");
    const std::size_t block = 12;  // after the stream header
    const std::size_t header_size = (static_cast<unsigned char>(big_dictionary[block]) + 1) * 4;
    const std::string filter("\x21\x01", 2);
    const std::size_t property = big_dictionary.find(filter, block) + 2;
    ASSERT_LT(property, block + header_size);
    big_dictionary[property] = 40;
    const std::uint32_t crc = lzma_crc32(reinterpret_cast<const std::uint8_t*>(big_dictionary.data() + block),
                                         header_size - 4, 0);
    for (int i = 0; i < 4; ++i) big_dictionary[block + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    for (const unsigned threads : {1u, 4u}) {
        EXPECT_EQ(decompress(big_dictionary, 1 << 20, 1 << 16, threads).error,
                  "cannot read hash file list.gz: xz data that needs more than 256 MiB of memory to decompress "
                  "(a dictionary larger than any preset's): decompress it first (xz -d)");
    }

    // zstd: the window descriptor after the frame header's descriptor byte
    // (present when the content size is not given): 2^(10 + 21) bytes.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    std::string big_window(256, '\0');
    ZSTD_outBuffer out{big_window.data(), big_window.size(), 0};
    ZSTD_inBuffer in{"a\n", 2, 0};
    ASSERT_EQ(ZSTD_compressStream2(context, &out, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(context);
    big_window.resize(out.pos);
    ASSERT_EQ(big_window[4] & 0x20, 0);  // not single-segment: a window descriptor follows
    big_window[5] = static_cast<char>(21 << 3);
    EXPECT_EQ(decompress(big_window).error,
              "cannot read hash file list.gz: zstd data made with a window larger than 128 MiB (zstd --long): "
              "decompress it first (zstd -d --long=31)");
}

// The compressed input is read as the text is handed out, never far ahead
// of it: a source is never held whole, compressed or not.
TEST(Decompressor, ReadsItsInputAsItGoes) {
    const std::string text = hash_lines(8 << 20, 6);
    for (const Compression format : all_formats) {
        const std::string data = compress(format, text);
        std::size_t at = 0;
        auto input = [&](char* into, std::size_t space) {
            const std::size_t n = std::min(space, data.size() - at);
            std::memcpy(into, data.data() + at, n);
            at += n;
            return n;
        };
        const auto decompressor = Decompressor::create(format, input, "list", 1);
        std::string room(1 << 16, '\0');
        std::uint64_t handed = 0;
        for (std::size_t got; (got = decompressor->read(room.data(), room.size())) > 0;) {
            handed += got;
            // Where the text handed out so far lies in the compressed data,
            // and a bzip2 block (900 kB of text) besides.
            const double ratio = static_cast<double>(data.size()) / static_cast<double>(text.size());
            ASSERT_LE(at, static_cast<std::size_t>(static_cast<double>(handed) * ratio) + (1 << 20))
                << name_of(format) << " after " << handed << " bytes";
        }
        EXPECT_EQ(handed, text.size()) << name_of(format);
    }
}

}  // namespace
}  // namespace hashsift_server
