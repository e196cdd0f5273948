/*
 * Turns the argument words into settings in one pass from left to right, then checks the
 * combinations that no single option can judge. A few long options are matched by hand in the
 * loop; one-letter options go through a table whose handlers check a value and store it in the
 * Options being built. The first error ends the parsing and comes back with whatever was stored
 * before it, so the error must be looked at before the options. A repeated option overwrites its
 * earlier value, except that -A and the sources add up. The help and version texts are built here
 * too, but printed by main.
 */
#include "server/program/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "server/loading/load.h"
#include "server/serving/server.h"

namespace hashsift_server {

namespace {

// A whole decimal number in [0, max]; no sign, no spaces, nothing after it.
bool parse_number(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    // The empty test has to come first: front() on an empty view is undefined.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" leaves end at the x and
    // is refused. A number too large for 64 bits comes back as an error, one merely above max is
    // caught by the last test. out keeps its old value in each of these cases.
    if (error != std::errc() || end != text.data() + text.size() || value > max) return false;
    out = value;
    return true;
}

bool is_numeric_address(const std::string& text) {
    // 16 bytes hold an IPv6 address, the larger of the two; the bytes are thrown away, as only the
    // verdict counts. inet_pton resolves no names, so "localhost" is refused.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "md5,sha256" and the like; false for an empty list or an unknown word.
bool parse_kinds(std::string_view text, KindSet& out) {
    // Collected in a local set, so that a bad word late in the list leaves out as it was.
    KindSet kinds;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma the count is npos and the word is all that remains. "md5,sha1" gives
        // "md5", drops four characters, then gives "sha1" and ends; a trailing comma leaves an
        // empty word to be looked up like the others.
        const std::string_view word = text.substr(0, comma);
        const auto* kind = std::find_if(all_kinds.begin(), all_kinds.end(),
                                        [&](HashKind k) { return kind_word(k) == word; });
        if (kind == all_kinds.end()) return false;
        kinds.add(*kind);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    out = kinds;
    return true;
}

// A size in bytes: a whole number, or one with K, M, G or T after it
// (binary: 512M is 512 MiB); false for anything else or more than 2^64.
bool parse_size(std::string_view text, std::uint64_t& out) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: break;
        }
        // Only the suffix goes; a bare "M" leaves an empty text, which parse_number refuses.
        if (shift != 0) text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    // The limit is shifted down so that shifting the value up cannot lose bits. 512M passes as 512
    // and becomes 536870912; with T the largest number is 16777215, since 16777216 << 40 would be
    // 2^64.
    if (!parse_number(text, std::numeric_limits<std::uint64_t>::max() >> shift, value)) return false;
    out = value << shift;
    return true;
}

// Each handler takes the option's value and returns an error text, or "".
struct OptionRule {
    char letter;
    // When false, apply gets an empty view, and anything written after the letter makes the
    // argument unknown.
    bool takes_value;
    // A plain function pointer is enough because the handlers capture nothing, and it lets the
    // table be constexpr.
    std::string (*apply)(Options&, std::string_view);
};

constexpr OptionRule options[] = {
    {'a', true,
     [](Options& o, std::string_view value) -> std::string {
         // Stored before it is checked, because inet_pton needs the terminated string; a refused
         // address therefore stays in the options beside the error.
         o.address.assign(value);
         if (is_numeric_address(o.address)) return "";
         return "-a: not a numeric IPv4 or IPv6 address: '" + o.address + "'";
     }},
    {'p', true,
     [](Options& o, std::string_view value) -> std::string {
         std::uint64_t port = 0;
         // The bound of 65535 is what makes the cast to 16 bits lossless.
         if (!parse_number(value, 65535, port)) {
             return "-p: the port must be a number from 0 to 65535, not '" + std::string(value) +
                    "'";
         }
         o.port = static_cast<std::uint16_t>(port);
         return "";
     }},
    {'t', true,
     [](Options& o, std::string_view value) -> std::string {
         std::uint64_t seconds = 0;
         if (!parse_number(value, std::numeric_limits<std::int32_t>::max(), seconds)) {
             return "-t: the timeout must be a whole number of seconds from 0 to "
                    "2147483647, not '" +
                    std::string(value) + "'";
         }
         o.timeout_seconds = static_cast<std::uint32_t>(seconds);
         return "";
     }},
    {'c', true,
     [](Options& o, std::string_view value) -> std::string {
         std::uint64_t most = 0;
         // parse_number has no lower bound, so zero is refused here. The message spells the range
         // out as text and must follow if the limit changes, as must usage_text; the same goes for
         // -j and -L.
         if (!parse_number(value, max_connections_limit, most) || most == 0) {
             return "-c: the connection cap must be a number from 1 to 1000000, not '" +
                    std::string(value) + "'";
         }
         o.max_connections = static_cast<std::size_t>(most);
         return "";
     }},
    {'A', true,
     [](Options& o, std::string_view value) -> std::string {
         Network network;
         const std::string error = parse_network(value, network);
         if (!error.empty()) return "-A: " + error;
         o.allowed.push_back(network);
         return "";
     }},
    {'j', true,
     [](Options& o, std::string_view value) -> std::string {
         std::uint64_t threads = 0;
         if (!parse_number(value, max_lookup_threads, threads) || threads == 0) {
             return "-j: the lookup threads must be a number from 1 to 64, not '" +
                    std::string(value) + "'";
         }
         o.lookup_threads = static_cast<unsigned>(threads);
         // Remembered so that the default for --from-disk, chosen after the loop, does not replace
         // a number the user gave.
         o.lookup_threads_given = true;
         return "";
     }},
    {'L', true,
     [](Options& o, std::string_view value) -> std::string {
         std::uint64_t loops = 0;
         if (!parse_number(value, max_loops, loops) || loops == 0) {
             return "-L: the serving loops must be a number from 1 to 64, not '" + std::string(value) +
                    "'";
         }
         o.loops = static_cast<unsigned>(loops);
         return "";
     }},
    {'d', true,
     [](Options& o, std::string_view value) -> std::string {
         if (parse_kinds(value, o.kinds)) return "";
         return "-d: a comma list of md5, sha1 and sha256, not '" + std::string(value) + "'";
     }},
    {'q', true,
     [](Options& o, std::string_view value) -> std::string {
         o.sql_query.assign(value);
         if (!o.sql_query.empty()) return "";
         return "-q: the query is empty";
     }},
    {'o', true,
     [](Options& o, std::string_view value) -> std::string {
         o.index_output.assign(value);
         // An empty name elsewhere means that -o was not given, so accepting one would start the
         // server instead of writing an index.
         if (!o.index_output.empty()) return "";
         return "-o: the index file name is empty";
     }},
    {'M', true,
     [](Options& o, std::string_view value) -> std::string {
         std::uint64_t bytes = 0;
         // While least_build_memory is above 0, a given size is never 0, which leaves 0 free to
         // mean that -M is absent.
         if (!parse_size(value, bytes) || bytes < least_build_memory) {
             return "-M: the memory -o may hold must be a size of at least " +
                    std::to_string(least_build_memory >> 20) + "M (bytes, or with K, M, G or T: 512M, 4G), not '" +
                    std::string(value) + "'";
         }
         o.build_memory = bytes;
         return "";
     }},
    {'h', false,
     [](Options& o, std::string_view) -> std::string {
         // Only a flag: parsing goes on, so a bad option after -h is still an error.
         o.help = true;
         return "";
     }},
    {'v', false,
     [](Options& o, std::string_view) -> std::string {
         o.version = true;
         return "";
     }},
};

const OptionRule* find_option(char letter) {
    for (const auto& rule : options) {
        if (rule.letter == letter) return &rule;
    }
    return nullptr;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string_view>& args) {
    ParsedOptions parsed;
    Options& options = parsed.options;
    bool only_files = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" and an empty argument count as sources, and sources may stand between
        // options. The size test also guards front() here and arg[1] below.
        if (only_files || arg.size() < 2 || arg.front() != '-') {
            options.hash_files.emplace_back(arg);
            continue;
        }
        // Reached once at most: a second "--" is taken as a source by the test above.
        if (arg == "--") {
            only_files = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--from-disk") {
            options.from_disk = true;
            continue;
        }
        // A test seam, not shown in -h: the memory limits read from a tree of
        // fake /proc and /sys files.
        if (arg == "--memory-root" || arg.starts_with("--memory-root=")) {
            // The bare word and the form with "=" differ in length, which tells them apart;
            // "--memory-root=" with nothing after it gives an empty root.
            if (arg.size() > std::string_view("--memory-root").size()) {
                options.memory_root.assign(arg.substr(std::string_view("--memory-root=").size()));
            } else if (i + 1 < args.size()) {
                options.memory_root.assign(args[++i]);
            } else {
                parsed.error = "option --memory-root needs a value";
                return parsed;
            }
            continue;
        }
        // An unknown long option such as "--foo" ends up here with '-' as its letter, which no
        // rule has.
        const OptionRule* rule = find_option(arg[1]);
        if (!rule) {
            parsed.error = "unknown option '" + std::string(arg) + "'";
            return parsed;
        }
        std::string_view value;
        if (rule->takes_value) {
            if (arg.size() > 2) {
                value = arg.substr(2);  // -p9120
            } else if (i + 1 < args.size()) {
                // Taken whatever it looks like: "-o -h" names the index "-h". Advancing i keeps
                // the loop from reading the value again as a source.
                value = args[++i];
            } else {
                parsed.error = std::string("option -") + rule->letter + " needs a value";
                return parsed;
            }
        } else if (arg.size() > 2) {
            // Flags cannot be bundled, so "-hv" is refused as a whole.
            parsed.error = "unknown option '" + std::string(arg) + "'";
            return parsed;
        }
        parsed.error = rule->apply(options, value);
        if (!parsed.error.empty()) return parsed;
    }
    // Leaves before the checks below, so that -h works without a source.
    if (options.help || options.version) return parsed;
    if (options.hash_files.empty()) {
        parsed.error = "no source given";
    } else if (options.from_disk && !options.index_output.empty()) {
        parsed.error = "--from-disk serves an index from its file; it does not go with -o";
    } else if (options.from_disk && options.hash_files.size() > 1) {
        parsed.error = "--from-disk serves one index: name a single index file (make one of several sources with -o)";
    } else if (options.build_memory != 0 && options.index_output.empty()) {
        parsed.error = "-M bounds the memory of -o, which is not given";
    } else if (options.from_disk && !options.lookup_threads_given) {
        // Settled only after the loop, since -j and --from-disk may come in either order. As the
        // last branch it runs only when no conflict above was found.
        options.lookup_threads = default_disk_lookup_threads();
    }
    return parsed;
}

