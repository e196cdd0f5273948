// Replies that break the protocol; seen only by the protocol code.
#pragma once

#include <exception>

class BadHandshake : public std::exception {
public:
    const char* what() const noexcept override { return "bad handshake"; }
};

class BadQuery : public std::exception {
public:
    const char* what() const noexcept override { return "bad query"; }
};

class MismatchedResultSet : public std::exception {
public:
    const char* what() const noexcept override { return "mismatched result set"; }
};
