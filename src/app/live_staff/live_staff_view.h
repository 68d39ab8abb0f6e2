// What the detached Live Grand Staff window draws: the song it was sent and the view state the
// main window's "state" messages set (and its toolbar changes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/view/player_view.h"
#include "engine/note_index.h"
#include "engine/song.h"
#include "engine/track_guidance.h"

namespace arvolin {

struct StaffWindowView {
    std::shared_ptr<const TrackRuntime> runtime = std::make_shared<TrackRuntime>();
    std::vector<BeatMarker> beat_markers;
    double visual_time = 0.0;
    NoteList active_notes;
    TrackColorMap track_colors;
    std::string staff_mode = first_player_view().staff_mode;
    // Expanded until the main window's first state says otherwise.
    std::string staff_layout_mode = std::string(STAFF_LAYOUT_EXPANDED);
    bool show_beat_grid = first_player_view().show_staff_beat_grid;
    bool show_note_durations = first_player_view().show_staff_note_durations;
    bool show_upcoming_preview = first_player_view().show_staff_upcoming_preview;
    bool show_advanced_score = first_player_view().show_advanced_score;
    int ticks_per_beat = 480;
    double score_zoom = first_player_view().staff_score_zoom;
};

}  // namespace arvolin
