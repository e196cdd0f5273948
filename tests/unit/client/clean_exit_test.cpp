/*
 * Checks how clean_exit chooses the process's exit code: it keeps the code it is given, except
 * that lost output turns ok into local_io. Each EXPECT_EXIT runs its statement in a child process,
 * so the streams a case puts into the shared settings don't reach the parent or the next case. The
 * pattern is matched against what the child wrote to standard error.
 */
#include "core/exit_codes.h"
#include "driver/run_settings.h"
#include "platform/platform.h"
#include "exit_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace hashsift {
namespace {

TEST(CleanExitDeathTest, EndsWithTheSignedCode) {
    for (int code : {exit_code::ok, exit_code::usage, exit_code::connection_refused,
                     exit_code::unknown_error, exit_code::local_io}) {
        EXPECT_EXIT(clean_exit(code), ExitedWith(code), "");
    }
}

#ifdef __linux__
TEST(CleanExitDeathTest, LostOutputTurnsSuccessIntoFailure) {
    const auto lose_a_line = [](int code) {
        // /dev/full opens like a normal file but fails writes as a full disk would.
        settings.known_out = OutputStream::open_file("/dev/full", platform::create_text_file);
        settings.known_out->write("lost line\n");
        clean_exit(code);
    };
    EXPECT_EXIT(lose_a_line(exit_code::ok), ExitedWith(exit_code::local_io),
                "Error: couldn't write to /dev/full\\.");
    // A run that already failed keeps its own code, and still says what was lost.
    EXPECT_EXIT(lose_a_line(exit_code::bad_query), ExitedWith(exit_code::bad_query),
                "Error: couldn't write to /dev/full\\.");
}
#endif

// Every system has streams that refuse writes: one opened only for reading.
TEST(CleanExitDeathTest, StreamThatRefusesWritesTurnsSuccessIntoFailure) {
    const std::string path =
        (std::filesystem::path(testing::TempDir()) / "hashsift_read_only.txt").string();
    // Mode "r" doesn't create a file, so it has to exist before the child opens it.
    std::FILE* create = std::fopen(path.c_str(), "w");
    ASSERT_NE(create, nullptr);
    std::fclose(create);
    const auto lose_a_line = [&path](int code) {
        settings.unknown_out =
            std::make_unique<OutputStream>(std::fopen(path.c_str(), "r"), "the read-only file", true);
        settings.unknown_out->write("lost line\n");
        clean_exit(code);
    };
    EXPECT_EXIT(lose_a_line(exit_code::ok), ExitedWith(exit_code::local_io),
                "Error: couldn't write to the read-only file\\.");
    EXPECT_EXIT(lose_a_line(exit_code::mismatched_result), ExitedWith(exit_code::mismatched_result),
                "Error: couldn't write to the read-only file\\.");
    // Done in the parent once both children have ended, so neither still holds the file open.
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace hashsift
