#include "engine/midi_reader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace arvolin {

namespace {

constexpr TempoSegment DEFAULT_SEGMENT{0, 0.0, 500000};

double seconds_per_tick(std::int64_t tempo, int ticks_per_beat) {
    return static_cast<double>(tempo) * 0.000001 / static_cast<double>(ticks_per_beat);
}

void require_ticks_per_beat(int ticks_per_beat) {
    if (ticks_per_beat <= 0) {
        throw MidiFileError("Invalid MIDI file: " + std::to_string(ticks_per_beat) +
                            " ticks per beat");
    }
}

// Converts non-decreasing ticks without a search per tick; gives the same values as
// tick_to_seconds.
class TempoCursor {
public:
    TempoCursor(std::span<const TempoSegment> segments, int ticks_per_beat)
        : segments_(segments.empty() ? std::span<const TempoSegment>(&DEFAULT_SEGMENT, 1)
                                     : segments),
          ticks_per_beat_(ticks_per_beat),
          factor_(seconds_per_tick(segments_[0].tempo, ticks_per_beat)) {}

    double seconds(std::int64_t tick) {
        while (index_ + 1 < segments_.size() && segments_[index_ + 1].start_tick <= tick) {
            ++index_;
            factor_ = seconds_per_tick(segments_[index_].tempo, ticks_per_beat_);
        }
        const TempoSegment& s = segments_[index_];
        return s.seconds + static_cast<double>(tick - s.start_tick) * factor_;
    }

private:
    std::span<const TempoSegment> segments_;
    int ticks_per_beat_;
    std::size_t index_ = 0;
    double factor_;
};

// While a track is read its notes stand in their final records: an open note's `end_tick` links
// to the next open note of its (channel, key) pair and a closed note's `track_index` holds the
// order in which it was completed, which decides among notes equal in start and key.
bool key_then_completion_less(const PlayerNote& a, const PlayerNote& b) {
    return a.note != b.note ? a.note < b.note : a.track_index < b.track_index;
}

// Notes of one track arrive in note-on order, so starts never decrease; only runs with one
// start need ordering by key (and by completion among equal keys).
void order_equal_start_runs(PlayerNote* notes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        std::size_t j = i + 1;
        while (j < count && notes[j].start == notes[i].start) ++j;
        if (j - i > 1 && !std::is_sorted(notes + i, notes + j, key_then_completion_less)) {
            std::sort(notes + i, notes + j, key_then_completion_less);
        }
        i = j;
    }
}

std::string trimmed_track_name(std::string name) {
    std::erase(name, '\0');
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t first = 0;
    while (first < name.size() && blank(name[first])) ++first;
    std::size_t last = name.size();
    while (last > first && blank(name[last - 1])) --last;
    return name.substr(first, last - first);
}

// Open notes per (channel, key) pair: a first-in first-out list threaded through the notes
// themselves (an open note's `order` holds the index of the next open note of its pair).
struct PendingPairs {
    static constexpr std::size_t PAIRS = 16 * 128;
    static constexpr std::uint32_t NONE = 0xFFFFFFFF;
    std::array<std::uint32_t, PAIRS> head;
    std::array<std::uint32_t, PAIRS> tail;
    std::array<std::uint64_t, PAIRS> opened{};  // when the list last went from empty to open
    std::array<bool, PAIRS> listed{};
    std::vector<std::uint16_t> used;  // pairs opened in this track
    PendingPairs() {
        head.fill(NONE);
        tail.fill(NONE);
    }
};

}  // namespace

namespace {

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
    const std::uint8_t* bytes() const { return midi.bytes.data(); }
    template <class Visit>
    void for_each(std::size_t t, Visit&& visit) const {
        for (const MidiEvent& e : midi.tracks[t].events) visit(e);
    }
};

struct EncodedTracks {
    std::span<const std::uint8_t> data;
    const MidiLayout& layout;
    std::size_t count() const { return layout.tracks.size(); }
    const std::uint8_t* bytes() const { return data.data(); }
    template <class Visit>
    void for_each(std::size_t t, Visit&& visit) const {
        MidiTrackDecoder decoder(data, layout.tracks[t], t);
        MidiEvent e;
        while (decoder.next(e)) visit(e);
    }
};

