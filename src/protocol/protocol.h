// The conversation with the lookup server: opening it, the handshake, sending
// requests and the goodbye line.
#pragma once

#include "driver/hash_batch.h"
#include "driver/tokenizer.h"
#include "net/network_socket.h"

#include <string>
#include <string_view>

inline constexpr const char* protocol_version = "2.0";
inline constexpr const char* network_failure_message = "Error: network failure.\n";
inline constexpr const char* unknown_error_message = "Error: unknown error (WTF?)\n";

// Opens the run's connection and runs the handshake, unless a connection is
// already there (open or closed: it is never reopened). Throws ConnectionRefused,
// BadHandshake, NetworkError.
void connect_to_server();
void handshake(NetworkSocket& socket, const std::string& version);

// connect_to_server with every failure turned into its message on standard
// error; returns 0 when the connection is ready, else the run's exit code.
int open_connection();

// Sends one whole request line; a failure ends the run with its message.
void send_request(NetworkSocket& socket, std::string_view line);

// Says goodbye when a connection exists; nothing is read after it.
void send_bye();

// Looks up every line of the batch and writes each to the output its answer
// and the settings select. Every failure ends the run.
void query_server(const HashBatch& batch);
// One batch's query and routing on an open connection, for a non-empty batch.
// Returns 0, or after writing its message the exit code the run ends with.
int exchange_batch(NetworkSocket& connection, const HashBatch& batch);

// Asks for the server's status and prints the report; returns the exit code.
int query_status();
// The report line for a status reply of at least eight words.
std::string status_report(const TokenList& reply);
