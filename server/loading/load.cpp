#include "server/loading/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "server/formats/delimited_source.h"
#include "server/formats/detect.h"
#include "server/formats/sqlite_source.h"
#include "server/formats/text_source.h"
#include "server/input/archive_source.h"
#include "server/input/private_file.h"
#include "server/input/source_file.h"
#include "server/input/source_stream.h"
#include "server/known_set/sorted_runs.h"
#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* no_database_for_query = "warning: -q given, but no source is an SQLite database\n";

// The index records its sources up to about this much text.
constexpr std::size_t summary_limit = 16 * 1024;

LoadError read_error(const std::string& path, const std::string& reason) {
    return LoadError("cannot read hash file " + path + ": " + reason);
}

// The command that decompresses data of this kind into a file.
std::string_view decompress_command(Compression compression) {
    switch (compression) {
    case Compression::gzip: return "gzip -d";
    case Compression::xz: return "xz -d";
    case Compression::zstd: return "zstd -d";
    case Compression::bzip2: return "bzip2 -d";
    case Compression::none: break;
    }
    return "";
}

// The kind of an opened source, or of an archive's member, by the first
// bytes of its content.
SourceFormat content_format(const SourceStream& stream) {
    const std::string compression(compression_name(stream.compression()));
    const Compression inner = detect_compression(stream.first_bytes());
    if (stream.compressed() && inner != Compression::none) {
        throw read_error(stream.path(), compression + " data that holds " + std::string(compression_name(inner)) +
                                            " data: decompress it first (" +
                                            std::string(decompress_command(stream.compression())) + ")");
    }
    try {
        return detect_format(stream.first_bytes());
    } catch (const LoadError& error) {
        throw read_error(stream.path(), (stream.compressed() ? compression + " data holding " : std::string()) +
                                            error.what());
    }
}

// The kind of an opened source. A database or an index is read at random
// places, which neither a pipe nor compressed data can give.
SourceFormat format_of(const SourceStream& stream) {
    const SourceFormat format = content_format(stream);
    if (format != SourceFormat::sqlite && format != SourceFormat::index) return format;
    const std::string what = format == SourceFormat::sqlite ? "an SQLite database" : "an index";
    if (stream.compressed()) {
        const std::string compression(compression_name(stream.compression()));
        throw read_error(stream.path(), what + " compressed with " + compression +
                                            ", which must be read at random places: decompress it first (" +
                                            std::string(decompress_command(stream.compression())) +
                                            ") and name the decompressed file");
    }
    if (!stream.file().is_regular()) {
        throw read_error(stream.path(), what + " in a pipe, which can only be read from a file: save it to one and name that");
    }
    return format;
}

std::string failure_prefix(SourceFormat format, const std::string& path) {
    return (format == SourceFormat::sqlite ? "cannot read database " : "cannot read hash file ") + path + ": ";
}

constexpr std::string_view changed_while_read = "it changed while it was read";
constexpr std::string_view replace_whole = "; replace a source whole, by renaming a new file over it, then load it again";

// What was read from a file that changed meanwhile may be half old and half
// new, or cut short: none of it is trusted.
void check_unchanged(const SourceFile& file, SourceFormat format) {
    if (!file.changed()) return;
    throw LoadError(failure_prefix(format, file.path()) + std::string(changed_while_read) + std::string(replace_whole));
}

// "1 s", "250 ms".
std::string duration_text(std::chrono::milliseconds duration) {
    return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                        : std::to_string(duration.count()) + " ms";
}

// A file still written, or written in place again after it stood still,
// may be read half old and half new. One renamed over the path meanwhile
// is another file, whole.
void check_settled(const SourceFile& file, const SettledFile& settled, std::chrono::milliseconds settle) {
    const auto opened = file.version();
    if (!opened || !settled.version || !opened->same_file(*settled.version)) return;
    // Its kind is not told yet: what a file still written holds may be anything.
    const std::string prefix =
        failure_prefix(starts_like_sqlite(file.first_bytes()) ? SourceFormat::sqlite : SourceFormat::text, file.path());
    if (!settled.still) {
        throw LoadError(prefix + "it is still being written: it did not stand still for " + duration_text(settle) +
                        " within " + duration_text(settle_limit) + std::string(replace_whole));
    }
    if (*opened != *settled.version) {
        throw LoadError(prefix + std::string(changed_while_read) + std::string(replace_whole));
    }
}

