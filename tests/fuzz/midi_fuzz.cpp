// libFuzzer target: the MIDI reader and parse_midi must reject or read any bytes, without
// crashing, leaking or running away; the song read straight from the bytes (as the player loads
// a file) must equal the one read through the decoded messages, and the one read in one pass
// the one read the long way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/midi_file.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

// MidiFileError is the one accepted refusal. Any other exception leaves the function and ends the
// run, as a trap does on a broken rule or a mismatch.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each stays empty when its reader throws, so has_value() later tells a refusal from a song.
    std::optional<arvolin::MidiTrackStructure> decoded, direct;
    try {
        const arvolin::MidiFile midi = arvolin::read_midi_bytes(std::span(data, size));
        const arvolin::ParsedMidi song =
            arvolin::parse_midi(midi, {}, {}, {{0, "both"}, {1, "both"}, {2, "both"}});
        for (const arvolin::PlayerNote& n : song.notes) {
            // A note of zero length passes; only an end before its start traps.
            if (n.end < n.start || n.note < 0 || n.note > 127) __builtin_trap();
        }
        if (song.summary.beat_markers.size() > arvolin::MAX_BEAT_MARKERS) __builtin_trap();
        // Assigned last, so it is filled only once parse_midi has accepted the file too. If
        // parse_midi refused bytes that the direct reader takes, the has_value() comparison below
        // would trap.
        decoded = arvolin::read_midi_track_structure(midi);
    } catch (const arvolin::MidiFileError&) {
    }
    try {
        direct = arvolin::read_midi_track_structure(std::span(data, size));
    } catch (const arvolin::MidiFileError&) {
    }
    if (decoded.has_value() != direct.has_value()) __builtin_trap();
    // Both agree by now, so direct holds a value here as well.
    if (decoded) {
        // Sizes come first because the loop uses one index for both lists and would run past the
        // end of a shorter one.
        if (decoded->notes.size() != direct->notes.size()) __builtin_trap();
        for (std::size_t i = 0; i < decoded->notes.size(); ++i) {
            const arvolin::PlayerNote& a = decoded->notes[i];
            const arvolin::PlayerNote& b = direct->notes[i];
            // Only ticks are compared here; the times in start and end are compared in the
            // one-pass check further down.
            if (a.note != b.note || a.start_tick != b.start_tick || a.end_tick != b.end_tick ||
                a.velocity != b.velocity || a.track_index != b.track_index) {
                __builtin_trap();
            }
        }
        if (decoded->summary.tracks.size() != direct->summary.tracks.size()) __builtin_trap();
    }
    // A song read in one pass must be the one read the long way, and fail with the same error.
    std::optional<arvolin::MidiTrackStructure> long_way;
    // Both stay empty when nothing is thrown, so comparing them covers the wording of a refusal as
    // well as whether there was one.
    std::string quick_error, long_error;
    try {
        // The result is dropped: this call repeats the direct read only to get its error text,
        // which the earlier catch did not keep.
        arvolin::read_midi_track_structure(std::span(data, size));
    } catch (const arvolin::MidiFileError& e) {
        quick_error = e.what();
    }
    try {
        long_way = arvolin::read_midi_track_structure_in_two_passes(std::span(data, size));
    } catch (const arvolin::MidiFileError& e) {
        long_error = e.what();
    }
    if (quick_error != long_error || direct.has_value() != long_way.has_value()) __builtin_trap();
    if (direct) {
        const auto& a = *direct;
        const auto& b = *long_way;
        if (a.notes.size() != b.notes.size()) __builtin_trap();
        for (std::size_t i = 0; i < a.notes.size(); ++i) {
            const arvolin::PlayerNote& x = a.notes[i];
            const arvolin::PlayerNote& y = b.notes[i];
            // Times must match exactly, with no tolerance, so both ways have to arrive at the same
            // floating-point values.
            if (x.note != y.note || x.start != y.start || x.end != y.end ||
                x.start_tick != y.start_tick || x.end_tick != y.end_tick ||
                x.velocity != y.velocity || x.track_index != y.track_index) {
                __builtin_trap();
            }
        }
        // The track and marker counts are settled here, before the two loops below index both
        // summaries.
        if (a.summary.duration != b.summary.duration ||
            a.summary.tracks.size() != b.summary.tracks.size() ||
            a.summary.beat_markers.size() != b.summary.beat_markers.size()) {
            __builtin_trap();
        }
        for (std::size_t t = 0; t < a.summary.tracks.size(); ++t) {
            const arvolin::TrackInfo& x = a.summary.tracks[t];
            const arvolin::TrackInfo& y = b.summary.tracks[t];
            if (x.name != y.name || x.channels != y.channels ||
                x.program_entries != y.program_entries || x.note_count != y.note_count ||
                x.lowest_note != y.lowest_note || x.highest_note != y.highest_note) {
                __builtin_trap();
            }
        }
        for (std::size_t i = 0; i < a.summary.beat_markers.size(); ++i) {
            const arvolin::BeatMarker& x = a.summary.beat_markers[i];
            const arvolin::BeatMarker& y = b.summary.beat_markers[i];
            if (x.time != y.time || x.measure != y.measure || x.beat != y.beat ||
                x.numerator != y.numerator || x.denominator != y.denominator) {
                __builtin_trap();
            }
        }
    }
    // Refused bytes also return 0, so libFuzzer may keep them in its corpus and mutate them
    // further.
    return 0;
}
