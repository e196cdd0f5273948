// The conversation with the lookup server: opening it, the handshake, the
// batch query, the status request and the goodbye line. Every operation
// returns the run's exit code (0 when the run goes on) after writing its
// message; none of them ends the process.
#pragma once

#include "core/hash_batch.h"
#include "core/output_stream.h"
#include "core/tokenizer.h"
#include "net/connection.h"
#include "protocol/batch_writer.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hashsift {

// Makes the run's connection; throws what opening it can throw.
using Connector = std::function<std::unique_ptr<Connection>()>;

// What every operation on the server needs: the run's connection (absent
// until the first request opens it, then kept for the whole run and never
// reopened, even once the server has closed it), how to open it, and where
// the messages go.
struct ServerLink {
    std::unique_ptr<Connection>& connection;
    Connector open;
    std::FILE* errors;
};

// Opens the connection and runs the handshake, unless a connection is already
// there. Throws ConnectionRefused, BadHandshake, NetworkError.
void connect_to_server(ServerLink& link);
void handshake(Connection& connection, std::string_view version);

// Looks up every line of the batch and hands it, with its answers, to the
// writer, which writes each line to the output its answer and the routing
// select; batch comes back empty. meanwhile, when given, runs once the query
// is sent, before the answer is read: work that overlaps the server's.
// A failure after a batch whose writing failed is not reported: the run
// ended with that batch (exit_code::local_io, its message at the end).
int query_server(ServerLink& link, HashBatch& batch, BatchWriter& writer,
                 const std::function<void()>& meanwhile = nullptr);

// Asks for the server's status and writes the report to out.
int query_status(ServerLink& link, OutputStream& out);
// The report line for a status reply of at least eight words.
std::string status_report(const TokenList& reply);

// Says goodbye when a connection exists; nothing is read after it.
int send_bye(ServerLink& link);

}  // namespace hashsift
