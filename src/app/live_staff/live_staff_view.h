// What the detached Live Grand Staff window draws: the song it was sent and the view state the
// main window's "state" messages set (and its toolbar changes).
#pragma once

#include <memory>
#include <string>
#include <vector>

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
    std::string staff_mode = "keyboard";
    std::string staff_layout_mode = "expanded";
    bool show_beat_grid = true;
    bool show_note_durations = true;
    bool show_upcoming_preview = true;
    bool show_advanced_score = false;
    int ticks_per_beat = 480;
    double score_zoom = 1.0;
};

}  // namespace arvolin
