#include "server/known_set/mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace hashsift_server {

Mapping Mapping::anonymous(std::size_t bytes) {
    if (bytes == 0) return Mapping();
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    const std::size_t mapped = (bytes + huge_page - 1) / huge_page * huge_page;
    void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the set works the same, just slower.
    ::madvise(data, mapped, MADV_HUGEPAGE);
#endif
    return Mapping(data, bytes, mapped);
}

Mapping Mapping::of_file(int fd, std::size_t bytes, bool read_in) {
    if (bytes == 0) return Mapping();
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    // One pass that reads the file in, instead of a page fault per 4 KiB
    // during the checks and the first lookups.
    if (read_in) flags |= MAP_POPULATE;
#endif
    void* data = ::mmap(nullptr, bytes, PROT_READ, flags, fd, 0);
    if (data == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
#ifdef MADV_HUGEPAGE
    // Granted only where the file system can back page-cache pages with
    // huge pages; advice, like the rest.
    ::madvise(data, bytes, MADV_HUGEPAGE);
#endif
    ::madvise(data, bytes, MADV_WILLNEED);
    return Mapping(data, bytes, bytes);
}

void Mapping::expect_random_reads() const noexcept {
    if (data_ != nullptr) ::madvise(data_, mapped_, MADV_RANDOM);
}

Mapping::~Mapping() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

}  // namespace hashsift_server
