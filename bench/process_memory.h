// What this process has cost in memory so far: its minor page faults and its peak resident size.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace arvolin::bench {

inline long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The most memory this process image has held at once, in bytes (VmHWM: unlike ru_maxrss it
// does not carry the peak of the process that started this one). With huge pages a fault brings
// in 2 MB, so the faults alone no longer tell how much memory a load touched; the growth of this
// does.
inline long peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024L;
    }
    return 0;
}

}  // namespace arvolin::bench
