// Indexes a music folder into a library file with all cores and prints what the run did and how
// long it took. Driven by bench/index.sh, which times it next to FFmpeg decoding the same files.
//
//   bench_index MUSIC_FOLDER LIBRARY_FILE
#include <chrono>
#include <cstdio>

#include "base/error.h"
#include "library/indexing.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MUSIC_FOLDER LIBRARY_FILE\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto report = vantorell_library::index_library(argv[1], argv[2], 900, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report) {
        std::fprintf(stderr, "error: %s\n", vantorell_base::chain_text(report.error()).c_str());
        return 1;
    }
    std::printf("seconds %.3f added %llu updated %llu unchanged %llu removed %llu skipped %llu failed %zu tracks %llu "
                "fingerprints %llu\n",
                seconds, static_cast<unsigned long long>(report->added), static_cast<unsigned long long>(report->updated),
                static_cast<unsigned long long>(report->unchanged), static_cast<unsigned long long>(report->removed),
                static_cast<unsigned long long>(report->skipped), report->failed.size(),
                static_cast<unsigned long long>(report->tracks), static_cast<unsigned long long>(report->fingerprints));
    for (const auto& [key, error] : report->failed) std::fprintf(stderr, "failed %s: %s\n", key.c_str(), error.c_str());
    return 0;
}