// The sources as they stood once still, where the request asks for that.
std::vector<SettledFile> settle(const LoadRequest& request) {
    if (request.settle.count() <= 0) return {};
    return wait_until_still(request.paths, request.settle, settle_limit);
}

// Opens source i of the request, once it stood still where that is asked.
std::unique_ptr<SourceStream> open_source(const LoadRequest& request, std::size_t i,
                                          const std::vector<SettledFile>& settled, std::ostream& log) {
    SourceFile file = SourceFile::open(request.paths[i], log, detect_size, request.writer_wait);
    if (!settled.empty()) check_settled(file, settled[i], request.settle);
    return std::make_unique<SourceStream>(std::move(file), request.threads);
}

// A source with content of which nothing was taken is in a form this server
// does not read (a semicolon-separated export read as a hash list, junk):
// serving it as an empty set would answer every lookup "unknown".
void check_yield(const SourceFile& file, SourceFormat format, const SourceCounts& counts) {
    if (counts.rejected == 0 || counts.hashes > 0) return;
    const std::string rejected = std::to_string(counts.rejected) + " rejected";
    if (format == SourceFormat::text) {
        throw LoadError(failure_prefix(format, file.path()) + "no line of it holds a hash (" + rejected +
                        "); it is no hash list, nor a CSV file whose first line names an md5, sha1 or "
                        "sha256 column with fields separated by commas, nor another kind this server reads");
    }
    throw LoadError(failure_prefix(format, file.path()) + "no value in its hash columns is a hash (" + rejected + ")");
}

// What a set built from other sources does instead of memory it does not
// have: an index is built in bounded memory, and served from its file.
constexpr std::string_view build_and_serve_from_disk =
    "build an index of the sources with -o, which works in bounded memory, and serve it from disk (--from-disk)";

// The refusal of a claim of `bytes` for `what` (mapped: the address space
// taken for them, which RLIMIT_AS and RLIMIT_DATA count) that a limit leaves
// no room for: the tightest such limit's; none when all leave room.
std::optional<std::string> claim_refusal(const MemoryCheck& check, std::uint64_t bytes, std::uint64_t mapped,
                                         std::string_view what, std::string_view instead) {
    std::optional<MemoryLimit> failing;
    std::uint64_t failing_bytes = 0;
    for (const MemoryLimit& limit : memory_limits(check.root)) {
        const bool by_mapping =
            limit.kind == MemoryLimit::Kind::address_space || limit.kind == MemoryLimit::Kind::data;
        const std::uint64_t claimed = by_mapping ? mapped : bytes;
        if (MemoryClaim{claimed, check.connections, what}.needed() <= limit.room) continue;
        if (!failing || limit.room < failing->room) {
            failing = limit;
            failing_bytes = claimed;
        }
    }
    if (!failing) return std::nullopt;
    return memory_refusal(MemoryClaim{failing_bytes, check.connections, what}, *failing, instead);
}

// The claim of an index merged with other sources, read whole (where the
// disk mode is no help).
MemoryClaimCheck merged_index_claim(const LoadRequest& request) {
    if (!request.memory) return {};
    return [&request](std::uint64_t bytes, std::uint64_t mapped) {
        if (auto why = claim_refusal(*request.memory, bytes, mapped, "the index, read whole to be merged", "")) {
            throw IndexError(*why);
        }
    };
}

// name: the index in messages, where it is not path (an archive's member).
KnownSet open_index(const std::string& path, unsigned threads, const MemoryClaimCheck& claim = {},
                    const std::string& name = {}) {
    try {
        return read_index(path, threads, {}, claim);
    } catch (const IndexError& error) {
        throw LoadError("cannot use index " + (name.empty() ? path : name) + ": " + error.what());
    }
}

