// libFuzzer target: the MIDI reader and parse_midi must reject or read any bytes, without
// crashing, leaking or running away.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/midi_file.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const arvolin::MidiFile midi = arvolin::read_midi_bytes(std::span(data, size));
        const arvolin::ParsedMidi song =
            arvolin::parse_midi(midi, {}, {}, {{0, "both"}, {1, "both"}, {2, "both"}});
        for (const arvolin::PlayerNote& n : song.notes) {
            if (n.end < n.start || n.note < 0 || n.note > 127) __builtin_trap();
        }
        if (song.summary.beat_markers.size() > arvolin::MAX_BEAT_MARKERS) __builtin_trap();
    } catch (const arvolin::MidiFileError&) {
    }
    return 0;
}
