// A private copy of a file's bytes, for readers that must not depend on the file staying as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include "fingerprint/error.h"

namespace vantorell_fingerprint {

// Memory of its own (anonymous pages) for a copy of a file's bytes: no change to the file reaches it.
class FileCopy {
public:
    FileCopy() = default;
    FileCopy(FileCopy&& other) noexcept { *this = std::move(other); }
    FileCopy& operator=(FileCopy&& other) noexcept;
    FileCopy(const FileCopy&) = delete;
    FileCopy& operator=(const FileCopy&) = delete;
    ~FileCopy() { release(); }

    // Room for `size` bytes, not yet read.
    static std::expected<FileCopy, FingerprintError> allocate(std::size_t size);

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();

    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace vantorell_fingerprint
