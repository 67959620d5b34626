#include "fingerprint/extract.h"

#include "fingerprint/fft.h"

namespace vantorell_fingerprint {

struct Fingerprinter::State {};

std::uint32_t frames_to_ms(float) { return 0; }
const BandTable& band_table() {
    static const BandTable table{};
    return table;
}
std::vector<Fingerprint> triples(std::vector<Event>) { return {}; }

Fingerprinter::Fingerprinter() : state_(std::make_unique<State>()) {}
Fingerprinter::~Fingerprinter() = default;
Fingerprinter::Fingerprinter(Fingerprinter&&) noexcept = default;
Fingerprinter& Fingerprinter::operator=(Fingerprinter&&) noexcept = default;
std::size_t Fingerprinter::push(std::span<const float>) { return 0; }
std::vector<Fingerprint> Fingerprinter::finish() && { return {}; }
std::vector<Event> Fingerprinter::finish_peaks() && { return {}; }

} // namespace vantorell_fingerprint
