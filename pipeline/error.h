// The pipeline's error: why a recording got no tracklist from the library. Either the library
// could not be read or matching failed (the library error, see-through), or the library holds
// no track yet.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "base/error.h"
#include "library/error.h"

namespace vantorell_pipeline {

class MatchError {
public:
    // The library file holds no track.
    struct EmptyLibrary {
        std::filesystem::path library;
    };

    MatchError(vantorell_library::LibraryError error) : value_(std::move(error)) {}
    MatchError(EmptyLibrary empty) : value_(std::move(empty)) {}

    // The variant's payload when it holds one of type V (LibraryError or EmptyLibrary), else null.
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    // The library error's text, or "the library at {} is empty".
    std::string text() const;
    const vantorell_base::IoError* cause() const;

private:
    std::variant<vantorell_library::LibraryError, EmptyLibrary> value_;
};

} // namespace vantorell_pipeline
