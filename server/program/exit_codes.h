// hashsift-server's exit codes; documented in README.md, never renumbered.
#pragma once

namespace hashsift_server::exit_code {
// The run ended as asked: stopped by SIGINT or SIGTERM (also during the
// start-up load), -h or -v shown, or -o wrote its index.
inline constexpr int ok = 0;
inline constexpr int failure = 1;      // unexpected failure while running (out of memory, ...)
inline constexpr int usage = 2;        // bad command line
inline constexpr int hash_file = 3;    // a source could not be read or trusted
inline constexpr int listen_failed = 4;  // cannot listen on the address and port
inline constexpr int index_write = 5;  // -o: the index could not be written
}  // namespace hashsift_server::exit_code
