// What the conversation with the server needs from a connection: the seam
// between the protocol and the socket, so the protocol can be driven in memory.
#pragma once

#include <string>
#include <string_view>

namespace hashsift {

class Connection {
public:
    virtual ~Connection() = default;

    // Sends one whole request line, CR LF included; false when it could not be sent.
    virtual bool send_line(std::string_view line) = 0;
    // The next line from the server without its line feed (a carriage return
    // before it stays). The read that meets the end of the stream returns what
    // is left, maybe nothing; later reads return any rest once with CR and LF
    // removed, then throw EOFException. Throws NetworkError when the
    // connection fails.
    virtual std::string read_line() = 0;
    // False once the server has ended the stream or the connection has failed.
    virtual bool is_connected() const = 0;
};

}  // namespace hashsift
