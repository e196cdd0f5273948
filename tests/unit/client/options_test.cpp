#include "driver/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hashsift {
namespace {

struct Parsed {
    ParseOutcome outcome;
    RunSettings run;
};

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
    const Parsed p = parse({"-S", "-k", "-k", "-s", "-p", "-p", "080"});
    EXPECT_EQ(p.outcome.result, ParseResult::run);
    EXPECT_TRUE(p.run.status_mode);
    EXPECT_TRUE(p.run.show_known);
    EXPECT_EQ(p.run.server_name, "-p");
    EXPECT_EQ(p.run.port_number, 80);

    EXPECT_EQ(parse({"-s", "-p"}).run.port_number, 9120);
    EXPECT_EQ(parse({"-p", "1", "-p", "2"}).run.port_number, 2);
    EXPECT_EQ(parse({"-p", "65535"}).run.port_number, 65535);
    EXPECT_EQ(parse({"-p", "0000000000000001"}).run.port_number, 1);
    EXPECT_FALSE(parse({"-u"}).run.show_known);
    EXPECT_EQ(parse({"-s", ""}).run.server_name, "");
}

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
        EXPECT_EQ(parse(c.words).outcome.result, c.result) << c.words[0];
    }
}

TEST(Options, FilesAreCreatedAsTheirWordsAreRead) {
    const std::filesystem::path folder = testing::TempDir();
    const std::string first = (folder / "hashsift_first.txt").string();
    const std::string second = (folder / "hashsift_second.txt").string();
    std::ofstream(first) << "old";
    Parsed p = parse({"-K", first, "-K", second, "-U", first, "-h"});
    EXPECT_EQ(p.outcome.result, ParseResult::help);
    ASSERT_TRUE(p.run.known_out && p.run.unknown_out);
    EXPECT_EQ(std::filesystem::file_size(first), 0u);
    EXPECT_TRUE(std::filesystem::exists(second));
    p.run.known_out->finish();
    p.run.unknown_out->finish();
    std::remove(first.c_str());
    std::remove(second.c_str());

    const std::string missing = (folder / "no_such_folder" / "x").string();
    const Parsed failed = parse({"-U", missing, "-h"});
    EXPECT_EQ(failed.outcome.result, ParseResult::open_failed);
    EXPECT_EQ(failed.outcome.failed_file, missing);
}

TEST(Options, HelpAndVersionTexts) {
    const std::string help = help_text();
    EXPECT_EQ(help.rfind("hashsift for ", 0), 0u);
    EXPECT_NE(help.find(" version " HASHSIFT_VERSION "\n\nhashsift [-hvukxS] [-U FILE] [-K FILE] [-s SERVER] [-p PORT]\n\n"),
              std::string::npos);
    EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
    const std::string version = version_text();
    EXPECT_EQ(version.substr(version.find("\n\n") + 2, 36), "The latest version can be found at:\n");
    EXPECT_EQ(help.substr(help.size() - (version.size() - version.find("\n\n") - 2)),
              version.substr(version.find("\n\n") + 2));
}

}  // namespace
}  // namespace hashsift
