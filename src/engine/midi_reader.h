// Turns a Standard MIDI File into the song model: timed notes, track summary, beat grid and
// tempo map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include "engine/midi_file.h"
#include "engine/song.h"
#include "engine/track_guidance.h"

namespace arvolin {

// The beat grid of a file stops after this many beats: a tiny crafted file could otherwise
// ask for billions. Real songs have a few thousand.
inline constexpr std::size_t MAX_BEAT_MARKERS = 1'000'000;
// A song holds at most this many notes; larger ones are refused after the notes are counted and
// before any is built. A note takes 56 bytes in the song and about 30 more in the note index
// and the scheduler, so this keeps a loaded song well under 1 GB; the densest real pieces have
// under 30,000 notes.
inline constexpr std::size_t MAX_SONG_NOTES = 4'000'000;
// Time-signature denominators are clamped to 2^16 (the file stores a power of two).
inline constexpr int MAX_TIME_SIGNATURE_DENOMINATOR_EXPONENT = 16;

struct MidiTrackStructure {
    NoteList notes;  // every note of every track, sorted by start, track index, key
    TrackSummary summary;
};

// Throws MidiFileError for a missing or invalid file.
MidiTrackStructure read_midi_track_structure(const std::filesystem::path& filename);
MidiTrackStructure read_midi_track_structure(const MidiFile& midi);
// From a file image in memory; the notes are decoded straight from the bytes into their records.
MidiTrackStructure read_midi_track_structure(std::span<const std::uint8_t> bytes);
// The same, always the long way: every track's timing is read before the notes. A format 1 song
// is read in one pass when its tempo is all in its first track, and must come out the same as
// this (tests and the fuzzer check it).
MidiTrackStructure read_midi_track_structure_in_two_passes(std::span<const std::uint8_t> bytes);

TrackSummary inspect_midi_file(const std::filesystem::path& filename);

std::vector<TempoSegment> build_tempo_segments(const MidiFile& midi);

// Song seconds of an absolute tick. `segment_ticks` are the segments' start ticks; pass them
// when converting many ticks (they are built from `segments` when empty).
double tick_to_seconds(std::int64_t tick, std::span<const TempoSegment> segments,
                       int ticks_per_beat, std::span<const std::int64_t> segment_ticks = {});

std::vector<BeatMarker> build_staff_beat_markers(const MidiFile& midi,
                                                 std::span<const TempoSegment> tempo_segments);

// The song as the player loads it: read, then the track settings applied.
struct ParsedMidi {
    NoteList notes;
    double length = 0.0;   // song length in seconds (the summary's duration)
    TrackSummary summary;  // every track of the file, disabled and ignored ones included
};

// Reads the file, drops disabled and ignored tracks and attaches hands. Throws MidiFileError.
ParsedMidi parse_midi(const std::filesystem::path& filename, const TrackRoleMap& roles = {},
                      const TrackEnabledMap& enabled = {}, const TrackHandMap& hands = {});
ParsedMidi parse_midi(const std::filesystem::path& filename, const TrackAssignments& assignments);
// The same for a read whose outcome may stop being wanted: once `stop` is requested it throws
// MidiReadStopped at the next step (after the file is read, after its tracks are decoded).
class MidiReadStopped : public std::runtime_error {
public:
    MidiReadStopped() : std::runtime_error("the read was stopped") {}
};
ParsedMidi parse_midi(const std::filesystem::path& filename, const TrackAssignments& assignments,
                      const std::stop_token& stop);
ParsedMidi parse_midi(const MidiFile& midi, const TrackRoleMap& roles = {},
                      const TrackEnabledMap& enabled = {}, const TrackHandMap& hands = {});

}  // namespace arvolin
