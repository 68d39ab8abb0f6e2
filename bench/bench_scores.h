// The 2,000-note score the manager benchmarks show: two staves of beamed eighths.
#pragma once

#include "sheet/manager/manager_window_app.h"
#include "sheet/score.h"

namespace arvolin::bench {

inline ManagerStartup two_thousand_note_project() {
    ArvolinScore score;
    for (int i = 0; i < 2000; ++i) {
        ScoreNote note;
        note.note_id = i + 1;
        note.staff = i % 3 == 0 ? 2 : 1;
        note.note = note.staff == 1 ? 60 + (i * 5) % 24 : 36 + (i * 7) % 24;
        note.start_tick = (i / 2) * 240;
        note.end_tick = note.start_tick + 240;
        note.notated_type = "eighth";
        ScoreBeam beam;
        beam.type = i % 4 < 2 ? "begin" : "end";
        note.beams.push_back(beam);
        score.notes.push_back(note);
    }
    ManagerStartup startup;
    startup.edited_score = score_to_json(review_prepare_score(score));
    startup.source_filename = "/tmp/bench-piece.musicxml";
    return startup;
}

}  // namespace arvolin::bench
