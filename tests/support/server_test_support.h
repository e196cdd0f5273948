// Helpers shared by the server's unit tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_catalog.h"

namespace hashsift_server::testing {

// Digests of the empty input (and md5b of "a"), for fixtures.
inline const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
inline const std::string md5b = "0cc175b9c0f1b6a831c399e269772661";
inline const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
inline const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A random hex word of the given number of digits, lower-case.
inline std::string random_hex(std::mt19937_64& rng, std::size_t digits) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string word(digits, '0');
    for (char& c : word) c = hex_digits[rng() & 15];
    return word;
}

// Independent reference for hex decoding: one digit at a time.
inline std::string reference_bytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// text with each `name` in it written "F": a log compared under one name.
inline std::string renamed(const std::string& text, const std::string& name) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(name, at)) != std::string::npos; at = found + name.size()) {
        out.append(text, at, found - at);
        out += 'F';
    }
    return out.append(text, at);
}

// A file's bytes, and bytes written as a file's whole content.
inline std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_bytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own for each test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("hashsift-server-test-" + std::to_string(::getpid()) + "-" + test->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return path(name);
    }
    std::filesystem::path dir_;
};

}  // namespace hashsift_server::testing
