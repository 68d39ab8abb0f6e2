/*
 * Reads MIDI files in stages: the file's bytes are loaded under a size limit, the chunk headers
 * are checked and turned into a list of track positions, and each track is then decoded into
 * events. Events refer to their payload by offset into the file's bytes, so the bytes have to be
 * kept as long as payloads are read, as the helpers for tempo, time signature and text do.
 * Malformed input ends in a MidiFileError, with tracks numbered from one in its text.
 */
#include "engine/midi_file.h"

#include "engine/regular_file.h"
#include "engine/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace arvolin {

namespace {

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more does not
// overflow a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::string track_label(std::size_t index) { return "track " + std::to_string(index + 1); }

[[noreturn]] void fail_truncated(std::size_t track) {
    throw MidiFileError("Invalid MIDI file: " + track_label(track) + " is truncated");
}

// Variable-length quantity of at most four bytes (28 bits), as the format defines it.
inline std::uint32_t read_vlq(const std::uint8_t*& p, const std::uint8_t* end, std::size_t track) {
    if (p < end && *p < 0x80) return *p++;  // most deltas and lengths fit one byte
    // Each byte adds seven bits, highest first, and a clear top bit ends the number: 0x81 0x48
    // gives (1 << 7) | 0x48 = 200.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end) fail_truncated(track);
        std::uint8_t byte = *p++;
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
    }
    // Reached when the fourth byte still has its continuation bit set.
    throw MidiFileError("Invalid MIDI file: " + track_label(track) +
                        " holds a variable-length number longer than four bytes");
}

[[noreturn]] void fail_too_large(std::size_t size) {
    throw MidiFileError("The MIDI file is too large (" + std::to_string(size >> 20) +
                        " MB; at most " + std::to_string(MAX_MIDI_FILE_SIZE >> 20) + " MB)");
}

}  // namespace

// Decodes one message and moves p_ past it. It returns false only when the track's bytes end
// exactly between messages, so a track without an end-of-track event is accepted; an end inside a
// message throws.
bool MidiTrackDecoder::next_slow(MidiEvent& event) {
    if (p_ >= end_) return false;
    const std::uint8_t*& p = p_;
    const std::uint8_t* end = end_;
    // Callers reuse one event object, so payload fields left from the message before must be
    // cleared.
    event = MidiEvent{};
    event.delta = read_vlq(p, end, track_);
    if (p >= end) fail_truncated(track_);
    std::uint8_t status;
    if (*p & 0x80) {
        status = *p++;
    } else {
        // A first byte below 0x80 is data, and the message reuses the last channel status. After
        // 0x90 60 100, the bytes 0 64 100 are a delta of 0 and another 0x90 message. Zero can
        // stand for "none yet" because a status has its top bit set.
        if (running_ == 0) {
            throw MidiFileError("Invalid MIDI file: " + track_label(track_) +
                                " uses running status before any status byte");
        }
        status = running_;
    }
    event.status = status;
    // Checks the length and the top bit of every data byte before p moves, so a status byte
    // standing where data is due is reported instead of being taken as a value.
    auto data_bytes = [&](std::ptrdiff_t size) {
        if (end - p < size) fail_truncated(track_);
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            if (p[i] & 0x80) {
                throw MidiFileError("Invalid MIDI file: " + track_label(track_) +
                                    " holds a data byte above 127");
            }
        }
        event.data1 = size > 0 ? p[0] : 0;
        event.data2 = size > 1 ? p[1] : 0;
        p += size;
    };
    if (status < 0xF0) {
        // Only channel messages are remembered; a meta, system exclusive or other system message
        // leaves the running status as it was.
        running_ = status;
        const std::uint8_t kind = status & 0xF0;
        data_bytes((kind == MIDI_PROGRAM_CHANGE || kind == MIDI_CHANNEL_PRESSURE) ? 1 : 2);
    } else if (status == 0xFF || status == 0xF0 || status == 0xF7) {
        if (status == 0xFF) {
            if (p >= end) fail_truncated(track_);
            event.data1 = *p++;
        }
        const std::uint32_t size = read_vlq(p, end, track_);
        if (static_cast<std::size_t>(end - p) < size) fail_truncated(track_);
        // The offset counts from base_, not from the track's start, so it can be resolved against
        // the whole file's bytes.
        event.payload_offset = static_cast<std::uint32_t>(p - base_);
        event.payload_size = size;
        p += size;
        if (status == 0xFF && event.data1 == META_END_OF_TRACK) end_ = p;  // the rest is padding
    } else {
        // System common and real-time messages mean nothing in a file but still carry a delta:
        // song position (0xF2) has two data bytes, MTC quarter frame and song select one, the
        // rest none.
        data_bytes(status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0);
    }
    return true;
}

