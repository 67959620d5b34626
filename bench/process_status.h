// Figures of this process that the benchmarks report: its memory from /proc/self/status.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace vantorell_bench {

// A field of /proc/self/status in kibibytes ("VmRSS:", "VmHWM:"); 0 when it is not there.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::atol(line.c_str() + std::string(field).size());
    }
    return 0;
}

}  // namespace vantorell_bench
