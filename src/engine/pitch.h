// Pitch, note-name and track-colour helpers shared by every window.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/color.h"

namespace arvolin {

// Pitch classes of the white piano keys (C, D, E, F, G, A, B).
inline constexpr std::array<int, 7> WHITE_NOTES{0, 2, 4, 5, 7, 9, 11};

inline constexpr std::array<Rgb, 12> DEFAULT_TRACK_COLORS{{
    {21, 217, 255},
    {35, 137, 255},
    {132, 89, 255},
    {235, 73, 215},
    {88, 192, 255},
    {174, 135, 255},
    {255, 113, 219},
    {75, 225, 231},
    {111, 147, 255},
    {205, 114, 242},
    {81, 172, 248},
    {218, 143, 231},
}};

bool is_white_key(int midi_note);

// "C4" for 60, "C#4" for 61, "C-1" for 0; sharps only.
std::string note_name(int note);

// A typed note name such as "C4", "F#3", "Bb2", "E♭5", "G##4", "Gx4" or "Ebb4" read into its
// letter ('A'-'G'), accidental (-2 to 2) and octave. Throws std::invalid_argument with a message
// fit for the status line.
struct NoteNameParts {
    char letter = 'C';
    int accidental = 0;
    long long octave = 4;
};
NoteNameParts review_note_name_parts(std::string_view value);
// The MIDI key 0-127 such a name gives; throws the same way, also for a key out of range.
int review_midi_from_note_name(std::string_view value);

// Staff letter-step number (C4 = 28, seven per octave) plus an accidental to a MIDI key,
// clamped to 0-127.
int review_midi_from_staff_diatonic(long long diatonic, long long accidental = 0);

// The palette entry of a track (index taken modulo 12, non-negative).
Rgb default_track_color(long long track_index);

// A colour from a stored value: "#RRGGBB"/"RRGGBB" text or a three-item array of numbers or
// numeric texts (clamped to 0-255); anything else gives the track's palette colour.
Rgb normalize_track_color(const nlohmann::json& value, long long track_index = 0);
// Same for a triple already in hand: components clamped to 0-255.
Rgb normalize_track_color(const Rgb& value, long long track_index = 0);

// Each component moves `amount` of the way toward 255 (cut toward zero).
Rgb brighten_track_color(const Rgb& color, double amount = 0.22);
// The stored value is normalized with the fallback of track 0 first.
Rgb brighten_track_color(const nlohmann::json& color, double amount = 0.22);

}  // namespace arvolin
