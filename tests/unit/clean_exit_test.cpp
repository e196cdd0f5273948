#include "driver/exit_codes.h"
#include "driver/run_settings.h"

#include <gtest/gtest.h>

namespace {

// The process status that a signed exit code becomes.
int status_of(int code) { return code & 0xff; }

TEST(CleanExitDeathTest, EndsWithTheSignedCode) {
    for (int code : {exit_code::ok, exit_code::usage, exit_code::connection_refused,
                     exit_code::unknown_error, exit_code::local_io}) {
        EXPECT_EXIT(clean_exit(code), testing::ExitedWithCode(status_of(code)), "");
    }
}

#ifdef __linux__
TEST(CleanExitDeathTest, LostOutputTurnsSuccessIntoFailure) {
    const auto lose_a_line = [](int code) {
        settings.known_out = OutputStream::open_file("/dev/full");
        settings.known_out->write("lost line\n");
        clean_exit(code);
    };
    EXPECT_EXIT(lose_a_line(exit_code::ok), testing::ExitedWithCode(status_of(exit_code::local_io)),
                "Error: couldn't write to /dev/full\\.");
    // A run that already failed keeps its own code, and still says what was lost.
    EXPECT_EXIT(lose_a_line(exit_code::bad_query), testing::ExitedWithCode(status_of(exit_code::bad_query)),
                "Error: couldn't write to /dev/full\\.");
}
#endif

}  // namespace
