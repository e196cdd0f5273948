// Replies that break the protocol; seen only by the protocol code.
#pragma once

#include <exception>

namespace hashsift {

// A request line could not be sent.
class SendFailed : public std::exception {
public:
    const char* what() const noexcept override { return "send failed"; }
};

class BadHandshake : public std::exception {
public:
    const char* what() const noexcept override { return "bad handshake"; }
};

class BadQuery : public std::exception {
public:
    const char* what() const noexcept override { return "bad query"; }
};

// "OK" without the answer string after it.
class MissingAnswer : public std::exception {
public:
    const char* what() const noexcept override { return "missing answer"; }
};

class MismatchedResultSet : public std::exception {
public:
    const char* what() const noexcept override { return "mismatched result set"; }
};

}  // namespace hashsift
