/*
 * Parses the command line into RunSettings through a table of option words and turns the outcome
 * into a message on standard error and an exit code. parse_command_line does the scan and reports
 * a ParseResult; parse_options applies it to the shared settings and returns either the code to
 * stop with or no value, meaning the run goes on. Output files are opened as their options are
 * met, so a bad word or port further along is refused after earlier files have been opened.
 */
#include "driver/options.h"

#include "core/exit_codes.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

// Both come from the build (CMakeLists.txt).
#if !defined(HASHSIFT_VERSION) || !defined(HASHSIFT_HOMEPAGE)
#error "HASHSIFT_VERSION and HASHSIFT_HOMEPAGE must be defined by the build"
#endif

namespace hashsift {

namespace {

const char* const conflict_message =
    "Error: the -k and -u flags cannot be used simultaneously (it would be\n"
    "the same as printing the input file to standard output).  If you need\n"
    "both known and unknown hashes parsed out in a single pass, use the\n"
    "-K and -U flags together to print them into separate files.\n"
    "\n"
    "Run this program again with the '-h' flag to see usage options.\n";

const char* const port_message = "invalid port: must be in range 1 - 65535\n";

enum class Effect { help, status, known, unknown, known_file, unknown_file, server, port, version };

// takes_value makes the scan consume the following word whatever it looks like: in "-K -u", "-u"
// is the file name.
struct OptionSpec {
    const char* word;
    bool takes_value;
    Effect effect;
};

const OptionSpec option_table[] = {
    {"-h", false, Effect::help},        {"-S", false, Effect::status},
    {"-k", false, Effect::known},       {"-u", false, Effect::unknown},
    {"-K", true, Effect::known_file},   {"-U", true, Effect::unknown_file},
    {"-s", true, Effect::server},       {"-p", true, Effect::port},
    {"-v", false, Effect::version},
};

// Compares whole words, so joined forms such as "-ku" or "-p80" match nothing and are refused.
const OptionSpec* find_option(const char* word) {
    for (const OptionSpec& option : option_table)
        if (std::strcmp(option.word, word) == 0) return &option;
    return nullptr;
}

// True when path names the regular file that standard input reads, by
// whatever name or link: opening it for output would empty the input.
bool is_standard_input(const char* path) {
    platform::FileIdentity input, output;
    // Failing to get either identity counts as a different file, so such a path goes on to be
    // opened.
    return platform::standard_input_file(input) && platform::identity_of(path, output) &&
           input == output;
}

// A replaced stream is closed at once; its file stays created and empty.
ParseResult open_output(std::shared_ptr<OutputStream>& slot, const char* path) {
    if (is_standard_input(path)) return ParseResult::output_is_input;
    // With "-K a -K b", the stream for a is finished here and b takes the slot. The check above
    // comes first, so a path refused there leaves the earlier stream as it was.
    if (slot) slot->finish();
    slot = OutputStream::open_file(path, platform::create_text_file);
    // ParseResult::run stands for success here; the caller stops the scan on anything else.
    return slot ? ParseResult::run : ParseResult::open_failed;
}

// -K and -U naming one file (by any name or link, /dev/stdout twice) share
// one stream, so its lines stand in input order and none overwrites another.
void share_one_file(RunSettings& run) {
    if (!run.known_out || !run.unknown_out) return;
    platform::FileIdentity known, unknown;
    if (!platform::identity_of(run.known_out->file(), known) ||
        !platform::identity_of(run.unknown_out->file(), unknown) || known != unknown)
        return;
    // The second stream is finished before its pointer is replaced; from then on both pointers own
    // the same stream.
    run.unknown_out->finish();
    run.unknown_out = run.known_out;
}

// Decimal digits only, 1 to 65535; leading zeros allowed, any length.
bool parse_port(const std::string& text, int& port) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Testing after each digit keeps value at 655359 or less, so long cannot overflow however
        // long the text is: "70000" fails at its fifth digit, while "00080" gives 80.
        if (value > 65535) return false;
    }
    // Catches the empty string as well as "0" and "000", which all leave value at 0. port is
    // written only after this test, so a refused text leaves it unchanged.
    if (value < 1) return false;
    port = static_cast<int>(value);
    return true;
}

std::string header() {
    return std::string("hashsift for ") + platform::os_name() + " version " HASHSIFT_VERSION "\n\n";
}

