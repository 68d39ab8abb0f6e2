/*
 * Turns note lengths, pitches and staff positions into drawn noteheads, stems, flags, beams and
 * triplet digits. A frame first gets a style per note, from ticks or from notated fields;
 * plan_advanced_chord_heads then gives the placements that the notehead function takes. Each drawn
 * head returns an AdvancedNoteGlyph, and the whole set of glyphs goes to
 * plan_advanced_score_stems_and_beams, which lays out strokes as plain data for
 * draw_advanced_beam_plan. The keyboard view skips that plan and stems each glyph on its own. Both
 * planners must group heads into chords and choose stem directions by the same rules, or shifted
 * heads land on the wrong side of their stems.
 */
#include "render/staff_engraving.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <tuple>

#include "engine/text.h"

#include "render/drawing_kit.h"
#include "render/staff_stamp.h"

namespace arvolin {

namespace {

// A class that a measured length can fall into; quarters is both the value matched against and the
// divisor that makes the error relative.
struct DurationRow {
    double quarters;
    const char* name;
    bool filled;
    bool stem;
    int flags;
    bool dotted;
    bool triplet;
};

// Order matters: the classifier takes the first row as the whole note and the last as the 32nd for
// its cut-offs, and on equal errors the earlier, longer row wins.
constexpr std::array<DurationRow, 14> DURATION_ROWS{{
    {4.0, "whole", false, false, 0, false, false},
    {3.0, "dotted half", false, true, 0, true, false},
    {2.0, "half", false, true, 0, false, false},
    {1.5, "dotted quarter", true, true, 0, true, false},
    {1.0, "quarter", true, true, 0, false, false},
    {0.75, "dotted eighth", true, true, 1, true, false},
    {2.0 / 3.0, "quarter triplet", true, true, 0, false, true},
    {0.5, "eighth", true, true, 1, false, false},
    {0.375, "dotted sixteenth", true, true, 2, true, false},
    {1.0 / 3.0, "eighth triplet", true, true, 1, false, true},
    {0.25, "sixteenth", true, true, 2, false, false},
    {0.1875, "dotted 32nd", true, true, 3, true, false},
    {1.0 / 6.0, "sixteenth triplet", true, true, 2, false, true},
    {0.125, "32nd", true, true, 3, false, false},
}};

// A written note value without dot or tuplet, since notated notes carry those in fields of their
// own.
struct NotatedRow {
    const char* name;
    double quarters;
    bool filled;
    bool stem;
    int flags;
};

// Keep the 64th last: the length-based fallback in _review_note_style leaves out the final row, so
// a 64th is reached only by its name.
constexpr std::array<NotatedRow, 7> NOTATED_ROWS{{
    {"whole", 4.0, false, false, 0},
    {"half", 2.0, false, true, 0},
    {"quarter", 1.0, true, true, 0},
    {"eighth", 0.5, true, true, 1},
    {"16th", 0.25, true, true, 2},
    {"32nd", 0.125, true, true, 3},
    {"64th", 0.0625, true, true, 4},
}};


// NaN and infinity give the minimum, because std::clamp would pass NaN through. The minimum must
// not exceed STAFF_MAX_SCALE, which std::clamp requires.
double safe_scale(double value, double minimum) {
    return std::isfinite(value) ? std::clamp(value, minimum, STAFF_MAX_SCALE) : minimum;
}

Point pt(double x, double y) { return Point{x, y}; }

}  // namespace

// Keeps every later division by this value finite: 0 and NaN become 480, while a negative value or
// a fraction such as 0.5 is raised to 1.
double staff_ticks_per_beat(double ticks_per_beat) {
    if (!std::isfinite(ticks_per_beat) || ticks_per_beat == 0.0) return 480.0;
    return std::max(1.0, ticks_per_beat);
}

// Picks the row with the smallest relative error, so short and long values are judged in
// proportion. For 288 ticks at 480 per beat q is 0.6: the quarter triplet errs by 0.1, the eighth
// and the dotted eighth by 0.2 each, so the triplet wins.
NoteGlyphStyle _advanced_score_duration_style(std::optional<double> start_tick,
                                              std::optional<double> end_tick,
                                              double ticks_per_beat) {
    const double tpb = staff_ticks_per_beat(ticks_per_beat);
    double q = 1.0;
    if (start_tick && end_tick) {
        const double length = (*end_tick - *start_tick) / tpb;
        // Zero or reversed lengths are lifted to 0.03 and so end as a 32nd; a length that is not
        // finite is treated like a missing tick, as one quarter.
        q = std::isfinite(length) ? std::max(0.03, length) : 1.0;
    }
    std::size_t best = 0;
    double best_error = 0.0;
    for (std::size_t i = 0; i < DURATION_ROWS.size(); ++i) {
        const double error =
            std::abs(q - DURATION_ROWS[i].quarters) / std::max(0.05, DURATION_ROWS[i].quarters);
        // The first row is taken unconditionally, which gives best_error a real value before any
        // comparison uses it.
        if (i == 0 || error < best_error) {
            best = i;
            best_error = error;
        }
    }
    if (q >= 3.55) best = 0;
    // This cut-off can overrule the error search. At q = 0.144 the sixteenth triplet errs by about
    // 0.136 and the 32nd by 0.152, yet the 32nd is chosen.
    if (q < 0.145) best = DURATION_ROWS.size() - 1;
    const DurationRow& row = DURATION_ROWS[best];
    NoteGlyphStyle style;
    style.name = row.name;
    style.filled = row.filled;
    style.stem = row.stem;
    style.flags = row.flags;
    style.dotted = row.dotted;
    // Left empty for other rows; the beam planner looks for exactly 3 here when it decides on a
    // triplet mark.
    if (row.triplet) style.tuplet = 3;
    style.quarter_units = q;
    style.target_quarters = row.quarters;
    return style;
}

NoteGlyphStyle _advanced_score_duration_style(const PlayerNote& note, double ticks_per_beat) {
    return _advanced_score_duration_style(static_cast<double>(note.start_tick),
                                          static_cast<double>(note.end_tick), ticks_per_beat);
}

// The written type decides when it matches a row after trimming and lower-casing; the ticks are
// consulted only for an unknown or empty type. Dots and tuplets come from the note's own fields in
// both cases, never from the measured length.
NoteGlyphStyle _review_note_style(const StaffReviewNote& note, double ticks_per_beat) {
    const std::string type = ascii_lower(ascii_trimmed(note.notated_type));
    const NotatedRow* chosen = nullptr;
    for (const NotatedRow& row : NOTATED_ROWS) {
        if (type == row.name) chosen = &row;
    }
    if (chosen == nullptr) {
        const double tpb = staff_ticks_per_beat(ticks_per_beat);
        // A missing tick counts as 0 here, unlike in the tick classifier. With both missing the
        // length is 0, is lifted to 0.03 and selects the 32nd.
        double q = (note.end_tick.value_or(0.0) - note.start_tick.value_or(0.0)) / tpb;
        q = std::isfinite(q) ? std::max(0.03, q) : 1.0;
        // Rows run longest first, so a strict comparison gives a tie to the longer value.
        double best = 0.0;
        // The distance is absolute, not relative, and the bound stops before the 64th. A q of 0.75
        // lies 0.25 from both the quarter and the eighth and becomes a quarter.
        for (std::size_t i = 0; i + 1 < NOTATED_ROWS.size(); ++i) {
            const double d = std::abs(q - NOTATED_ROWS[i].quarters);
            if (chosen == nullptr || d < best) {
                chosen = &NOTATED_ROWS[i];
                best = d;
            }
        }
    }
    NoteGlyphStyle style;
    style.name = chosen->name;
    style.filled = chosen->filled;
    style.stem = chosen->stem;
    style.flags = chosen->flags;
    // Both lengths hold the row's plain value, without dots or tuplet ratio, even when the row was
    // found from ticks.
    style.quarter_units = chosen->quarters;
    style.target_quarters = chosen->quarters;
    style.dots = std::max(0, note.dot_count.value_or(0));
    style.dotted = style.dots > 0;
    // These tests keep std::stoi from throwing: empty text is refused, since all_of accepts it,
    // and nine digits at most stay within a 32-bit int. Text such as "3:2" leaves tuplet empty but
    // is still copied to tuplet_actual below.
    if (note.tuplet_actual && !note.tuplet_actual->empty() &&
        std::all_of(note.tuplet_actual->begin(), note.tuplet_actual->end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        note.tuplet_actual->size() <= 9) {
        style.tuplet = std::stoi(*note.tuplet_actual);
    }
    style.tuplet_actual = note.tuplet_actual;
    style.tuplet_normal = note.tuplet_normal;
    return style;
}

// A recognised accidental name takes precedence over alter. Otherwise alter is rounded to whole
// semitones and only -2, -1, 1 and 2 give a sign, so a natural can come from the name alone.
std::string _review_accidental_text(const StaffReviewNote& note) {
    const std::string a = ascii_lower(ascii_trimmed(note.accidental));
    if (a == "sharp") return "#";
    if (a == "flat") return "b";
    if (a == "natural") return "\u266E";
    if (a == "double-sharp" || a == "sharp-sharp") return "x";
    if (a == "double-flat") return "bb";
    switch (nearest_int(note.alter.value_or(0.0))) {
        case 2: return "x";
        case 1: return "#";
        case -1: return "b";
        case -2: return "bb";
        default: return "";
    }
}

std::string _review_primary_beam_type(const StaffReviewNote& note) {
    for (const StaffBeamMark& beam : note.beams) {
        // The first match ends the search even if its type is blank; later beams with the same
        // number are not looked at.
        if (beam.number.value_or(1) == 1) return ascii_lower(ascii_trimmed(beam.type));
    }
    return "";
}

// Rounds once per channel after averaging, so the order of the colours does not shift the result.
// The empty case must return first, as it would divide by zero.
Rgb _advanced_group_color(const std::vector<Rgb>& colors) {
    if (colors.empty()) return STAFF_SCORE_INACTIVE_COLOR;
    double r = 0, g = 0, b = 0;
    for (const Rgb& c : colors) {
        r += c.r;
        g += c.g;
        b += c.b;
    }
    const double n = static_cast<double>(colors.size());
    return Rgb{nearest_int(r / n), nearest_int(g / n), nearest_int(b / n)};
}

// ---------------------------------------------------------------------------------------------
// Heads

AdvancedNoteGlyph _draw_advanced_score_notehead(Picture& surface, int pitch, int track_index,
                                                double start,
                                                std::optional<std::int64_t> start_tick,
                                                StaffClef clef, double bottom_line_y,
                                                double line_spacing, double note_x, Rgb color,
                                                std::optional<Rgb> outline_color,
                                                double note_scale,
                                                const NoteGlyphStyle& duration_style,
                                                const AdvancedHeadPlacement& placement) {
    const double v = safe_scale(note_scale, 0.8);
    const int step = staff_step_for_pitch(pitch, clef);
    const double half = line_spacing / 2.0;
    // Each step is half a line space and y grows downward, so higher notes get a smaller y. With
    // the bottom line at 100, spacing 8 and step 3, the head is centred at 88.
    const int note_y = nearest_int(bottom_line_y - step * half);
    const int column_x = nearest_int(note_x);
    // Ledger lines, head and dot follow this shifted x, while the fallback sharp and the returned
    // glyph.x stay with the column, so that all heads of a chord share one stem position.
    const int x = column_x + placement.head_dx;  // the head as drawn
    const Rgb fill{clamp_component(color.r), clamp_component(color.g), clamp_component(color.b)};

    // Half the length of a ledger line. At scale 1 it reaches 11 pixels each way, past a head that
    // extends 8, or 9 for a whole note.
    const int ledger = std::max(11, nearest_int(11.0 * v));
    const int ledger_width = std::max(1, nearest_int(v));
    for (int y : staff_ledger_line_ys(step, bottom_line_y, line_spacing)) {
        staff_line(surface, pt(x - ledger, y), pt(x + ledger, y), opaque(STAFF_LEDGER_COLOR),
                          ledger_width);
    }
    if (staff_is_sharp_pitch_class(pitch)) {
        // Without a planned position the sign stands 18 scaled pixels left of the column, the same
        // place as the first sharp column of a chord with no head shifted left.
        _draw_staff_sharp(surface, placement.sharp_x.value_or(column_x - nearest_int(18.0 * v)), note_y, fill, v);
    }
    const bool whole = duration_style.name == "whole";
    // The outer size must follow the same formula as head_w in plan_advanced_chord_heads, which
    // shifts heads by this width. At scale 1 a filled head is 16 by 10 with a 12 by 6 centre,
    // leaving a 2 pixel outline.
    const int ow = std::max(16, nearest_int((whole ? 18.0 : 16.0) * v));
    const int oh = std::max(10, nearest_int((whole ? 11.0 : 10.0) * v));
    const int iw = std::max(12, nearest_int((whole ? 14.0 : 12.0) * v));
    const int ih = std::max(6, nearest_int(6.0 * v));
    const Rect outer{x - ow / 2, note_y - oh / 2, ow, oh};
    const Rect inner{x - iw / 2, note_y - ih / 2, iw, ih};
    const Rgb outline = outline_color ? Rgb{clamp_component(outline_color->r),
                                            clamp_component(outline_color->g),
                                            clamp_component(outline_color->b)}
                                      : STAFF_NOTE_OUTLINE_COLOR;
    // The outline goes down first as a full ellipse and the centre is painted over it, so what
    // stays visible is its rim.
    stamp_ellipse(surface, outer, opaque(outline));
    if (duration_style.filled) {
        stamp_ellipse(surface, inner, opaque(fill));
    } else {
        // The panel colour hides the outline ellipse and any ledger line inside the hollow head;
        // the ring then adds the note's colour just inside the rim.
        stamp_ellipse(surface, inner, opaque(PANEL_COLOR));
        stamp_ellipse_ring(surface, outer.inflated(-1, -1), opaque(fill),
                           std::max(2, nearest_int(2.0 * v)));
    }
    if (duration_style.dotted) {
        const int radius = std::max(2, nearest_int(2.0 * v));
        // Measured from the right edge of the shifted head, so the dot keeps its distance at both
        // head widths; it is also raised by about one pixel at scale 1.
        const int dot_x = x + ow / 2 + std::max(4, nearest_int(4.0 * v));
        const int dot_y = note_y - std::max(0, nearest_int(v));
        stamp_disc(surface, dot_x, dot_y, radius, opaque(fill));
    }
    AdvancedNoteGlyph glyph;
    glyph.x = column_x;  // stems stand by the chord's column
    glyph.y = note_y;
    glyph.color = fill;
    glyph.outline = outline;
    glyph.pitch = pitch;
    glyph.clef = clef;
    // The beam planner works out the middle line from these rounded values.
    // plan_advanced_chord_heads rounds them the same way before choosing a direction, and the two
    // must stay in step.
    glyph.bottom_line_y = nearest_int(bottom_line_y);
    glyph.line_spacing = nearest_int(line_spacing);
    glyph.track_index = track_index;
    glyph.start = start;
    glyph.start_tick = start_tick;
    glyph.style = duration_style;
    glyph.scale = v;
    // Includes head_dx, so the region matches the head as drawn even when x names the chord's
    // column.
    glyph.head_rect = outer;
    return glyph;
}

AdvancedNoteGlyph _draw_advanced_score_notehead(Picture& surface, const PlayerNote& note,
                                                StaffClef clef, double bottom_line_y,
                                                double line_spacing, double note_x, Rgb color,
                                                std::optional<Rgb> outline_color,
                                                double note_scale,
                                                const NoteGlyphStyle& duration_style,
                                                const AdvancedHeadPlacement& placement) {
    return _draw_advanced_score_notehead(surface, note.note, note.track_index, note.start,
                                         note.start_tick, clef, bottom_line_y, line_spacing,
                                         note_x, color, outline_color, note_scale,
                                         duration_style, placement);
}

// The result runs parallel to the input: out[i] belongs to heads[i], and a head needing neither
// shift nor sharp keeps the default placement. It has to run before the heads are drawn, because
// drawing takes the placements as input.
std::vector<AdvancedHeadPlacement> plan_advanced_chord_heads(const std::vector<AdvancedChordHead>& heads) {
    std::vector<AdvancedHeadPlacement> out(heads.size());
    using GroupKey = std::tuple<int, int, bool, std::int64_t>;
    std::map<GroupKey, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const AdvancedChordHead& h = heads[i];
        const std::int64_t onset =
            h.start_tick ? *h.start_tick : static_cast<std::int64_t>(nearest_int(h.start * 1000.0));
        // The flag in the key keeps tick onsets apart from millisecond onsets, so tick 500 and 500
        // ms never merge into one chord.
        groups[{h.track_index, static_cast<int>(h.clef), h.start_tick.has_value(), onset}].push_back(i);
    }
    for (auto& [key, members] : groups) {
        // Scale, spacing, column and head width of the first member stand for the whole chord.
        const AdvancedChordHead& first = heads[members.front()];
        const double v = safe_scale(first.scale, 0.8);
        const double half = first.line_spacing / 2.0;
        // Sized for all heads, not just this chord, so both can be indexed by the input indices
        // that members, order and sharps hold.
        std::vector<int> steps(heads.size());
        std::vector<int> ys(heads.size());
        double mean = 0.0;
        for (std::size_t i : members) {
            steps[i] = staff_step_for_pitch(heads[i].pitch, heads[i].clef);
            ys[i] = nearest_int(heads[i].bottom_line_y - steps[i] * half);
            mean += ys[i];
        }
        mean /= static_cast<double>(members.size());
        // The planner's direction rule: y grows downward, so a mean at or below the middle line
        // stems up. With the bottom line at 100 and spacing 8 the middle is 84, and heads at 88
        // and 84 average 86, hence up.
        const bool up = mean >= nearest_int(first.bottom_line_y) - 2.0 * nearest_int(first.line_spacing);
        std::vector<std::size_t> order = members;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return steps[a] < steps[b]; });
        std::vector<bool> across(order.size(), false);
        // Walks away from the end that keeps its place: the lowest head for an up stem, the
        // highest for a down stem. A head crosses when its neighbour is at most one step away and
        // has not crossed itself, so steps 0, 1, 2 put only the middle one across. Unisons, at
        // distance 0, are separated too.
        if (up) {
            for (std::size_t k = 1; k < order.size(); ++k) {
                across[k] = steps[order[k]] - steps[order[k - 1]] <= 1 && !across[k - 1];
            }
        } else {
            // Counts down with an unsigned index: the test compares before it decrements, so the
            // body starts at the second highest head and a single head skips the loop.
            for (std::size_t k = order.size() - 1; k-- > 0;) {
                across[k] = steps[order[k + 1]] - steps[order[k]] <= 1 && !across[k + 1];
            }
        }
        const int head_w = std::max(16, nearest_int((first.whole ? 18.0 : 16.0) * v));
        // One pixel less than the head width, so neighbouring outlines share a column: 15 pixels
        // at scale 1 for ordinary heads, to the right for up stems and to the left for down stems.
        const int shift = (head_w - 1) * (up ? 1 : -1);
        bool left_head = false;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!across[k]) continue;
            out[order[k]].head_dx = shift;
            left_head = left_head || shift < 0;
        }
        // Sharps: columns to the left, one sign's width apart; a sign joins the rightmost column
        // where no sign stands within a sign's height of it.
        const int column_x = nearest_int(first.note_x);
        // Sharps must also clear heads moved to the left. At scale 1 with the column at 200 the
        // first sign stands at 182, or at 167 when a head of width 16 was shifted left.
        const int base = column_x - nearest_int(18.0 * v) - (left_head ? head_w - 1 : 0);
        const int column_step = nearest_int(15.0 * v);
        const int sign_height = nearest_int(17.0 * v);
        std::vector<std::size_t> sharps;
        for (std::size_t i : members) {
            if (staff_is_sharp_pitch_class(heads[i].pitch)) sharps.push_back(i);
        }
        std::stable_sort(sharps.begin(), sharps.end(), [&](std::size_t a, std::size_t b) { return ys[a] < ys[b]; });
        std::vector<std::vector<int>> columns;
        // Takes the first column with room, from the top sign down. At scale 1 signs need 17
        // pixels between them: for y 60, 68 and 80 the second moves to a new column, and the third
        // returns to the first because it is 20 below 60.
        for (std::size_t i : sharps) {
            std::size_t c = 0;
            for (; c < columns.size(); ++c) {
                const bool free = std::none_of(columns[c].begin(), columns[c].end(),
                                               [&](int y) { return std::abs(y - ys[i]) < sign_height; });
                if (free) break;
            }
            // Reaching the end means every existing column was blocked, or none exists yet, so a
            // new one opens further left.
            if (c == columns.size()) columns.emplace_back();
            columns[c].push_back(ys[i]);
            out[i].sharp_x = base - static_cast<int>(c) * column_step;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Stems and flags

void _draw_advanced_flag(Picture& surface, const AdvancedStemGroup& group) {
    if (group.flags <= 0) return;
    const double s = group.scale;
    const int width = std::max(2, nearest_int(2.0 * s));
    const int gap = std::max(5, nearest_int(5.0 * s));
    const int sweep = std::max(9, nearest_int(9.0 * s));
    const int drop = std::max(12, nearest_int(12.0 * s));
    const Rgba c = opaque(group.color);
    // Flags stop at eight levels, the same limit the planner sets for beams.
    const int levels = std::min(group.flags, 8);
    for (int i = 0; i < levels; ++i) {
        const int sx = group.stem_x;
        if (group.up) {
            // Flags stack from the stem's tip back toward the head, which is downward for an up
            // stem. With scale 1 and the tip at y 60, the first runs through 66 to 72, curling
            // back 2 pixels at its end, and the second starts at 65.
            const int y0 = group.default_end_y + i * gap;
            staff_line(surface, pt(sx, y0), pt(sx + sweep, y0 + drop / 2), c, width);
            staff_line(surface, pt(sx + sweep, y0 + drop / 2), pt(sx + sweep - 2, y0 + drop), c,
                              width);
        } else {
            const int y0 = group.default_end_y - i * gap;
            staff_line(surface, pt(sx, y0), pt(sx + sweep, y0 - drop / 2), c, width);
            staff_line(surface, pt(sx + sweep, y0 - drop / 2), pt(sx + sweep - 2, y0 - drop), c,
                              width);
        }
    }
}

void _draw_advanced_keyboard_stem_and_flag(Picture& surface, const AdvancedNoteGlyph& glyph) {
    // Every head gets a stem of its own here; there is no grouping into chords and no beaming, so
    // flags are always drawn as flags.
    if (!glyph.style.stem) return;
    const double s = safe_scale(glyph.scale, 0.8);
    const int spacing = glyph.line_spacing;
    const double middle = glyph.bottom_line_y - 2.0 * spacing;
    const bool up = glyph.y >= middle;
    const int offset = std::max(6, nearest_int(6.0 * s));
    // The floor takes over at small scales: at 0.8 the product is 22.4, so the stem stays 27 long.
    // The planner uses the same offset and length, which keeps both views alike.
    const int length = std::max(27, nearest_int(28.0 * s));
    const int width = std::max(2, nearest_int(2.0 * s));
    // A throwaway group that fills just the fields _draw_advanced_flag reads; the rest keep their
    // defaults.
    AdvancedStemGroup group;
    group.scale = s;
    group.flags = glyph.style.flags;
    group.color = glyph.color;
    group.up = up;
    if (up) {
        group.stem_x = trunc_int(glyph.x + offset);
        group.default_end_y = glyph.y - length;
    } else {
        group.stem_x = trunc_int(glyph.x - offset);
        group.default_end_y = glyph.y + length;
    }
    staff_line(surface, pt(group.stem_x, glyph.y), pt(group.stem_x, group.default_end_y),
                      opaque(glyph.color), width);
    _draw_advanced_flag(surface, group);
}

// ---------------------------------------------------------------------------------------------
// Score-view plan

AdvancedBeamPlan plan_advanced_score_stems_and_beams(const std::vector<AdvancedNoteGlyph>& glyphs,
                                                     double ticks_per_beat) {
    AdvancedBeamPlan plan;
    if (glyphs.empty()) return plan;
    const double tpb = staff_ticks_per_beat(ticks_per_beat);

    // Chord groups by (track, clef, onset); onset in ticks when known, else in milliseconds.
    using GroupKey = std::tuple<int, int, bool, std::int64_t>;
    std::map<GroupKey, int> index;
    for (const AdvancedNoteGlyph& g : glyphs) {
        const std::int64_t onset =
            g.start_tick ? *g.start_tick : static_cast<std::int64_t>(nearest_int(g.start * 1000.0));
        const GroupKey key{g.track_index, static_cast<int>(g.clef), g.start_tick.has_value(),
                           onset};
        // The next free index is offered as gid, and emplace leaves an existing entry alone. A gid
        // therefore always equals the group's position in plan.groups, which all later lookups
        // rely on.
        auto [it, fresh] = index.emplace(key, static_cast<int>(plan.groups.size()));
        if (fresh) {
            AdvancedStemGroup group;
            group.track_index = g.track_index;
            group.clef = g.clef;
            group.start_tick = g.start_tick;
            group.start = g.start;
            group.x = g.x;
            group.scale = g.scale;
            group.bottom_line_y = g.bottom_line_y;
            group.line_spacing = g.line_spacing;
            group.gid = it->second;
            plan.groups.push_back(group);
        }
        // Fetched only after the push_back above, since that may move the vector's storage and
        // invalidate earlier references.
        AdvancedStemGroup& group = plan.groups[static_cast<std::size_t>(it->second)];
        group.ys.push_back(g.y);
        group.colors.push_back(g.color);
        group.styles.push_back(g.style);
    }

    for (AdvancedStemGroup& group : plan.groups) {
        group.color = _advanced_group_color(group.colors);
        group.flags = 0;
        group.has_stem = false;
        for (const NoteGlyphStyle& style : group.styles) {
            // One stem serves the whole chord, so the shortest value sets the flag count and a
            // single stemmed head is enough to give it a stem.
            group.flags = std::max(group.flags, style.flags);
            group.has_stem = group.has_stem || style.stem;
            if (style.tuplet == 3) group.tuplet = 3;
        }
        const double middle = group.bottom_line_y - 2.0 * group.line_spacing;
        double mean = 0.0;
        for (int y : group.ys) mean += y;
        mean /= static_cast<double>(group.ys.size());
        group.up = mean >= middle;
        const double s = group.scale;
        const int offset = std::max(6, nearest_int(6.0 * s));
        const int length = std::max(27, nearest_int(28.0 * s));
        const int lowest = *std::max_element(group.ys.begin(), group.ys.end());
        const int highest = *std::min_element(group.ys.begin(), group.ys.end());
        // The stem passes through all heads and then goes its full length beyond the last one. For
        // an up stem with heads at y 90 and 80 at scale 1 it attaches at 90 and ends at 80 - 28 =
        // 52.
        if (group.up) {
            group.stem_x = trunc_int(group.x + offset);
            group.attach_y = lowest;
            group.default_end_y = highest - length;
        } else {
            group.stem_x = trunc_int(group.x - offset);
            group.attach_y = highest;
            group.default_end_y = lowest + length;
        }
    }

    // Voices of beamable groups, in first-seen order.
    using VoiceKey = std::tuple<int, int, bool>;
    std::vector<VoiceKey> voice_order;
    std::map<VoiceKey, std::vector<int>> voices;
    for (const AdvancedStemGroup& group : plan.groups) {
        // Only stemmed groups with at least one flag can be beamed. Direction is part of the voice
        // key, so a run never mixes up and down stems.
        if (!group.has_stem || group.flags < 1) continue;
        const VoiceKey key{group.track_index, static_cast<int>(group.clef), group.up};
        auto [it, fresh] = voices.try_emplace(key);
        if (fresh) voice_order.push_back(key);
        it->second.push_back(group.gid);
    }
    std::vector<bool> beamed(plan.groups.size(), false);
    for (const VoiceKey& key : voice_order) {
        std::vector<int>& voice = voices[key];
        std::stable_sort(voice.begin(), voice.end(), [&](int a, int b) {
            const AdvancedStemGroup& ga = plan.groups[static_cast<std::size_t>(a)];
            const AdvancedStemGroup& gb = plan.groups[static_cast<std::size_t>(b)];
            // Groups without a tick sort behind all those with one, and among themselves by start
            // and then x.
            const double ta = ga.start_tick ? static_cast<double>(*ga.start_tick) : 1e18;
            const double tb = gb.start_tick ? static_cast<double>(*gb.start_tick) : 1e18;
            return std::tie(ta, ga.start, ga.x) < std::tie(tb, gb.start, gb.x);
        });
        std::vector<std::vector<int>> runs;
        std::vector<int> current;
        for (int gid : voice) {
            const AdvancedStemGroup& group = plan.groups[static_cast<std::size_t>(gid)];
            bool joins = false;
            if (!current.empty()) {
                const AdvancedStemGroup& prev = plan.groups[static_cast<std::size_t>(current.back())];
                // In quarters when both groups have ticks; otherwise the plain difference of start
                // values, held to the same limits below.
                const double gap =
                    (group.start_tick && prev.start_tick)
                        ? (static_cast<double>(*group.start_tick) -
                           static_cast<double>(*prev.start_tick)) / tpb
                        : group.start - prev.start;
                const int dx = group.stem_x - prev.stem_x;
                const int max_dx =
                    std::max(70, nearest_int(165.0 * std::max(group.scale, prev.scale)));
                // A gap of 0.5 or 0.75 quarter joins, while a full quarter does not. The dx test
                // demands left-to-right order with room for a beam, and the upper bound, 165
                // pixels at scale 1, keeps beams from spanning wide empty stretches.
                joins = gap > 0.01 && gap <= 0.8 && dx > 4 && dx <= max_dx;
            }
            // A group that does not join closes the run and starts the next one. Runs of a single
            // group are dropped, which leaves that group its own flags.
            if (!joins) {
                if (current.size() >= 2) runs.push_back(current);
                current.clear();
            }
            current.push_back(gid);
        }
        // The last run has no following group to close it, so it is stored here.
        if (current.size() >= 2) runs.push_back(current);

        for (const std::vector<int>& members : runs) {
            for (int gid : members) beamed[static_cast<std::size_t>(gid)] = true;
            // References into plan.groups stay valid from here on, because no group is added after
            // the grouping step.
            const AdvancedStemGroup& first = plan.groups[static_cast<std::size_t>(members.front())];
            const AdvancedStemGroup& last = plan.groups[static_cast<std::size_t>(members.back())];
            AdvancedBeamRun run;
            run.groups = members;
            run.up = first.up;
            double s = 0.0;
            for (int gid : members) {
                const AdvancedStemGroup& g = plan.groups[static_cast<std::size_t>(gid)];
                s = std::max(s, g.scale);
                run.max_flags = std::max(run.max_flags, g.flags);
            }
            run.scale = s;
            run.stem_width = std::max(2, nearest_int(2.0 * s));
            run.beam_width = std::max(4, nearest_int(5.0 * s));
            run.beam_gap = std::max(6, nearest_int(6.0 * s));
            run.x0 = first.stem_x;
            const double span = std::max(1, last.stem_x - first.stem_x);
            const double raw_rise = static_cast<double>(last.default_end_y - first.default_end_y);
            // Limits how far the beam may tilt over its whole width. At scale 1 a span of 60
            // allows min(12, 6) = 6 pixels, and a span of 200 allows 12.
            const double limit = std::min(std::max(5.0, 12.0 * s), std::max(3.0, span * 0.1));
            const double rise = std::clamp(raw_rise, -limit, limit);
            run.first_end_y = first.default_end_y;
            run.slope = rise / span;
            double shift = 0.0;
            for (int gid : members) {
                const AdvancedStemGroup& g = plan.groups[static_cast<std::size_t>(gid)];
                // Measures how far each default stem end lies from the slanted line, then moves
                // the whole beam outward by the largest excess, so no stem gets shorter than its
                // default. If an up stem should end at 52 where the line passes at 60, the shift
                // is -8. It must be settled before beam_y is used below.
                const double d = g.default_end_y - (run.first_end_y + run.slope * (g.stem_x - run.x0));
                shift = run.up ? std::min(shift, d) : std::max(shift, d);
            }
            run.shift = shift;

            std::vector<int> triplets;
            for (int gid : members) {
                if (plan.groups[static_cast<std::size_t>(gid)].tuplet == 3) triplets.push_back(gid);
            }
            // A run gets a single mark, centred between its first and last triplet groups, once at
            // least three of its groups are triplets. It sits on the outer side of the beam, above
            // for up stems and below for down stems.
            if (triplets.size() >= 3) {
                const AdvancedStemGroup& a = plan.groups[static_cast<std::size_t>(triplets.front())];
                const AdvancedStemGroup& b = plan.groups[static_cast<std::size_t>(triplets.back())];
                std::vector<Rgb> colors;
                for (int gid : triplets) colors.push_back(plan.groups[static_cast<std::size_t>(gid)].color);
                const int d = std::max(11, nearest_int(12.0 * s));
                AdvancedTripletMark mark;
                mark.x = nearest_int((a.stem_x + b.stem_x) / 2.0);
                mark.y = nearest_int(run.beam_y(mark.x) + (run.up ? -d : d));
                mark.color = _advanced_group_color(colors);
                plan.triplets.push_back(mark);
            }
            for (int gid : members) {
                const AdvancedStemGroup& g = plan.groups[static_cast<std::size_t>(gid)];
                // Beamed stems end on the slanted beam, not at their default end.
                plan.stems.push_back({g.stem_x, g.attach_y, g.stem_x,
                                      nearest_int(run.beam_y(g.stem_x)), run.stem_width, g.color,
                                      0});
            }
            const int levels = std::min(run.max_flags, 8);
            for (int level = 1; level <= levels; ++level) {
                // Further beams are stacked inward from the primary one, toward the heads:
                // downward for up stems, upward for down stems.
                const double offset = (level - 1) * run.beam_gap * (run.up ? 1.0 : -1.0);
                const int width = level == 1 ? run.beam_width : std::max(3, run.beam_width - 1);
                for (std::size_t i = 0; i + 1 < members.size(); ++i) {
                    const AdvancedStemGroup& a = plan.groups[static_cast<std::size_t>(members[i])];
                    const AdvancedStemGroup& b =
                        plan.groups[static_cast<std::size_t>(members[i + 1])];
                    // Extra levels need enough flags at both ends. With flags 1, 2, 2 the primary
                    // beam has two segments and the second level has one, between the last two
                    // stems.
                    if (level > 1 && (a.flags < level || b.flags < level)) continue;
                    plan.beams.push_back({a.stem_x, nearest_int(run.beam_y(a.stem_x) + offset),
                                          b.stem_x, nearest_int(run.beam_y(b.stem_x) + offset),
                                          width, _advanced_group_color({a.color, b.color}),
                                          level});
                }
            }
            plan.runs.push_back(std::move(run));
        }
    }
    // Covers quarters and halves as well as flagged notes that found no partner; those without
    // flags are also listed as unbeamed, and _draw_advanced_flag returns at once for them.
    for (const AdvancedStemGroup& group : plan.groups) {
        if (group.has_stem && !beamed[static_cast<std::size_t>(group.gid)]) {
            plan.unbeamed.push_back(group.gid);
            plan.stems.push_back({group.stem_x, group.attach_y, group.stem_x, group.default_end_y,
                                  std::max(2, nearest_int(2.0 * group.scale)), group.color, 0});
        }
    }
    return plan;
}

void draw_advanced_beam_plan(Picture& surface, const AdvancedBeamPlan& plan,
                             const Font& annotation_font) {
    // The order decides what lies on top: beams cover the stem ends that meet them, and the digits
    // come last.
    for (const AdvancedStroke& stem : plan.stems) {
        staff_line(surface, pt(stem.x0, stem.y0), pt(stem.x1, stem.y1), opaque(stem.color),
                          stem.width);
    }
    for (int gid : plan.unbeamed) _draw_advanced_flag(surface, plan.groups[static_cast<std::size_t>(gid)]);
    for (const AdvancedStroke& beam : plan.beams) {
        staff_line(surface, pt(beam.x0, beam.y0), pt(beam.x1, beam.y1), opaque(beam.color),
                          beam.width);
    }
    for (const AdvancedTripletMark& mark : plan.triplets) {
        Picture text = render_text_cached(annotation_font, "3", mark.color);
        // The planned point is the digit's centre, so half the rendered size is taken off to get
        // the top-left corner.
        surface.blit(text, mark.x - text.width() / 2, mark.y - text.height() / 2);
    }
}

void _draw_advanced_score_stems_and_beams(Picture& surface,
                                          const std::vector<AdvancedNoteGlyph>& glyphs,
                                          double ticks_per_beat, const Font& annotation_font) {
    if (glyphs.empty()) return;
    draw_advanced_beam_plan(surface, plan_advanced_score_stems_and_beams(glyphs, ticks_per_beat),
                            annotation_font);
}

}  // namespace arvolin