// The budget a load's hashes are read within when it serves them: what the
// process may claim, less the connections and the margin, and the limit it
// was measured against, for the refusal.
struct ReadingBudget {
    ReadingBudget(const MemoryLimit& measured, std::uint64_t admitted)
        : limit(measured), connections(admitted),
          digests(measured.room - std::min(measured.room, MemoryClaim{0, admitted}.needed())) {}
    MemoryLimit limit;
    std::uint64_t connections;
    DigestBudget digests;
};

// What the loading of all sources came to.
struct Totals {
    std::uint64_t sources = 0;
    std::uint64_t rows = 0;
    std::uint64_t rejected = 0;
    std::uint64_t other_kinds = 0;
    std::uint64_t added = 0;
    std::string summary;  // what an index built from them records
    std::uint64_t listed = 0;  // sources named in the summary
};

void list_source(Totals& totals, SourceFormat format, const std::string& path, std::uint64_t hashes) {
    ++totals.sources;
    if (totals.summary.size() >= summary_limit) return;
    totals.summary += totals.listed++ == 0 ? "" : "\n";
    totals.summary += std::string(format_name(format)) + " " + path + ": " + std::to_string(hashes) + " hashes";
}

// Reads one opened source into digests.
SourceCounts read_source(SourceStream& stream, SourceFormat format, const SourceContext& context,
                         const LoadRequest& request) {
    switch (format) {
    case SourceFormat::text: return read_text_source(stream, context);
    case SourceFormat::csv: return read_delimited_source(stream, DelimitedReader::Dialect::csv, context);
    case SourceFormat::hashdeep: return read_delimited_source(stream, DelimitedReader::Dialect::hashdeep, context);
    case SourceFormat::sqlite: return read_sqlite_source(stream.path(), context);
    case SourceFormat::index: break;
    }
    SourceCounts counts;
    counts.hashes = open_index(stream.path(), request.threads, merged_index_claim(request)).add_to(context.digests);
    return counts;
}

// An archive: each member a source of its own, read as it comes; one that
// is read at random places (a database, an index) copied into a private
// file first. A set is never served from part of an archive: a member
// refused fails the load, and so does an archive of which no member gave a
// hash.
void gather_archive(SourceStream& stream, ArchiveFormat archive_format, const SourceContext& context,
                    const LoadRequest& request, Totals& totals, bool& any_database) {
    constexpr std::uint64_t small_member = std::uint64_t{4} << 20;
    const unsigned threads = context.settings.threads;
    std::uint64_t members = 0;
    std::uint64_t hashes = 0;
    std::uint64_t skipped = 0;
    try {
        ArchiveReader archive(stream, archive_format, context.log, threads);
        while (const std::unique_ptr<SourceStream> member = archive.next()) {
            if (const auto inner = detect_archive(member->first_bytes())) {
                throw read_error(member->path(), "a " + std::string(format_name(*inner)) +
                                                     " archive inside an archive, which this server does not read: "
                                                     "extract it first and name it");
            }
            const SourceFormat format = content_format(*member);
            any_database = any_database || format == SourceFormat::sqlite;
            SourceCounts counts;
            if (format == SourceFormat::sqlite || format == SourceFormat::index) {
                const PrivateFile copy = PrivateFile::copy_of(*member, archive.member_size().value_or(0),
                                                              failure_prefix(format, member->path()),
                                                              context.settings, context.log);
                if (format == SourceFormat::sqlite) {
                    counts = read_sqlite_source(copy.path(), member->path(), context);
                } else {
                    counts.hashes = open_index(copy.path(), threads, merged_index_claim(request), member->path())
                                        .add_to(context.digests);
                }
            } else if (archive.member_size().value_or(small_member) < small_member / (member->compressed() ? 8 : 1)) {
                // Read on this thread alone: the threads a stream's reading
                // starts cost more than a small member's lines (a tarball of
                // a thousand dpkg lists took 0.9 s, against 0.05 s as files).
                LoadSettings alone = context.settings;
                alone.threads = 1;
                const SourceContext on_this_thread{context.digests, context.rejections, context.log, alone};
                counts = read_source(*member, format, on_this_thread, request);
            } else {
                counts = read_source(*member, format, context, request);
            }
            check_yield(member->file(), format, counts);
            totals.rows += counts.rows;
            list_source(totals, format, member->path(), counts.hashes);
            ++members;
            hashes += counts.hashes;
        }
        skipped = archive.skipped();
    } catch (const LoadError&) {
        // Data cut short or mixed up by a change is reported as the change.
        check_unchanged(stream.file(), SourceFormat::text);
        throw;
    }
    check_unchanged(stream.file(), SourceFormat::text);
    if (hashes == 0) {
        throw read_error(stream.path(), "no member of this " + std::string(format_name(archive_format)) +
                                            " archive gave a hash (" + std::to_string(members) + " read, " +
                                            std::to_string(skipped) + " skipped by their names or types)");
    }
}

