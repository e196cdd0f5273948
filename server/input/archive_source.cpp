#include "server/input/archive_source.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "server/input/archive_members.h"
#include "server/input/source.h"
#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

constexpr std::string_view zip_magic = "PK\x03\x04";
constexpr std::string_view empty_zip_magic = "PK\x05\x06";
constexpr std::string_view seven_zip_magic = "7z\xBC\xAF\x27\x1C";
constexpr std::size_t tar_magic_at = 257;
constexpr std::string_view posix_tar_magic{"ustar\0" "00", 8};
constexpr std::string_view gnu_tar_magic{"ustar  \0", 8};

// libarchive hands the archive to its readers in blocks of this size.
constexpr std::size_t input_block = 256 * 1024;

// libarchive converts member names to the character set of the thread's
// locale, which is "C" in the server: a UTF-8 name would not convert (a
// warning, and no name). Names are read in C.UTF-8 instead, on this thread,
// for the call alone; where that locale is missing, in the locale there is.
class Utf8Names {
public:
    Utf8Names() {
        if (utf8() != locale_t{}) saved_ = ::uselocale(utf8());
    }
    ~Utf8Names() {
        if (saved_ != locale_t{}) ::uselocale(saved_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    static locale_t utf8() {
        static const locale_t locale = [] {
            for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
                if (const locale_t made = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return made;
            }
            return locale_t{};
        }();
        return locale;
    }
    locale_t saved_{};
};

MemberType member_type(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return MemberType::hard_link;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return MemberType::file;
    case AE_IFDIR: return MemberType::directory;
    case AE_IFLNK: return MemberType::symbolic_link;
    default: return MemberType::other;
    }
}

}  // namespace

std::optional<ArchiveFormat> detect_archive(std::string_view bytes) noexcept {
    if (bytes.starts_with(zip_magic) || bytes.starts_with(empty_zip_magic)) return ArchiveFormat::zip;
    if (bytes.starts_with(seven_zip_magic)) return ArchiveFormat::seven_zip;
    if (bytes.size() >= tar_magic_at + 8) {
        const std::string_view magic = bytes.substr(tar_magic_at, 8);
        if (magic == posix_tar_magic || magic == gnu_tar_magic) return ArchiveFormat::tar;
    }
    return std::nullopt;
}

std::string_view format_name(ArchiveFormat format) noexcept {
    switch (format) {
    case ArchiveFormat::zip: return "zip";
    case ArchiveFormat::tar: return "tar";
    case ArchiveFormat::seven_zip: return "7z";
    }
    return "?";
}

// libarchive's side of the archive: its bytes in blocks, read where they lie
// (pread, and seeks, for a file that is neither compressed nor a pipe) or in
// turn. Read in turn, the last bytes handed out are kept, so that what
// follows an archive's end can be looked at. A failure of the source
// (damaged compressed data, a read error) cannot pass through libarchive, a
// C library: it is kept and rethrown once libarchive gives up.
class ArchiveReader::Input {
public:
    explicit Input(SourceStream& stream)
        : stream_(stream), seekable_(stream.seekable()), block_(std::make_unique<char[]>(input_block)) {}

    bool seekable() const noexcept { return seekable_; }
    // libarchive asked for more once there was none.
    bool ended() const noexcept { return ended_; }
    std::exception_ptr failure() const noexcept { return failure_; }

