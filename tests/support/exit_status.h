// Death-test predicates for the program's signed exit codes.
#pragma once

#include <gtest/gtest.h>

// A Windows death test sees the whole 32-bit exit code (-10), a POSIX one the
// status it becomes modulo 256 (246); either says the process ended with `code`.
class ExitedWith {
public:
    explicit ExitedWith(int code) : code_(code) {}
    bool operator()(int status) const {
        return testing::ExitedWithCode(code_)(status) ||
               testing::ExitedWithCode(code_ & 0xff)(status);
    }

private:
    int code_;
};