// Feeds every source into digests, each opened once, in turn; `first`, when
// given, is the first one, opened already. settled: as wait_until_still
// found the paths, when the request asks for it. reading: the budget
// digests was made with, where one refuses.
Totals gather(const LoadRequest& request, std::ostream& log, DigestCollector& digests,
              const std::vector<SettledFile>& settled, std::unique_ptr<SourceStream> first = nullptr,
              const ReadingBudget* reading = nullptr) {
    LoadSettings settings;
    settings.kinds = request.kinds;
    settings.query = request.sql_query;
    settings.log_is_terminal = request.log_is_terminal;
    settings.threads = request.threads;
    settings.on_progress = request.on_progress;
    Rejections rejections(log, settings.max_shown);
    const SourceContext context{digests, rejections, log, settings};
    Totals totals;
    bool any_database = false;
    for (std::size_t i = 0; i < request.paths.size(); ++i) {
        const std::unique_ptr<SourceStream> stream =
            i == 0 && first ? std::move(first) : open_source(request, i, settled, log);
        if (const auto archive = detect_archive(stream->first_bytes())) {
            gather_archive(*stream, *archive, context, request, totals, any_database);
            continue;
        }
        const SourceFormat format = format_of(*stream);
        any_database = any_database || format == SourceFormat::sqlite;
        SourceCounts counts;
        try {
            counts = read_source(*stream, format, context, request);
        } catch (const LoadError&) {
            // Data cut short or mixed up by a change is reported as the change.
            check_unchanged(stream->file(), format);
            throw;
        } catch (const DigestBudget::Exceeded& exceeded) {
            if (reading == nullptr) throw;
            const MemoryClaim claim{exceeded.held(), reading->connections, "the hashes read so far", true};
            throw LoadError((format == SourceFormat::index ? "cannot use index " + stream->path() + ": "
                                                           : failure_prefix(format, stream->path())) +
                            memory_refusal(claim, reading->limit, build_and_serve_from_disk));
        }
        check_unchanged(stream->file(), format);
        check_yield(stream->file(), format, counts);
        totals.rows += counts.rows;
        list_source(totals, format, stream->path(), counts.hashes);
    }
    if (totals.sources > totals.listed) {
        totals.summary += "\n... and " + std::to_string(totals.sources - totals.listed) + " more sources";
    }
    rejections.report_unshown();
    if (!request.sql_query.empty() && !any_database) log << no_database_for_query;
    totals.rejected = rejections.count();
    totals.other_kinds = digests.other_kinds();
    totals.added = digests.added();
    return totals;
}

