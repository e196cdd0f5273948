// Failures as the server's messages show them: the system's text for an
// errno value, and the reason an exception gives.
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace hashsift_server {

inline std::string error_text(int error) { return std::strerror(error); }

// The reason of the exception being handled: call it only inside a catch
// block, and use the text before that block ends. Allocates nothing, so a
// thread can report even running out of memory.
inline const char* handled_exception_text() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace hashsift_server
