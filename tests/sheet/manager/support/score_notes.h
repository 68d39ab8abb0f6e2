// Score notes as the manager's tests write them: a quarter (or the given type) on a staff.
#pragma once

#include <cstdint>

#include "sheet/score.h"

namespace arvolin::testing {

inline ScoreNote make_note(std::int64_t id, int pitch, std::int64_t start, std::int64_t length,
                           std::int64_t staff = 1, const char* type = "quarter") {
    ScoreNote note;
    note.note_id = id;
    note.note = pitch;
    note.start_tick = start;
    note.end_tick = start + length;
    note.staff = staff;
    note.notated_type = type;
    return note;
}

}  // namespace arvolin::testing
