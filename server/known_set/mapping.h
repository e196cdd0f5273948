// The memory that lookups read: anonymous pages of the server's own, for a
// set built at start-up and for an index read in; and a file mapped
// read-only, to read a file that is being checked or parsed in one pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hashsift_server {

class Mapping {
public:
    Mapping() = default;
    // Zeroed memory, on huge pages where the system grants them
    // (transparent huge pages, asked for with madvise): random lookups over
    // gigabytes spend much of their time on TLB misses with 4 KiB pages.
    // Pages are taken as they are first written, so a reservation larger
    // than what is used costs only address space. Throws std::bad_alloc.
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

    // Anonymous memory only: keeps the first `bytes` (at most size()) and
    // gives back the whole huge pages past them.
    void shrink(std::size_t bytes) noexcept;

private:
    Mapping(void* base, std::size_t mapped, std::uint8_t* data, std::size_t size) noexcept
        : base_(base), mapped_(mapped), data_(data), size_(size) {}

    void* base_ = nullptr;     // what mmap returned
    std::size_t mapped_ = 0;   // bytes mapped from base_ (whole pages)
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;     // bytes asked for
};

}  // namespace hashsift_server
