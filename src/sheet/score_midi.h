// Writes an ArvolinScore as a type-1 Standard MIDI File: a meta track, then one note track per
// part and staff on the player's channel plan.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sheet/score.h"

namespace arvolin {

inline constexpr int MAX_SCORE_NOTE_TRACKS = 15;

// How the notes of one key on one channel sound, in the written MIDI and in the score preview
// alike. A synthesizer releases a key at its first note-off, so notes of one key that overlap (a
// held note against repeated notes in another voice) are sent as the key held from the first
// onset to the last end: a note starting at the same instant as the one sounding joins it (the
// strike is then as loud as the louder of them, which the caller sees to), a later onset strikes
// the key again (a note-off just before its note-on, so every written onset is heard), and only
// the last end releases the key. No note-on ever finds its key sounding.
// Events are fed in time order, note-offs before note-ons at one time.
template <typename Time>
class KeyHolds {
public:
    enum class Send { nothing, on, off_then_on, off };

    Send note_on(int key, Time when) {
        Held& h = held_[static_cast<std::size_t>(key & 127)];
        ++h.notes;
        if (h.notes == 1) {
            h.struck = when;
            return Send::on;
        }
        if (when == h.struck) return Send::nothing;
        h.struck = when;
        return Send::off_then_on;
    }
    Send note_off(int key) {
        Held& h = held_[static_cast<std::size_t>(key & 127)];
        if (h.notes > 1) {
            --h.notes;
            return Send::nothing;
        }
        h.notes = 0;
        return Send::off;
    }

private:
    struct Held {
        int notes = 0;  // sounding notes of the key
        Time struck{};  // when the key was last struck
    };
    std::array<Held, 128> held_{};
};

// "Piano - Treble", "Piano - Bass", "Piano - Staff 3"; the part id, else "Score", when the part
// has no name. The only staff of a part, in the F clef, is "Bass".
std::string score_track_name(const ScorePart& descriptor, bool only_staff_of_part = false);

// The file's bytes. Throws ScoreError for a value the file cannot hold (tempo below about
// 3.58 BPM, a time-signature denominator that is not a power of two or a numerator over 255,
// more than 15 note tracks, a tick beyond the file's reach).
std::vector<std::uint8_t> encode_arvolin_score_midi(const ArvolinScore& score);
// Encodes first, then writes through a temporary sibling (the folder is made when missing), so a
// refused score or a failed write leaves an existing file untouched. Returns `midi_filename`.
std::filesystem::path write_arvolin_score_midi(const ArvolinScore& score,
                                               const std::filesystem::path& midi_filename);

}  // namespace arvolin
