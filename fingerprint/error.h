// The fingerprint component's error: an I/O failure of the library file, or a sentence about the
// file's content.
#pragma once

#include <string>
#include <variant>

#include "base/error.h"

namespace vantorell_fingerprint {

class FingerprintError {
public:
    // A sentence about the library file's content; shows as "library index: {sentence}".
    struct Index {
        std::string sentence;
    };

    FingerprintError(vantorell_base::IoError io) : value_(std::move(io)) {}
    FingerprintError(Index index) : value_(std::move(index)) {}
    static FingerprintError index(std::string sentence) { return Index{std::move(sentence)}; }

    // The variant V (`vantorell_base::IoError` or `Index`), or null when the error is the other.
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<vantorell_base::IoError, Index> value_;
};

} // namespace vantorell_fingerprint
