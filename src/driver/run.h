// One run of the program, from start-up to clean_exit.
#pragma once

namespace hashsift {

// Reads standard input, batches the accepted lines and has every batch looked up.
[[noreturn]] void run_input_phase();

[[noreturn]] void run(int argc, const char* const* argv);

}  // namespace hashsift
