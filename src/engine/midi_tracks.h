// A song's messages track by track and the timing read from them (tempo changes, time
// signatures, the tempo map made ready for converting ticks): what the song reader and the
// tempo map functions share. Only the MIDI reader's files include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/midi_reader.h"

namespace arvolin::midi_detail {

inline constexpr TempoSegment DEFAULT_SEGMENT{0, 0.0, 500000};

inline double seconds_per_tick(std::int64_t tempo, int ticks_per_beat) {
    return static_cast<double>(tempo) * 0.000001 / static_cast<double>(ticks_per_beat);
}

inline void require_ticks_per_beat(int ticks_per_beat) {
    if (ticks_per_beat <= 0) {
        throw MidiFileError("Invalid MIDI file: " + std::to_string(ticks_per_beat) +
                            " ticks per beat");
    }
}

// A tempo map made ready for converting ticks: each piece's start, its seconds per tick and
// where the next piece starts (never reached after the last).
class TempoTable {
public:
    struct Piece {
        std::int64_t start_tick;
        double seconds;
        double factor;
        std::int64_t next_tick;
    };
    TempoTable(std::span<const TempoSegment> segments, int ticks_per_beat) {
        if (segments.empty()) segments = std::span<const TempoSegment>(&DEFAULT_SEGMENT, 1);
        pieces_.reserve(segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const TempoSegment& s = segments[i];
            pieces_.push_back({s.start_tick, s.seconds, seconds_per_tick(s.tempo, ticks_per_beat),
                               i + 1 < segments.size() ? segments[i + 1].start_tick : INT64_MAX});
        }
    }
    const Piece* first() const { return pieces_.data(); }

private:
    std::vector<Piece> pieces_;
};

// Converts non-decreasing ticks without a search per tick; gives the same values as
// tick_to_seconds. A pointer into a TempoTable, which must outlive it.
class TempoCursor {
public:
    explicit TempoCursor(const TempoTable& table) : piece_(table.first()) {}