bool payload_tempo(const std::uint8_t* bytes, const MidiEvent& e, std::int64_t& tempo) {
    if (e.meta_type() != META_SET_TEMPO || e.payload_size < 3) return false;
    const std::uint8_t* p = bytes + e.payload_offset;
    tempo = (std::int64_t{p[0]} << 16) | (std::int64_t{p[1]} << 8) | std::int64_t{p[2]};
    return true;
}

bool payload_time_signature(const std::uint8_t* bytes, const MidiEvent& e, int& numerator,
                            int& exponent) {
    if (e.meta_type() != META_TIME_SIGNATURE || e.payload_size < 2) return false;
    const std::uint8_t* p = bytes + e.payload_offset;
    numerator = p[0];
    exponent = p[1];
    return true;
}

// Tempo and time-signature events of all tracks (in track order, then message order), the
// file's end tick and what each track holds, in one pass over the messages.
struct TimingEvents {
    std::vector<TempoEvent> tempi;
    std::vector<SignatureEvent> signatures;
    std::int64_t end_tick = 0;
    std::vector<std::size_t> note_counts;  // note-ons with a velocity, per track
    std::vector<bool> has_messages;
};

template <class Tracks>
TimingEvents collect_timing(const Tracks& tracks) {
    TimingEvents timing;
    timing.note_counts.assign(tracks.count(), 0);
    timing.has_messages.assign(tracks.count(), false);
    const std::uint8_t* bytes = tracks.bytes();
    for (std::size_t t = 0; t < tracks.count(); ++t) {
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
            std::int64_t tempo;
            int numerator, exponent;
            if (payload_tempo(bytes, e, tempo)) {
                timing.tempi.push_back({tick, tempo});
            } else if (payload_time_signature(bytes, e, numerator, exponent)) {
                timing.signatures.push_back(
                    {tick, std::max(numerator, 1),
                     std::min(exponent, MAX_TIME_SIGNATURE_DENOMINATOR_EXPONENT)});
            }
        });
        timing.note_counts[t] = notes;
        timing.has_messages[t] = any;
        timing.end_tick = std::max(timing.end_tick, tick);
    }
    // A stable sort by tick gives the order by tick, track and position.
    std::stable_sort(timing.tempi.begin(), timing.tempi.end(),
                     [](const TempoEvent& a, const TempoEvent& b) { return a.tick < b.tick; });
    std::stable_sort(
        timing.signatures.begin(), timing.signatures.end(),
        [](const SignatureEvent& a, const SignatureEvent& b) { return a.tick < b.tick; });
    return timing;
}

std::vector<TempoSegment> tempo_segments_of(const std::vector<TempoEvent>& events,
                                            int ticks_per_beat) {
    std::vector<TempoSegment> segments{DEFAULT_SEGMENT};
    std::int64_t current_tick = 0;
    double current_seconds = 0.0;
    std::int64_t current_tempo = DEFAULT_SEGMENT.tempo;
    for (std::size_t i = 0; i < events.size();) {
        const std::int64_t tick = events[i].tick;
        std::size_t j = i;
        while (j + 1 < events.size() && events[j + 1].tick == tick) ++j;
        if (tick > current_tick) {
            current_seconds += static_cast<double>(tick - current_tick) *
                               seconds_per_tick(current_tempo, ticks_per_beat);
            current_tick = tick;
        }
        current_tempo = events[j].tempo;
        const TempoSegment segment{tick, current_seconds, current_tempo};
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
                                        std::span<const TempoSegment> tempo_segments);

}  // namespace

std::vector<TempoSegment> build_tempo_segments(const MidiFile& midi) {
    require_ticks_per_beat(midi.ticks_per_beat);
    return tempo_segments_of(collect_timing(DecodedTracks{midi}).tempi, midi.ticks_per_beat);
}

