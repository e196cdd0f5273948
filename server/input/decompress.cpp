/*
 * Turns gzip, xz, zstd or bzip2 data into plain bytes as a caller asks for them.
 * Decompressor::read calls the format's decode until the room is full or decode returns 0, which
 * means the end of all the data. Each decode loops over two states: between units it looks for the
 * next one's magic bytes, and within one it hands the buffered input to its library. It gets that
 * input through at_hand and fill, and must take what the library used before asking for more. Bad
 * data ends in a LoadError, lack of memory in std::bad_alloc.
 */
#include "server/input/decompress.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "server/input/source.h"

namespace hashsift_server {

namespace {

// The libraries count their buffers in unsigned int.
unsigned int clamp_to_uint(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX)); }

// gzip: members one after another, each with its own header and check.
class GzipDecompressor final : public Decompressor {
public:
    GzipDecompressor(Input input, std::string name) : Decompressor(Compression::gzip, std::move(input), std::move(name)) {
        // MAX_WBITS is the largest window, 15 bits; the 16 added makes zlib expect a gzip header
        // and check instead of its own format.
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~GzipDecompressor() override { inflateEnd(&stream_); }

private:
    std::size_t decode(char* into, std::size_t room) override {
        for (;;) {
            if (between_members_) {
                if (at_hand(2) == 0) return 0;
                if (available() < 2 || std::memcmp(data(), "\x1F\x8B", 2) != 0) no_next_member("\x1F\x8B", "member");
                // After Z_STREAM_END inflate would only report the end again; the reset readies it
                // for a new header and keeps its memory. For the first member it changes nothing.
                if (inflateReset(&stream_) != Z_OK) fail("zlib could not start the next member");
                between_members_ = false;
            }
            if (available() == 0 && !input_ended()) fill();
            // Set afresh each round: fill and at_hand move the buffer's contents, so a pointer
            // kept from the last round would be stale.
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data()));
            stream_.avail_in = clamp_to_uint(available());
            stream_.next_out = reinterpret_cast<Bytef*>(into);
            stream_.avail_out = clamp_to_uint(room);
            // Counted from the clamped size, not from available(), or a part that did not fit in
            // unsigned int would count as taken.
            const unsigned int had = stream_.avail_in;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t taken = had - stream_.avail_in;
            const std::size_t produced = clamp_to_uint(room) - stream_.avail_out;
            take(taken);
            if (result == Z_STREAM_END) {
                between_members_ = true;
            } else if (result == Z_DATA_ERROR) {
                corrupt(stream_.msg != nullptr ? stream_.msg : "invalid data");
            } else if (result == Z_NEED_DICT) {
                corrupt("a member that needs a preset dictionary");
            } else if (result == Z_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                corrupt("zlib error " + std::to_string(result));
            }
            // Returning 0 would tell read() that all is done, so a round that merely took header
            // bytes, or ended an empty member, goes round again.
            if (produced > 0) return produced;
            if (taken == 0 && result != Z_STREAM_END) {
                if (input_ended()) truncated("member");
                if (available() > 0) corrupt("zlib made no progress");
            }
        }
    }

    z_stream stream_{};
    bool between_members_ = true;
};

// xz: streams one after another, with stream padding (zero bytes in fours)
// between and after them. Each stream is decoded by liblzma's threaded
// decoder, which decodes the blocks of a stream made by a threaded xz on
// several cores at once, and one block at a time otherwise.
class XzDecompressor final : public Decompressor {
public:
    XzDecompressor(Input input, std::string name, unsigned threads)
        : Decompressor(Compression::xz, std::move(input), std::move(name)), threads_(std::max(threads, 1u)) {}
    ~XzDecompressor() override { lzma_end(&stream_); }

private:
    void start_stream() {
        lzma_mt options{};
        options.flags = LZMA_FAIL_FAST;  // the first error at once: the whole source is refused anyway
        options.threads = threads_;
        // Above the first limit liblzma uses fewer threads; above the second it gives up with
        // LZMA_MEMLIMIT_ERROR. With both equal, threads are cut back before a source is refused.
        options.memlimit_threading = xz_memory_limit;
        options.memlimit_stop = xz_memory_limit;
        // A later stream starts on the same stream_ with no lzma_end between: liblzma reuses or
        // frees what the last one held.
        const lzma_ret result = lzma_stream_decoder_mt(&stream_, &options);
        if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (result != LZMA_OK) fail("liblzma could not start a stream (error " + std::to_string(result) + ")");
    }

