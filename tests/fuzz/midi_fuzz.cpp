// libFuzzer target: the MIDI reader and parse_midi must reject or read any bytes, without
// crashing, leaking or running away; the song read straight from the bytes (as the player loads
// a file) must equal the one read through the decoded messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/midi_file.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<arvolin::MidiTrackStructure> decoded, direct;
    try {
        const arvolin::MidiFile midi = arvolin::read_midi_bytes(std::span(data, size));
        const arvolin::ParsedMidi song =
            arvolin::parse_midi(midi, {}, {}, {{0, "both"}, {1, "both"}, {2, "both"}});
        for (const arvolin::PlayerNote& n : song.notes) {
            if (n.end < n.start || n.note < 0 || n.note > 127) __builtin_trap();
        }
        if (song.summary.beat_markers.size() > arvolin::MAX_BEAT_MARKERS) __builtin_trap();
        decoded = arvolin::read_midi_track_structure(midi);
    } catch (const arvolin::MidiFileError&) {
    }
    try {
        direct = arvolin::read_midi_track_structure(std::span(data, size));
    } catch (const arvolin::MidiFileError&) {
    }
    if (decoded.has_value() != direct.has_value()) __builtin_trap();
    if (decoded) {
        if (decoded->notes.size() != direct->notes.size()) __builtin_trap();
        for (std::size_t i = 0; i < decoded->notes.size(); ++i) {
            const arvolin::PlayerNote& a = decoded->notes[i];
            const arvolin::PlayerNote& b = direct->notes[i];
            if (a.note != b.note || a.start_tick != b.start_tick || a.end_tick != b.end_tick ||
                a.velocity != b.velocity || a.track_index != b.track_index) {
                __builtin_trap();
            }
        }
        if (decoded->summary.tracks.size() != direct->summary.tracks.size()) __builtin_trap();
    }
    return 0;
}
