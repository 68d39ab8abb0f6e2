#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace arvolin {

// Keys of `bits` bits in ascending order. Large lists are sorted eleven bits at a time from the
// lowest (each pass keeps the order of keys with the same digit; a digit that all keys share is
// passed over); a list already in order is left as it is.
inline void sort_packed_keys(std::vector<std::uint64_t>& keys, int bits) {
    if (std::is_sorted(keys.begin(), keys.end())) return;
    if (keys.size() < 1024) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    constexpr int DIGIT = 11;
    constexpr std::size_t BINS = std::size_t{1} << DIGIT;
    std::vector<std::uint64_t> sorted(keys.size());
    std::vector<std::uint32_t> starts(BINS);
    for (int shift = 0; shift < bits; shift += DIGIT) {
        std::fill(starts.begin(), starts.end(), 0);
        for (const std::uint64_t key : keys) ++starts[(key >> shift) & (BINS - 1)];
        if (std::find(starts.begin(), starts.end(), keys.size()) != starts.end()) continue;
        std::uint32_t next = 0;
        for (std::uint32_t& start : starts) next += std::exchange(start, next);
        for (const std::uint64_t key : keys) sorted[starts[(key >> shift) & (BINS - 1)]++] = key;
        keys.swap(sorted);
    }
}

}  // namespace arvolin