    static la_ssize_t read(struct archive*, void* self, const void** buffer) {
        auto& input = *static_cast<Input*>(self);
        try {
            return input.read(buffer);
        } catch (...) {
            input.failure_ = std::current_exception();
            return ARCHIVE_FATAL;
        }
    }
    static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
        auto& input = *static_cast<Input*>(self);
        const auto size = static_cast<la_int64_t>(input.stream_.file().size());
        const la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(input.at_) : size;
        if (base + offset < 0 || base + offset > size) return ARCHIVE_FATAL;
        input.at_ = static_cast<std::uint64_t>(base + offset);
        return base + offset;
    }
    static la_int64_t skip(struct archive*, void* self, la_int64_t request) {
        auto& input = *static_cast<Input*>(self);
        const std::uint64_t size = input.stream_.file().size();
        const std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), size - input.at_);
        input.at_ += step;
        return static_cast<la_int64_t>(step);
    }

    // Calls look(offset, bytes) on the archive's content from byte `from`
    // to its end, in pieces, until it returns false. False when `from` is
    // no longer at hand (read in turn: before the bytes kept).
    bool look_from(std::uint64_t from, const std::function<bool(std::uint64_t, std::string_view)>& look) {
        if (seekable_) {
            at_ = from;
        } else {
            const std::uint64_t kept_from = at_ - size_ - kept_.size();
            if (from < kept_from) return false;
            const std::string_view kept =
                std::string_view(kept_).substr(std::min<std::uint64_t>(from - kept_from, kept_.size()));
            if (!kept.empty() && !look(at_ - size_ - kept.size(), kept)) return true;
            const std::uint64_t skip = from > at_ - size_ ? from - (at_ - size_) : 0;
            if (skip < size_ && !look(at_ - size_ + skip, std::string_view(block_.get() + skip, size_ - skip))) {
                return true;
            }
        }
        for (;;) {
            const void* buffer = nullptr;
            const std::uint64_t start = at_;
            const la_ssize_t got = read(&buffer);
            if (got <= 0) return true;
            if (!look(start, std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(got)))) {
                return true;
            }
        }
    }

private:
    // libarchive looks at most a few blocks of 512 bytes past what it has
    // taken in when it meets a tar's end; this much more is kept.
    static constexpr std::size_t kept_size = 64 * 1024;

    la_ssize_t read(const void** buffer) {
        std::size_t got = 0;
        if (seekable_) {
            // A file is read only as far as it reached when it was opened.
            const std::uint64_t size = stream_.file().size();
            const std::size_t room =
                static_cast<std::size_t>(std::min<std::uint64_t>(input_block, size - std::min(size, at_)));
            while (got < room) {
                const ssize_t n = ::pread(stream_.file().fd(), block_.get() + got, room - got,
                                          static_cast<off_t>(at_ + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw LoadError("cannot read hash file " + stream_.path() + ": " + error_text(errno));
                if (n == 0) break;  // cut short since it was opened: told by the change check
                got += static_cast<std::size_t>(n);
            }
        } else {
            // What comes, as it comes (a pipe may be slow); the end of the
            // block before is kept.
            const std::size_t keep = std::min(size_, kept_size);
            kept_.append(block_.get() + size_ - keep, keep);
            if (kept_.size() > kept_size) kept_.erase(0, kept_.size() - kept_size);
            got = stream_.read(block_.get(), input_block);
            size_ = got;
        }
        *buffer = block_.get();
        at_ += got;
        if (got == 0) ended_ = true;
        return static_cast<la_ssize_t>(got);
    }

    SourceStream& stream_;
    const bool seekable_;
    std::unique_ptr<char[]> block_;
    std::size_t size_ = 0;  // read in turn: of the block handed out last
    std::string kept_;      // read in turn: the bytes before it, the last of them
    std::uint64_t at_ = 0;  // where the next read starts (read in turn: all handed out)
    bool ended_ = false;
    std::exception_ptr failure_;
};

ArchiveReader::ArchiveReader(SourceStream& archive, ArchiveFormat format, std::ostream& log, unsigned threads)
    : archive_(archive), format_(format), log_(log), threads_(threads), input_(std::make_unique<Input>(archive)) {
    const std::string what = "a " + std::string(format_name(format)) + " archive";
    if (format == ArchiveFormat::seven_zip) {
        // liblzma's memory limit is off in libarchive's 7z reader: a 7z
        // would take whatever its header names.
        fail(archive.path(), what + ", which this server does not read: libarchive decompresses 7z data with no "
                                    "limit on the memory its header asks for; extract its members (7z x " +
                                 shell_word(archive.path()) + ", or bsdtar -xf " + shell_word(archive.path()) +
                                 ") and name them");
    }
    if (format == ArchiveFormat::zip && !input_->seekable()) {
        // Its directory, at its end, is what says which members it holds:
        // read in turn, a damaged header would end it without a word.
        if (archive.compressed()) {
            const std::string compression(compression_name(archive.compression()));
            fail(archive.path(), what + " compressed with " + compression + ", which must be read where it lies " +
                                     "(its directory is at its end): decompress it first and name the zip file");
        }
        fail(archive.path(), what + " in a pipe, which must be read where it lies (its directory is at its end): "
                                    "save it to a file and name that");
    }
    owned_.reset(archive_read_new());
    reader_ = owned_.get();
    if (reader_ == nullptr) throw std::bad_alloc();
    if (format == ArchiveFormat::zip) {
        archive_read_support_format_zip_seekable(reader_);
    } else {
        archive_read_support_format_tar(reader_);
    }
    archive_read_set_read_callback(reader_, Input::read);
    if (input_->seekable()) {
        archive_read_set_seek_callback(reader_, Input::seek);
        archive_read_set_skip_callback(reader_, Input::skip);
    } else if (threads_ > 1) {
        // A compressed file is decompressed on a thread of its own.
        archive.read_ahead();
    }
    archive_read_set_callback_data(reader_, input_.get());
    int status;
    {
        const Utf8Names names;
        status = archive_read_open1(reader_);
    }
    if (status == ARCHIVE_FATAL && format == ArchiveFormat::zip && !input_->failure()) {
        // libarchive looks for the end record first: a zip cut short has none.
        fail(archive.path(), "damaged zip archive: the record at its end that says where its directory lies is "
                             "missing (cut short, or damaged at its end)");
    }
    if (status != ARCHIVE_OK) damaged(archive.path(), status);
}

ArchiveReader::~ArchiveReader() = default;

void ArchiveReader::Free::operator()(::archive* reader) const noexcept { archive_read_free(reader); }

std::uint64_t ArchiveReader::position() const {
    return static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_filter_bytes(reader_, -1)));
}

