#include "core/exit_codes.h"
#include "driver/run.h"
#include "platform/platform.h"

#include "exit_status.h"

#include <gtest/gtest.h>

namespace hashsift {
namespace {

// Line ends may come back as CRLF from a text-mode standard error.
const char* const startup_failure_text =
    "^Error: could not initialize Winsock\\.\r?\n\r?\n"
    "You're running a very old version of Windows\\.  hashsift won't work\r?\n"
    "on this system\\.\r?\n$";

bool refuse_to_start() { return false; }

// The version as a pattern for a death test's output.
std::string version_pattern() {
    std::string pattern = "version ";
    for (const char c : std::string(HASHSIFT_VERSION)) {
        if (c == '.') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

TEST(StartupDeathTest, SocketLibraryThatWillNotStartEndsTheRunFirst) {
    // Even -h, which would print the help text and exit 0, never gets that far.
    const char* const argv[] = {"hashsift", "-h", nullptr};
    const auto real_start = platform::start_sockets;
    platform::start_sockets = refuse_to_start;
    EXPECT_EXIT(run(2, argv), ExitedWith(exit_code::startup_failed), startup_failure_text);
    platform::start_sockets = real_start;
}

TEST(StartupDeathTest, SocketLibraryThatStartsLetsTheRunGoOn) {
    const char* const argv[] = {"hashsift", "-v", nullptr};
    EXPECT_EXIT(run(2, argv), ExitedWith(exit_code::ok), version_pattern());
}

TEST(Startup, RealSocketLibraryStartsAndStops) {
    ASSERT_TRUE(platform::start_sockets());
    platform::stop_sockets();
}

}  // namespace
}  // namespace hashsift
