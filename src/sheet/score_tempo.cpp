/*
 * Turns a score's tempo events into a sorted list of constant-tempo segments, each holding its
 * start tick, its start time and its BPM. Both conversions look up the segment in force at the
 * given position and extend linearly from its start, so the last segment runs on without end.
 * Segments passed in must be sorted and belong to the same score, since ticks per beat are still
 * read from the score.
 */
#include "sheet/score_tempo.h"

#include <algorithm>
#include <cmath>

namespace arvolin {
namespace {

double event_bpm(const ScoreTempoEvent& e) {
    // NaN and infinity become 120, and the floor of 1 keeps the later divisions by BPM away from
    // zero.
    return std::max(1.0, std::isfinite(e.bpm) ? e.bpm : 120.0);
}

// The segment in force at `at` (a tick or a time, as `start` reads it off a segment), from the
// segments given or, when none are, the score's own.
template <typename Start>
ScoreTempoSegment segment_at(const ArvolinScore& score, std::span<const ScoreTempoSegment> segments, double at,
                             Start start) {
    std::vector<ScoreTempoSegment> built;
    if (segments.empty()) {
        built = score_tempo_segments(score);
        // The span now points into `built`, which ends with this call, so the segment is returned
        // by value.
        segments = built;
    }
    auto it = std::upper_bound(segments.begin(), segments.end(), at,
                               [&](double t, const ScoreTempoSegment& s) { return t < start(s); });
    return it == segments.begin() ? segments.front() : *(it - 1);
}

}  // namespace

std::vector<ScoreTempoSegment> score_tempo_segments(const ArvolinScore& score) {
    const double tpb = score_ticks_per_beat(score);
    struct Event {
        std::int64_t tick;
        double bpm;
    };
    std::vector<Event> events;
    events.reserve(score.tempo_events.size() + 1);
    for (const ScoreTempoEvent& e : score.tempo_events) events.push_back({e.tick, event_bpm(e)});
    // Stable, so that among events on one tick the last in the score's order wins below.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    // Ticks before the first event run at 120 BPM.
    if (events.empty() || events.front().tick != 0) events.insert(events.begin(), {0, 120.0});

    std::vector<Event> collapsed;
    for (const Event& e : events) {
        // Negative ticks fold onto 0 and there replace the inserted default.
        const Event folded{std::max<std::int64_t>(0, e.tick), e.bpm};
        if (!collapsed.empty() && collapsed.back().tick == folded.tick) {
            collapsed.back() = folded;
        } else {
            collapsed.push_back(folded);
        }
    }

    std::vector<ScoreTempoSegment> segments;
    segments.push_back({0, 0.0, collapsed.front().bpm});
    std::int64_t tick = 0;
    double seconds = 0.0;
    double bpm = collapsed.front().bpm;
    for (std::size_t i = 1; i < collapsed.size(); ++i) {
        const Event& e = collapsed[i];
        if (e.tick > tick) {
            // The stretch just ended is timed at the old BPM, before it is updated: 960 ticks at
            // 480 per beat and 120 BPM add 1 second.
            seconds += static_cast<double>(e.tick - tick) * 60.0 / (tpb * bpm);
            tick = e.tick;
        }
        bpm = e.bpm;
        if (segments.back().tick == tick) {
            segments.back() = {tick, seconds, bpm};
        } else {
            segments.push_back({tick, seconds, bpm});
        }
    }
    return segments;
}

double score_tick_to_seconds(const ArvolinScore& score, double tick, std::span<const ScoreTempoSegment> segments) {
    const double tpb = score_ticks_per_beat(score);
    tick = std::max(0.0, tick);
    const ScoreTempoSegment s =
        segment_at(score, segments, tick, [](const ScoreTempoSegment& s) { return static_cast<double>(s.tick); });
    return s.seconds + (tick - static_cast<double>(s.tick)) * 60.0 / (tpb * s.bpm);
}

double score_seconds_to_tick(const ArvolinScore& score, double seconds, std::span<const ScoreTempoSegment> segments) {
    const double tpb = score_ticks_per_beat(score);
    seconds = std::max(0.0, seconds);
    const ScoreTempoSegment s = segment_at(score, segments, seconds, [](const ScoreTempoSegment& s) { return s.seconds; });
    // The result keeps its fraction of a tick.
    return static_cast<double>(s.tick) + (seconds - s.seconds) * tpb * s.bpm / 60.0;
}

}  // namespace arvolin
