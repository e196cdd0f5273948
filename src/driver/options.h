// The command line: the program's only configuration.
#pragma once

#include "driver/run_settings.h"

#include <optional>
#include <string>

namespace hashsift {

// help: -h asked for it; refused: a word that is not accepted, or an option
// without its value (the same text, but a failed run).
// output_is_input: a -K/-U file is the regular file standard input reads.
enum class ParseResult { run, help, version, refused, conflict, bad_port, open_failed, output_is_input };

struct ParseOutcome {
    ParseResult result = ParseResult::run;
    std::string failed_file;  // with open_failed and output_is_input: the file as given
};

// Decides what the command line asks for, filling the settings, without ending
// the process. -K and -U files are created or emptied as their words are read.
ParseOutcome parse_command_line(int argc, const char* const* argv, RunSettings& run);

// The texts of the help and version requests.
std::string help_text();
std::string version_text();

// parse_command_line on the run's settings. Returns nothing when the run goes
// on; otherwise writes the text the outcome calls for and returns the run's
// exit code.
std::optional<int> parse_options(int argc, const char* const* argv);

}  // namespace hashsift
