/*
 * Checks how command-line words turn into an outcome and run settings, and what the help and
 * version texts contain. Most tests go through parse(), which puts a program name before the words
 * and returns outcome and settings together, so settings can be examined even when parsing ended
 * in help or an error. Parsing opens the output files itself, so the file tests work on real files
 * in the temporary folder. The standard input test calls parse_options in a child process, because
 * it replaces stdin and ends the process.
 */
#include "driver/options.h"

#include "core/exit_codes.h"

#include "exit_status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hashsift {
namespace {

struct Parsed {
    ParseOutcome outcome;
    RunSettings run;
};

// The pointers are taken only after the program name is inserted, because the insertion may move
// the strings. They point into words, which lives until the call returns.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "hashsift");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    Parsed parsed;
    parsed.outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), parsed.run);
    return parsed;
}

TEST(Options, DefaultsWithoutArguments) {
    const Parsed p = parse({});
    EXPECT_EQ(p.outcome.result, ParseResult::run);
    EXPECT_EQ(p.run.server_name, "localhost");
    EXPECT_EQ(p.run.port_number, 9120);
    EXPECT_FALSE(p.run.show_known);
    EXPECT_FALSE(p.run.status_mode);
    EXPECT_FALSE(p.run.known_out || p.run.unknown_out);
}

TEST(Options, ValuesAndFlags) {
    // -s takes the next word whatever it looks like, so the first -p is the server name and only
    // the second is an option. The port 080 is read as decimal 80, not as octal.
    const Parsed p = parse({"-S", "-k", "-k", "-s", "-p", "-p", "080"});
    EXPECT_EQ(p.outcome.result, ParseResult::run);
    EXPECT_TRUE(p.run.status_mode);
    EXPECT_TRUE(p.run.show_known);
    EXPECT_EQ(p.run.server_name, "-p");
    EXPECT_EQ(p.run.port_number, 80);

    // Here -p is used up as the server name, so the port keeps its default.
    EXPECT_EQ(parse({"-s", "-p"}).run.port_number, 9120);
    EXPECT_EQ(parse({"-p", "1", "-p", "2"}).run.port_number, 2);
    EXPECT_EQ(parse({"-p", "65535"}).run.port_number, 65535);
    // Leading zeros do not count against a port; the limit is on the value, not on the number of
    // digits.
    EXPECT_EQ(parse({"-p", "0000000000000001"}).run.port_number, 1);
    EXPECT_FALSE(parse({"-u"}).run.show_known);
    EXPECT_EQ(parse({"-s", ""}).run.server_name, "");
}

// The clash of -k and -u does not end parsing at once: a later -h or -v still wins, while a bad
// port after the clash is still reported as the clash.
TEST(Options, Outcomes) {
    const struct {
        std::vector<std::string> words;
        ParseResult result;
    } cases[] = {
        {{"-h"}, ParseResult::help},
        {{"-v"}, ParseResult::version},
        {{"-k", "-u", "-h"}, ParseResult::help},
        {{"-k", "-u", "-v"}, ParseResult::version},
        {{"-x"}, ParseResult::refused},
        {{""}, ParseResult::refused},
        {{"-"}, ParseResult::refused},
        {{"plain"}, ParseResult::refused},
        {{"-kS"}, ParseResult::refused},
        {{"-p"}, ParseResult::refused},
        {{"-u", "-k"}, ParseResult::conflict},
        {{"-k", "-u", "-p", "abc"}, ParseResult::conflict},
        {{"-p", "abc"}, ParseResult::bad_port},
        {{"-p", "0"}, ParseResult::bad_port},
        {{"-p", "65536"}, ParseResult::bad_port},
        {{"-p", ""}, ParseResult::bad_port},
        {{"-p", "+1"}, ParseResult::bad_port},
        {{"-p", "123456789012345678901234567890"}, ParseResult::bad_port},
    };
    for (const auto& c : cases) {
        // The label reads the first word, so each row needs at least one.
        EXPECT_EQ(parse(c.words).outcome.result, c.result) << c.words[0];
    }
}

