#include "fingerprint/index.h"

namespace vantorell_fingerprint {

std::expected<Index, FingerprintError> Index::load(const std::filesystem::path&) {
    return std::unexpected(FingerprintError::index("not implemented yet"));
}
std::expected<void, FingerprintError> Index::save(const std::filesystem::path&) const {
    return std::unexpected(FingerprintError::index("not implemented yet"));
}
void Index::insert(Track, std::span<const Fingerprint>) {}
void Index::remove_many(const std::unordered_set<std::uint32_t>&) {}
std::uint64_t Index::fingerprint_count() const { return 0; }
std::span<const Posting> Index::postings(std::uint32_t) const { return {}; }
const Track* Index::track(std::uint32_t) const { return nullptr; }
std::optional<std::uint32_t> Index::id_of(const std::string&) const { return std::nullopt; }
void Index::file_track(Track) {}

} // namespace vantorell_fingerprint
