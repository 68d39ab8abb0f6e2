// What the benchmarks report of a series of measurements: its median and spread, and the longest
// frame counters of the frame benchmarks.
#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace arvolin::bench {

struct Spread {
    double median = 0.0, low = 0.0, high = 0.0;
};

// All zero for no values.
inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

inline double median_of(std::vector<double> values) { return spread_of(std::move(values)).median; }

// "longest_frame_ms_median", "_min" and "_max" over the runs' longest frames.
inline void report_longest_frames(benchmark::State& state, const std::vector<double>& longest) {
    const Spread figures = spread_of(longest);
    state.counters["longest_frame_ms_median"] = figures.median;
    state.counters["longest_frame_ms_min"] = figures.low;
    state.counters["longest_frame_ms_max"] = figures.high;
}

}  // namespace arvolin::bench
