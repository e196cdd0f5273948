// Every way a run can end. The values are part of the interface scripts rely on:
// never renumber them. On POSIX the process status is the value modulo 256.
#pragma once

namespace hashsift::exit_code {
inline constexpr int ok = 0;
inline constexpr int usage = 2;               // the command line was refused
inline constexpr int startup_failed = -1;     // the socket library did not start
inline constexpr int connection_refused = -1;
inline constexpr int bad_handshake = -2;
inline constexpr int bad_query = -3;
inline constexpr int network_failure = -4;
inline constexpr int mismatched_result = -5;
inline constexpr int unknown_error = -6;
inline constexpr int status_unsupported = -7;
inline constexpr int bad_status = -8;
inline constexpr int send_failed = -9;
inline constexpr int local_io = -10;          // standard input, output or an output file
}  // namespace hashsift::exit_code
