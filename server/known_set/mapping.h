// The memory that lookups read: anonymous pages for a set built at start-up,
// or an index file mapped read-only (shared with every process that maps it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hashsift_server {

class Mapping {
public:
    Mapping() = default;
    // Zeroed memory, on huge pages where the system grants them: random
    // lookups over gigabytes spend most of their time on TLB misses with
    // 4 KiB pages. Throws std::bad_alloc.
    static Mapping anonymous(std::size_t bytes);
    // The first `bytes` of an open file, read-only; with read_in, the pages
    // are read in now, in one sequential pass. Throws std::system_error.
    static Mapping of_file(int fd, std::size_t bytes, bool read_in = true);

    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Tells the system that reading is random from now on.
    void expect_random_reads() const noexcept;

private:
    Mapping(void* data, std::size_t size, std::size_t mapped) noexcept
        : data_(static_cast<std::uint8_t*>(data)), size_(size), mapped_(mapped) {}

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;    // bytes asked for
    std::size_t mapped_ = 0;  // bytes mapped (whole pages)
};

}  // namespace hashsift_server