void ArchiveReader::fail(const std::string& where, const std::string& reason) const {
    throw LoadError("cannot read hash file " + where + ": " + reason);
}

void ArchiveReader::damaged(const std::string& where, int status) const {
    // Where it was met, beyond where: between members, after which one.
    const std::string after =
        where == archive_.path() && !last_member_.empty() ? "after its member " + last_member_ : std::string();
    if (const std::exception_ptr failure = input_->failure()) {
        // The source's own error (a read, damaged compressed data): told as
        // it is, with the member it was met in.
        try {
            std::rethrow_exception(failure);
        } catch (const LoadError& error) {
            const std::string in = where == archive_.path() ? after : "in its member " + member_path_;
            throw LoadError(std::string(error.what()) + (in.empty() ? std::string() : " (" + in + ")"));
        }
    }
    const char* said = archive_error_string(reader_);
    std::string reason = said != nullptr ? said : "libarchive error " + std::to_string(status);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // A member libarchive cannot read, the archive around it sound.
    if (status == ARCHIVE_FAILED && where != archive_.path()) fail(where, "libarchive cannot read it: " + reason);
    fail(where, "damaged " + std::string(format_name(format_)) + " archive at byte " + std::to_string(position()) +
                    (archive_.compressed() ? " of its decompressed data" : "") +
                    (after.empty() ? std::string() : ", " + after) + ": " + reason);
}

std::size_t ArchiveReader::read_member(std::uint64_t number, char* into, std::size_t room) {
    if (number != member_number_ || member_ended_ || room == 0) return 0;
    const la_ssize_t got = archive_read_data(reader_, into, room);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
        member_ended_ = true;
        return 0;
    }
    // A warning here is damage too: data of another size than its header's.
    damaged(member_, static_cast<int>(got));
}

void ArchiveReader::read_rest_of_member() {
    char scratch[16 * 1024];
    while (read_member(member_number_, scratch, sizeof scratch) > 0) {
    }
}