std::string homepage_footer() {
    return "The latest version can be found at:\n        " HASHSIFT_HOMEPAGE "\n\n";
}

}  // namespace

std::string help_text() {
    return header() +
           "hashsift [-hvukxS] [-U FILE] [-K FILE] [-s SERVER] [-p PORT]\n\n"
           "        -h: display this help message\n"
           "        -v: display version information\n"
           "        -u: show only unknown hashes (default)\n"
           "        -k: show only known hashes\n"
           "        -S: display server status (if possible)\n"
           "        -U FILE: write unknown hashes to FILE\n"
           "        -K FILE: write known hashes to FILE\n"
           "        -s SERVER: connect to a specified siftwire server\n"
           "        -p PORT: connect on a specified port\n\n" +
           homepage_footer();
}

std::string version_text() { return header() + homepage_footer(); }

// Fills run while scanning, so after any result but run the settings may be partly changed. Help
// and version end the scan at once: "-h -x" gives help, while "-x -h" is refused.
ParseOutcome parse_command_line(int argc, const char* const* argv, RunSettings& run) {
    constexpr int saw_known = 1;
    constexpr int saw_unknown = 2;
    // Remembers both flags, because show_known keeps just the last one: "-k -u" gives 1 | 2 = 3,
    // which is tested after the scan.
    int mode_mask = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const OptionSpec* option = std::strlen(word) < 2 ? nullptr : find_option(word);
        if (option == nullptr) return {ParseResult::refused, {}};
        const char* value = nullptr;
        if (option->takes_value) {
            if (i + 1 >= argc) return {ParseResult::refused, {}};
            value = argv[++i];
        }
        switch (option->effect) {
            case Effect::help: return {ParseResult::help, {}};
            case Effect::version: return {ParseResult::version, {}};
            case Effect::status: run.status_mode = true; break;
            case Effect::known:
                run.show_known = true;
                mode_mask |= saw_known;
                break;
            case Effect::unknown:
                run.show_known = false;
                mode_mask |= saw_unknown;
                break;
            case Effect::known_file:
            case Effect::unknown_file: {
                // A reference to the pointer inside run, so open_output fills or replaces the
                // stream in place.
                auto& slot = option->effect == Effect::known_file ? run.known_out : run.unknown_out;
                if (const ParseResult opened = open_output(slot, value); opened != ParseResult::run)
                    return {opened, value};
                break;
            }
            case Effect::server: run.server_name = value; break;
            case Effect::port: run.server_port = value; break;
        }
    }
    // Waits until all options are read, since a repeated -K or -U can still replace either stream.
    share_one_file(run);
    // A refused word or a file that fails to open is reported ahead of this conflict, and the
    // conflict ahead of a bad port.
    if (mode_mask == (saw_known | saw_unknown)) return {ParseResult::conflict, {}};
    // Parsed even when -p was not given, so the default text in server_port has to pass the same
    // test.
    if (!parse_port(run.server_port, run.port_number)) return {ParseResult::bad_port, {}};
    return {ParseResult::run, {}};
}

std::optional<int> parse_options(int argc, const char* const* argv) {
    const ParseOutcome outcome = parse_command_line(argc, argv, settings);
    switch (outcome.result) {
        case ParseResult::run: return std::nullopt;
        case ParseResult::help:
            std::fputs(help_text().c_str(), stderr);
            return exit_code::ok;
        case ParseResult::version:
            std::fputs(version_text().c_str(), stderr);
            return exit_code::ok;
        case ParseResult::refused:
            // The same text as a request for help, but the run has failed.
            std::fputs(help_text().c_str(), stderr);
            return exit_code::usage;
        case ParseResult::conflict:
            std::fputs(conflict_message, stderr);
            return exit_code::usage;
        case ParseResult::bad_port:
            std::fputs(port_message, stderr);
            return exit_code::usage;
        case ParseResult::open_failed:
            // failed_file is filled just for this result and output_is_input, the two failures
            // open_output can return.
            platform::write_text(stderr,
                                 "Error: couldn't open " + outcome.failed_file + " for writing.\n");
            return exit_code::local_io;
        case ParseResult::output_is_input:
            platform::write_text(stderr, "Error: " + outcome.failed_file + " is also standard input.\n");
            return exit_code::local_io;
    }
    return exit_code::unknown_error;
}

}  // namespace hashsift