// Finds the tracks without decoding their events. The result holds offsets and lengths, not
// pointers, so it stays usable when the bytes move to another owner.
MidiLayout read_midi_layout(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_MIDI_FILE_SIZE) fail_too_large(bytes.size());
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 8 || std::memcmp(data, "MThd", 4) != 0) {
        throw MidiFileError("Not a MIDI file (no MThd header)");
    }
    const std::uint32_t header_length = be32(data + 4);
    if (header_length < 6) throw MidiFileError("Invalid MIDI file: the header is too short");
    // With at least 8 bytes present the subtraction cannot wrap, and a header length of 6 or more
    // then covers the three fields read up to byte 13.
    if (header_length > size - 8) throw MidiFileError("Invalid MIDI file: the header is truncated");
    const int format = be16(data + 8);
    const std::size_t track_count = be16(data + 10);
    const std::uint16_t division = be16(data + 12);
    if (format > 2) {
        throw MidiFileError("Unsupported MIDI file format " + std::to_string(format) +
                            " (only 0, 1 and 2 exist)");
    }
    if (division & 0x8000) {
        throw MidiFileError("MIDI files with SMPTE time-code timing are not supported");
    }
    if (division == 0) throw MidiFileError("Invalid MIDI file: 0 ticks per beat in the header");
    MidiLayout layout;
    layout.format = format;
    layout.ticks_per_beat = division;
    layout.tracks.reserve(track_count);

    // The declared length is used, not a fixed 6, so extra header bytes are stepped over.
    std::size_t pos = 8 + std::size_t{header_length};
    std::string skipped;  // the last chunk passed over as not a track, for the error text
    // Only "MTrk" chunks count towards the total; others are passed over. Bytes after the last
    // declared track are not looked at, and a count of 0 gives no tracks.
    while (layout.tracks.size() < track_count) {
        const std::size_t track = layout.tracks.size();
        // pos never exceeds size, as each chunk is checked before pos moves past it, so size - pos
        // cannot wrap.
        if (size - pos < 8) {
            std::string text = "Invalid MIDI file: it ends before " + track_label(track) + " of " +
                               std::to_string(track_count);
            if (!skipped.empty()) text += "; " + skipped;
            throw MidiFileError(text);
        }
        const std::uint8_t* id = data + pos;
        // An id outside printable ASCII means the position is not at a chunk, often because an
        // earlier length was wrong.
        for (int i = 0; i < 4; ++i) {
            if (id[i] < 0x20 || id[i] > 0x7E) {
                throw MidiFileError("Invalid MIDI file: bad chunk at byte " + std::to_string(pos));
            }
        }
        const std::uint32_t length = be32(data + pos + 4);
        const bool is_track = std::memcmp(id, "MTrk", 4) == 0;
        // Comparing with what is left, rather than adding length to pos, keeps a huge declared
        // length from overflowing.
        if (length > size - pos - 8) {
            if (is_track) fail_truncated(track);
            throw MidiFileError("Invalid MIDI file: a chunk \"" +
                                std::string(reinterpret_cast<const char*>(id), 4) + "\" at byte " +
                                std::to_string(pos) + " runs past the end of the file");
        }
        if (is_track) {
            layout.tracks.push_back({pos + 8, length});
        } else {
            skipped = "the chunk \"" + std::string(reinterpret_cast<const char*>(id), 4) +
                      "\" at byte " + std::to_string(pos) + " is not a track (\"MTrk\")";
        }
        pos += 8 + std::size_t{length};
    }
    return layout;
}

MidiFile read_midi_bytes(std::vector<std::uint8_t> bytes) {
    const MidiLayout layout = read_midi_layout(bytes);
    MidiFile midi;
    // The decoders below read midi.bytes, so the move has to come before them.
    midi.bytes = std::move(bytes);
    midi.format = layout.format;
    midi.ticks_per_beat = layout.ticks_per_beat;
    midi.tracks.reserve(layout.tracks.size());
    for (std::size_t t = 0; t < layout.tracks.size(); ++t) {
        const MidiTrackChunk& chunk = layout.tracks[t];
        MidiTrack& out = midi.tracks.emplace_back();
        // Counted first, so the events take exactly 16 bytes per message and never more.
        MidiEvent event;
        std::size_t count = 0;
        // This pass also meets any decoding error, before memory for the track's events is
        // reserved.
        for (MidiTrackDecoder counter(midi.bytes, chunk, t); counter.next(event);) ++count;
        out.events.reserve(count);
        MidiTrackDecoder decoder(midi.bytes, chunk, t);
        while (decoder.next(event)) out.events.push_back(event);
    }
    return midi;
}