double tick_to_seconds(std::int64_t tick, std::span<const TempoSegment> segments,
                       int ticks_per_beat, std::span<const std::int64_t> segment_ticks) {
    require_ticks_per_beat(ticks_per_beat);
    if (segments.empty()) segments = std::span<const TempoSegment>(&DEFAULT_SEGMENT, 1);
    std::size_t index;
    if (segment_ticks.size() == segments.size()) {
        auto it = std::upper_bound(segment_ticks.begin(), segment_ticks.end(), tick);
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

std::vector<BeatMarker> build_staff_beat_markers(const MidiFile& midi,
                                                 std::span<const TempoSegment> tempo_segments) {
    require_ticks_per_beat(midi.ticks_per_beat);
    return beat_markers_of(collect_timing(DecodedTracks{midi}), midi.ticks_per_beat, tempo_segments);
}

namespace {

std::vector<BeatMarker> beat_markers_of(const TimingEvents& timing, int ticks_per_beat,
                                        std::span<const TempoSegment> tempo_segments) {
    const std::vector<SignatureEvent>& events = timing.signatures;
    const std::int64_t end_tick = timing.end_tick;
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
    TempoCursor cursor(tempo_segments, ticks_per_beat);
    std::vector<BeatMarker> markers;
    int measure = 1;
    const __int128 beat_numerator = static_cast<__int128>(4) * ticks_per_beat;
    for (std::size_t s = 0; s < signatures.size() && markers.size() < MAX_BEAT_MARKERS; ++s) {
        const SignatureEvent& sig = signatures[s];
        const bool last = s + 1 == signatures.size();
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
        if (!last && beat != 1) ++measure;
    }

    // Markers closer than 1e-7 s merge; the later one wins.
    std::size_t kept = 0;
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

}  // namespace

namespace {

// Puts notes[i] = old notes[source[i]] for every i, following each cycle once; `source` is
// spent (every entry ends equal to its index).
void permute_in_place(NoteList& notes, std::vector<std::uint32_t>& source) {
    // A cycle visits the records in scattered order; a second cursor runs a few steps ahead
    // along the same cycle and asks for its records early.
    constexpr int AHEAD = 8;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == i) continue;
        std::size_t ahead = i;
        for (int step = 0; step < AHEAD && source[ahead] != i; ++step) ahead = source[ahead];
        const PlayerNote first = notes[i];
        std::size_t j = i;
        while (true) {
            const std::size_t k = source[j];
            if (ahead != i) {
                ahead = source[ahead];
                __builtin_prefetch(&notes[ahead]);
            }
            source[j] = static_cast<std::uint32_t>(j);
            if (k == i) {
                notes[j] = first;
                break;
            }
            notes[j] = notes[k];
            j = k;
        }
    }
}

// Each track's notes stand in order in their own run of the list; orders the whole list by
// start, then track (runs are in track order), without a second copy of the notes.
// `scratch` lends its storage (the file's bytes, no longer needed) to the merge.
void merge_track_runs(NoteList& notes, const std::vector<std::size_t>& run_begin,
                      std::vector<std::uint32_t>* scratch) {
    struct Head {
        double start;
        std::size_t track;
        std::size_t position;
        std::size_t end;
    };
    std::vector<Head> heads;
    for (std::size_t t = 0; t + 1 < run_begin.size(); ++t) {
        if (run_begin[t] < run_begin[t + 1]) {
            heads.push_back({notes[run_begin[t]].start, t, run_begin[t], run_begin[t + 1]});
        }
    }
    if (heads.size() < 2) return;
    std::vector<std::uint32_t> own;
    std::vector<std::uint32_t>& source = scratch ? *scratch : own;
    source.clear();
    source.reserve(notes.size());
    auto later = [](const Head& a, const Head& b) {
        return a.start != b.start ? a.start > b.start : a.track > b.track;
    };
    std::make_heap(heads.begin(), heads.end(), later);
    while (heads.size() > 1) {
        std::pop_heap(heads.begin(), heads.end(), later);
        Head& h = heads.back();
        const Head& next = heads.front();  // the best of the other tracks
        // Take the whole run of this track that comes before the other tracks' best note.
        do {
            source.push_back(static_cast<std::uint32_t>(h.position));
            ++h.position;
        } while (h.position < h.end &&
                 (notes[h.position].start < next.start ||
                  (notes[h.position].start == next.start && h.track < next.track)));
        if (h.position < h.end) {
            h.start = notes[h.position].start;
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            heads.pop_back();
        }
    }
    for (std::size_t i = heads[0].position; i < heads[0].end; ++i) {
        source.push_back(static_cast<std::uint32_t>(i));
    }
    permute_in_place(notes, source);
}

template <class Tracks>
MidiTrackStructure build_track_structure(const Tracks& tracks, int format, int ticks_per_beat,
                                         std::vector<std::uint32_t>* scratch = nullptr) {
    MidiTrackStructure result;
    TrackSummary& summary = result.summary;
    summary.midi_type = format;
    summary.ticks_per_beat = ticks_per_beat;
    summary.track_count = static_cast<int>(tracks.count());

    require_ticks_per_beat(ticks_per_beat);
    const TimingEvents timing = collect_timing(tracks);
    std::size_t total = 0;
    for (std::size_t count : timing.note_counts) total += count;
    if (total > MAX_SONG_NOTES) {
        throw MidiFileError("The MIDI file holds " + std::to_string(total) +
                            " notes; at most " + std::to_string(MAX_SONG_NOTES) +
                            " notes can be loaded");
    }
    const std::vector<TempoSegment> segments = tempo_segments_of(timing.tempi, ticks_per_beat);
    auto pending = std::make_unique<PendingPairs>();
    NoteList& notes = result.notes;
    notes.reserve(total);
    std::vector<std::size_t> run_begin;
    run_begin.reserve(tracks.count() + 1);
    summary.tracks.reserve(tracks.count());
    const std::uint8_t* bytes = tracks.bytes();
    double duration = 0.0;
    constexpr std::int64_t NO_LINK = PendingPairs::NONE;

    for (std::size_t t = 0; t < tracks.count(); ++t) {
        const std::size_t base = notes.size();
        run_begin.push_back(base);
        TrackInfo info;
        info.index = static_cast<int>(t);
        std::string name;
        std::uint16_t channel_mask = 0;
        std::array<int, 16> bank_msb{}, bank_lsb{};
        TempoCursor cursor(segments, ticks_per_beat);
        std::int64_t tick = 0;
        int completed = 0;
        std::uint64_t opened = 0;
        int lowest = 127, highest = 0;
        bool unordered_runs = false;

        tracks.for_each(t, [&](const MidiEvent& e) {
            tick += e.delta;
            if (e.is_channel()) {
                const int ch = e.channel();
                channel_mask = static_cast<std::uint16_t>(channel_mask | (1u << ch));
                const std::uint8_t kind = e.kind();
                if (kind == MIDI_NOTE_ON && e.data2 > 0) {
                    const std::size_t pair = static_cast<std::size_t>(ch) * 128 + e.data1;
                    const auto index = static_cast<std::uint32_t>(notes.size() - base);
                    if (pending->head[pair] == PendingPairs::NONE) {  // opened afresh
                        pending->head[pair] = index;
                        pending->opened[pair] = opened++;
                        if (!pending->listed[pair]) {
                            pending->listed[pair] = true;
                            pending->used.push_back(static_cast<std::uint16_t>(pair));
                        }
                    } else {
                        notes[base + pending->tail[pair]].end_tick = index;
                    }
                    pending->tail[pair] = index;
                    lowest = std::min<int>(lowest, e.data1);
                    highest = std::max<int>(highest, e.data1);
                    const double start = cursor.seconds(tick);
                    // Keys rising within each start need no reordering afterwards.
                    if (notes.size() > base && notes.back().start == start &&
                        notes.back().note >= e.data1) {
                        unordered_runs = true;
                    }
                    notes.push_back(PlayerNote{e.data1, start, 0.0, tick, NO_LINK, e.data2, 0,
                                               NoteHand::none});
                } else if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
                    const std::size_t pair = static_cast<std::size_t>(ch) * 128 + e.data1;
                    const std::uint32_t index = pending->head[pair];
                    if (index != PendingPairs::NONE) {
                        PlayerNote& n = notes[base + index];
                        pending->head[pair] = static_cast<std::uint32_t>(n.end_tick);
                        n.end = cursor.seconds(tick);
                        n.end_tick = tick;
                        n.track_index = completed++;
                    }
                } else if (kind == MIDI_CONTROL_CHANGE) {
                    if (e.data1 == 0) bank_msb[ch] = e.data2;
                    if (e.data1 == 32) bank_lsb[ch] = e.data2;
                } else if (kind == MIDI_PROGRAM_CHANGE) {
                    info.program_entries.push_back(
                        ProgramEntry{ch, bank_msb[ch] * 128 + bank_lsb[ch], e.data1});
                }
            } else if (e.is_meta() && e.meta_type() == META_TRACK_NAME) {
                name = meta_text(std::span(bytes + e.payload_offset, e.payload_size));
            }
        });

        // Notes still sounding end with the track, pair by pair in the order the pairs were
        // (last) opened, oldest first within a pair.
        if (timing.has_messages[t]) {
            const double end_seconds = cursor.seconds(tick);
            duration = std::max(duration, end_seconds);
            std::vector<std::pair<std::uint64_t, std::uint16_t>> open_pairs;
            for (std::uint16_t pair : pending->used) {
                if (pending->head[pair] != PendingPairs::NONE) {
                    open_pairs.emplace_back(pending->opened[pair], pair);
                }
            }
            std::sort(open_pairs.begin(), open_pairs.end());
            for (const auto& [when, pair] : open_pairs) {
                for (std::uint32_t i = pending->head[pair]; i != PendingPairs::NONE;) {
                    PlayerNote& n = notes[base + i];
                    i = static_cast<std::uint32_t>(n.end_tick);
                    n.end = end_seconds;
                    n.end_tick = tick;
                    n.track_index = completed++;
                }
            }
        }
        for (std::uint16_t pair : pending->used) {
            pending->head[pair] = PendingPairs::NONE;
            pending->tail[pair] = PendingPairs::NONE;
            pending->listed[pair] = false;
        }
        pending->used.clear();

        const std::size_t count = notes.size() - base;
        if (unordered_runs) order_equal_start_runs(notes.data() + base, count);
        for (std::size_t i = base; i < notes.size(); ++i) notes[i].track_index = info.index;
        if (count > 0) {
            info.lowest_note = lowest;
            info.highest_note = highest;
        }
        info.note_count = static_cast<int>(count);

        info.name = trimmed_track_name(std::move(name));
        if (info.name.empty()) info.name = "Track " + std::to_string(t + 1);
        for (int ch = 0; ch < 16; ++ch) {
            if (channel_mask & (1u << ch)) info.channels.push_back(ch);
        }
        summary.tracks.push_back(std::move(info));
    }
    summary.duration = duration;
    run_begin.push_back(notes.size());
    // Seconds never decrease with the tick (each segment starts where the previous one ends),
    // so each run is in order and the merged list is too.
    merge_track_runs(notes, run_begin, scratch);

    summary.beat_markers = beat_markers_of(timing, ticks_per_beat, segments);
    return result;
}

}  // namespace

MidiTrackStructure read_midi_track_structure(const MidiFile& midi) {
    return build_track_structure(DecodedTracks{midi}, midi.format, midi.ticks_per_beat);
}

MidiTrackStructure read_midi_track_structure(std::span<const std::uint8_t> bytes) {
    const MidiLayout layout = read_midi_layout(bytes);
    return build_track_structure(EncodedTracks{bytes, layout}, layout.format,
                                 layout.ticks_per_beat);
}

MidiTrackStructure read_midi_track_structure(const std::filesystem::path& filename) {
    MidiFileImage image = read_midi_file_image(filename);
    const MidiLayout layout = read_midi_layout(image.bytes());
    return build_track_structure(EncodedTracks{image.bytes(), layout}, layout.format,
                                 layout.ticks_per_beat, &image.words);
}

TrackSummary inspect_midi_file(const std::filesystem::path& filename) {
    return read_midi_track_structure(filename).summary;
}

}  // namespace arvolin