    std::size_t decode(char* into, std::size_t room) override {
        for (;;) {
            if (between_streams_) {
                std::uint64_t padding = 0;
                // Zeros are taken one at a time, as padding may be longer than the buffer. After 8
                // of them the next stream may follow; with 6, 6 % 4 leaves 2 and the data is
                // refused.
                while (at_hand(1) > 0 && *data() == '\0') {
                    take(1);
                    ++padding;
                }
                if (available() == 0) {
                    if (padding % 4 != 0) trailing_garbage();
                    return 0;
                }
                if (padding % 4 != 0) trailing_garbage();
                // The literal is in two parts because \xFD7 would be read as one hex escape; the
                // length 6 is given because the magic ends in a zero byte.
                if (at_hand(6) < 6 || std::memcmp(data(), "\xFD" "7zXZ\0", 6) != 0) {
                    no_next_member(std::string_view("\xFD" "7zXZ\0", 6), "stream");
                }
                start_stream();
                between_streams_ = false;
            }
            if (available() == 0 && !input_ended()) fill();
            stream_.next_in = reinterpret_cast<const std::uint8_t*>(data());
            stream_.avail_in = available();
            stream_.next_out = reinterpret_cast<std::uint8_t*>(into);
            stream_.avail_out = room;
            // Never LZMA_FINISH: told that nothing follows, liblzma calls a
            // cut block header damaged; run dry, it says it cannot go on.
            const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
            const std::size_t taken = available() - stream_.avail_in;
            const std::size_t produced = room - stream_.avail_out;
            take(taken);
            switch (result) {
            case LZMA_OK: break;
            case LZMA_STREAM_END: between_streams_ = true; break;
            // liblzma gives this on the second call in a row that moves nothing. Input is refilled
            // before each call and the room is never 0, so it means that the input ran out.
            case LZMA_BUF_ERROR: truncated("stream");
            case LZMA_MEM_ERROR: throw std::bad_alloc();
            case LZMA_MEMLIMIT_ERROR:
                fail("xz data that needs more than " + std::to_string(xz_memory_limit >> 20) +
                     " MiB of memory to decompress (a dictionary larger than any preset's): decompress it "
                     "first (xz -d)");
            case LZMA_FORMAT_ERROR: corrupt("not in the xz format");
            case LZMA_OPTIONS_ERROR: corrupt("options this library does not support");
            case LZMA_DATA_ERROR: corrupt("damaged, or failing its check");
            default: corrupt("liblzma error " + std::to_string(result));
            }
            if (produced > 0) return produced;
            // At the end the decoder is called with nothing more to take
            // until it says the stream ended or that it cannot go on.
            if (taken == 0 && result == LZMA_OK && !input_ended() && available() > 0) {
                corrupt("liblzma made no progress");
            }
        }
    }

    unsigned threads_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool between_streams_ = true;
};

// zstd: frames one after another, skippable frames among them.
class ZstdDecompressor final : public Decompressor {
public:
    ZstdDecompressor(Input input, std::string name)
        : Decompressor(Compression::zstd, std::move(input), std::move(name)), context_(ZSTD_createDCtx()) {
        if (context_ == nullptr) throw std::bad_alloc();
        // zstd's own default, stated: larger windows take --long on both sides.
        ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, window_log_limit);
    }
    ~ZstdDecompressor() override { ZSTD_freeDCtx(context_); }