void log_summary(std::ostream& log, const std::array<std::uint64_t, 3>& counts, const Totals& totals,
                 Clock::time_point started) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t total = counts[0] + counts[1] + counts[2];
    // A rate only where rows were read: an index served as it lies has none.
    char timing[64];
    if (totals.rows == 0) {
        std::snprintf(timing, sizeof timing, "%.3f s", seconds);
    } else {
        std::snprintf(timing, sizeof timing, "%.3f s, %.1fM rows/s including the sort", seconds,
                      seconds > 0 ? static_cast<double>(totals.rows) / seconds / 1e6 : 0.0);
    }
    log << "loaded " << total << " hashes (MD5 " << counts[0] << ", SHA-1 " << counts[1] << ", SHA-256 "
        << counts[2] << ") from " << totals.sources << " sources in " << timing << "; "
        << totals.added - total << " duplicates, " << totals.rejected << " rejected";
    if (totals.other_kinds > 0) log << ", " << totals.other_kinds << " of kinds not loaded (-d)";
    log << "\n";
}

// The first few sources an index records, one line each, and how many more
// it was built from: those it lists and those its summary only counts.
void log_index_sources(std::ostream& log, const std::string& path, std::string_view summary,
                       std::string_view opened = "checked") {
    constexpr std::size_t shown = 3;
    constexpr std::size_t line_limit = 200;
    constexpr std::string_view counted_before = "... and ";
    constexpr std::string_view counted_after = " more sources";
    std::uint64_t sources = 0;
    std::uint64_t printed = 0;
    log << "index " << path << " " << opened << "; built from:\n";
    for (std::size_t at = 0; at < summary.size();) {
        const std::size_t end = std::min(summary.find('\n', at), summary.size());
        const std::string_view line = summary.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(counted_before) && line.ends_with(counted_after) &&
            line.size() > counted_before.size() + counted_after.size()) {
            const char* first = line.data() + counted_before.size();
            const char* last = line.data() + line.size() - counted_after.size();
            std::uint64_t counted = 0;
            const auto [stop, error] = std::from_chars(first, last, counted);
            if (error == std::errc() && stop == last) {
                sources += counted;
                continue;
            }
        }
        ++sources;
        if (printed < shown) {
            log << "  " << excerpt(line, line_limit) << "\n";
            ++printed;
        }
    }
    if (sources > printed) log << "  ... and " << sources - printed << " more sources\n";
}

// Sorting and laying out a large set takes a while after the last row; a
// line says so, so that the load never looks hung.
void log_sorting(std::ostream& log, const DigestCollector& digests) {
    constexpr std::uint64_t large = 10'000'000;
    if (digests.added() >= large) log << "sorting " << digests.added() << " hashes on all cores\n";
}

std::array<std::uint64_t, 3> counts_of(const KnownSet& set) {
    return {set.count(HashKind::md5), set.count(HashKind::sha1), set.count(HashKind::sha256)};
}

const char* file_type(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "no regular file";
}

// Where -o writes: the file that path names, through any symbolic links, so
// that the index replaces it in its own folder and the links still lead to
// it. Refuses, before a source is read, to replace what is not a regular
// file or is one of the sources.
std::string index_target(const std::string& path, const std::vector<std::string>& sources) {
    const auto refuse = [&](const std::string& reason) { return IndexError("cannot write index " + path + ": " + reason); };
    std::string target = path;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) {
            if (errno != ENOENT) throw refuse(error_text(errno));
            break;  // a new file
        }
        if (S_ISLNK(info.st_mode)) {
            if (links == 40) throw refuse(error_text(ELOOP));
            std::string linked(4096, '\0');
            const ssize_t size = ::readlink(target.c_str(), linked.data(), linked.size());
            if (size < 0) throw refuse(error_text(errno));
            linked.resize(static_cast<std::size_t>(size));
            const std::size_t slash = target.rfind('/');
            target = linked.starts_with('/') || slash == std::string::npos ? linked : target.substr(0, slash + 1) + linked;
            continue;
        }
        if (!S_ISREG(info.st_mode)) throw refuse(std::string("it is ") + file_type(info.st_mode) + ", not a regular file");
        for (const std::string& source : sources) {
            struct stat named {};
            if (::stat(source.c_str(), &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
                throw refuse("it is also a source");
            }
        }
        return target;
    }
    // Its folder must be there before hours of reading are spent.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, std::max<std::size_t>(slash, 1));
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) throw refuse(error_text(errno));
    if (!S_ISDIR(info.st_mode)) throw refuse(error_text(ENOTDIR));
    return target;
}

