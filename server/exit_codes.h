// hashsift-server's exit codes; documented in README.md, never renumbered.
#pragma once

namespace hashsift_server {

enum ExitCode : int {
    kExitStopped = 0,     // stopped by SIGINT or SIGTERM, or -h
    kExitFailure = 1,     // unexpected failure while running (out of memory, ...)
    kExitUsage = 2,       // bad command line
    kExitHashFile = 3,    // a hash file could not be read
    kExitListen = 4,      // cannot listen on the address and port
};

}  // namespace hashsift_server