std::unique_ptr<SourceStream> ArchiveReader::next() {
    if (ended_) return nullptr;
    read_rest_of_member();
    for (;;) {
        archive_entry* entry = nullptr;
        int status;
        {
            const Utf8Names names;
            status = archive_read_next_header(reader_, &entry);
        }
        if (status == ARCHIVE_EOF) {
            if (format_ == ArchiveFormat::tar) check_tar_end();
            ended_ = true;
            return nullptr;
        }
        if (status == ARCHIVE_WARN && entry != nullptr && archive_entry_pathname_utf8(entry) != nullptr) {
            // Told of a member whose header disagrees with itself.
            damaged(member_source_name(archive_.path(), archive_entry_pathname_utf8(entry)), status);
        }
        if (status != ARCHIVE_OK) damaged(archive_.path(), status);
        if (std::unique_ptr<SourceStream> member = member_stream(entry)) return member;
    }
}

std::unique_ptr<SourceStream> ArchiveReader::member_stream(archive_entry* entry) {
    const char* named = archive_entry_pathname_utf8(entry);
    if (named == nullptr) named = archive_entry_pathname(entry);
    const std::string path = named != nullptr ? named : "";
    const std::string name = member_source_name(archive_.path(), path);
    std::optional<std::uint64_t> size;
    if (archive_entry_size_is_set(entry)) {
        size = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    }
    last_member_ = name.substr(archive_.path().size() + 1);
    if (const auto reason = member_skip_reason(path, member_type(entry), size)) {
        log_ << "skipped " << name << ": " << *reason << "\n";
        ++skipped_;
        return nullptr;
    }
    if (archive_entry_is_encrypted(entry)) {
        fail(name, "it is encrypted, and this server reads no encrypted member: extract it with its password "
                   "(for example unzip -p " + shell_word(archive_.path()) + " " + shell_word(path) +
                   " > FILE) and name the file");
    }
    if (format_ == ArchiveFormat::zip) {
        const ZipMethod method = zip_method(::archive_format_name(reader_));
        if (!method.read) {
            const std::string tool = method.tool == "unzip" ? "unzip -p" : "bsdtar -xOf";
            const std::string extract = tool + " " + shell_word(archive_.path()) + " " + shell_word(path);
            const std::string number =
                method.number >= 0 ? " (zip method " + std::to_string(method.number) + ")" : std::string();
            fail(name, "compressed with " + method.name + number + ", " + std::string(method.reason) +
                           "; extract it and load it through a pipe: " + extract +
                           " | hashsift-server -o INDEX /dev/stdin (an SQLite database: " + extract +
                           " > FILE, then name FILE)");
        }
    }
    member_ = name;
    member_path_ = path;
    member_size_ = size;
    member_ended_ = false;
    const std::uint64_t number = ++member_number_;
    auto read = [this, number](char* into, std::size_t room) { return read_member(number, into, room); };
    return std::make_unique<SourceStream>(SourceFile::of_reader(name, std::move(read), size.value_or(0)), threads_);
}

void ArchiveReader::check_tar_end() {
    const std::string after = last_member_.empty() ? std::string() : " after its member " + last_member_;
    // A tar ends with zero blocks; one that simply stops was cut short
    // (libarchive takes either for the end).
    if (input_->ended()) {
        fail(archive_.path(),
             "truncated tar archive: it ends" + after + " without the zero blocks that end a tar archive");
    }
    const std::uint64_t end = position();
    std::optional<std::uint64_t> data_at;
    const bool looked = input_->look_from(end, [&](std::uint64_t at, std::string_view bytes) {
        const auto other = std::ranges::find_if(bytes, [](char c) { return c != '\0'; });
        if (other == bytes.end()) return true;
        data_at = at + static_cast<std::uint64_t>(other - bytes.begin());
        return false;
    });
    if (!looked) fail(archive_.path(), "libarchive read further past its end than can be checked");
    if (data_at) {
        fail(archive_.path(), "damaged tar archive at byte " + std::to_string(*data_at) +
                                  (archive_.compressed() ? " of its decompressed data" : "") +
                                  ": data follows the zero block that ends it" + (after.empty() ? after : "," + after) +
                                  ": a member's header lost, or archives one after another");
    }
}

}  // namespace hashsift_server
