// A small Standard MIDI File writer: tracks of timed messages in, file bytes out.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/midi_file.h"

namespace arvolin {

// Largest delta time a variable-length quantity can hold (four bytes).
inline constexpr std::uint32_t MAX_MIDI_DELTA = 0x0FFFFFFF;
// Largest tempo a Set Tempo event can hold (three bytes of microseconds per quarter note).
inline constexpr std::int64_t MAX_MIDI_TEMPO = 0xFFFFFF;

// One track's bytes, built message by message. Every append checks its values and throws
// MidiFileError for one the file cannot hold.
class MidiTrackWriter {
public:
    void channel_message(std::uint32_t delta, std::uint8_t status, std::uint8_t data1,
                         std::uint8_t data2);
    void program_change(std::uint32_t delta, int channel, int program);
    void note_on(std::uint32_t delta, int channel, int key, int velocity);
    void note_off(std::uint32_t delta, int channel, int key, int velocity = 0);
    void meta(std::uint32_t delta, std::uint8_t type, std::span<const std::uint8_t> data);
    void track_name(std::uint32_t delta, std::string_view name);  // stored as UTF-8
    void set_tempo(std::uint32_t delta, std::int64_t microseconds_per_quarter);
    // `denominator` is the note value (4, 8, ...), a power of two.
    void time_signature(std::uint32_t delta, int numerator, int denominator,
                        int clocks_per_click = 24, int thirty_seconds_per_quarter = 8);
    void key_signature(std::uint32_t delta, int sharps_or_flats, bool minor);
    void end_of_track(std::uint32_t delta = 0);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void delta_time(std::uint32_t delta);
    std::vector<std::uint8_t> bytes_;
};

// Header plus tracks; `format` 0-2, `ticks_per_beat` 1-32767.
std::vector<std::uint8_t> encode_midi_file(int format, int ticks_per_beat,
                                           std::span<const MidiTrackWriter> tracks);

}  // namespace arvolin
