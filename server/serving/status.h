// The words of the STATUS reply, and the server's figures they tell.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/lookup/catalog.h"
#include "server/serving/connection_cap.h"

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

// Where the figures of a STATUS reply come from: data that every loop
// reads as it answers, set up before any loop starts.
struct StatusFigures {
    explicit StatusFigures(const ConnectionCap& cap) noexcept : connections(cap) {}

    const ConnectionCap& connections;                  // its open() is the clients word
    std::chrono::steady_clock::time_point started{};  // when the server began to listen; later: uptime 0
    std::array<double, 3> (*load)() = machine_load;    // read afresh for each reply

    ServerFigures now() const;
};

}  // namespace hashsift_server
