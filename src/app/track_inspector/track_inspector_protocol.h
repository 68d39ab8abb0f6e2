// The messages between the main window and the Track Inspector window. Every event names the file
// as the inspector received it, so that a change lands on the file shown even once the player has
// moved on. Readers ignore kinds they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/windows/message_kinds.h"
#include "app/windows/window_message.h"
#include "engine/song.h"
#include "engine/track_guidance.h"

namespace arvolin {

namespace inspector_field {
inline constexpr const char* FILENAME = "filename";
inline constexpr const char* SUMMARY = "summary";
inline constexpr const char* CURRENT_ASSIGNMENTS = "current_assignments";
inline constexpr const char* CURRENT_ENABLED = "current_enabled";
inline constexpr const char* CURRENT_PRESETS = "current_presets";
inline constexpr const char* CURRENT_COLORS = "current_colors";
inline constexpr const char* CURRENT_HANDS = "current_hands";
inline constexpr const char* SOUNDFONT_PRESETS = "soundfont_presets";
inline constexpr const char* TRACK_INDEX = "track_index";
inline constexpr const char* ENABLED = "enabled";
inline constexpr const char* ROLES = "roles";
inline constexpr const char* HAND = "hand";
inline constexpr const char* COLOR = "color";
inline constexpr const char* BANK = "bank";
inline constexpr const char* PRESET = "preset";
// Inside the summary, its tracks and the presets.
inline constexpr const char* MIDI_TYPE = "midi_type";
inline constexpr const char* TRACK_COUNT = "track_count";
inline constexpr const char* TRACKS = "tracks";
inline constexpr const char* INDEX = "index";
inline constexpr const char* NAME = "name";
inline constexpr const char* CHANNELS = "channels";
inline constexpr const char* NOTE_COUNT = "note_count";
inline constexpr const char* LOWEST_NOTE = "lowest_note";
inline constexpr const char* HIGHEST_NOTE = "highest_note";
}  // namespace inspector_field

inline constexpr const char* INSPECTOR_STARTUP_MESSAGE = "startup";

// Everything the inspector is started with: copies of one file's settings and the SoundFont's
// presets. Travels as the child's first command.
struct TrackInspectorStartup {
    std::string filename;  // as the main window knows it; sent back in every event
    TrackSummary summary;
    TrackAssignments assignments;
    std::vector<SoundFontPreset> soundfont_presets;  // empty without a SoundFont
};

WindowMessage encode_track_inspector_startup(const TrackInspectorStartup& startup);
// Takes every field with a default; track maps may be keyed by numbers or decimal texts.
TrackInspectorStartup decode_track_inspector_startup(const WindowMessage& message);

enum class InspectorCommandKind { close, focus, preset_state, unknown };
inline constexpr MessageKinds<InspectorCommandKind> INSPECTOR_COMMANDS{{{
    {InspectorCommandKind::close, CLOSE_MESSAGE},
    {InspectorCommandKind::focus, FOCUS_MESSAGE},
    {InspectorCommandKind::preset_state, "preset_state"},
}}};

// One command; `kind` tells which fields apply.
struct TrackInspectorCommand {
    InspectorCommandKind kind = InspectorCommandKind::unknown;
    std::int64_t track_index = -1;  // preset_state
    std::int64_t bank = 0;          // preset_state
    std::int64_t preset = 0;        // preset_state
    bool operator==(const TrackInspectorCommand&) const = default;
};

WindowMessage encode_track_inspector_command(const TrackInspectorCommand& command);
TrackInspectorCommand decode_track_inspector_command(const WindowMessage& message);

// MIDI files hold at most 65535 tracks; any other index in an event names no track.
inline constexpr std::int64_t MAX_INSPECTOR_TRACK_INDEX = 65535;

enum class InspectorEventKind { track_enabled, track_roles, track_hand, track_color, track_preset, closed, unknown };
inline constexpr MessageKinds<InspectorEventKind> INSPECTOR_EVENTS{{{
    {InspectorEventKind::track_enabled, "track_enabled"},
    {InspectorEventKind::track_roles, "track_roles"},
    {InspectorEventKind::track_hand, "track_hand"},
    {InspectorEventKind::track_color, "track_color"},
    {InspectorEventKind::track_preset, "track_preset"},
    {InspectorEventKind::closed, CLOSED_MESSAGE},
}}};

// One event; `kind` tells which fields apply. The defaults are the main window's.
struct TrackInspectorEvent {
    InspectorEventKind kind = InspectorEventKind::unknown;
    std::string filename{};
    std::int64_t track_index = 0;  // all but track_roles and closed
    bool enabled = true;           // track_enabled
    // track_roles: (track index, role as sent) in the map's order; keys that name no track are
    // left out.
    std::vector<std::pair<int, std::string>> roles{};
    std::string hand = "auto";     // track_hand
    // track_color: three numbers clamped to 0-255 (NaN as 0); none for anything else.
    std::optional<Rgb> color{};
    std::int64_t bank = 0;         // track_preset
    std::int64_t preset = 0;       // track_preset
    bool operator==(const TrackInspectorEvent&) const = default;
};

WindowMessage encode_track_inspector_event(const TrackInspectorEvent& event);
TrackInspectorEvent decode_track_inspector_event(const WindowMessage& message);

}  // namespace arvolin
