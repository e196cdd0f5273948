// The words of the STATUS reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/lookup/catalog.h"

namespace hashsift_server {

struct ServerFigures {
    std::size_t clients = 0;          // connections open now, the asking one included
    std::uint64_t uptime_seconds = 0;  // since the server started listening
    std::array<double, 3> load = {};   // the machine's 1, 5 and 15 minute load averages
};

// "OK COUNT KIND CLIENTS UPTIME LOAD1 LOAD5 LOAD15", without the CR LF.
std::string status_words(const HashCatalog& catalog, const ServerFigures& figures);

// The machine's load averages, or zeros where the system does not tell them.
std::array<double, 3> machine_load();

}  // namespace hashsift_server