TEST(Options, FilesAreCreatedAsTheirWordsAreRead) {
    const std::filesystem::path folder = testing::TempDir();
    const std::string first = (folder / "hashsift_first.txt").string();
    const std::string second = (folder / "hashsift_second.txt").string();
    // The old content makes the zero size below proof that parsing emptied the file.
    std::ofstream(first) << "old";
    // The second -K replaces the first as the known output, and -U then opens the first file
    // again. The -h at the end does not undo any of this.
    Parsed p = parse({"-K", first, "-K", second, "-U", first, "-h"});
    EXPECT_EQ(p.outcome.result, ParseResult::help);
    ASSERT_TRUE(p.run.known_out && p.run.unknown_out);
    EXPECT_EQ(std::filesystem::file_size(first), 0u);
    EXPECT_TRUE(std::filesystem::exists(second));
    p.run.known_out->finish();
    p.run.unknown_out->finish();
    std::remove(first.c_str());
    std::remove(second.c_str());

    // The parent folder does not exist, so the open fails, and that ends parsing before -h can
    // turn the outcome into help.
    const std::string missing = (folder / "no_such_folder" / "x").string();
    const Parsed failed = parse({"-U", missing, "-h"});
    EXPECT_EQ(failed.outcome.result, ParseResult::open_failed);
    EXPECT_EQ(failed.outcome.failed_file, missing);
}

std::string utf8_of(const std::filesystem::path& path) {
    // u8string() yields char8_t text in C++20, which does not convert to std::string, so the bytes
    // are copied one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A death test's pattern for exactly one line of text: every ASCII
// punctuation mark escaped, the line end CRLF or LF.
std::string line_pattern(const std::string& text) {
    std::string pattern = "^";
    for (const char c : text) {
        // The cast matters for UTF-8 names: where char is signed their bytes are negative, which
        // std::ispunct must not be given.
        if (std::ispunct(static_cast<unsigned char>(c))) pattern += '\\';
        pattern += c;
    }
    pattern += "\r?\n$";
    return pattern;
}

// A name outside every code page reaches the file standard input reads, which
// is refused before it is emptied, and the message gives the name as it was
// given. (Standard input is opened here by a plain name, a hard link: under
// Wine a standard handle the system passed in has no volume serial number to
// compare, but one the program opens itself has.)
TEST(OptionsDeathTest, NameOutsideTheCodePageThatIsStandardInput) {
    const std::filesystem::path folder =
        std::filesystem::path(testing::TempDir()) / u8"hashsift_\u0150\u65e5";
    std::filesystem::create_directories(folder);
    const std::filesystem::path input = folder / u8"\u0395\u03bb\u043f\u65e5 \U0001F600.txt";
    const std::string input_text = "d41d8cd98f00b204e9800998ecf8427e a\n";
    std::ofstream(input, std::ios::binary) << input_text;
    const std::filesystem::path plain_name =
        std::filesystem::path(testing::TempDir()) / "hashsift_standard_input.txt";
    // A link left by an earlier run would make create_hard_link fail.
    std::filesystem::remove(plain_name);
    std::filesystem::create_hard_link(input, plain_name);
    const std::string name = utf8_of(input);
    // Runs in the child process. The ways out differ so that the parent can tell them apart: abort
    // if stdin could not be reopened, 0 if the name was accepted, and the returned code if it was
    // refused.
    const auto parse_with_that_input = [&] {
        if (std::freopen(utf8_of(plain_name).c_str(), "r", stdin) == nullptr) std::abort();
        const char* const argv[] = {"hashsift", "-K", name.c_str(), nullptr};
        if (const std::optional<int> code = parse_options(3, argv)) clean_exit(*code);
        std::exit(0);  // not refused
    };
    EXPECT_EXIT(parse_with_that_input(), ExitedWith(exit_code::local_io),
                line_pattern("Error: " + name + " is also standard input."));
    EXPECT_EQ(std::filesystem::file_size(input), input_text.size());
    std::filesystem::remove(plain_name);
    std::filesystem::remove_all(folder);
}

TEST(Options, HelpAndVersionTexts) {
    const std::string help = help_text();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.rfind("hashsift for ", 0), 0u);
    EXPECT_NE(help.find(" version " HASHSIFT_VERSION "\n\nhashsift [-hvukxS] [-U FILE] [-K FILE] [-s SERVER] [-p PORT]\n\n"),
              std::string::npos);
    EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
    const std::string version = version_text();
    EXPECT_EQ(version.substr(version.find("\n\n") + 2, 36), "The latest version can be found at:\n");
    // The part of the version text after its first blank line must also be the end of the help
    // text, byte for byte.
    EXPECT_EQ(help.substr(help.size() - (version.size() - version.find("\n\n") - 2)),
              version.substr(version.find("\n\n") + 2));
}

}  // namespace
}  // namespace hashsift
