// The score's tempo map: ticks to seconds and back through quarter-note BPM pieces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sheet/score.h"

namespace arvolin {

struct ScoreTempoSegment {
    std::int64_t tick = 0;
    double seconds = 0.0;
    double bpm = 120.0;
    bool operator==(const ScoreTempoSegment&) const = default;
};

std::vector<ScoreTempoSegment> score_tempo_segments(const ArvolinScore& score);
// Both build the segments themselves when `segments` is empty; pass them when converting many.
double score_tick_to_seconds(const ArvolinScore& score, double tick,
                             std::span<const ScoreTempoSegment> segments = {});
double score_seconds_to_tick(const ArvolinScore& score, double seconds,
                             std::span<const ScoreTempoSegment> segments = {});

}  // namespace arvolin
