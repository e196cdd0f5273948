/*
 * Builds the reply to STATUS: the figures are gathered first, then written as one line with the
 * set's total and kind.
 */
#include "server/serving/status.h"

#include <cstdio>
#include <cstdlib>

#include "wire/protocol_facts.h"

namespace hashsift_server {

std::string status_words(const HashCatalog& catalog, const ServerFigures& figures) {
    char loads[96];
    std::snprintf(loads, sizeof loads, "%.2f %.2f %.2f", figures.load[0], figures.load[1],
                  figures.load[2]);
    std::string words(hashsift::wire::ok_word);
    words += ' ';
    words += std::to_string(catalog.total());
    words += ' ';
    words += catalog.kind_name();
    words += ' ';
    words += std::to_string(figures.clients);
    words += ' ';
    words += std::to_string(figures.uptime_seconds);
    words += ' ';
    words += loads;
    return words;
}

ServerFigures StatusFigures::now() const {
    ServerFigures figures;
    figures.clients = connections.open();
    const auto now = std::chrono::steady_clock::now();
    // A clock reading before started would give a negative count, huge once unsigned, so it
    // becomes 0; 59.9 s counts as 59.
    figures.uptime_seconds = now < started ? 0
                                           : static_cast<std::uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
    figures.load = load();
    return figures;
}

std::array<double, 3> machine_load() {
    std::array<double, 3> load = {};
    // getloadavg returns how many averages it filled in, or -1; anything short of three gives
    // zeros instead of a partial mix.
    if (::getloadavg(load.data(), 3) != 3) load = {};
    return load;
}

}  // namespace hashsift_server
