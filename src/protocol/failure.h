// How the operations on the server turn what went wrong into a message and
// an exit code: one place for every message of the conversation.
#pragma once

#include <cstdio>

namespace hashsift {

inline constexpr const char* send_failed_message = "Error: couldn't send a packet to the server.\n";

// Called from a catch-all block: writes the message for the exception being
// handled to errors and returns the exit code the run ends with.
int report_failure(std::FILE* errors);

}  // namespace hashsift
