// The song model shared by every part of the player: notes, track summary, beat grid, tempo map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/large_pages.h"

namespace arvolin {

// Hand attached to a note by the hand guidance; `none` is "absent".
enum class NoteHand : std::uint8_t { none, left, right };

// One sounding note of the loaded song. Notes are shared records: the note index, the scheduler
// and the renderers refer to the same objects and never copy them per frame.
struct PlayerNote {
    int note = 0;                 // MIDI key 0-127
    double start = 0.0;           // song seconds of the note-on
    double end = 0.0;             // song seconds of the note-off, never before start
    std::int64_t start_tick = 0;  // absolute tick of the note-on within its track
    std::int64_t end_tick = 0;    // absolute tick of the note-off within its track
    int velocity = 0;             // 1-127
    int track_index = 0;          // position of the note's track in the file
    NoteHand hand = NoteHand::none;
};

using NoteList = std::vector<PlayerNote, LargePageAllocator<PlayerNote>>;
// A loaded song's notes; shared between the index, the scheduler and the renderers.
using SharedNotes = std::shared_ptr<const NoteList>;

struct ProgramEntry {
    int channel = 0;
    int bank = 0;
    int program = 0;
    bool operator==(const ProgramEntry&) const = default;
};

struct TrackInfo {
    int index = 0;
    std::string name;
    std::vector<int> channels;  // ascending, without repeats
    std::vector<ProgramEntry> program_entries;
    int note_count = 0;
    std::optional<int> lowest_note;
    std::optional<int> highest_note;
};

struct BeatMarker {
    double time = 0.0;
    int measure = 1;
    int beat = 1;
    int numerator = 4;
    int denominator = 4;
    bool is_measure = true;
};

struct TrackSummary {
    int midi_type = 0;
    int ticks_per_beat = 0;
    double duration = 0.0;
    int track_count = 0;
    std::vector<TrackInfo> tracks;
    std::vector<BeatMarker> beat_markers;
};

// One piece of a MIDI file's tempo map.
struct TempoSegment {
    std::int64_t start_tick = 0;
    double seconds = 0.0;
    std::int64_t tempo = 500000;  // microseconds per quarter note
    bool operator==(const TempoSegment&) const = default;
};

struct SoundFontPreset {
    int bank = 0;
    int preset = 0;
    std::string name;
    bool operator==(const SoundFontPreset&) const = default;
};

}  // namespace arvolin
