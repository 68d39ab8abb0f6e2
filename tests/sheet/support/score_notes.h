// One builder of score notes for the sheet tests, by named fields:
// make_note({.id = 3, .staff = 2, .key = 43, .start = 480, .end = 960, .type = "quarter"}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sheet/score.h"

namespace arvolin::testing {

struct ScoreNoteFields {
    std::int64_t id = 0;
    std::string part = "P1";  // its id and its name
    std::int64_t staff = 1;
    int key = 60;
    std::int64_t start = 0;
    std::int64_t end = 0;
    int velocity = DEFAULT_SCORE_VELOCITY;
    std::optional<std::string> type{};
};

inline ScoreNote make_note(const ScoreNoteFields& fields) {
    ScoreNote note;
    note.note_id = fields.id;
    note.part_id = fields.part;
    note.part_name = fields.part;
    note.staff = fields.staff;
    note.note = fields.key;
    note.start_tick = fields.start;
    note.end_tick = fields.end;
    note.velocity = fields.velocity;
    note.notated_type = fields.type;
    return note;
}

}  // namespace arvolin::testing
