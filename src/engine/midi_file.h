// A small Standard MIDI File reader (formats 0, 1 and 2, ticks-per-quarter-note timing).
// Every malformed input gives a MidiFileError; nothing is read outside the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace arvolin {

class MidiFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Larger files are refused before they are read: real songs are far smaller. A MidiFile holds the
// bytes plus one 16-byte MidiEvent per message, and a message takes at least two bytes of the
// file, so it needs at most nine times the file's size. The song reader decodes the notes straight
// from the bytes; its own bound is MAX_SONG_NOTES (midi_reader.h).
inline constexpr std::size_t MAX_MIDI_FILE_SIZE = std::size_t{64} << 20;

// Status values of the channel messages (high nibble of the status byte).
inline constexpr std::uint8_t MIDI_NOTE_OFF = 0x80;
inline constexpr std::uint8_t MIDI_NOTE_ON = 0x90;
inline constexpr std::uint8_t MIDI_KEY_PRESSURE = 0xA0;
inline constexpr std::uint8_t MIDI_CONTROL_CHANGE = 0xB0;
inline constexpr std::uint8_t MIDI_PROGRAM_CHANGE = 0xC0;
inline constexpr std::uint8_t MIDI_CHANNEL_PRESSURE = 0xD0;
inline constexpr std::uint8_t MIDI_PITCH_BEND = 0xE0;

// Meta event types used by the player.
inline constexpr std::uint8_t META_TEXT = 0x01;
inline constexpr std::uint8_t META_TRACK_NAME = 0x03;
inline constexpr std::uint8_t META_INSTRUMENT_NAME = 0x04;
inline constexpr std::uint8_t META_LYRIC = 0x05;
inline constexpr std::uint8_t META_MARKER = 0x06;
inline constexpr std::uint8_t META_CUE_MARKER = 0x07;
inline constexpr std::uint8_t META_END_OF_TRACK = 0x2F;
inline constexpr std::uint8_t META_SET_TEMPO = 0x51;
inline constexpr std::uint8_t META_TIME_SIGNATURE = 0x58;
inline constexpr std::uint8_t META_KEY_SIGNATURE = 0x59;

// One message of a track. Meta and sysex data stay in the file's byte buffer.
struct MidiEvent {
    std::uint32_t delta = 0;  // ticks since the previous message of the track
    std::uint8_t status = 0;  // 0x80-0xEF channel message, 0xF0/0xF7 sysex, 0xFF meta
    std::uint8_t data1 = 0;   // first data byte of a channel message; the type of a meta event
    std::uint8_t data2 = 0;   // second data byte (0 for program change and channel pressure)
    std::uint32_t payload_offset = 0;  // meta/sysex data: offset into MidiFile::bytes
    std::uint32_t payload_size = 0;

    bool is_meta() const { return status == 0xFF; }
    bool is_sysex() const { return status == 0xF0 || status == 0xF7; }
    bool is_channel() const { return status >= 0x80 && status < 0xF0; }
    std::uint8_t kind() const { return static_cast<std::uint8_t>(status & 0xF0); }
    int channel() const { return status & 0x0F; }
    std::uint8_t meta_type() const { return data1; }
};

struct MidiTrack {
    std::vector<MidiEvent> events;  // in file order; reading stops after End of Track
};

struct MidiFile {
    int format = 1;            // 0, 1 or 2
    int ticks_per_beat = 480;  // ticks per quarter note, at least 1
    std::vector<MidiTrack> tracks;
    std::vector<std::uint8_t> bytes;  // the whole file; payloads point into it

    std::span<const std::uint8_t> payload(const MidiEvent& event) const {
        return {bytes.data() + event.payload_offset, event.payload_size};
    }
};

