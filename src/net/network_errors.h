// Network exceptions, visible to every part of the client. The handler of the
// operation that meets one writes the message; the classes carry none.
#pragma once

#include <exception>

namespace hashsift {

class NetworkError : public std::exception {
public:
    const char* what() const noexcept override { return "network error"; }
};

// The three ways opening a connection fails before connect is tried.
class SocketCreationFailed : public NetworkError {
public:
    const char* what() const noexcept override { return "couldn't create a socket"; }
};

class NameLookupFailed : public NetworkError {
public:
    const char* what() const noexcept override { return "couldn't look up server"; }
};

class NoIpv4Address : public NetworkError {
public:
    const char* what() const noexcept override { return "server not found"; }
};

class EOFException : public std::exception {
public:
    const char* what() const noexcept override { return "eof exception"; }
};

class ConnectionRefused : public std::exception {
public:
    const char* what() const noexcept override { return "connection refused"; }
};

}  // namespace hashsift
