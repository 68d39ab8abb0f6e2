// The messages between the main window and the detached Live Grand Staff window. Notes and beat
// markers travel as lists, not maps, so that a whole song fits in a compact message. Readers
// ignore kinds they do not know, and absent fields keep the reader's values.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/windows/message_kinds.h"
#include "app/windows/window_message.h"
#include "engine/song.h"
#include "engine/track_guidance.h"

namespace arvolin {

namespace staff_field {
inline constexpr const char* NOTES = "notes";
inline constexpr const char* BEAT_MARKERS = "beat_markers";
inline constexpr const char* MIDI_BASENAME = "midi_basename";
inline constexpr const char* TICKS_PER_BEAT = "ticks_per_beat";
inline constexpr const char* VISUAL_TIME = "visual_time";
inline constexpr const char* ACTIVE_NOTES = "active_notes";
inline constexpr const char* TRACK_COLORS = "track_colors";
// The view's fields of a "state" (and of the test report); which view option each carries is
// in the view options table (app/view/view_options.h).
inline constexpr const char* STAFF_MODE = "staff_mode";
inline constexpr const char* STAFF_LAYOUT_MODE = "staff_layout_mode";
inline constexpr const char* SHOW_BEAT_GRID = "show_beat_grid";
inline constexpr const char* SHOW_NOTE_DURATIONS = "show_note_durations";
inline constexpr const char* SHOW_UPCOMING_PREVIEW = "show_upcoming_preview";
inline constexpr const char* SHOW_ADVANCED_SCORE = "show_advanced_score";
inline constexpr const char* SCORE_ZOOM = "score_zoom";
inline constexpr const char* VALUE = "value";
// A note's hand.
inline constexpr const char* LEFT_HAND = "left";
inline constexpr const char* RIGHT_HAND = "right";
}  // namespace staff_field

enum class StaffMessage {
    start, session, state, focus, close,
    // The toolbar's changes.
    staff_mode, staff_layout_mode, show_beat_grid, show_note_durations, show_upcoming_preview,
    show_advanced_score, staff_score_zoom,
    dock, closed, unknown,
};
inline constexpr MessageKinds<StaffMessage> STAFF_MESSAGES{{{
    {StaffMessage::start, "start"},
    {StaffMessage::session, "session"},
    {StaffMessage::state, "state"},
    {StaffMessage::focus, FOCUS_MESSAGE},
    {StaffMessage::close, CLOSE_MESSAGE},
    // A toolbar change is named as the state's field it changes, but for the zoom.
    {StaffMessage::staff_mode, staff_field::STAFF_MODE},
    {StaffMessage::staff_layout_mode, staff_field::STAFF_LAYOUT_MODE},
    {StaffMessage::show_beat_grid, staff_field::SHOW_BEAT_GRID},
    {StaffMessage::show_note_durations, staff_field::SHOW_NOTE_DURATIONS},
    {StaffMessage::show_upcoming_preview, staff_field::SHOW_UPCOMING_PREVIEW},
    {StaffMessage::show_advanced_score, staff_field::SHOW_ADVANCED_SCORE},
    {StaffMessage::staff_score_zoom, "staff_score_zoom"},
    {StaffMessage::dock, "dock"},
    {StaffMessage::closed, CLOSED_MESSAGE},
}}};

MessageValue note_to_message(const PlayerNote& note);
std::optional<PlayerNote> note_from_message(const MessageValue& value);
MessageList notes_to_message(const NoteList& notes);
// Entries that are not notes are skipped; the result is sorted as the note index expects.
NoteList notes_from_message(const MessageValue* value);
MessageList beat_markers_to_message(const std::vector<BeatMarker>& markers);
std::vector<BeatMarker> beat_markers_from_message(const MessageValue* value);
// Track index (whole-number key) -> [r, g, b].
MessageMap track_colors_to_message(const TrackColorMap& colors);
TrackColorMap track_colors_from_message(const MessageValue* value);

// The messages as their senders put them.
WindowMessage staff_start_command();
// A toolbar change: `kind` is one of the toolbar's kinds above.
WindowMessage staff_value_event(StaffMessage kind, MessageValue value);
WindowMessage staff_dock_event();
WindowMessage staff_closed_event();

}  // namespace arvolin