// Where a track chunk's messages lie in the file's bytes.
struct MidiTrackChunk {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// A file's header and track chunks, before any message is decoded.
struct MidiLayout {
    int format = 1;
    int ticks_per_beat = 480;
    std::vector<MidiTrackChunk> tracks;
};

// Checks the header and the chunk framing; throws MidiFileError. Chunks of other kinds are
// skipped.
MidiLayout read_midi_layout(std::span<const std::uint8_t> bytes);

// The whole file (at most MAX_MIDI_FILE_SIZE bytes). Only a regular file is read: a FIFO, device
// or folder is refused before anything is read from it. Throws MidiFileError.
std::vector<std::uint8_t> read_midi_file_bytes(const std::filesystem::path& path);

// An allocator whose elements start uninitialised when no value is given, so a buffer that a
// file is read into is not cleared first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using MidiFileBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
// The same bytes as read_midi_file_bytes, in a buffer that was not cleared first.
MidiFileBuffer read_midi_file_buffer(const std::filesystem::path& path);


// Decodes the messages of one track chunk in file order, one at a time; throws MidiFileError for
// malformed data. System common and real-time messages (0xF1-0xFE, other than 0xF7 and 0xFF) are
// skipped by their lengths and reported with their status and data bytes.
class MidiTrackDecoder {
public:
    MidiTrackDecoder(std::span<const std::uint8_t> bytes, const MidiTrackChunk& chunk,
                     std::size_t track)
        : base_(bytes.data()),
          p_(bytes.data() + chunk.offset),
          end_(bytes.data() + chunk.offset + chunk.length),
          track_(track) {}
    // False after End of Track or at the chunk's end.
    bool next(MidiEvent& event) {
        if (next_fast(event)) return true;
        // Through a copy, so a caller's event is not taken by address and can stay in registers.
        MidiEvent slow;
        const bool more = next_slow(slow);
        event = slow;
        return more;
    }
    // Most messages: a one-byte delta and a channel message, with or without its status. False,
    // with nothing read, for any other message and at the end; next() reads those. Inline and
    // with no call, so a copy of the decoder held by a caller can stay in registers.
    bool next_fast(MidiEvent& event) {
        if (end_ - p_ < 4 || p_[0] >= 0x80) return false;
        const std::uint8_t* p = p_ + 1;
        std::uint8_t status = running_;
        if (*p & 0x80) status = *p++;
        if (status < 0x80 || status >= 0xF0) return false;
        const std::uint8_t kind = status & 0xF0;
        const bool one = kind == MIDI_PROGRAM_CHANGE || kind == MIDI_CHANNEL_PRESSURE;
        if (((one ? p[0] : p[0] | p[1]) & 0x80) != 0) return false;
        event.delta = p_[0];
        event.status = status;
        event.data1 = p[0];
        event.data2 = one ? 0 : p[1];
        event.payload_offset = 0;
        event.payload_size = 0;
        running_ = status;
        p_ = p + (one ? 1 : 2);
        return true;
    }

    // Bytes of the track not read yet.
    std::size_t units_left() const { return static_cast<std::size_t>(end_ - p_); }

    // Takes over the read position of another decoder of the same track field by field: a
    // whole copy can read memory that was just written piecewise, and wait for it.
    void follow(const MidiTrackDecoder& other) {
        p_ = other.p_;
        end_ = other.end_;
        running_ = other.running_;
    }

private:
    bool next_slow(MidiEvent& event);

    const std::uint8_t* base_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;  // moves to the read position after End of Track
    std::size_t track_;
    std::uint8_t running_ = 0;
};

// Reads and parses a file; throws MidiFileError (missing file, not a MIDI file, corrupt data).
MidiFile read_midi_file(const std::filesystem::path& path);
// Parses a file image held in memory.
MidiFile read_midi_bytes(std::vector<std::uint8_t> bytes);
MidiFile read_midi_bytes(std::span<const std::uint8_t> bytes);

// Decoded meta events; false when the event is not of that kind or too short.
bool meta_tempo(const MidiFile& midi, const MidiEvent& event, std::int64_t& tempo);
// `denominator_exponent` is the raw power of two as stored in the file.
bool meta_time_signature(const MidiFile& midi, const MidiEvent& event, int& numerator,
                         int& denominator_exponent);
// Text of a meta event as UTF-8 (bytes that are not valid UTF-8 are read as Latin-1).
std::string meta_text(const MidiFile& midi, const MidiEvent& event);
std::string meta_text(std::span<const std::uint8_t> payload);

}  // namespace arvolin
