/*
 * Converts between MIDI note numbers and written pitches (letter, alteration, octave), and keeps a
 * score note's written pitch in step with the number it sounds. Checks run through
 * review_spelling_key, which turns a spelling back into a number: a spelling that gives the note's
 * own number is kept, another is replaced from the number. Replacements start from a sharps-only
 * table, which flat keys then respell. Nothing is shared between calls but constant tables;
 * changes go into the ScoreNote passed in.
 */
#include "sheet/score.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/pitch.h"

namespace arvolin {

namespace {

// A spelling as the tables give it, before it becomes a PitchSpelling.
struct SpellingOf {
    const char* step;
    int alter;
    int octave;
};

// The clamp comes before the remainder, since a negative number would index outside the tables.
// Note 61 gives C, 1 and 61 / 12 - 1 = 4, so C#4; note 130 is treated as 127, G9.
SpellingOf spelling_from_midi(std::int64_t midi_note) {
    static constexpr const char* STEPS[12] = {"C", "C", "D", "D", "E", "F", "F", "G", "G", "A", "A", "B"};
    static constexpr int ALTERS[12] = {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0};
    const int note = static_cast<int>(std::clamp<std::int64_t>(midi_note, 0, 127));
    return {STEPS[note % 12], ALTERS[note % 12], note / 12 - 1};
}

}  // namespace

PitchSpelling review_pitch_metadata_from_midi(std::int64_t midi_note) {
    const SpellingOf s = spelling_from_midi(midi_note);
    return {s.step, s.alter, s.octave};
}

// ---- spelling --------------------------------------------------------------------------------

namespace {

int letter_index(char letter) {
    switch (letter) {
        case 'C': case 'c': return 0;
        case 'D': case 'd': return 1;
        case 'E': case 'e': return 2;
        case 'F': case 'f': return 3;
        case 'G': case 'g': return 4;
        case 'A': case 'a': return 5;
        case 'B': case 'b': return 6;
        default: return -1;
    }
}

constexpr int LETTER_SEMITONE[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr const char* LETTERS[7] = {"C", "D", "E", "F", "G", "A", "B"};

}  // namespace

// B with alter 1 in octave 3 gives (3 + 1) * 12 + 11 + 1 = 60, the same key as C4. The range test
// is negated so that a NaN alteration fails it too, before the cast to int. The result may lie
// outside 0 to 127.
std::optional<int> review_spelling_key(std::string_view step, double alter, std::int64_t octave) {
    if (step.size() != 1) return std::nullopt;
    const int letter = letter_index(step[0]);
    // A whole alteration within two semitones (told without a call: it fits an int once in range).
    if (letter < 0 || !(alter >= -2.0 && alter <= 2.0) || static_cast<double>(static_cast<int>(alter)) != alter) {
        return std::nullopt;
    }
    if (octave < -10 || octave > 20) return std::nullopt;
    return static_cast<int>((octave + 1) * 12 + LETTER_SEMITONE[letter] + static_cast<int>(alter));
}

namespace {

// The returned step points into the constant tables, never into the note's own string, so the
// caller may overwrite note.step while holding it. A lower-case letter comes back as a capital.
SpellingOf note_spelling(const ScoreNote& note) {
    const std::optional<int> key = review_spelling_key(note.step, note.alter, note.octave);
    if (key && *key == note.note) {
        return {LETTERS[letter_index(note.step[0])], static_cast<int>(note.alter), static_cast<int>(note.octave)};
    }
    return spelling_from_midi(note.note);
}

void set_spelling(ScoreNote& note, std::string_view step, int alter, int octave) {
    if (note.step != step) note.step = step;
    note.alter = alter;
    // Goes with the int just stored in the double alter; a flag left from a fractional value would
    // no longer match it.
    note.alter_whole = true;
    note.octave = octave;
}

void set_spelling(ScoreNote& note, const PitchSpelling& spelling) {
    set_spelling(note, spelling.step, spelling.alter, spelling.octave);
}

}  // namespace

PitchSpelling review_note_spelling(const ScoreNote& note) {
    const SpellingOf s = note_spelling(note);
    return {s.step, s.alter, s.octave};
}

void review_spell_note(ScoreNote& note) {
    const SpellingOf s = note_spelling(note);
    set_spelling(note, s.step, s.alter, s.octave);
}

void review_spell_note_as(ScoreNote& note, const PitchSpelling& spelling, std::int64_t fifths) {
    const std::optional<int> key = review_spelling_key(spelling.step, spelling.alter, spelling.octave);
    if (key && *key == note.note) {
        set_spelling(note, {LETTERS[letter_index(spelling.step[0])], spelling.alter, spelling.octave});
    } else {
        set_spelling(note, review_pitch_spelling_for_key(note.note, fifths));
    }
}

PitchSpelling review_pitch_spelling_for_key(std::int64_t midi_note, std::int64_t fifths) {
    PitchSpelling sharp = review_pitch_metadata_from_midi(midi_note);
    // Zero fifths counts as a sharp key. With fifths -1, note 61 turns from C#4 into Db4, while 60
    // has no alteration and returns here.
    if (fifths >= 0 || sharp.alter == 0) return sharp;
    // The flat of the next letter up; B sharp never arises, so the octave stays.
    const int letter = letter_index(sharp.step[0]);
    return {LETTERS[letter + 1], -1, sharp.octave};
}

std::int64_t review_key_fifths_at(const ArvolinScore& score, std::int64_t tick) {
    std::int64_t fifths = 0;
    std::int64_t best_tick = 0;
    bool found = false;
    for (const ScoreKeySignature& key : score.key_signatures) {
        if (key.tick > tick) continue;
        // The list may be in any order; of two signatures on one tick the later entry wins.
        // Without found, a first signature at a negative tick would lose to the initial 0.
        if (!found || key.tick >= best_tick) {
            fifths = key.fifths;
            best_tick = key.tick;
            found = true;
        }
    }
    return fifths;
}

std::string review_spelling_name(const PitchSpelling& spelling) {
    std::string name = spelling.step;
    // Only exactly 2 becomes "x": F with 2 in octave 4 is "Fx4", but 3 gives "F###4" and B with -2
    // in octave 3 gives "Bbb3".
    if (spelling.alter == 2) name += "x";
    else if (spelling.alter > 0) name += std::string(static_cast<std::size_t>(spelling.alter), '#');
    else if (spelling.alter < 0) name += std::string(static_cast<std::size_t>(-spelling.alter), 'b');
    return name + std::to_string(spelling.octave);
}

std::optional<PitchSpelling> review_spelling_from_note_name(std::string_view text) {
    try {
        const NoteNameParts parts = review_note_name_parts(text);
        // Bounded before the octave is narrowed to int.
        if (std::abs(parts.octave) > 20) return std::nullopt;
        return PitchSpelling{std::string(1, parts.letter), parts.accidental, static_cast<int>(parts.octave)};
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace arvolin
