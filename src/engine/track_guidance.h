// Track roles, enabled tracks and hands, and what they do to a song's notes.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/color.h"
#include "engine/midi_file.h"
#include "engine/song.h"

namespace arvolin {

inline constexpr std::string_view TRACK_ROLE_AUTO = "auto";
inline constexpr std::string_view TRACK_ROLE_MELODY = "melody";
inline constexpr std::string_view TRACK_ROLE_CHORD = "chord";
inline constexpr std::string_view TRACK_ROLE_IGNORE = "ignore";

inline constexpr std::string_view TRACK_HAND_AUTO = "auto";
inline constexpr std::string_view TRACK_HAND_LEFT = "left";
inline constexpr std::string_view TRACK_HAND_RIGHT = "right";
inline constexpr std::string_view TRACK_HAND_BOTH = "both";
inline constexpr std::string_view TRACK_HAND_NONE = "none";

// Notes starting within this many seconds of a group's first note are struck together.
inline constexpr double HAND_ONSET_WINDOW = 0.055;
inline constexpr int HAND_SPLIT_NOTE = 60;

// Per-track settings of one MIDI file, keyed by track index. Text keys of JSON maps are
// converted to numbers where the maps are read from a file.
using TrackRoleMap = std::map<int, std::string>;  // any text; normalized on lookup
using TrackEnabledMap = std::map<int, bool>;
using TrackHandMap = std::map<int, std::string>;  // any text; normalized on lookup
using TrackPresetMap = std::map<int, SoundFontPreset>;
using TrackColorMap = std::map<int, Rgb>;

struct TrackAssignments {
    TrackRoleMap roles;
    TrackEnabledMap enabled;
    TrackHandMap hands;
    TrackPresetMap presets;
    TrackColorMap colors;
};

// Role and hand vocabulary; never fail. Unrecognized text gives "auto".
std::string normalize_track_role(std::string_view value);
std::string normalize_track_role(const nlohmann::json& value);
std::string display_track_role(std::string_view value);
std::string display_track_role(const nlohmann::json& value);
std::string normalize_track_hand(std::string_view value);
std::string normalize_track_hand(const nlohmann::json& value);
std::string display_track_hand(std::string_view value);
std::string display_track_hand(const nlohmann::json& value);
// Plain text picks the text overloads (a std::string would otherwise also convert to JSON).
inline std::string normalize_track_role(const std::string& v) {
    return normalize_track_role(std::string_view(v));
}
inline std::string normalize_track_role(const char* v) {
    return normalize_track_role(std::string_view(v));
}
inline std::string display_track_role(const std::string& v) {
    return display_track_role(std::string_view(v));
}
inline std::string display_track_role(const char* v) {
    return display_track_role(std::string_view(v));
}
inline std::string normalize_track_hand(const std::string& v) {
    return normalize_track_hand(std::string_view(v));
}
inline std::string normalize_track_hand(const char* v) {
    return normalize_track_hand(std::string_view(v));
}
inline std::string display_track_hand(const std::string& v) {
    return display_track_hand(std::string_view(v));
}
inline std::string display_track_hand(const char* v) {
    return display_track_hand(std::string_view(v));
}

// A stored enabled value: text "0", "false", "off", "no" (any case, blanks around) is off,
// other text on; a boolean is itself; a number is off when 0; null is off.
bool track_enabled_value(const nlohmann::json& value);

bool track_is_enabled(const TrackEnabledMap& assignments, int track_index);
// For a JSON object read back from a file: the key is the track index's decimal text.
// A null or non-object map means every track is on.
bool track_is_enabled(const nlohmann::json& assignments, int track_index);

// Copies of the notes without those of disabled and ignored tracks, sorted by start, track
// index, key.
NoteList apply_track_role_assignments(const NoteList& notes, const TrackRoleMap& roles = {},
                                      const TrackEnabledMap& enabled = {});

// Sets or clears every note's hand per its track's hand setting ("auto" resolved from the
// track's name, channels and range; "both" split chord by chord).
void apply_hand_guidance(NoteList& notes, const TrackSummary& summary,
                         const TrackHandMap& hands = {});

// General MIDI's percussion channel (0-based).
inline constexpr int PERCUSSION_CHANNEL = 9;

// A track whose channel messages are all on the percussion channel: a drum part.
bool is_percussion_track(const TrackInfo& track);

// The preset a track plays on until the user picks another: for a drum track the SoundFont's kit
// with its program (else its first kit), since the channel plan moves it off the percussion
// channel; else the first of its program entries that the SoundFont has, else bank 0 preset 0,
// else the first preset; "Program 0" when the list is empty.
inline constexpr int DEFAULT_TRACK_BANK = 0;
inline constexpr int DEFAULT_TRACK_PRESET = 0;
SoundFontPreset default_track_preset(const TrackInfo& track, const std::vector<SoundFontPreset>& presets);

// The hand mode that "auto" stands for on this track: "left", "right", "both" or "none".
std::string auto_track_hand_mode(const TrackInfo& track);
// "left", "right", "none", or empty text for no hint.
std::string track_name_hand_hint(const TrackInfo& track);

// Splits the notes of one track between the hands (sets `hand` on each).
void classify_track_notes_between_hands(std::span<PlayerNote*> notes);

// What the settings do to the notes as the reader gives them (in its order): the notes of disabled
// and ignored tracks are dropped, keeping the order, and the rest get their hands.
void apply_track_settings_in_reader_order(NoteList& notes, const TrackSummary& summary, const TrackRoleMap& roles,
                                          const TrackEnabledMap& enabled, const TrackHandMap& hands);

}  // namespace arvolin
