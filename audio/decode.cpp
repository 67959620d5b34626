#include "audio/decode.h"

namespace vantorell_audio::decode {

struct Reader::State {};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, AudioError> Reader::open(const std::filesystem::path& path) {
    return std::unexpected(AudioError::decode(path, "not yet available"));
}

std::expected<std::optional<std::vector<float>>, AudioError> Reader::read_chunk(std::size_t) {
    return std::optional<std::vector<float>>{};
}

std::expected<void, AudioError> Reader::seek_ms(std::uint64_t) { return {}; }

} // namespace vantorell_audio::decode
