/*
 * Turns timed MIDI messages into the bytes of a Standard MIDI File. The typed appends go through
 * channel_message or meta, which write the delta time and then the event into the writer's one
 * byte buffer. Each delta counts from the event before it and nothing is reordered, so calls must
 * come in playing order. encode_midi_file puts the header and track lengths around the buffers but
 * adds no end-of-track event, so the caller appends that last to each track.
 */
#include "engine/midi_writer.h"

#include <bit>
#include <string>

namespace arvolin {
namespace {

// Big-endian, as the file format requires: 480 (0x01E0) becomes 01 E0. Bits above the low 16 are
// dropped, so callers check the range first.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// Seven bits per byte, most significant group first, with the high bit set on every byte but the
// last. For 480 the groups come out as 0x60 then 0x03 and are written in reverse as 83 60. The
// value must not exceed MAX_MIDI_DELTA, because a fifth group would be lost; both callers check
// that beforehand.
void put_vlq(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t groups[4];
    int n = 0;
    // The body runs at least once, so zero still yields its single 00 byte.
    do {
        groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0 && n < 4);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void check_channel(int channel) {
    if (channel < 0 || channel > 15) throw MidiFileError("MIDI channel out of range: " + std::to_string(channel));
}

// Takes an int so that a value such as 256 is caught here, before a cast to a byte would turn it
// into 0.
void check_data(int value, const char* what) {
    if (value < 0 || value > 127) {
        throw MidiFileError(std::string("MIDI ") + what + " out of range: " + std::to_string(value));
    }
}

}  // namespace

void MidiTrackWriter::delta_time(std::uint32_t delta) {
    // Checked before anything is written, so a rejected delta leaves the track as it was.
    if (delta > MAX_MIDI_DELTA) {
        throw MidiFileError("MIDI delta time too large: " + std::to_string(delta) + " ticks");
    }
    put_vlq(bytes_, delta);
}

void MidiTrackWriter::channel_message(std::uint32_t delta, std::uint8_t status, std::uint8_t data1,
                                      std::uint8_t data2) {
    // Below 0x80 a byte would read as data, and from 0xF0 on it starts a system or meta event,
    // which has a different layout.
    if (status < 0x80 || status >= 0xF0) throw MidiFileError("Not a MIDI channel message status");
    check_data(data1, "data byte");
    // Checked even for the kinds that don't store it, so those callers pass 0.
    check_data(data2, "data byte");
    delta_time(delta);
    bytes_.push_back(status);  // no running status: every message stands alone
    bytes_.push_back(data1);
    // Masks off the channel in the low four bits: 0x93 gives 0x90.
    const std::uint8_t kind = status & 0xF0;
    // These two kinds carry one data byte. A second would be read as the delta time of the next
    // event and shift everything after it.
    if (kind != MIDI_PROGRAM_CHANGE && kind != MIDI_CHANNEL_PRESSURE) bytes_.push_back(data2);
}

void MidiTrackWriter::program_change(std::uint32_t delta, int channel, int program) {
    check_channel(channel);
    check_data(program, "program");
    channel_message(delta, static_cast<std::uint8_t>(MIDI_PROGRAM_CHANGE | channel),
                    static_cast<std::uint8_t>(program), 0);
}

void MidiTrackWriter::note_on(std::uint32_t delta, int channel, int key, int velocity) {
    check_channel(channel);
    check_data(key, "key");
    check_data(velocity, "velocity");
    // Velocity 0 is passed through unchanged; MIDI receivers treat such a note-on as a note-off.
    channel_message(delta, static_cast<std::uint8_t>(MIDI_NOTE_ON | channel),
                    static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(velocity));
}

void MidiTrackWriter::note_off(std::uint32_t delta, int channel, int key, int velocity) {
    check_channel(channel);
    check_data(key, "key");
    check_data(velocity, "velocity");
    channel_message(delta, static_cast<std::uint8_t>(MIDI_NOTE_OFF | channel),
                    static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(velocity));
}

void MidiTrackWriter::meta(std::uint32_t delta, std::uint8_t type, std::span<const std::uint8_t> data) {
    if (type > 0x7F) throw MidiFileError("Meta event type out of range");
    // The length is stored in the same variable-length form as a delta time, so it has the same
    // upper limit.
    if (data.size() > MAX_MIDI_DELTA) throw MidiFileError("Meta event too long");
    delta_time(delta);
    bytes_.push_back(0xFF);
    bytes_.push_back(type);
    put_vlq(bytes_, static_cast<std::uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void MidiTrackWriter::track_name(std::uint32_t delta, std::string_view name) {
    meta(delta, META_TRACK_NAME,
         std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

void MidiTrackWriter::set_tempo(std::uint32_t delta, std::int64_t microseconds_per_quarter) {
    if (microseconds_per_quarter < 1 || microseconds_per_quarter > MAX_MIDI_TEMPO) {
        throw MidiFileError("Tempo cannot be stored in a MIDI file: " +
                            std::to_string(microseconds_per_quarter) + " microseconds per quarter note");
    }
    // Stored as three big-endian bytes: 500000 (0x07A120), which is 120 beats per minute, becomes
    // 07 A1 20.
    const auto v = static_cast<std::uint32_t>(microseconds_per_quarter);
    const std::uint8_t data[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v)};
    meta(delta, META_SET_TEMPO, data);
}

void MidiTrackWriter::time_signature(std::uint32_t delta, int numerator, int denominator,
                                     int clocks_per_click, int thirty_seconds_per_quarter) {
    if (numerator < 1 || numerator > 255) {
        throw MidiFileError("Time signature numerator cannot be stored in a MIDI file: " + std::to_string(numerator));
    }
    // The file holds the denominator as a power of two, so 8 is stored as 3 and 6 has no encoding.
    // The sign test is needed as well, since the lowest int has a single bit set once cast to
    // unsigned.
    if (denominator < 1 || !std::has_single_bit(static_cast<unsigned>(denominator))) {
        throw MidiFileError("Time signature denominator is not a power of two: " + std::to_string(denominator));
    }
    if (clocks_per_click < 0 || clocks_per_click > 255 || thirty_seconds_per_quarter < 0 ||
        thirty_seconds_per_quarter > 255) {
        throw MidiFileError("Time signature clock values out of range");
    }
    const std::uint8_t data[4] = {static_cast<std::uint8_t>(numerator),
                                  static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(denominator))),
                                  static_cast<std::uint8_t>(clocks_per_click),
                                  static_cast<std::uint8_t>(thirty_seconds_per_quarter)};
    meta(delta, META_TIME_SIGNATURE, data);
}

void MidiTrackWriter::key_signature(std::uint32_t delta, int sharps_or_flats, bool minor) {
    if (sharps_or_flats < -7 || sharps_or_flats > 7) {
        throw MidiFileError("Key signature out of range: " + std::to_string(sharps_or_flats));
    }
    // Flats are negative and kept in two's complement: -3 becomes FD.
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(static_cast<std::int8_t>(sharps_or_flats)),
                                  static_cast<std::uint8_t>(minor ? 1 : 0)};
    meta(delta, META_KEY_SIGNATURE, data);
}

void MidiTrackWriter::end_of_track(std::uint32_t delta) { meta(delta, META_END_OF_TRACK, {}); }

std::vector<std::uint8_t> encode_midi_file(int format, int ticks_per_beat,
                                           std::span<const MidiTrackWriter> tracks) {
    if (format < 0 || format > 2) throw MidiFileError("MIDI format must be 0, 1 or 2");
    // The top bit of this field selects SMPTE timing instead of ticks per quarter note, so it has
    // to stay clear.
    if (ticks_per_beat < 1 || ticks_per_beat > 0x7FFF) {
        throw MidiFileError("Ticks per quarter note cannot be stored in a MIDI file: " + std::to_string(ticks_per_beat));
    }
    if (tracks.size() > 0xFFFF) throw MidiFileError("Too many MIDI tracks");
    // The header takes 14 bytes (tag, length, three 16-bit fields) and each track adds 8 for its
    // tag and length. One track of 4 bytes makes 26.
    std::size_t total = 14;
    for (const MidiTrackWriter& t : tracks) total += 8 + t.bytes().size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.insert(out.end(), {'M', 'T', 'h', 'd'});
    // Counts only the three 16-bit fields that follow, not the tag or this length itself.
    put32(out, 6);
    put16(out, static_cast<std::uint32_t>(format));
    put16(out, static_cast<std::uint32_t>(tracks.size()));
    put16(out, static_cast<std::uint32_t>(ticks_per_beat));
    for (const MidiTrackWriter& t : tracks) {
        if (t.bytes().size() > 0xFFFFFFFFu) throw MidiFileError("MIDI track too long");
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        put32(out, static_cast<std::uint32_t>(t.bytes().size()));
        out.insert(out.end(), t.bytes().begin(), t.bytes().end());
    }
    return out;
}

}  // namespace arvolin