    double seconds(std::int64_t tick) {
        while (tick >= piece_->next_tick) ++piece_;
        return piece_->seconds + static_cast<double>(tick - piece_->start_tick) * piece_->factor;
    }

private:
    const TempoTable::Piece* piece_;
};

struct TempoEvent {
    std::int64_t tick;
    std::int64_t tempo;
};

struct SignatureEvent {
    std::int64_t tick;
    int numerator;
    int exponent;
};

// The messages of a song, track by track: the decoded events of a MidiFile, or a decoder over
// the file's bytes (which stores no events).
struct DecodedTracks {
    const MidiFile& midi;
    std::size_t count() const { return midi.tracks.size(); }
    // At most this many notes start in track `t`.
    std::size_t note_bound(std::size_t t) const { return midi.tracks[t].events.size(); }
    // The size of track `t` as Cursor::units_left counts it.
    std::size_t units(std::size_t t) const { return midi.tracks[t].events.size(); }
    // Whether a track after the first may hold a tempo change.
    bool tempo_after_first_track() const {
        for (std::size_t t = 1; t < midi.tracks.size(); ++t) {
            for (const MidiEvent& e : midi.tracks[t].events) {
                if (e.is_meta() && e.meta_type() == META_SET_TEMPO) return true;
            }
        }
        return false;
    }
    const std::uint8_t* bytes() const { return midi.bytes.data(); }
    template <class Visit>
    void for_each(std::size_t t, Visit&& visit) const {
        for (const MidiEvent& e : midi.tracks[t].events) visit(e);
    }
    struct Cursor {
        const MidiEvent* p;
        const MidiEvent* end;
        bool next(MidiEvent& e) {
            if (p == end) return false;
            e = *p++;
            return true;
        }
        bool next_fast(MidiEvent& e) { return next(e); }
        void follow(const Cursor& other) { p = other.p; }
        std::size_t units_left() const { return static_cast<std::size_t>(end - p); }
    };
    Cursor cursor(std::size_t t) const {
        const auto& events = midi.tracks[t].events;
        return {events.data(), events.data() + events.size()};
    }
};

struct EncodedTracks {
    std::span<const std::uint8_t> data;
    const MidiLayout& layout;
    std::size_t count() const { return layout.tracks.size(); }
    // A note-on takes at least three bytes: a delta, a key and a velocity.
    std::size_t note_bound(std::size_t t) const { return layout.tracks[t].length / 3; }
    std::size_t units(std::size_t t) const { return layout.tracks[t].length; }
    // Whether a track after the first may hold a tempo change: every one holds the bytes FF 51.
    // Those bytes may also stand in other data, which only costs the longer way.
    bool tempo_after_first_track() const {
        for (std::size_t t = 1; t < layout.tracks.size(); ++t) {
            const std::uint8_t* p = data.data() + layout.tracks[t].offset;
            const std::uint8_t* const end = p + layout.tracks[t].length;
            while (p < end) {
                const void* found = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
                if (found == nullptr) break;
                p = static_cast<const std::uint8_t*>(found) + 1;
                if (p < end && *p == META_SET_TEMPO) return true;
            }
        }
        return false;
    }
    const std::uint8_t* bytes() const { return data.data(); }
    template <class Visit>
    void for_each(std::size_t t, Visit&& visit) const {
        // The common messages through a copy that stays in registers; the others through
        // `decoder`, which the slow path takes by address.
        MidiTrackDecoder decoder(data, layout.tracks[t], t);
        MidiTrackDecoder fast = decoder;
        MidiEvent e;
        for (;;) {
            if (!fast.next_fast(e)) {
                decoder = fast;
                if (!decoder.next(e)) break;
                fast = decoder;
            }
            visit(e);
        }
    }
    using Cursor = MidiTrackDecoder;
    Cursor cursor(std::size_t t) const { return MidiTrackDecoder(data, layout.tracks[t], t); }
};

// What a meta event at `tick` means for the timing: a tempo, a time signature (numerator at
// least 1, denominator exponent capped) or nothing. Every reader of a song's timing asks here.
struct TimingMeta {
    enum Kind { NONE, TEMPO, SIGNATURE } kind = NONE;
    TempoEvent tempo{};
    SignatureEvent signature{};
};

inline TimingMeta timing_meta(const std::uint8_t* bytes, const MidiEvent& e, std::int64_t tick) {
    const std::uint8_t* p = bytes + e.payload_offset;
    if (e.meta_type() == META_SET_TEMPO && e.payload_size >= 3) {
        return {TimingMeta::TEMPO,
                {tick, (std::int64_t{p[0]} << 16) | (std::int64_t{p[1]} << 8) | std::int64_t{p[2]}},
                {}};
    }
    if (e.meta_type() == META_TIME_SIGNATURE && e.payload_size >= 2) {
        return {TimingMeta::SIGNATURE,
                {},
                {tick, std::max(int{p[0]}, 1),
                 std::min(int{p[1]}, MAX_TIME_SIGNATURE_DENOMINATOR_EXPONENT)}};
    }
    return {};
}

// Tempo and time-signature events of all tracks (in track order, then message order), the
// file's end tick and what each track holds, in one pass over the messages.
struct TimingEvents {
    std::vector<TempoEvent> tempi;
    std::vector<SignatureEvent> signatures;
    std::int64_t end_tick = 0;
    std::vector<std::size_t> note_counts;  // note-ons with a velocity, per track
    std::vector<bool> has_messages;
    std::vector<std::int64_t> end_ticks;
};

// The timing of tracks [0, track_end).
// A stable sort by tick gives the order by tick, track and position of events gathered track
// by track.
inline void sort_by_tick(TimingEvents& timing) {
    std::stable_sort(timing.tempi.begin(), timing.tempi.end(),
                     [](const TempoEvent& a, const TempoEvent& b) { return a.tick < b.tick; });
    std::stable_sort(
        timing.signatures.begin(), timing.signatures.end(),
        [](const SignatureEvent& a, const SignatureEvent& b) { return a.tick < b.tick; });
}

template <class Tracks>
TimingEvents collect_timing(const Tracks& tracks, std::size_t track_end) {
    TimingEvents timing;
    timing.note_counts.assign(tracks.count(), 0);
    timing.has_messages.assign(tracks.count(), false);
    timing.end_ticks.assign(tracks.count(), 0);
    const std::uint8_t* bytes = tracks.bytes();
    for (std::size_t t = 0; t < track_end; ++t) {
        std::int64_t tick = 0;
        std::size_t notes = 0;
        bool any = false;
        tracks.for_each(t, [&](const MidiEvent& e) {
            any = true;
            tick += e.delta;
            if (e.status >= 0x90 && e.status < 0xA0) {
                if (e.data2 > 0) ++notes;
                return;
            }
            if (!e.is_meta()) return;
            const TimingMeta meta = timing_meta(bytes, e, tick);
            if (meta.kind == TimingMeta::TEMPO) {
                timing.tempi.push_back(meta.tempo);
            } else if (meta.kind == TimingMeta::SIGNATURE) {
                timing.signatures.push_back(meta.signature);
            }
        });
        timing.note_counts[t] = notes;
        timing.has_messages[t] = any;
        timing.end_ticks[t] = tick;
        timing.end_tick = std::max(timing.end_tick, tick);
    }
    sort_by_tick(timing);
    return timing;
}

std::vector<TempoSegment> tempo_segments_of(const std::vector<TempoEvent>& events,
                                            int ticks_per_beat);

std::vector<BeatMarker> beat_markers_of(const TimingEvents& timing, int ticks_per_beat,
                                        std::span<const TempoSegment> tempo_segments);

}  // namespace arvolin::midi_detail
