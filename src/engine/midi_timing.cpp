/*
 * Builds the tempo map and beat grid from a song's timing events and converts ticks to seconds.
 * Tempo events, already sorted by tick, are summed into segments that each carry the seconds
 * reached at their start. The beat grid walks the time signatures in tick order and reads marker
 * times off those segments. The functions taking a MidiFile reject a non-positive ticks-per-beat
 * value before collecting timing; the two helpers in midi_detail divide by it unchecked.
 */
#include "engine/midi_reader.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/midi_tracks.h"

namespace arvolin {

using namespace midi_detail;

namespace midi_detail {

// Needs events sorted by tick. At 480 ticks per beat, a change to 250000 at tick 960 yields the
// segment {960, 1.0, 250000}, since the 960 ticks before it run at the default 500000.
std::vector<TempoSegment> tempo_segments_of(const std::vector<TempoEvent>& events,
                                            int ticks_per_beat) {
    std::vector<TempoSegment> segments{DEFAULT_SEGMENT};
    std::int64_t current_tick = 0;
    double current_seconds = 0.0;
    std::int64_t current_tempo = DEFAULT_SEGMENT.tempo;
    for (std::size_t i = 0; i < events.size();) {
        const std::int64_t tick = events[i].tick;
        // Of several changes on one tick the last in track and message order wins, because the
        // sort was stable.
        std::size_t j = i;
        while (j + 1 < events.size() && events[j + 1].tick == tick) ++j;
        // Elapsed ticks are charged at the old tempo, so this must come before current_tempo is
        // replaced.
        if (tick > current_tick) {
            current_seconds += static_cast<double>(tick - current_tick) *
                               seconds_per_tick(current_tempo, ticks_per_beat);
            current_tick = tick;
        }
        current_tempo = events[j].tempo;
        const TempoSegment segment{tick, current_seconds, current_tempo};
        // Equal ticks are already grouped, so this matches a change at tick 0, which replaces the
        // default segment.
        if (segments.back().start_tick == tick) {
            segments.back() = segment;
        } else {
            segments.push_back(segment);
        }
        i = j + 1;
    }
    return segments;
}

std::vector<BeatMarker> beat_markers_of(const TimingEvents& timing, int ticks_per_beat,
                                        std::span<const TempoSegment> tempo_segments) {
    const std::vector<SignatureEvent>& events = timing.signatures;
    const std::int64_t end_tick = timing.end_tick;
    // 4/4 (exponent 2) holds until the first signature; one at tick 0 replaces it.
    std::vector<SignatureEvent> signatures{{0, 4, 2}};
    for (std::size_t i = 0; i < events.size();) {
        std::size_t j = i;
        while (j + 1 < events.size() && events[j + 1].tick == events[i].tick) ++j;
        if (signatures.back().tick == events[j].tick) {
            signatures.back() = events[j];
        } else {
            signatures.push_back(events[j]);
        }
        i = j + 1;
    }

    // Beat positions are exact fractions: span start + k * (4 * ticks per beat) / 2^exponent.
    // With a power-of-two denominator no larger than 2^16, a position below an integer tick
    // lies at least 2^-16 below it, so the 1e-7 tolerances reduce to exact comparisons.
    const TempoTable table(tempo_segments, ticks_per_beat);
    // The cursor cannot go back. Rounding lifts a beat at most to the next span's start, so ticks
    // never decrease.
    TempoCursor cursor(table);
    std::vector<BeatMarker> markers;
    int measure = 1;
    const __int128 beat_numerator = static_cast<__int128>(4) * ticks_per_beat;
    for (std::size_t s = 0; s < signatures.size() && markers.size() < MAX_BEAT_MARKERS; ++s) {
        const SignatureEvent& sig = signatures[s];
        const bool last = s + 1 == signatures.size();
        // The extra tick lets a beat fall exactly on the end tick; `up_to` then drops fractional
        // positions beyond it.
        const std::int64_t span_end = last ? end_tick + 1 : signatures[s + 1].tick;
        const __int128 denominator = static_cast<__int128>(1) << sig.exponent;
        // Limit of the beat offset (in 1/denominator ticks): below the span end and not past
        // the file's end tick.
        const __int128 below = static_cast<__int128>(span_end - sig.tick) * denominator;
        const __int128 up_to = static_cast<__int128>(end_tick - sig.tick) * denominator;
        int beat = 1;
        for (__int128 offset = 0; offset < below && offset <= up_to; offset += beat_numerator) {
            if (markers.size() >= MAX_BEAT_MARKERS) break;
            // Round start + offset / denominator to the nearest tick, halves to even.
            std::int64_t whole = static_cast<std::int64_t>(offset / denominator);
            const __int128 twice_rest = (offset % denominator) * 2;
            std::int64_t tick = sig.tick + whole;
            // With 5 ticks per beat and eighths, beats lie 2.5 ticks apart: 2.5 rounds to 2 and
            // 7.5 to 8.
            if (twice_rest > denominator || (twice_rest == denominator && (tick & 1) != 0)) ++tick;
            const int denominator_value = 1 << sig.exponent;
            markers.push_back(BeatMarker{cursor.seconds(tick), measure, beat, sig.numerator,
                                         denominator_value, beat == 1});
            ++beat;
            if (beat > sig.numerator) {
                beat = 1;
                ++measure;
            }
        }
        // A signature change inside a measure closes it early, so the new signature starts on a
        // fresh measure number.
        if (!last && beat != 1) ++measure;
    }

    // Markers closer than 1e-7 s merge; the later one wins.
    std::size_t kept = 0;
    // Compacts in place: `kept` never passes `i`, so no unread marker is overwritten. Measure and
    // beat numbers are not recounted after a merge.
    for (std::size_t i = 0; i < markers.size(); ++i) {
        if (kept > 0 && markers[i].time - markers[kept - 1].time < 0.0000001) {
            markers[kept - 1] = markers[i];
        } else {
            markers[kept++] = markers[i];
        }
    }
    markers.resize(kept);
    return markers;
}

}  // namespace midi_detail

std::vector<TempoSegment> build_tempo_segments(const MidiFile& midi) {
    require_ticks_per_beat(midi.ticks_per_beat);
    const TimingEvents timing = collect_timing(DecodedTracks{midi}, midi.tracks.size());
    return tempo_segments_of(timing.tempi, midi.ticks_per_beat);
}

double tick_to_seconds(std::int64_t tick, std::span<const TempoSegment> segments,
                       int ticks_per_beat, std::span<const std::int64_t> segment_ticks) {
    require_ticks_per_beat(ticks_per_beat);
    if (segments.empty()) segments = std::span<const TempoSegment>(&DEFAULT_SEGMENT, 1);
    std::size_t index;
    if (segment_ticks.size() == segments.size()) {
        auto it = std::upper_bound(segment_ticks.begin(), segment_ticks.end(), tick);
        // The segment before the first later start holds the tick: with starts 0 and 960, tick 959
        // gives index 0 and 960 gives 1. A tick before the first start is clamped to index 0.
        index =
            static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - segment_ticks.begin() - 1, 0));
    } else {
        auto it = std::upper_bound(
            segments.begin(), segments.end(), tick,
            [](std::int64_t t, const TempoSegment& s) { return t < s.start_tick; });
        index = static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - segments.begin() - 1, 0));
    }
    const TempoSegment& s = segments[index];
    return s.seconds +
           static_cast<double>(tick - s.start_tick) * seconds_per_tick(s.tempo, ticks_per_beat);
}

// The segments should come from the same file; an empty span means the default tempo throughout.
std::vector<BeatMarker> build_staff_beat_markers(const MidiFile& midi,
                                                 std::span<const TempoSegment> tempo_segments) {
    require_ticks_per_beat(midi.ticks_per_beat);
    return beat_markers_of(collect_timing(DecodedTracks{midi}, midi.tracks.size()),
                           midi.ticks_per_beat, tempo_segments);
}

}  // namespace arvolin