private:
    // A power of two: 1 << 27 is 134217728 bytes, which >> 20 makes the 128 MiB of the message
    // below.
    static constexpr int window_log_limit = 27;

    // A frame's magic bytes, or a skippable frame's (its first byte any of 16).
    static std::string frame_magic(char first) {
        // Takes the byte met as the magic's first, so that input cut after 5A 2A compares as a
        // prefix of 5A 2A 4D 18 and is called truncated.
        if ((first & 0xF0) == 0x50) return std::string{first, '\x2A', '\x4D', '\x18'};
        return "\x28\xB5\x2F\xFD";
    }

    static bool starts_frame(std::string_view bytes) {
        if (bytes.starts_with("\x28\xB5\x2F\xFD")) return true;
        return bytes.size() >= 4 && (bytes[0] & 0xF0) == 0x50 && bytes.substr(1, 3) == "\x2A\x4D\x18";
    }

    std::size_t decode(char* into, std::size_t room) override {
        for (;;) {
            if (between_frames_) {
                if (at_hand(4) == 0) return 0;
                if (!starts_frame(std::string_view(data(), available()))) no_next_member(frame_magic(*data()), "frame");
                between_frames_ = false;
            }
            if (available() == 0 && !input_ended()) fill();
            ZSTD_inBuffer in{data(), available(), 0};
            ZSTD_outBuffer out{into, room, 0};
            // 0 means that the frame is decoded and all its output handed over, and the context
            // then begins the next frame without a reset. Any other value that is no error is a
            // hint of how much input is wanted next.
            const std::size_t result = ZSTD_decompressStream(context_, &out, &in);
            take(in.pos);
            if (ZSTD_isError(result)) {
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
                if (code == ZSTD_error_memory_allocation) throw std::bad_alloc();
                if (code == ZSTD_error_frameParameter_windowTooLarge) {
                    fail("zstd data made with a window larger than " +
                         std::to_string((std::uint64_t{1} << window_log_limit) >> 20) +
                         " MiB (zstd --long): decompress it first (zstd -d --long=31)");
                }
                // A block bigger than the room its frame leaves is damage too.
                if (code == ZSTD_error_dstSize_tooSmall) corrupt("a block larger than its frame allows");
                corrupt(ZSTD_getErrorName(result));
            }
            if (result == 0) between_frames_ = true;
            // A skippable frame ends with no output, so the loop goes on to the next frame rather
            // than returning 0.
            if (out.pos > 0) return out.pos;
            if (in.pos == 0 && result != 0) {
                if (input_ended()) truncated("frame");
                if (available() > 0) corrupt("libzstd made no progress");
            }
        }
    }

    ZSTD_DCtx* context_;
    bool between_frames_ = true;
};

// bzip2: streams one after another (as pbzip2 and lbzip2 write them).
class Bzip2Decompressor final : public Decompressor {
public:
    Bzip2Decompressor(Input input, std::string name)
        : Decompressor(Compression::bzip2, std::move(input), std::move(name)) {}
    ~Bzip2Decompressor() override {
        if (started_) BZ2_bzDecompressEnd(&stream_);
    }

private:
    std::size_t decode(char* into, std::size_t room) override {
        for (;;) {
            if (between_streams_) {
                if (at_hand(4) == 0) return 0;
                if (available() < 4 || std::memcmp(data(), "BZh", 3) != 0 || data()[3] < '1' || data()[3] > '9') {
                    // This text is compared only when fewer than 4 bytes are left, so its 9 never
                    // meets the input's digit: BZh alone is truncated, BZh0 is trailing garbage.
                    no_next_member("BZh9", "stream");  // the block size, any digit, ends it
                }
                // libbz2 has no reset, so the old state is freed and a new one made. started_ is
                // false until that succeeds, so a throw from here leaves the destructor nothing to
                // free twice.
                if (started_) BZ2_bzDecompressEnd(&stream_);
                stream_ = bz_stream{};
                started_ = false;
                const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
                if (result == BZ_MEM_ERROR) throw std::bad_alloc();
                if (result != BZ_OK) fail("libbz2 could not start a stream (error " + std::to_string(result) + ")");
                started_ = true;
                between_streams_ = false;
            }
            if (available() == 0 && !input_ended()) fill();
            stream_.next_in = const_cast<char*>(data());
            stream_.avail_in = clamp_to_uint(available());
            stream_.next_out = into;
            stream_.avail_out = clamp_to_uint(room);
            const unsigned int had = stream_.avail_in;
            const int result = BZ2_bzDecompress(&stream_);
            const std::size_t taken = had - stream_.avail_in;
            const std::size_t produced = clamp_to_uint(room) - stream_.avail_out;
            take(taken);
            if (result == BZ_STREAM_END) {
                between_streams_ = true;
            } else if (result == BZ_DATA_ERROR || result == BZ_DATA_ERROR_MAGIC) {
                corrupt("damaged, or failing its check");
            } else if (result == BZ_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (result != BZ_OK) {
                corrupt("libbz2 error " + std::to_string(result));
            }
            if (produced > 0) return produced;
            // libbz2 has no code for starved input: it returns BZ_OK again, so a cut stream shows
            // only as a round that took and gave nothing.
            if (taken == 0 && result != BZ_STREAM_END) {
                if (input_ended()) truncated("stream");
                if (available() > 0) corrupt("libbz2 made no progress");
            }
        }
    }

    bz_stream stream_{};
    bool started_ = false;
    bool between_streams_ = true;
};

}  // namespace

