/*
 * Checks what the server makes of its command line, along with its usage and version texts. A test
 * hands a list of arguments, without the program's name, through one small helper to the parser,
 * then reads the options it filled in or the error text it set. A bad line is reported in that
 * text, not thrown, so tests check it before relying on the options. Error messages are compared
 * whole, which makes their wording part of what these tests hold fixed.
 */
#include "server/program/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hashsift_server {
namespace {

// Naming the vector type here lets a test pass a plain braced list of arguments. The views point
// at string literals, which live as long as the program, so the argument text outlasts the parsed
// result.
ParsedOptions parse(const std::vector<std::string_view>& args) { return parse_options(args); }

// One source is the least a normal run needs, so every other value seen here is one the parser
// supplies by itself.
TEST(ParseOptions, Defaults) {
    const ParsedOptions parsed = parse({"known.md5"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.address, "127.0.0.1");
    EXPECT_EQ(parsed.options.port, 9120);
    EXPECT_EQ(parsed.options.timeout_seconds, 300u);
    EXPECT_EQ(parsed.options.hash_files, std::vector<std::string>{"known.md5"});
    EXPECT_EQ(parsed.options.max_connections, 1024u);
    EXPECT_TRUE(parsed.options.allowed.empty());
    EXPECT_FALSE(parsed.options.help);
}

TEST(ParseOptions, ConnectionCapAndAllowedNetworks) {
    // Values stand apart (-c 5) or joined to their letter (-A::1), and the source "a" sits between
    // options. The second -c replaces 5 with 1000000, which is also the highest cap accepted:
    // 1000001 is refused in the table of bad lines.
    const ParsedOptions parsed =
        parse({"-c", "5", "-A", "10.1.0.0/16", "a", "-A::1", "-c1000000", "-A", "192.0.2.7"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.max_connections, 1'000'000u);
    // Repeated -A adds up; every other repeated option keeps its last value.
    ASSERT_EQ(parsed.options.allowed.size(), 3u);
    // The expected network comes from parse_network itself, which fills its second argument and
    // returns an error text. The test thus compares whole networks without spelling out their
    // fields.
    Network first;
    ASSERT_EQ(parse_network("10.1.0.0/16", first), "");
    EXPECT_EQ(parsed.options.allowed[0], first);
    // The networks keep the order of the command line, so index 1 is ::1 and index 2 is 192.0.2.7.
    // An IPv4 address given without a slash stands for one host, hence the prefix length 32.
    EXPECT_FALSE(parsed.options.allowed[1].ipv4);
    EXPECT_EQ(parsed.options.allowed[2].prefix, 32u);
}

TEST(ParseOptions, GoodCommandLines) {
    struct Case {
        std::vector<std::string_view> args;
        std::string address;
        std::uint16_t port;
        std::uint32_t timeout;
        std::vector<std::string> files;
    };
    // The rows cover both ends of the ranges (port 0 and 65535, timeout 0 and 2147483647), values
    // apart and joined, and sources between options. After "--" even "-p" is a source, and a lone
    // "-" is a source anywhere. Leading zeros do not make a number octal or wrong: "007" is port
    // 7.
    const Case cases[] = {
        {{"-a", "::1", "-p", "0", "-t", "1", "a", "b"}, "::1", 0, 1, {"a", "b"}},
        {{"-a0.0.0.0", "-p65535", "-t0", "a"}, "0.0.0.0", 65535, 0, {"a"}},
        {{"a", "-p", "1", "b"}, "127.0.0.1", 1, 300, {"a", "b"}},
        {{"-p", "9", "-p", "10", "a"}, "127.0.0.1", 10, 300, {"a"}},
        {{"--", "-p", "-"}, "127.0.0.1", 9120, 300, {"-p", "-"}},
        {{"-", "-t", "2147483647"}, "127.0.0.1", 9120, 2147483647u, {"-"}},
        {{"-a", "fe80::1:2", "x"}, "fe80::1:2", 9120, 300, {"x"}},
        {{"-p", "007", "x"}, "127.0.0.1", 7, 300, {"x"}},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parse(c.args);
        // The first argument labels the row in a failure, which works because no row of this table
        // is empty.
        ASSERT_EQ(parsed.error, "") << c.args.front();
        EXPECT_EQ(parsed.options.address, c.address);
        EXPECT_EQ(parsed.options.port, c.port);
        EXPECT_EQ(parsed.options.timeout_seconds, c.timeout);
        EXPECT_EQ(parsed.options.hash_files, c.files);
    }
}

TEST(ParseOptions, SourceOptions) {
    // Without -d all kinds are wanted, so leaving the option out never narrows what is taken from
    // a source.
    const ParsedOptions none = parse({"a"});
    EXPECT_EQ(none.options.kinds, KindSet::all());
    EXPECT_EQ(none.options.sql_query, "");
    EXPECT_EQ(none.options.index_output, "");
    // The kinds may be listed in any order, here sha256 before md5, and sha1 is left out to show
    // that only the named ones are set. The query is a single argument, spaces included.
    const ParsedOptions some = parse({"-d", "sha256,md5", "-q", "SELECT md5 FROM t", "-o", "x.idx", "a", "b"});
    ASSERT_EQ(some.error, "");
    EXPECT_TRUE(some.options.kinds.has(HashKind::md5));
    EXPECT_FALSE(some.options.kinds.has(HashKind::sha1));
    EXPECT_TRUE(some.options.kinds.has(HashKind::sha256));
    EXPECT_EQ(some.options.sql_query, "SELECT md5 FROM t");
    EXPECT_EQ(some.options.index_output, "x.idx");
    EXPECT_EQ(some.options.hash_files, (std::vector<std::string>{"a", "b"}));
    const ParsedOptions one = parse({"-dsha1", "a"});
    EXPECT_TRUE(one.options.kinds.has(HashKind::sha1));
    EXPECT_FALSE(one.options.kinds.has(HashKind::md5));
}

TEST(ParseOptions, TheMemoryOfOAndWhereItsLimitsAreRead) {
    // Zero stands for a bound that was not given, even though -o, the option it belongs to, is
    // there.
    const ParsedOptions none = parse({"-o", "x.idx", "a"});
    EXPECT_EQ(none.options.build_memory, 0u);
    EXPECT_EQ(none.options.memory_root, "/");
    // The suffixes count in powers of 1024 and may be of either case: 8192K is 8192 * 1024 =
    // 8388608 bytes, the same as 8M. The 4G and 1t rows shift a 64-bit value, because 4u << 30 is
    // 2^32 and would wrap to 0 in 32 bits.
    const std::vector<std::pair<std::string_view, std::uint64_t>> sizes = {
        {"8388608", 8u << 20}, {"8M", 8u << 20}, {"8m", 8u << 20}, {"8192K", 8u << 20},
        {"512M", 512u << 20},  {"4G", std::uint64_t{4} << 30},     {"1t", std::uint64_t{1} << 40},
    };
    for (const auto& [size, bytes] : sizes) {
        // -o has to be present in each round, since -M without it is refused whatever the size.
        const ParsedOptions parsed = parse({"-o", "x.idx", "-M", size, "a"});
        ASSERT_EQ(parsed.error, "") << size;
        EXPECT_EQ(parsed.options.build_memory, bytes) << size;
    }
    // -M may come before the -o it depends on, so whether the two go together can only be judged
    // after all arguments are read.
    EXPECT_EQ(parse({"-M2G", "-o", "x.idx", "a"}).options.build_memory, std::uint64_t{2} << 30);
    // A test seam, in either form.
    EXPECT_EQ(parse({"--memory-root", "/tmp/fake", "a"}).options.memory_root, "/tmp/fake");
    EXPECT_EQ(parse({"--memory-root=/tmp/f", "a"}).options.memory_root, "/tmp/f");
}

TEST(ParseOptions, LookupThreads) {
    // The default is compared with the function that supplies it, and only its range is fixed, so
    // the test holds for any default from 1 to 3.
    EXPECT_EQ(parse({"a"}).options.lookup_threads, default_lookup_threads());
    EXPECT_GE(default_lookup_threads(), 1u);
    EXPECT_LE(default_lookup_threads(), 3u);
    EXPECT_EQ(parse({"-j", "1", "a"}).options.lookup_threads, 1u);
    EXPECT_EQ(parse({"-j64", "a"}).options.lookup_threads, 64u);
    // From disk the default is its own; -j before or after the word counts.
    EXPECT_EQ(parse({"--from-disk", "a"}).options.lookup_threads, default_disk_lookup_threads());
    EXPECT_GE(default_disk_lookup_threads(), default_lookup_threads());
    EXPECT_LE(default_disk_lookup_threads(), 8u);
    // An explicit -j wins on either side of --from-disk. The disk default therefore must not
    // overwrite a number already given, nor block one that follows.
    EXPECT_EQ(parse({"-j", "2", "--from-disk", "a"}).options.lookup_threads, 2u);
    EXPECT_EQ(parse({"--from-disk", "a", "-j3"}).options.lookup_threads, 3u);
}

TEST(ParseOptions, ServingLoops) {
    // As with the lookup threads, only the range of the default is fixed. The explicit values 1
    // and 64 are the two ends of what -L accepts; 0 and 65 are among the bad lines.
    EXPECT_EQ(parse({"a"}).options.loops, default_loops());
    EXPECT_GE(default_loops(), 1u);
    EXPECT_LE(default_loops(), max_loops);
    EXPECT_EQ(parse({"-L", "1", "a"}).options.loops, 1u);
    EXPECT_EQ(parse({"-L64", "a"}).options.loops, 64u);
}

// Help lifts the rule that a source must be named: "-h" alone is accepted, where "-p 1" alone
// gives "no source given". Options after it do no harm.
TEST(ParseOptions, HelpNeedsNoFiles) {
    for (const auto& args : {std::vector<std::string_view>{"-h"},
                             std::vector<std::string_view>{"a", "-h", "-p", "5"}}) {
        const ParsedOptions parsed = parse(args);
        EXPECT_EQ(parsed.error, "");
        EXPECT_TRUE(parsed.options.help);
    }
}

TEST(ParseOptions, VersionNeedsNoFiles) {
    for (const auto& args : {std::vector<std::string_view>{"-v"}, std::vector<std::string_view>{"--version"},
                             std::vector<std::string_view>{"a", "-p", "5", "--version"}}) {
        // The version word comes last in each row, which is why back() serves as the label. Like
        // help, it makes a source unnecessary, but it does not switch help on.
        const ParsedOptions parsed = parse(args);
        EXPECT_EQ(parsed.error, "") << args.back();
        EXPECT_TRUE(parsed.options.version) << args.back();
        EXPECT_FALSE(parsed.options.help);
    }
    EXPECT_FALSE(parse({"a"}).options.version);
    // After --, a file of that name.
    const ParsedOptions file = parse({"--", "--version"});
    EXPECT_FALSE(file.options.version);
    EXPECT_EQ(file.options.hash_files, std::vector<std::string>{"--version"});
}

TEST(VersionText, TheVersionOfTheBuild) {
    // HASHSIFT_VERSION is a macro, not a name declared here. Starting with a std::string makes
    // each + append text, and the line feed belongs to the returned text.
    EXPECT_EQ(version_text(), std::string("hashsift-server ") + HASHSIFT_VERSION + "\n");
}

TEST(ParseOptions, BadCommandLines) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    // Short options cannot be bundled, so "-vh" is unknown as a whole. Numbers are digits only: a
    // sign, a space, a trailing letter or a fraction is refused, as is a value too long for any
    // integer type. Several rows sit one step past a limit, such as port 65536. An option that
    // ends the line lacks its value, and --from-disk with no source gets the general message, not
    // the one about a single index.
    const Case cases[] = {
        {{}, "no source given"},
        {{"-p", "1"}, "no source given"},
        {{"-x", "a"}, "unknown option '-x'"},
        {{"--port", "a"}, "unknown option '--port'"},
        {{"-hx", "a"}, "unknown option '-hx'"},
        {{"-vh", "a"}, "unknown option '-vh'"},
        {{"--versions"}, "unknown option '--versions'"},
        {{"-V", "a"}, "unknown option '-V'"},
        {{"a", "-p"}, "option -p needs a value"},
        {{"a", "-a"}, "option -a needs a value"},
        {{"a", "-t"}, "option -t needs a value"},
        {{"-d", "", "a"}, "-d: a comma list of md5, sha1 and sha256, not ''"},
        {{"-d", "md5,", "a"}, "-d: a comma list of md5, sha1 and sha256, not 'md5,'"},
        {{"-d", "MD5", "a"}, "-d: a comma list of md5, sha1 and sha256, not 'MD5'"},
        {{"-d", "md5,sha512", "a"}, "-d: a comma list of md5, sha1 and sha256, not 'md5,sha512'"},
        {{"-q", "", "a"}, "-q: the query is empty"},
        {{"-o", "", "a"}, "-o: the index file name is empty"},
        {{"a", "-o"}, "option -o needs a value"},
        {{"-p", "abc", "a"}, "-p: the port must be a number from 0 to 65535, not 'abc'"},
        {{"-p", "65536", "a"}, "-p: the port must be a number from 0 to 65535, not '65536'"},
        {{"-p", "-1", "a"}, "-p: the port must be a number from 0 to 65535, not '-1'"},
        {{"-p", "+1", "a"}, "-p: the port must be a number from 0 to 65535, not '+1'"},
        {{"-p", "", "a"}, "-p: the port must be a number from 0 to 65535, not ''"},
        {{"-p", "80x", "a"}, "-p: the port must be a number from 0 to 65535, not '80x'"},
        {{"-p", " 80", "a"}, "-p: the port must be a number from 0 to 65535, not ' 80'"},
        {{"-p", "99999999999999999999999", "a"},
         "-p: the port must be a number from 0 to 65535, not '99999999999999999999999'"},
        {{"-t", "x", "a"},
         "-t: the timeout must be a whole number of seconds from 0 to 2147483647, not 'x'"},
        {{"-t", "1.5", "a"},
         "-t: the timeout must be a whole number of seconds from 0 to 2147483647, not '1.5'"},
        {{"-t", "2147483648", "a"},
         "-t: the timeout must be a whole number of seconds from 0 to 2147483647, not "
         "'2147483648'"},
        {{"-a", "localhost", "a"}, "-a: not a numeric IPv4 or IPv6 address: 'localhost'"},
        {{"-a", "1.2.3", "a"}, "-a: not a numeric IPv4 or IPv6 address: '1.2.3'"},
        {{"-a", "256.0.0.1", "a"}, "-a: not a numeric IPv4 or IPv6 address: '256.0.0.1'"},
        {{"-a", "[::1]", "a"}, "-a: not a numeric IPv4 or IPv6 address: '[::1]'"},
        {{"-a", "", "a"}, "-a: not a numeric IPv4 or IPv6 address: ''"},
        {{"-j", "0", "a"}, "-j: the lookup threads must be a number from 1 to 64, not '0'"},
        {{"-j", "65", "a"}, "-j: the lookup threads must be a number from 1 to 64, not '65'"},
        {{"-j", "two", "a"}, "-j: the lookup threads must be a number from 1 to 64, not 'two'"},
        {{"-L", "0", "a"}, "-L: the serving loops must be a number from 1 to 64, not '0'"},
        {{"-L", "65", "a"}, "-L: the serving loops must be a number from 1 to 64, not '65'"},
        {{"a", "-L"}, "option -L needs a value"},
        {{"-c", "0", "a"}, "-c: the connection cap must be a number from 1 to 1000000, not '0'"},
        {{"-c", "1000001", "a"},
         "-c: the connection cap must be a number from 1 to 1000000, not '1000001'"},
        {{"a", "-c"}, "option -c needs a value"},
        {{"-A", "10.0.0.0/33", "a"},
         "-A: the prefix length must be a number from 0 to 32: '10.0.0.0/33'"},
        {{"-A", "example.org", "a"}, "-A: not an IPv4 or IPv6 network: 'example.org'"},
        {{"a", "-A"}, "option -A needs a value"},
        {{"--from-disk", "a.idx", "b.idx"},
         "--from-disk serves one index: name a single index file (make one of several sources with -o)"},
        {{"--from-disk", "-o", "out.idx", "a.idx"}, "--from-disk serves an index from its file; it does not go with -o"},
        {{"--from-disk"}, "no source given"},
        {{"-M", "1G", "a"}, "-M bounds the memory of -o, which is not given"},
        {{"a", "--memory-root"}, "option --memory-root needs a value"},
    };
    for (const auto& c : cases) {
        // The first row has no arguments, and front() on an empty vector is undefined, so the
        // label is chosen with care.
        EXPECT_EQ(parse(c.args).error, c.error) << (c.args.empty() ? "(none)" : c.args.front());
    }
    // 8388607 is one byte below the least size, 8M. 99999999999T is about 1.1e23 bytes, far more
    // than 64 bits hold, and must be refused instead of wrapping to a smaller number. -o is given
    // so that the complaint is about the size.
    for (const std::string_view size : {"7M", "8MB", "M", "", "-8M", "99999999999T", "8388607"}) {
        EXPECT_EQ(parse({"-o", "x", "-M", size, "a"}).error,
                  "-M: the memory -o may hold must be a size of at least 8M (bytes, or with K, M, G or T: 512M, "
                  "4G), not '" + std::string(size) + "'");
    }
}

// The disk mode is chosen by its word alone, anywhere among the arguments,
// and never by default; after "--" it is a file name.
TEST(Options, FromDiskIsChosenOnlyByItsWord) {
    EXPECT_FALSE(parse({"a.idx"}).options.from_disk);
    for (const auto& args : {std::vector<std::string_view>{"--from-disk", "a.idx"},
                             std::vector<std::string_view>{"-p", "0", "a.idx", "--from-disk"}}) {
        const ParsedOptions parsed = parse(args);
        EXPECT_EQ(parsed.error, "");
        EXPECT_TRUE(parsed.options.from_disk);
        EXPECT_EQ(parsed.options.hash_files, std::vector<std::string>{"a.idx"});
    }
    // "--" stops the reading of options only for what follows it, so both names end up as sources,
    // in order.
    const ParsedOptions file = parse({"a.idx", "--", "--from-disk"});
    EXPECT_FALSE(file.options.from_disk);
    EXPECT_EQ(file.options.hash_files, (std::vector<std::string>{"a.idx", "--from-disk"}));
}

// Looks for each word as a plain substring. The list is kept by hand, so a new option is covered
// only once its word is added; it also holds SIGHUP, which is a signal the text must mention.
TEST(UsageText, NamesEveryOption) {
    const std::string text = usage_text();
    for (const char* word : {"-a ADDRESS", "-p PORT", "-A NETWORK", "-c MAX", "-t SECONDS",
                             "-L LOOPS", "-j THREADS", "-d KINDS", "-q SQL", "-o INDEX", "-M SIZE", "-h", "-v, --version", "SOURCE...",
                             "--from-disk", "SIGHUP"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace hashsift_server
