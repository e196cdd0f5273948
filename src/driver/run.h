// One run of the program, from start-up to clean_exit.
#pragma once

#include <string_view>

namespace hashsift {

// What the input's first bytes say about its encoding.
enum class InputEncoding { plain, utf8_bom, utf16 };
InputEncoding detect_encoding(std::string_view first_line);

// Reads standard input, batches the accepted lines and has every batch looked up.
[[noreturn]] void run_input_phase();

[[noreturn]] void run(int argc, const char* const* argv);

}  // namespace hashsift