std::unique_ptr<Decompressor> Decompressor::create(Compression compression, Input input, std::string name,
                                                   unsigned threads) {
    switch (compression) {
    case Compression::gzip: return std::make_unique<GzipDecompressor>(std::move(input), std::move(name));
    case Compression::xz: return std::make_unique<XzDecompressor>(std::move(input), std::move(name), threads);
    case Compression::zstd: return std::make_unique<ZstdDecompressor>(std::move(input), std::move(name));
    case Compression::bzip2: return std::make_unique<Bzip2Decompressor>(std::move(input), std::move(name));
    case Compression::none: break;
    }
    // Compression::none comes here: a caller's mistake, not damaged data, so it is no LoadError.
    throw std::logic_error("no decompressor for uncompressed data");
}

Decompressor::Decompressor(Compression compression, Input input, std::string name)
    : compression_(compression), input_(std::move(input)), name_(std::move(name)),
      buffer_(new char[buffer_size]) {}

Decompressor::~Decompressor() = default;

// Fewer bytes than room come back only at the end of the data. With a room of 1000, decode calls
// giving 600 and 400 return 1000; 600 and then 0 return 600 and set finished_, after which decode
// is not called again. If decode throws, what this call already wrote is not reported.
std::size_t Decompressor::read(char* into, std::size_t room) {
    std::size_t got = 0;
    while (got < room && !finished_) {
        const std::size_t n = decode(into + got, room - got);
        if (n == 0) finished_ = true;
        got += n;
    }
    return got;
}

bool Decompressor::fill() {
    if (available() > 0) return true;
    begin_ = end_ = 0;
    return at_hand(1) > 0;
}

// Returns what is buffered, which may exceed count and falls short of it only once the input has
// ended. Pointers got from data() earlier may no longer hold. With begin_ 10, end_ 13 and count 4,
// the 3 bytes go to the front, end_ becomes 3 and reading resumes there. count must not exceed
// buffer_size, or a full buffer would ask input_ for 0 bytes and take an answer of 0 for the end.
std::size_t Decompressor::at_hand(std::size_t count) {
    if (available() < count && begin_ > 0) {
        std::memmove(buffer_.get(), data(), available());
        end_ -= begin_;
        begin_ = 0;
    }
    while (available() < count && !input_ended_) {
        const std::size_t n = input_(buffer_.get() + end_, buffer_size - end_);
        if (n == 0) {
            input_ended_ = true;
            break;
        }
        end_ += n;
        read_ += n;
    }
    return available();
}

void Decompressor::fail(std::string_view reason) const {
    throw LoadError("cannot read hash file " + name_ + ": " + std::string(reason));
}

void Decompressor::corrupt(std::string_view reason) const {
    fail("corrupt " + std::string(compression_name(compression_)) + " data: " + std::string(reason));
}

void Decompressor::truncated(std::string_view unit) const {
    fail("truncated " + std::string(compression_name(compression_)) + " data: it ends within a " +
         std::string(unit));
}

void Decompressor::no_next_member(std::string_view magic, std::string_view unit) const {
    const std::string_view rest(data(), available());
    // A proper prefix of the magic at the very end means a cut source: after a gzip member, a lone
    // 1F is truncated, a lone 00 is trailing garbage.
    if (input_ended_ && rest.size() < magic.size() && magic.starts_with(rest)) truncated(unit);
    trailing_garbage();
}

void Decompressor::trailing_garbage() const {
    fail("trailing garbage after the " + std::string(compression_name(compression_)) + " data, at byte " +
         std::to_string(offset()));
}

}  // namespace hashsift_server
