// A connection held in memory, for driving the conversation without a
// network: the server's reply bytes are given up front in chunks, as they
// would arrive, and what the client sends is kept. At the end of the stream
// it behaves as the real socket does.
#pragma once

#include "net/connection.h"
#include "net/line_buffer.h"
#include "net/network_errors.h"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hashsift {

class MemoryConnection : public Connection {
public:
    // After the last chunk the server closes the stream, or the connection
    // fails while a reply is awaited (the socket's wait reports an error).
    enum class Ending { close, failure };

    explicit MemoryConnection(std::vector<std::string> chunks, Ending ending = Ending::close)
        : chunks_(std::move(chunks)), ending_(ending) {}

    // Sends succeed for this many lines, then fail.
    void refuse_sends_after(std::size_t lines) { sends_left_ = lines; }

    bool send_line(std::string_view line) override {
        if (sends_left_ == 0) return false;
        --sends_left_;
        sent_.append(line);
        return true;
    }

    std::string read_line() override {
        if (!connected_) return pending_.take_after_close();
        while (connected_ && !pending_.has_line()) {
            if (next_ == chunks_.size()) {
                connected_ = false;
                if (ending_ == Ending::failure) throw NetworkError();
                break;
            }
            try {
                pending_.feed(chunks_[next_++]);
            } catch (const NetworkError&) {
                connected_ = false;
                throw;
            }
        }
        return pending_.take_line();
    }

    bool is_connected() const override { return connected_; }

    // Every byte the client has sent so far.
    const std::string& sent() const { return sent_; }

private:
    std::vector<std::string> chunks_;
    Ending ending_;
    std::size_t next_ = 0;
    std::size_t sends_left_ = std::numeric_limits<std::size_t>::max();
    LineBuffer pending_;
    bool connected_ = true;
    std::string sent_;
};

}  // namespace hashsift
