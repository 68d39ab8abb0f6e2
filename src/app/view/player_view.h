// The player's levels and view switches with their first values, apart from the player itself, so
// that the tool windows' children know the view without the whole player.
#pragma once

#include <string>

#include "engine/playback_clock.h"
#include "engine/synth.h"
#include "render/impact_effects.h"
#include "render/staff_views.h"

namespace arvolin {

inline constexpr int INITIAL_VOLUME = 80;

// The levels and view switches that the options table (app/view/view_options.h) describes,
// each with its first value; the table and the windows' copies start from these. The switches of
// the staff drawing start as its display does.
struct PlayerView {
    int volume_percent = INITIAL_VOLUME;
    double playback_speed = INITIAL_SPEED;
    int polyphony = DEFAULT_POLYPHONY;
    std::string staff_mode = std::string(STAFF_MODE_KEYBOARD);
    std::string staff_layout_mode = std::string(STAFF_LAYOUT_COMPACT);
    bool show_hand_guidance = true;
    bool show_keyboard_vfx = true;
    std::string keyboard_vfx_preset = std::string(DEFAULT_KEYBOARD_VFX_PRESET);
    bool show_grand_staff = true;
    bool show_staff_beat_grid = LiveStaffDisplay{}.show_beat_grid;
    bool show_staff_note_durations = LiveStaffDisplay{}.show_note_durations;
    bool show_staff_upcoming_preview = LiveStaffDisplay{}.show_upcoming_preview;
    bool show_advanced_score = LiveStaffDisplay{}.show_advanced_score;
    double staff_score_zoom = LiveStaffDisplay{}.score_zoom;
};

// The view as a player starts.
const PlayerView& first_player_view();

}  // namespace arvolin
