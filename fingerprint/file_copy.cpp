#include "fingerprint/file_copy.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

#include "base/error.h"

namespace vantorell_fingerprint {

using vantorell_base::IoError;

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

std::expected<FileCopy, FingerprintError> FileCopy::allocate(std::size_t size) {
    FileCopy copy;
    if (size == 0) return copy;
    // A big copy starts on a large page's boundary and asks for large pages: far fewer faults
    // while the file is read in, and fewer TLB misses while its lists are read at random. Only a
    // hint: where large pages are not to be had, it is paged as any other memory.
    const std::size_t slack = size >= kHugePage ? kHugePage : 0;
    void* at = ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return std::unexpected(IoError::last());
    copy.mapping_ = at;
    copy.mapped_ = size + slack;
    copy.data_ = static_cast<char*>(at);
    copy.size_ = size;
    if (slack != 0) {
        copy.data_ = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(at) + kHugePage - 1) & ~(kHugePage - 1));
        (void)::madvise(copy.data_, size, MADV_HUGEPAGE);
    }
    return copy;
}

FileCopy& FileCopy::operator=(FileCopy&& other) noexcept {
    if (this == &other) return *this;
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

void FileCopy::release() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
}

} // namespace vantorell_fingerprint
