#include "server/known_set/mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace hashsift_server {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

Mapping Mapping::anonymous(std::size_t bytes) {
    if (bytes == 0) return Mapping();
    // One huge page more, so that the memory can start on a huge-page
    // boundary: only aligned 2 MiB pieces can be huge pages.
    const std::size_t mapped = round_up(bytes, huge_page) + huge_page;
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    auto* data = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(base), huge_page));
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the set works the same, just slower.
    ::madvise(data, round_up(bytes, huge_page), MADV_HUGEPAGE);
#endif
    return Mapping(base, mapped, data, bytes);
}

Mapping Mapping::of_file(int fd, std::size_t bytes, bool read_in) {
    if (bytes == 0) return Mapping();
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    // One pass that reads the file in, instead of a page fault per 4 KiB.
    if (read_in) flags |= MAP_POPULATE;
#endif
    void* data = ::mmap(nullptr, bytes, PROT_READ, flags, fd, 0);
    if (data == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    ::madvise(data, bytes, MADV_WILLNEED);
    return Mapping(data, bytes, static_cast<std::uint8_t*>(data), bytes);
}

void Mapping::shrink(std::size_t bytes) noexcept {
    if (bytes >= size_ || data_ == nullptr) return;
    size_ = bytes;
    auto* keep_end = data_ + round_up(bytes, huge_page);
    auto* end = static_cast<std::uint8_t*>(base_) + mapped_;
    if (keep_end < end) {
        ::munmap(keep_end, static_cast<std::size_t>(end - keep_end));
        mapped_ = static_cast<std::size_t>(keep_end - static_cast<std::uint8_t*>(base_));
    }
}

Mapping::~Mapping() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr) ::munmap(base_, mapped_);
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace hashsift_server
