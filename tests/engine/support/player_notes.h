// One builder of a song's notes for the tests, by named fields:
// make_note({.key = 64, .start = 1.0, .end = 1.5, .track = 1}).
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/song.h"

namespace arvolin::test {

struct NoteFields {
    int key = 60;
    double start = 0.0;
    double end = 0.0;
    int velocity = 100;
    int track = 0;
    NoteHand hand = NoteHand::none;
    // When set, the note's ticks follow from its times at this many ticks a second.
    double ticks_per_second = 0.0;
};

inline PlayerNote make_note(const NoteFields& fields) {
    PlayerNote note;
    note.note = fields.key;
    note.start = fields.start;
    note.end = fields.end;
    if (fields.ticks_per_second > 0.0) {
        note.start_tick = static_cast<std::int64_t>(std::llround(fields.start * fields.ticks_per_second));
        note.end_tick = static_cast<std::int64_t>(std::llround(fields.end * fields.ticks_per_second));
    }
    note.velocity = fields.velocity;
    note.track_index = fields.track;
    note.hand = fields.hand;
    return note;
}

}  // namespace arvolin::test