// After a start-up load: whether a reload, which holds a second set beside
// this one while it loads, would be refused, in one line.
void warn_of_no_room_to_reload(const MemoryCheck& check, const KnownSet& set, std::ostream& log) {
    const auto limit = tightest_memory_limit(check.root);
    const MemoryClaim second{set.held_bytes(), check.connections, "a second copy of the set"};
    if (!limit || second.needed() <= limit->room) return;
    log << "warning: a reload beside this set would be refused: " << memory_refusal(second, *limit, serve_from_disk)
        << "\n";
}

// The memory -o may hold: -M, refused when it does not fit what the process
// may claim, or half of that once the margin is set aside.
std::uint64_t build_memory(const LoadRequest& request, const std::string& index_path) {
    if (!request.memory) return request.build_memory;
    const auto limit = tightest_memory_limit(request.memory->root);
    if (!limit) return request.build_memory;
    const auto refuse = [&](const MemoryClaim& claim, std::string_view instead) {
        return IndexError("cannot write index " + index_path + ": " + memory_refusal(claim, *limit, instead));
    };
    if (request.build_memory != 0) {
        const MemoryClaim claim{request.build_memory, 0, "building the index (-M)"};
        if (claim.needed() > limit->room) throw refuse(claim, "give -M a smaller size");
        return request.build_memory;
    }
    const std::uint64_t spare = limit->room - std::min(limit->room, claim_margin_bytes);
    if (spare / 2 < least_build_memory) throw refuse(MemoryClaim{least_build_memory, 0, "building the index"}, "");
    return spare / 2;
}

}  // namespace

void check_index_claim(const LoadRequest& request, const std::string& path, std::uint64_t bytes,
                       std::uint64_t mapped, std::string_view instead) {
    if (!request.memory) return;
    if (auto why = claim_refusal(*request.memory, bytes, mapped, "the set", instead)) {
        throw LoadError("cannot use index " + path + ": " + *why);
    }
}

KnownSet load_known_set(const LoadRequest& request, std::ostream& log) {
    const auto started = Clock::now();
    std::optional<KnownSet> set;
    Totals totals;
    const std::vector<SettledFile> settled = settle(request);
    std::unique_ptr<SourceStream> first;
    if (request.paths.size() == 1) first = open_source(request, 0, settled, log);
    if (first && !detect_archive(first->first_bytes()) && format_of(*first) == SourceFormat::index) {
        // Served as it is: read into the server's own memory and checked,
        // nothing merged or rebuilt.
        const std::string& path = request.paths.front();
        first.reset();
        set = open_index(path, request.threads, [&](std::uint64_t bytes, std::uint64_t mapped) {
            check_index_claim(request, path, bytes, mapped, serve_from_disk);
        });
        set->keep_only(request.kinds);
        const auto counts = counts_of(*set);
        list_source(totals, SourceFormat::index, path, counts[0] + counts[1] + counts[2]);
        totals.added = counts[0] + counts[1] + counts[2];
        log_index_sources(log, path, set->summary());
        if (!request.sql_query.empty()) log << no_database_for_query;
    } else {
        std::optional<ReadingBudget> reading;
        if (request.memory) {
            if (const auto limit = tightest_memory_limit(request.memory->root)) {
                reading.emplace(*limit, request.memory->connections);
            }
        }
        DigestCollector digests(request.kinds, reading ? &reading->digests : nullptr);
        totals = gather(request, log, digests, settled, std::move(first), reading ? &*reading : nullptr);
        log_sorting(log, digests);
        MemoryClaimCheck claim;
        if (request.memory) {
            claim = [&](std::uint64_t bytes, std::uint64_t mapped) {
                // Asked once the set is sorted: its size is known.
                const std::uint64_t count = digests.md5.size() + digests.sha1.size() + digests.sha256.size();
                if (auto why = claim_refusal(*request.memory, bytes, mapped, "the set", build_and_serve_from_disk)) {
                    throw LoadError("cannot lay out the set of " + std::to_string(count) + " hashes: " + *why);
                }
            };
        }
        set = KnownSet::build(digests, totals.summary, request.threads, claim);
    }
    log_summary(log, counts_of(*set), totals, started);
    if (request.memory && request.memory->warn_for_reload) warn_of_no_room_to_reload(*request.memory, *set, log);
    return std::move(*set);
}

