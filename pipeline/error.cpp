/*
 * Answers a match failure's questions by asking the variant which kind it holds, passing a library
 * error's text and cause through unchanged.
 */
#include "pipeline/error.h"

#include <fmt/format.h>

namespace vantorell_pipeline {

std::string MatchError::text() const {
    if (const auto* empty = get<EmptyLibrary>()) {
        return fmt::format("the library at {} is empty", vantorell_base::path_text(empty->library));
    }
    // With two alternatives, not EmptyLibrary means LibraryError.
    return get<vantorell_library::LibraryError>()->text();
}

const vantorell_base::IoError* MatchError::cause() const {
    if (const auto* library = get<vantorell_library::LibraryError>()) return library->cause();
    return nullptr;
}

} // namespace vantorell_pipeline
