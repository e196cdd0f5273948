// The command line of hashsift-server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/lookup/lookup_threads.h"
#include "server/serving/address_filter.h"
#include "server/serving/server.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

inline constexpr std::size_t max_connections_limit = 1'000'000;

struct Options {
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address
    std::uint16_t port = 9120;           // 0 takes any free port
    // How long a connection may hold the server up: no request yet, a request
    // line left unfinished, replies left unread. 0: never closed for that.
    std::uint32_t timeout_seconds = 300;
    std::size_t max_connections = 1024;  // open at once, before the descriptor limit
    std::vector<Network> allowed;        // empty: everyone who reaches the address
    unsigned loops = default_loops();    // serving loops, one thread each
    unsigned lookup_threads = default_lookup_threads();
    bool lookup_threads_given = false;  // -j, else the default of the mode
    // Sources: hash lists, CSV, hashdeep files, SQLite databases, indexes.
    std::vector<std::string> hash_files;
    KindSet kinds = KindSet::all();  // -d: the kinds loaded
    std::string sql_query;           // -q: the SELECT for SQLite sources
    std::string index_output;        // -o: write an index there and exit
    bool from_disk = false;          // --from-disk: serve the one index from its file
    std::uint64_t build_memory = 0;  // -M: what -o may hold; 0: from what the process may claim
    // --memory-root: where the memory limits are read (/proc and /sys under
    // it), a test seam: tests point it at a tree of fake files.
    std::string memory_root = "/";
    bool help = false;
    bool version = false;  // -v, --version
};

struct ParsedOptions {
    Options options;
    std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name; decides, never exits.
ParsedOptions parse_options(const std::vector<std::string_view>& args);

// The -h text.
std::string usage_text();

// The -v text: "hashsift-server 1.2.3\n".
std::string version_text();

}  // namespace hashsift_server