std::unique_ptr<const DiskSet> open_disk_set(const LoadRequest& request, LogSink& failures, std::ostream& log) {
    const auto started = Clock::now();
    const std::string& path = request.paths.front();
    // What serving it from disk holds, claimed before it is taken: the
    // checksum table (8 bytes a block) and the mark of a block's failure (4),
    // and each reader's buffers. Told by the file's size: the header is not
    // read yet.
    struct stat info {};
    if (request.memory && ::stat(path.c_str(), &info) == 0) {
        const std::uint64_t blocks = static_cast<std::uint64_t>(info.st_size) / IndexHeader::default_block_size;
        const std::uint64_t bytes = blocks * (sizeof(std::uint64_t) + sizeof(std::uint32_t)) +
                                    request.memory->disk_readers * BlockReader::capacity * IndexHeader::default_block_size;
        if (auto why = claim_refusal(*request.memory, bytes, bytes, "its checksum table and read buffers", "")) {
            throw LoadError("cannot use index " + path + ": " + *why);
        }
    }
    std::unique_ptr<DiskSet> set;
    try {
        set = DiskSet::open(path, failures);
    } catch (const IndexError& error) {
        std::string why = error.what();
        if (why.starts_with("not a hashsift index")) why += "; --from-disk serves an index alone: make one with -o";
        throw LoadError("cannot use index " + path + ": " + why);
    }
    set->keep_only(request.kinds);
    const std::array<std::uint64_t, 3> counts = {set->count(HashKind::md5), set->count(HashKind::sha1),
                                                 set->count(HashKind::sha256)};
    Totals totals;
    list_source(totals, SourceFormat::index, path, counts[0] + counts[1] + counts[2]);
    totals.added = counts[0] + counts[1] + counts[2];
    log_index_sources(log, path, set->summary(), "opened, to be served from disk");
    if (const int error = set->io_uring_error(); error != 0) {
        log << "warning: io_uring cannot be used (" << error_text(error) << "): blocks of " << path
            << " that are not in the page cache are read one at a time\n";
    }
    if (!request.sql_query.empty()) log << no_database_for_query;
    log_summary(log, counts, totals, started);
    return set;
}

void warn_of_empty_set(std::ostream& log) {
    log << "WARNING: no hash was loaded: the known set is empty and every lookup will answer unknown\n";
}

void compile_index(const LoadRequest& request, const std::string& index_path, std::ostream& log,
                   IndexWriting* writing) {
    const auto started = Clock::now();
    const std::string target = index_target(index_path, request.paths);
    const std::uint64_t memory = build_memory(request, index_path);
    // The collectors hold three quarters of it; the rest is for the layout's
    // batches and buffers, and the readers'.
    SortedRuns runs(target);
    std::optional<DigestBudget> budget;
    if (memory != 0) budget.emplace(memory / 4 * 3, &runs, request.threads);
    DigestCollector digests(request.kinds, budget ? &*budget : nullptr);
    const Totals totals = gather(request, log, digests, settle(request));
    if (runs.count() > 0) {
        log << "merging " << runs.count() << " sorted runs (" << byte_size(runs.bytes()) << ") spilled beside "
            << index_path << " within -M " << byte_size(memory) << "\n";
    } else {
        log_sorting(log, digests);
    }
    const auto counts = write_index(digests, totals.summary, target, request.threads, writing, memory);
    log_summary(log, counts, totals, started);
    if (counts[0] + counts[1] + counts[2] == 0) warn_of_empty_set(log);
    log << "wrote index " << index_path << "\n";
}

}  // namespace hashsift_server
