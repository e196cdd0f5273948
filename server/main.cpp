// hashsift-server: answers hashsift's lookups from known hash sets.
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "server/catalog.h"
#include "server/exit_codes.h"
#include "server/hash_index.h"
#include "server/load_catalog.h"
#include "server/options.h"
#include "server/server.h"

using namespace hashsift_server;

namespace {

constexpr const char* program = "hashsift-server";

int serve(const Options& options) {
    std::shared_ptr<const HashCatalog> catalog;
    try {
        catalog = load_catalog(options, std::cerr, ::isatty(STDERR_FILENO) == 1);
    } catch (const LoadError& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    }
    try {
        Server server(*catalog, options.address, options.port, options.idle_seconds, std::cerr);
        server.run();
    } catch (const ListenError& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::listen_failed;
    }
    return exit_code::stopped;
}

int compile(const Options& options) {
    try {
        compile_index(options, std::cerr, ::isatty(STDERR_FILENO) == 1);
    } catch (const LoadError& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::hash_file;
    } catch (const IndexError& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return exit_code::index_write;
    }
    return exit_code::stopped;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedOptions parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::cerr << program << ": " << parsed.error << "\nTry '" << program
                  << " -h' for help.\n";
        return exit_code::usage;
    }
    if (parsed.options.help) {
        std::cout << usage_text();
        return exit_code::stopped;
    }
    try {
        return parsed.options.index_output.empty() ? serve(parsed.options) : compile(parsed.options);
    } catch (const std::bad_alloc&) {
        std::cerr << program << ": out of memory\n";
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
    }
    return exit_code::failure;
}
