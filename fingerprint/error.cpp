/*
 * Each method asks the variant for an I/O error first and delegates to it, and otherwise formats
 * the index sentence itself.
 */
#include "fingerprint/error.h"

#include <fmt/format.h>

namespace vantorell_fingerprint {

std::string FingerprintError::text() const {
    if (const auto* io = std::get_if<vantorell_base::IoError>(&value_)) return io->text();
    // A third alternative would still compile but throw std::bad_variant_access here.
    return fmt::format("library index: {}", std::get<Index>(value_).sentence);
}

const vantorell_base::IoError* FingerprintError::cause() const {
    // Skips the I/O error itself, since text() already speaks for it.
    if (const auto* io = std::get_if<vantorell_base::IoError>(&value_)) return io->cause();
    return nullptr;
}

std::string FingerprintError::debug() const {
    if (const auto* io = std::get_if<vantorell_base::IoError>(&value_)) return fmt::format("Io({})", io->debug());
    return fmt::format("Index(\"{}\")", std::get<Index>(value_).sentence);
}

} // namespace vantorell_fingerprint