MidiFile read_midi_bytes(std::span<const std::uint8_t> bytes) {
    // Checked here too, so that an oversized input is refused before it is copied.
    if (bytes.size() > MAX_MIDI_FILE_SIZE) fail_too_large(bytes.size());
    return read_midi_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

namespace {

// Reads the whole regular file into `out` and returns the number of bytes read.
template <class Buffer>
std::size_t read_whole_file(const std::filesystem::path& path, Buffer& out) {
    using Word = typename Buffer::value_type;
    RegularFile file(path);
    if (!file.is_open()) {
        throw MidiFileError("Cannot open MIDI file " + path.string() + ": " + file.error());
    }
    if (file.size() > MAX_MIDI_FILE_SIZE) fail_too_large(static_cast<std::size_t>(file.size()));
    // Read what the file holds now, whatever its size said a moment ago (one byte more tells
    // that it grew).
    auto words_for = [](std::size_t bytes) { return (bytes + sizeof(Word) - 1) / sizeof(Word); };
    // A file of 100 bytes gets room for 101: the first read may fill 100, and the next returns 0
    // and ends the loop. If the file grew and all 101 are filled, the room doubles to 202.
    std::size_t capacity = static_cast<std::size_t>(file.size()) + 1;
    out.resize(words_for(capacity));
    std::size_t filled = 0;
    while (true) {
        if (filled == capacity) {
            if (capacity > MAX_MIDI_FILE_SIZE) fail_too_large(capacity);
            // The cap is one byte above the limit, so filling it proves that the file is too
            // large.
            capacity = std::min(capacity * 2, MAX_MIDI_FILE_SIZE + 1);
            out.resize(words_for(capacity));
        }
        // Fetched anew on each turn, since the resize above may have moved the buffer.
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        const long long n = file.read_at(filled, bytes + filled, capacity - filled);
        if (n < 0) {
            throw MidiFileError("Cannot read MIDI file " + path.string() + ": " +
                                std::strerror(errno));
        }
        // There is always room left at this point, so 0 means the end of the file and not a full
        // buffer.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The size is rounded up to whole elements; the exact byte count is the return value.
    out.resize(words_for(filled));
    return filled;
}

}  // namespace

std::vector<std::uint8_t> read_midi_file_bytes(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    read_whole_file(path, bytes);
    return bytes;
}

MidiFileBuffer read_midi_file_buffer(const std::filesystem::path& path) {
    MidiFileBuffer bytes;
    read_whole_file(path, bytes);
    return bytes;
}

MidiFile read_midi_file(const std::filesystem::path& path) {
    return read_midi_bytes(read_midi_file_bytes(path));
}

// Gives the microseconds per quarter note from three bytes, highest first: 07 A1 20 is 458752 +
// 41216 + 32 = 500000, or 120 beats per minute. On false, tempo is left unchanged.
bool meta_tempo(const MidiFile& midi, const MidiEvent& event, std::int64_t& tempo) {
    if (!event.is_meta() || event.meta_type() != META_SET_TEMPO || event.payload_size < 3) {
        return false;
    }
    auto p = midi.payload(event);
    tempo = (std::int64_t{p[0]} << 16) | (std::int64_t{p[1]} << 8) | std::int64_t{p[2]};
    return true;
}

// The denominator comes back as a power of two: 6/8 is stored as 6 and 3. Later payload bytes are
// ignored, and on false neither output is changed.
bool meta_time_signature(const MidiFile& midi, const MidiEvent& event, int& numerator,
                         int& denominator_exponent) {
    if (!event.is_meta() || event.meta_type() != META_TIME_SIGNATURE || event.payload_size < 2) {
        return false;
    }
    auto p = midi.payload(event);
    numerator = p[0];
    denominator_exponent = p[1];
    return true;
}

std::string meta_text(const MidiFile& midi, const MidiEvent& event) {
    return meta_text(midi.payload(event));
}

std::string meta_text(std::span<const std::uint8_t> p) {
    if (utf8_valid(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()))) {
        return std::string(p.begin(), p.end());
    }
    // One invalid sequence makes the whole text be read as Latin-1, where each byte is its own
    // code point.
    std::string text;
    text.reserve(p.size() * 2);
    for (std::uint8_t c : p) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            // Bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC3 0xA9. Hence the reserve
            // of twice the size, which is never exceeded.
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

}  // namespace arvolin
