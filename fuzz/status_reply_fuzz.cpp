// Any status reply: the run takes the exit its reply calls for, and a report
// is only ever made of a reply of eight words, with the count as sent and
// each load average to three significant digits.
#include "core/exit_codes.h"
#include "core/tokenizer.h"
#include "fuzz_support.h"
#include "memory_connection.h"
#include "protocol/protocol.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace hashsift;

namespace {
int expected_code(const TokenList& words) {
    if (!words.empty() && words[0] == "NOT") return exit_code::status_unsupported;
    if (words.size() < 8) return exit_code::bad_status;
    return exit_code::ok;
}

// Reads one word of the report at text, moving past it and one space.
std::string next_word(const char*& text) {
    const char* end = std::strpbrk(text, " \n");
    FUZZ_CHECK(end != nullptr);
    std::string word(text, end);
    text = end + 1;
    return word;
}

void check_load(const std::string& shown, const std::string& sent) {
    const double value = std::strtod(sent.c_str(), nullptr);
    const double read_back = std::strtod(shown.c_str(), nullptr);
    if (std::isnan(value)) {
        FUZZ_CHECK(std::isnan(read_back));
    } else if (std::isinf(value) || value == 0) {
        FUZZ_CHECK(read_back == value);
    } else if (std::isinf(read_back)) {
        // Rounded to three digits, the largest doubles read back as infinity.
        FUZZ_CHECK(std::fabs(value) > 1.79e308);
    } else {
        // Half a unit in the third digit, or the spacing of the tiniest doubles.
        const double error = std::fabs(read_back - value);
        FUZZ_CHECK(error <= std::fabs(value) * 5.0001e-3 || error < 1e-320);
    }
}

void check_report(const TokenList& words) {
    const std::string report = status_report(words);
    const char* prefix = "Server reports ";
    FUZZ_CHECK(report.compare(0, std::strlen(prefix), prefix) == 0);
    FUZZ_CHECK(report.back() == '\n');
    const char* text = report.c_str() + std::strlen(prefix);
    FUZZ_CHECK(next_word(text) == std::to_string(std::strtoll(words[1].c_str(), nullptr, 10)));
    const std::string bits = next_word(text);
    const char* expected_bits = words[2] == "MD5" ? "128-bit" : words[2] == "SHA-1" ? "160-bit"
                              : words[2] == "SHA-256" ? "256-bit" : "?\?\?-bit";
    FUZZ_CHECK(bits == expected_bits);
    FUZZ_CHECK(next_word(text) == "hashes,");
    FUZZ_CHECK(next_word(text) == "load");
    FUZZ_CHECK(next_word(text) == "avgs");
    for (int i = 5; i < 8; ++i) check_load(next_word(text), words[i]);
    FUZZ_CHECK(*text == '\0');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const std::size_t feed = reply.find('\n');
    const TokenList words = tokenize(feed == std::string::npos ? reply : reply.substr(0, feed), ' ');

    std::unique_ptr<Connection> connection = std::make_unique<MemoryConnection>(std::vector{reply});
    ServerLink link{connection, [] { return std::unique_ptr<Connection>(); }, stderr};
    char* report_text = nullptr;
    std::size_t written = 0;
    std::FILE* report_file = open_memstream(&report_text, &written);
    OutputStream report(report_file, "standard output", false);
    const int code = query_status(link, report);
    FUZZ_CHECK(report.finish());
    std::fclose(report_file);
    const std::string shown(report_text, written);
    std::free(report_text);

    FUZZ_CHECK(code == expected_code(words));
    if (code == exit_code::ok) {
        check_report(words);
        FUZZ_CHECK(shown == status_report(words));
    } else {
        FUZZ_CHECK(shown.empty());
    }
    return 0;
}
