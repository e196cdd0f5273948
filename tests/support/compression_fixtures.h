// Compressed fixtures, made with the libraries the server decompresses
// with, as the gzip, xz, zstd and bzip2 tools make them.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "server/formats/detect.h"

namespace hashsift_server::testing {

inline std::string gzip(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    // deflate is called just once, so the buffer must hold the whole result. With too little room
    // it would not return Z_STREAM_END, and the fixture would throw.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One stream of blocks of at most block_size bytes (0: one block), made on
// several threads as a threaded xz makes them.
inline std::string xz(const std::string& text, std::uint64_t block_size = 0) {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_mt options{};
    options.threads = 2;
    options.block_size = block_size;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    const lzma_ret started =
        block_size == 0 ? lzma_easy_encoder(&stream, 1, LZMA_CHECK_CRC64) : lzma_stream_encoder_mt(&stream, &options);
    if (started != LZMA_OK) throw std::runtime_error("no xz encoder");
    // Half as much again plus 4096, so 1000 bytes of text get 5596 of room. The buffer never
    // grows: if the output doesn't fit, lzma_code stops with an error and the check after the loop
    // throws.
    std::string out(text.size() + text.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(text.data());
    stream.avail_in = text.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    lzma_ret result;
    // LZMA_OK means only that there is more to do, so the call is repeated until the stream ends
    // or an error comes back.
    while ((result = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) {}
    if (result != LZMA_STREAM_END) throw std::runtime_error("xz encoding failed");
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

inline std::string zstd(const std::string& text) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);  // as the zstd tool writes frames
    // The bound covers the worst case for this size, so a single call can write the whole frame.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
    // The return value is either a length or an error code, so it must be tested before it is used
    // to resize.
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    ZSTD_freeCCtx(context);
    out.resize(size);
    return out;
}

// A frame that a zstd decoder skips (as multi-frame tools write their
// frame index), holding payload.
inline std::string zstd_skippable(const std::string& payload) {
    std::string frame("\x50\x2A\x4D\x18", 4);
    // The payload's length follows as four bytes, lowest first: 300 is written as 2C 01 00 00. A
    // decoder uses it to know how far to skip.
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    return frame + payload;
}

inline std::string bzip2(const std::string& text) {
    // One percent plus 600 bytes over the input is the room bzip2 asks for to be sure of fitting:
    // 10000 bytes get 10700.
    std::string out(text.size() + text.size() / 100 + 600, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    // size goes in as the room in out and comes back as the number of bytes written.
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                 static_cast<unsigned int>(text.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 encoding failed");
    }
    out.resize(size);
    return out;
}

// Compression::none gives the text back unchanged, so a test can run through every format the same
// way. xz is made here as a single block.
inline std::string compress(Compression format, const std::string& text) {
    switch (format) {
    case Compression::gzip: return gzip(text);
    case Compression::xz: return xz(text);
    case Compression::zstd: return zstd(text);
    case Compression::bzip2: return bzip2(text);
    case Compression::none: break;
    }
    return text;
}

}  // namespace hashsift_server::testing
