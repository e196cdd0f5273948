// One run of the program, from start-up to clean_exit.
#pragma once

#include "driver/batch_filler.h"
#include "protocol/protocol.h"

namespace hashsift {

// The batch run: fills batches from input, has each looked up over link and
// written to outputs, and says goodbye. Returns the run's exit code, after
// its message; the process goes on.
int run_batches(BatchFiller& input, ServerLink& link, const Routing& outputs);

// The whole run up to its orderly end: the socket library, the command line,
// then the status request or the batch run over standard input. Returns the
// exit code for clean_exit. An interrupt still ends the process where it
// arrives.
int run_code(int argc, const char* const* argv);

// run_code, then clean_exit with its code.
[[noreturn]] void run(int argc, const char* const* argv);

}  // namespace hashsift
