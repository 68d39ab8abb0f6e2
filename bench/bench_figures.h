// What the benchmarks report of a series of measurements: its median and spread, the longest
// frame counters of the frame benchmarks, and the timer of a floor beside our code.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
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

// Times a floor and our code one right after the other, each first every other time, so that both
// meet the machine as it is at that moment and neither always meets the caches and the allocator
// as the other left them; reports the median of the ratios, with the median times of each.
class SideBySide {
public:
    void time(const std::function<void()>& floor, const std::function<void()>& ours) {
        double floor_ms = 0.0;
        double our_ms = 0.0;
        if (floor_first_) {
            floor_ms = milliseconds(floor);
            our_ms = milliseconds(ours);
        } else {
            our_ms = milliseconds(ours);
            floor_ms = milliseconds(floor);
        }
        floor_first_ = !floor_first_;
        floors_.push_back(floor_ms);
        ours_.push_back(our_ms);
        ratios_.push_back(our_ms / floor_ms);
    }
    double last_floor_ms() const { return floors_.back(); }
    double last_ours_ms() const { return ours_.back(); }
    void report(benchmark::State& state, const std::string& floor_counter) const {
        state.counters["ratio"] = median_of(ratios_);
        state.counters[floor_counter] = median_of(floors_);
        state.counters["ours_ms"] = median_of(ours_);
    }

private:
    static double milliseconds(const std::function<void()>& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::vector<double> floors_;
    std::vector<double> ours_;
    std::vector<double> ratios_;
    bool floor_first_ = true;
};

}  // namespace arvolin::bench
