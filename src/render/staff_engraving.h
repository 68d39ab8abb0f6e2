// Advanced engraving of the live staff: duration classes, engraved heads, stems, flags, beams and
// triplet marks. The beam layout is planned as plain data first, then drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/palette.h"
#include "engine/song.h"
#include "render/canvas.h"
#include "render/staff.h"
#include "render/text.h"

namespace arvolin {

inline constexpr Rgb STAFF_SCORE_INACTIVE_COLOR{224, 231, 249};

// How one note is engraved.
struct NoteGlyphStyle {
    std::string name = "quarter";
    bool filled = true;
    bool stem = true;
    int flags = 0;  // flags of an unbeamed note, beams of a beamed one
    bool dotted = false;
    std::optional<int> tuplet;
    double quarter_units = 1.0;    // classifier only: measured length in quarters
    double target_quarters = 1.0;  // classifier only: the chosen row's length
    int dots = 0;                  // notated style only
    std::optional<std::string> tuplet_actual;
    std::optional<std::string> tuplet_normal;
};

// Unusable values (0, negative zero, NaN, infinity) count as 480; the result is at least 1.
double staff_ticks_per_beat(double ticks_per_beat);

// Duration class from a tick length; a missing tick counts as a quarter.
NoteGlyphStyle _advanced_score_duration_style(std::optional<double> start_tick,
                                              std::optional<double> end_tick,
                                              double ticks_per_beat);
NoteGlyphStyle _advanced_score_duration_style(const PlayerNote& note, double ticks_per_beat);

// The fields of a notated score note that the engraving reads.
struct StaffBeamMark {
    std::optional<int> number;  // 1 when absent
    std::string type;
};
struct StaffReviewNote {
    std::string notated_type;
    std::optional<double> start_tick;
    std::optional<double> end_tick;
    std::optional<int> dot_count;
    std::optional<std::string> tuplet_actual;
    std::optional<std::string> tuplet_normal;
    std::string accidental;
    std::optional<double> alter;
    std::vector<StaffBeamMark> beams;
};

NoteGlyphStyle _review_note_style(const StaffReviewNote& note, double ticks_per_beat);
// "#", "b", "♮", "x", "bb" or "".
std::string _review_accidental_text(const StaffReviewNote& note);
// Type of the first beam numbered 1, trimmed and lower-cased, or "".
std::string _review_primary_beam_type(const StaffReviewNote& note);

// What an engraved head answers.
struct AdvancedNoteGlyph {
    int x = 0;
    int y = 0;
    Rgb color;
    Rgb outline;
    int pitch = 60;
    StaffClef clef = StaffClef::treble;
    int bottom_line_y = 0;
    int line_spacing = 7;
    int track_index = 0;
    double start = 0.0;
    std::optional<std::int64_t> start_tick;
    NoteGlyphStyle style;
    double scale = 1.0;
    // Drawn head (outer ellipse), for hit regions.
    Rect head_rect;
};

struct AdvancedStemGroup {
    int track_index = 0;
    StaffClef clef = StaffClef::treble;
    std::optional<std::int64_t> start_tick;
    double start = 0.0;
    int x = 0;
    double scale = 1.0;
    int bottom_line_y = 0;
    int line_spacing = 7;
    std::vector<int> ys;
    std::vector<Rgb> colors;
    std::vector<NoteGlyphStyle> styles;
    int gid = 0;
    Rgb color;
    int flags = 0;
    bool has_stem = false;
    std::optional<int> tuplet;
    bool up = true;  // direction
    int stem_x = 0;
    int attach_y = 0;
    int default_end_y = 0;
};

struct AdvancedBeamRun {
    std::vector<int> groups;  // gids, left to right
    bool up = true;
    double scale = 1.0;
    int stem_width = 2;
    int beam_width = 4;
    int beam_gap = 6;
    int x0 = 0;
    double first_end_y = 0.0;
    double slope = 0.0;
    double shift = 0.0;
    int max_flags = 1;
    double beam_y(double x) const { return first_end_y + slope * (x - x0) + shift; }
};

// One straight stroke of the plan: a stem or a beam segment (level 1 is the primary beam).
struct AdvancedStroke {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width = 1;
    Rgb color;
    int level = 0;  // 0 for stems
};

struct AdvancedTripletMark {
    int x = 0;
    int y = 0;  // centre of the "3"
    Rgb color;
};

struct AdvancedBeamPlan {
    std::vector<AdvancedStemGroup> groups;  // chord groups in first-seen order (index = gid)
    std::vector<int> unbeamed;              // gids of stemmed groups outside every beam run
    std::vector<AdvancedBeamRun> runs;
    std::vector<AdvancedTripletMark> triplets;
    std::vector<AdvancedStroke> stems;  // every stem, unbeamed and beamed
    std::vector<AdvancedStroke> beams;  // beam segments between neighbouring stems
};

// Chord groups, beam runs and triplet marks of one frame's heads (no drawing).
AdvancedBeamPlan plan_advanced_score_stems_and_beams(const std::vector<AdvancedNoteGlyph>& glyphs,
                                                     double ticks_per_beat);

// STAFF_SCORE_INACTIVE_COLOR for none, else the channel means.
Rgb _advanced_group_color(const std::vector<Rgb>& colors);

// Where a chord puts one of its heads: a second's other head sits across the stem (head_dx), and
// the sharps of one chord stand in staggered columns (sharp_x, the sign's left strokes).
struct AdvancedHeadPlacement {
    int head_dx = 0;
    std::optional<int> sharp_x;
};

// One head of a chord to place: its height and whether it carries a sharp.
struct AdvancedChordHead {
    int pitch = 60;
    StaffClef clef = StaffClef::treble;
    double bottom_line_y = 0.0;
    double line_spacing = 7.0;
    double note_x = 0.0;
    double scale = 1.0;
    bool whole = false;
    int track_index = 0;
    std::optional<std::int64_t> start_tick;
    double start = 0.0;
};
// Placements for the heads of one frame, grouped into chords as the stem plan groups them (track,
// clef and onset) and stemmed the same way (up when the mean head lies on or below the middle
// line): the lower head of a second on the left of the stem, the upper on the right; sharps
// from the top down, each in the rightmost column where it touches no other.
std::vector<AdvancedHeadPlacement> plan_advanced_chord_heads(const std::vector<AdvancedChordHead>& heads);

// Ledger lines, sharp, head and dot (no stem) of one note.
AdvancedNoteGlyph _draw_advanced_score_notehead(Picture& surface, const PlayerNote& note,
                                                StaffClef clef, double bottom_line_y,
                                                double line_spacing, double note_x, Rgb color,
                                                std::optional<Rgb> outline_color,
                                                double note_scale,
                                                const NoteGlyphStyle& duration_style,
                                                const AdvancedHeadPlacement& placement = {});
// The same for a note given by pitch, track and start (score views of notated music).
AdvancedNoteGlyph _draw_advanced_score_notehead(Picture& surface, int pitch, int track_index,
                                                double start,
                                                std::optional<std::int64_t> start_tick,
                                                StaffClef clef, double bottom_line_y,
                                                double line_spacing, double note_x, Rgb color,
                                                std::optional<Rgb> outline_color,
                                                double note_scale,
                                                const NoteGlyphStyle& duration_style,
                                                const AdvancedHeadPlacement& placement = {});

// Flags of one stem whose end is default_end_y; they stand right of the stem either way.
void _draw_advanced_flag(Picture& surface, const AdvancedStemGroup& group);
// Stem and flags of one head of the keyboard view.
void _draw_advanced_keyboard_stem_and_flag(Picture& surface, const AdvancedNoteGlyph& glyph);
// Chord stems, flags, beams and triplet marks of all heads of one score-view frame.
void _draw_advanced_score_stems_and_beams(Picture& surface,
                                          const std::vector<AdvancedNoteGlyph>& glyphs,
                                          double ticks_per_beat, const Font& annotation_font);
// Draws a plan made by plan_advanced_score_stems_and_beams.
void draw_advanced_beam_plan(Picture& surface, const AdvancedBeamPlan& plan,
                             const Font& annotation_font);

}  // namespace arvolin
