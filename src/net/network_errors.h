// Network exceptions, visible to every part of the client.
#pragma once

#include <exception>

class NetworkError : public std::exception {
public:
    const char* what() const noexcept override { return "network error"; }
};

class EOFException : public std::exception {
public:
    const char* what() const noexcept override { return "eof exception"; }
};

class ConnectionRefused : public std::exception {
public:
    const char* what() const noexcept override { return "connection refused"; }
};
