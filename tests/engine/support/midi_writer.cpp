/*
 * Turns lists of timed events into Standard MIDI File bytes, and can write such bytes to disk. The
 * event helpers each pair a delta with raw bytes, track_chunk joins those pairs into one MTrk
 * chunk, and build_midi_file sets the header in front of the chunks. Values are cut to their
 * field's width but not checked against MIDI's ranges, so keeping channels, keys and data bytes
 * valid is up to the caller. No state is kept between calls.
 */
#include "engine/support/midi_writer.h"

#include <string>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace arvolin::test {

namespace {

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_be16(std::vector<std::uint8_t>& out, int v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint8_t byte(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

// Compares only the meta status and type, so an event with a wrong or absent length byte still
// counts as an End of Track.
bool is_end_of_track(const MidiWriterEvent& e) {
    return e.bytes.size() >= 2 && e.bytes[0] == 0xFF && e.bytes[1] == 0x2F;
}

}  // namespace

// Seven bits go in each byte, highest group first, and every byte but the last has its top bit
// set. For 480 the low group is 0x60 and the rest is 3, which gives 83 60. Zero skips the loop and
// gives the single byte 00.
std::vector<std::uint8_t> encode_vlq(std::uint32_t value) {
    std::vector<std::uint8_t> out{byte(value & 0x7F)};
    while (value >>= 7) out.insert(out.begin(), byte(0x80 | (value & 0x7F)));
    return out;
}

std::vector<std::uint8_t> track_chunk(const MidiWriterTrack& track, bool end_of_track) {
    std::vector<std::uint8_t> body;
    for (const MidiWriterEvent& e : track) {
        auto delta = encode_vlq(e.delta);
        body.insert(body.end(), delta.begin(), delta.end());
        body.insert(body.end(), e.bytes.begin(), e.bytes.end());
    }
    // The empty test comes first because back() needs an element. The appended event has delta 0,
    // so the track ends at the tick of its last event.
    if (end_of_track && (track.empty() || !is_end_of_track(track.back()))) {
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    }
    std::vector<std::uint8_t> out{'M', 'T', 'r', 'k'};
    // The length counts the body alone, without the eight bytes of tag and length, so the body has
    // to be finished first.
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> build_midi_file(int format, int ticks_per_beat,
                                          const std::vector<MidiWriterTrack>& tracks,
                                          bool end_of_track) {
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd'};
    // Six is the size of the three 16-bit fields that follow.
    put_be32(out, 6);
    put_be16(out, format);
    put_be16(out, static_cast<int>(tracks.size()));
    put_be16(out, ticks_per_beat);
    for (const MidiWriterTrack& t : tracks) {
        auto chunk = track_chunk(t, end_of_track);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// The channel is or-ed into the status byte unmasked, so it must lie in 0 to 15: channel 32 would
// turn 0x90 into 0xB0, a control change.
MidiWriterEvent note_on(std::uint32_t delta, int channel, int key, int velocity) {
    return {delta, {byte(0x90 | channel), byte(key), byte(velocity)}};
}

MidiWriterEvent note_off(std::uint32_t delta, int channel, int key, int velocity) {
    return {delta, {byte(0x80 | channel), byte(key), byte(velocity)}};
}

MidiWriterEvent control_change(std::uint32_t delta, int channel, int controller, int value) {
    return {delta, {byte(0xB0 | channel), byte(controller), byte(value)}};
}

MidiWriterEvent program_change(std::uint32_t delta, int channel, int program) {
    return {delta, {byte(0xC0 | channel), byte(program)}};
}

// The low seven bits go first. The centre, 8192, becomes 00 40.
MidiWriterEvent pitch_bend(std::uint32_t delta, int channel, int value14) {
    return {delta, {byte(0xE0 | channel), byte(value14 & 0x7F), byte((value14 >> 7) & 0x7F)}};
}

MidiWriterEvent meta_event(std::uint32_t delta, int type, const std::vector<std::uint8_t>& data) {
    MidiWriterEvent e{delta, {0xFF, byte(type)}};
    auto length = encode_vlq(static_cast<std::uint32_t>(data.size()));
    e.bytes.insert(e.bytes.end(), length.begin(), length.end());
    e.bytes.insert(e.bytes.end(), data.begin(), data.end());
    return e;
}

// The tempo is a 24-bit number, high byte first: 500000 becomes 07 A1 20.
MidiWriterEvent set_tempo(std::uint32_t delta, int us) {
    return meta_event(delta, 0x51, {byte(us >> 16), byte(us >> 8), byte(us)});
}

// The denominator is a power of two, so 6/8 is passed as 6 and 3. The last two bytes are 24 MIDI
// clocks per metronome click and 8 thirty-second notes per quarter.
MidiWriterEvent time_signature(std::uint32_t delta, int numerator, int denominator_exponent) {
    return meta_event(delta, 0x58, {byte(numerator), byte(denominator_exponent), 24, 8});
}

MidiWriterEvent track_name(std::uint32_t delta, std::string_view name) {
    return meta_event(delta, 0x03, std::vector<std::uint8_t>(name.begin(), name.end()));
}

MidiWriterEvent end_of_track(std::uint32_t delta) { return meta_event(delta, 0x2F, {}); }

MidiWriterEvent raw_event(std::uint32_t delta, std::vector<std::uint8_t> bytes) {
    return {delta, std::move(bytes)};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state too, so this one check covers both opening
    // and writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> dense_chord_song(int seconds) {
    std::vector<MidiWriterTrack> tracks;
    for (int t = 0; t < 8; ++t) {
        MidiWriterTrack track{track_name(0, "Part " + std::to_string(t + 1))};
        for (int i = 0; i < seconds * 8; ++i) {
            // Roots climb twelve semitones and start again. The highest key is 28 + 56 + 11 + 12 =
            // 107, within MIDI's 127.
            const int root = 28 + t * 8 + i % 12;
            for (int k = 0; k < 4; ++k) track.push_back(note_on(0, t, root + k * 4, 80));
            // Only the first note-off carries time, so the four notes end together and the next
            // chord starts on that tick. With no tempo event the default of 120 beats a minute
            // holds, and 120 of 480 ticks last an eighth of a second.
            track.push_back(note_off(120, t, root));
            for (int k = 1; k < 4; ++k) track.push_back(note_off(0, t, root + k * 4));
        }
        tracks.push_back(std::move(track));
    }
    return build_midi_file(1, 480, tracks);
}

}  // namespace arvolin::test
