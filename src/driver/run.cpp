#include "driver/run.h"

#include "core/exit_codes.h"
#include "driver/batch_filler.h"
#include "driver/options.h"
#include "driver/run_settings.h"
#include "net/network_socket.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

#include <cstdio>
#include <exception>
#include <optional>

namespace hashsift {

namespace {
const char* const startup_message =
    "Error: could not initialize Winsock.\n\n"
    "You're running a very old version of Windows.  hashsift won't work\n"
    "on this system.\n";
const char* const unknown_error_message = "Error: unknown error (WTF?)\n";
const char* const read_error_message = "Error: couldn't read standard input.\n";
const char* const no_hash_message =
    "Error: no line of standard input starts with an MD5, SHA-1 or SHA-256 hash.\n";
const char* const utf16_message =
    "Error: standard input is UTF-16 text; convert it to UTF-8 first.\n";
const char* const nul_message =
    "Error: standard input holds a NUL byte; hashsift reads text lines, not UTF-16 or md5sum "
    "-z output.\n";

// The run's link to the server, opened from the settings when first needed.
ServerLink server_link() {
    return {settings.connection,
            [] {
                return std::make_unique<NetworkSocket>(
                    settings.server_name, static_cast<std::uint16_t>(settings.port_number));
            },
            stderr};
}

Routing routing() {
    return {standard_output(), settings.known_out.get(), settings.unknown_out.get(),
            settings.show_known};
}

// The writer's own thread pays where writing costs the run: the -K/-U files
// and a piped standard output. Into the null device, where a write costs
// nothing, handing each batch to another core costs more than writing it,
// and into a file standard output gains nothing (bench/results.md).
BatchWriter::Mode writing_mode(const Routing& outputs) {
    const bool to_files = outputs.known_out != nullptr || outputs.unknown_out != nullptr;
    return to_files || platform::standard_output_is_pipe() ? BatchWriter::Mode::own_thread
                                                           : BatchWriter::Mode::caller;
}

}  // namespace

int run_batches(BatchFiller& input, ServerLink& link, const Routing& outputs) {
    // While the server answers one batch, the next is filled from the input
    // at hand; the rest of it waits for its turn. Nothing of it is sent or
    // written before, so the run meets every event in the order it would
    // reading one batch at a time. Each answered batch is written out by the
    // writer while the next is sent.
    BatchWriter writer(outputs, writing_mode(outputs));
    HashBatch batches[2];
    std::size_t current = 0;
    InputEnding ending = input.fill(batches[current], true);
    for (;;) {
        if (ending == InputEnding::utf16) {
            std::fputs(utf16_message, link.errors);
            return exit_code::local_io;
        }
        HashBatch& batch = batches[current];
        HashBatch& ahead = batches[current ^ 1];
        ahead.clear();
        InputEnding ahead_ending = InputEnding::later;
        std::exception_ptr ahead_failure;
        const auto read_ahead = [&] {
            if (ending != InputEnding::full) return;
            try {
                ahead_ending = input.fill(ahead, false);
            } catch (...) {
                ahead_failure = std::current_exception();  // met in its turn
            }
        };
        std::size_t last_batch = 0;  // the number of this turn's batch, if it had lines
        if (!batch.empty()) {
            if (const int code = query_server(link, batch, writer, read_ahead); code != exit_code::ok)
                return code;
            last_batch = writer.batches_handed();
        }
        if (ending == InputEnding::full) {
            // A lost output line must stop the run, not let it look
            // successful: it ends right after the batch that lost it.
            if (writer.first_failed_batch() != 0) return exit_code::local_io;
            if (ahead_failure) std::rethrow_exception(ahead_failure);
            ending = ahead_ending == InputEnding::later ? input.fill(ahead, true) : ahead_ending;
            current ^= 1;
            continue;
        }
        // The input ends with this batch. A write that failed before it ended
        // the run there, with its message alone; one that failed in this last
        // batch is reported after whatever follows.
        writer.wait_until_written();
        if (const std::size_t failed = writer.first_failed_batch(); failed != 0 && failed != last_batch)
            return exit_code::local_io;
        if (ending == InputEnding::read_error || ending == InputEnding::nul) {
            // The input stops here. The goodbye is still said; if it fails,
            // that is reported after this message, which decides the code.
            std::fputs(ending == InputEnding::nul ? nul_message : read_error_message, link.errors);
            send_bye(link);
            return exit_code::local_io;
        }
        if (!input.tally().looked_up_any && input.tally().rejected_text) {
            // Text that holds no hash line is input in the wrong form (a CSV, a
            // tab-separated or tagged list, UTF-16): no silent "all known".
            std::fputs(no_hash_message, link.errors);
            return exit_code::local_io;
        }
        return send_bye(link);
    }
}

int run_code(int argc, const char* const* argv) {
    if (!platform::start_sockets()) {
        std::fputs(startup_message, stderr);
        return exit_code::startup_failed;
    }
    try {
        if (const std::optional<int> code = parse_options(argc, argv)) return *code;
        ServerLink link = server_link();
        if (settings.status_mode) return query_status(link, standard_output());
        platform::prepare_standard_input();
        BatchFiller input(platform::read_standard_input, platform::standard_input_ready);
        return run_batches(input, link, routing());
    } catch (const std::exception&) {
        std::fputs(unknown_error_message, stderr);
        return exit_code::unknown_error;
    }
}

void run(int argc, const char* const* argv) {
    platform::guard_standard_streams();
    platform::install_interrupt_handlers();
    clean_exit(run_code(argc, argv));
}

}  // namespace hashsift