std::string usage_text() {
    // Defaults and ranges are written out by hand here, so a change to Options or to a limit needs
    // one here as well.
    return "Usage: hashsift-server [-a ADDRESS] [-p PORT] [-A NETWORK]... [-c MAX]\n"
           "                       [-t SECONDS] [-L LOOPS] [-j THREADS] [-d KINDS]\n"
           "                       [-q SQL] SOURCE...\n"
           "       hashsift-server -o INDEX [-M SIZE] [-d KINDS] [-q SQL] SOURCE...\n"
           "       hashsift-server --from-disk [options] INDEX\n"
           "Answers hashsift's lookups from the MD5, SHA-1 and SHA-256 hashes in SOURCEs:\n"
           "hash lists (md5sum/sha1sum/sha256sum output, dpkg *.md5sums), CSV files with a\n"
           "header line, hashdeep files, SQLite databases and indexes made with -o.\n"
           "\n"
           "  -a ADDRESS       numeric IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
           "  -p PORT          TCP port, 0 for any free one (default 9120)\n"
           "  -A NETWORK       admit only peers in this network (10.1.0.0/16, ::1/128, an\n"
           "                   address); repeatable; default: everyone who reaches ADDRESS\n"
           "  -c MAX           connections open at once, 1 to 1000000 (default 1024)\n"
           "  -t SECONDS       close a connection that holds the server up this long: no\n"
           "                   request yet, a request line unfinished, replies unread;\n"
           "                   0 for never (default 300); a quiet connection stays open\n"
           "  -L LOOPS         event loops that serve the connections, each on a thread\n"
           "                   of its own, 1 to 64 (default: one per core)\n"
           "  -j THREADS       threads that share one query's lookups, 1 to 64\n"
           "                   (default: half the cores, at most 3; at most 8 from disk)\n"
           "  -d KINDS         load only these kinds: a comma list of md5, sha1, sha256\n"
           "  -q SQL           the SELECT whose md5/sha1/sha256 columns SQLite sources give\n"
           "                   (default: every such column of every table)\n"
           "  -o INDEX         write the sources as an index file, then exit\n"
           "  --from-disk      serve the one INDEX from its file, read block by block as\n"
           "                   lookups need it (the page cache holds what is hot),\n"
           "                   instead of reading it into memory\n"
           "  -M SIZE          with -o: hold at most this much memory (512M, 4G; at least\n"
           "                   8M), spilling sorted runs beside INDEX (default: half of\n"
           "                   what the process may claim)\n"
           "  -h               show this help and exit\n"
           "  -v, --version    show the version and exit\n"
           "\n"
           "SIGHUP reloads the sources while the server goes on answering.\n"
           "Once listening it logs \"listening on ADDRESS:PORT\" to standard error.\n"
           "Exit codes: 0 stopped by SIGINT/SIGTERM, 1 unexpected failure, 2 bad command line,\n"
           "3 a source could not be read, 4 cannot listen on the address and port,\n"
           "5 the index could not be written.\n";
}

std::string version_text() { return std::string("hashsift-server ") + HASHSIFT_VERSION + "\n"; }

}  // namespace hashsift_server
