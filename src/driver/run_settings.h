// The process-wide settings and resources of one run, and the one way out.
#pragma once

#include "core/output_stream.h"
#include "net/connection.h"

#include <memory>
#include <string>

namespace hashsift {

struct RunSettings {
    std::string server_name = "localhost";
    std::string server_port = "9120";
    int port_number = 9120;
    bool status_mode = false;
    bool show_known = false;
    // When -K and -U name one file, both hold the same stream.
    std::shared_ptr<OutputStream> known_out;
    std::shared_ptr<OutputStream> unknown_out;
    std::unique_ptr<Connection> connection;
};

extern RunSettings settings;

// Lines selected for the user when neither -K nor -U is given, and the status report.
OutputStream& standard_output();

// Closes the connection, delivers and closes every output, stops the socket
// library and ends the process. A failed output is reported here, and turns a
// successful run into exit_code::local_io.
[[noreturn]] void clean_exit(int code);

}  // namespace hashsift
