/*
 * Reduces the capped read to bytes or nothing, dropping the reason for a failure.
 */
#include "library/read_whole.h"

namespace vantorell_library {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = read_capped(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

} // namespace vantorell_library
