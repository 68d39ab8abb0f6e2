// A tiny Standard MIDI File writer for test fixtures: tracks are lists of (delta, bytes) events,
// written as given (so running status and broken data can be written on purpose).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace arvolin::test {

struct MidiWriterEvent {
    std::uint32_t delta = 0;
    std::vector<std::uint8_t> bytes;  // status byte (unless running status) and data
};

using MidiWriterTrack = std::vector<MidiWriterEvent>;

std::vector<std::uint8_t> encode_vlq(std::uint32_t value);

// An MTrk chunk; an End of Track is appended unless the track already ends with one or
// `end_of_track` is false.
std::vector<std::uint8_t> track_chunk(const MidiWriterTrack& track, bool end_of_track = true);

// A whole file: MThd (format, track count, ticks per beat) and one MTrk chunk per track.
std::vector<std::uint8_t> build_midi_file(int format, int ticks_per_beat,
                                          const std::vector<MidiWriterTrack>& tracks,
                                          bool end_of_track = true);

MidiWriterEvent note_on(std::uint32_t delta, int channel, int key, int velocity = 100);
MidiWriterEvent note_off(std::uint32_t delta, int channel, int key, int velocity = 0);
MidiWriterEvent control_change(std::uint32_t delta, int channel, int controller, int value);
MidiWriterEvent program_change(std::uint32_t delta, int channel, int program);
MidiWriterEvent pitch_bend(std::uint32_t delta, int channel, int value14);
MidiWriterEvent meta_event(std::uint32_t delta, int type, const std::vector<std::uint8_t>& data);
MidiWriterEvent set_tempo(std::uint32_t delta, int microseconds_per_quarter);
MidiWriterEvent time_signature(std::uint32_t delta, int numerator, int denominator_exponent);
MidiWriterEvent track_name(std::uint32_t delta, std::string_view name);
MidiWriterEvent end_of_track(std::uint32_t delta = 0);
MidiWriterEvent raw_event(std::uint32_t delta, std::vector<std::uint8_t> bytes);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A dense song for measurements: eight tracks ("Part 1" to "Part 8") of four-note chords, eight
// chords a second each (256 notes a second), for the given length.
std::vector<std::uint8_t> dense_chord_song(int seconds);

// Where the files written with these go in many tests.
using arvolin::testing::TempDir;

}  // namespace arvolin::test
