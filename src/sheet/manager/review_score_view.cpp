#include "sheet/manager/review_score_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

#include "engine/palette.h"
#include "engine/pitch.h"
#include "engine/text.h"
#include "render/drawing_kit.h"
#include "render/staff.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

// The note as a hit region keeps it: every field the view and its users read, none of the keys
// the score does not know (a hand-edited note may hold a million, and the regions are made anew
// every frame).
ScoreNote region_note(const ScoreNote& n) {
    ScoreNote r;
    r.note_id = n.note_id;
    r.part_id = n.part_id;
    r.part_name = n.part_name;
    r.staff = n.staff;
    r.voice = n.voice;
    r.measure = n.measure;
    r.measure_index = n.measure_index;
    r.measure_start_tick = n.measure_start_tick;
    r.beat = n.beat;
    r.step = n.step;
    r.alter = n.alter;
    r.alter_whole = n.alter_whole;
    r.octave = n.octave;
    r.note = n.note;
    r.start_tick = n.start_tick;
    r.end_tick = n.end_tick;
    r.velocity = n.velocity;
    r.tie_start = n.tie_start;
    r.tie_stop = n.tie_stop;
    r.notated_type = n.notated_type;
    r.dot_count = n.dot_count;
    r.accidental = n.accidental;
    r.stem = n.stem;
    r.beams = n.beams;
    r.tuplet_actual = n.tuplet_actual;
    r.tuplet_normal = n.tuplet_normal;
    r.clef = n.clef;
    return r;
}

void blit_text_at(Picture& surface, const Font& font, const std::string& text, Rgb color, int x, int y) {
    surface.blit(render_text_cached(font, text, color), x, y);
}

double deg(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Grown by this on every side, a head is the region a click finds it in.
constexpr int HIT_MARGIN = 6;
// Rows below the top margin that the measure labels take (13-point text two pixels down).
constexpr int MEASURE_LABEL_ROW = 18;

int head_height(int spacing) { return std::max(10, nearest_int(10 * std::max(1.05, spacing / 9.0))); }

bool in_tick_window(const ScoreNote& note, const ReviewTickWindow& w) {
    const double end = note.end_tick > note.start_tick ? note.end_tick : note.start_tick + 1;
    return end >= w.start && static_cast<double>(note.start_tick) <= w.end;
}

std::string measure_label(const ScoreMeasure& measure) {
    return measure.number.empty() ? std::to_string(measure.index) : measure.number;
}

struct Glyph {
    const ScoreNote* note = nullptr;
    bool treble = true;
    int top = 0;
    int step = 0;      // staff step of the spelled letter and octave
    double x = 0.0;    // the chord's column
    double y = 0.0;
    Rgb color;
    NoteGlyphStyle style;
    int head_w = 17;
    Rect head;         // as drawn (a second's upper or lower head sits across the stem)
    std::string accidental;
    int accidental_x = 0;  // top-left of the sign's picture
    int accidental_y = 0;
    std::string beam_type;
    std::size_t chord = 0;
};

struct Chord {
    std::vector<std::size_t> members;  // glyph indices, low start tick / staff / pitch first
    std::string beam_type;
    bool up = true;
    bool has_stem = false;
    bool beamed = false;
    bool triplet = false;
    int flags = 0;
    int stem_x = 0;
    int attach_y = 0;
    int default_end_y = 0;
};

// The heads of a chord in the column, a second's other head across the stem (the lower head of
// a second always on the left), and the chord's one stem from the farthest head.
void layout_chord_heads(std::vector<Glyph>& glyphs, Chord& chord, int spacing, int stem_length) {
    std::vector<std::size_t> order = chord.members;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return glyphs[a].step < glyphs[b].step; });
    const Glyph& first = glyphs[order.front()];
    const int column_w = first.head_w;
    const int cx = nearest_int(first.x);
    const int head_h_of = head_height(spacing);
    std::vector<bool> across(order.size(), false);
    if (chord.up) {
        for (std::size_t i = 1; i < order.size(); ++i) {
            across[i] = glyphs[order[i]].step - glyphs[order[i - 1]].step <= 1 && !across[i - 1];
        }
    } else {
        for (std::size_t i = order.size() - 1; i-- > 0;) {
            across[i] = glyphs[order[i + 1]].step - glyphs[order[i]].step <= 1 && !across[i + 1];
        }
    }
    const int shift = (column_w - 1) * (chord.up ? 1 : -1);
    int lowest = 0, highest = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Glyph& g = glyphs[order[i]];
        const int hx = cx + (across[i] ? shift : 0);
        const int cy = nearest_int(g.y);
        g.head = {hx - g.head_w / 2, cy - head_h_of / 2, g.head_w, head_h_of};
        const int y = trunc_int(g.y);
        if (i == 0 || y > lowest) lowest = y;
        if (i == 0 || y < highest) highest = y;
    }
    const Rect column{cx - column_w / 2, 0, column_w, 1};
    chord.stem_x = chord.up ? column.right() : column.x;
    chord.attach_y = chord.up ? lowest : highest;
    chord.default_end_y = chord.up ? trunc_int(glyphs[order.back()].y - stem_length)
                                   : trunc_int(glyphs[order.front()].y + stem_length);
}

// One pitch of two voices or parts on one line or space: one sign serves both.
bool same_place(const Glyph& a, const Glyph& b) {
    return a.note->note == b.note->note && a.step == b.step && a.head.center_y() == b.head.center_y();
}

// One pitch of two voices or parts at one place with heads of one kind (both filled or both
// hollow): one head, which both share. A hollow and a filled head stand side by side.
bool same_head(const Glyph& a, const Glyph& b, int dx = 0) {
    return same_place(a, b) && a.style.filled == b.style.filled && a.head.center_x() + dx == b.head.center_x();
}

// The chords of one staff that start together, whatever their part or voice: where a head of one
// stands within a second of a head of another, the later chord moves right a head at a time until
// it clears them; a head of the same pitch in the same place is no clash. Down-stemmed chords keep
// the column (their stems hang on the left), so of two voices a second apart the upper, stemmed up,
// stands to the right.
void layout_column_chords(std::vector<Glyph>& glyphs, std::vector<Chord>& chords, std::vector<std::size_t> column) {
    if (column.size() < 2) return;
    std::stable_sort(column.begin(), column.end(),
                     [&](std::size_t a, std::size_t b) { return !chords[a].up && chords[b].up; });
    std::vector<std::size_t> placed;
    for (std::size_t c : column) {
        Chord& chord = chords[c];
        // A step of the widest head in play, so that a whole note's wider head is cleared too.
        int widest = 0;
        for (std::size_t i : chord.members) widest = std::max(widest, glyphs[i].head_w);
        for (std::size_t i : placed) widest = std::max(widest, glyphs[i].head_w);
        const int unit = widest - 1;
        auto clashes = [&](int dx) {
            for (std::size_t a : chord.members) {
                const Rect& ha = glyphs[a].head;
                for (std::size_t b : placed) {
                    const Rect& hb = glyphs[b].head;
                    // Heads that share a pixel column, as a second across a stem does, stand apart.
                    const int overlap = std::min(ha.right() + dx, hb.right()) - std::max(ha.x + dx, hb.x);
                    if (std::abs(glyphs[a].step - glyphs[b].step) <= 1 && overlap > 1 &&
                        !same_head(glyphs[a], glyphs[b], dx)) {
                        return true;
                    }
                }
            }
            return false;
        };
        int dx = 0;
        for (std::size_t tries = 0; tries <= placed.size() && clashes(dx); ++tries) dx += unit;
        for (std::size_t i : chord.members) glyphs[i].head.x += dx;
        chord.stem_x += dx;
        placed.insert(placed.end(), chord.members.begin(), chord.members.end());
    }
}

// The inked part of a picture (alpha above a faint edge); the whole picture when it has none.
Rect ink_bounds_of(const Picture& picture) {
    int left = picture.width(), top = picture.height(), right = -1, bottom = -1;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (picture.pixel(x, y).a < 48) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return picture.rect();
    return {left, top, right - left + 1, bottom - top + 1};
}

// The same for a sign in a font, measured once (the window thread alone draws the view).
Rect ink_bounds(const Font& font, const std::string& text, const Picture& picture) {
    static std::map<std::pair<std::uint64_t, std::string>, Rect> measured;
    const auto key = std::make_pair(font.serial(), text);
    if (auto it = measured.find(key); it != measured.end()) return it->second;
    if (measured.size() > 64) measured.clear();
    return measured[key] = ink_bounds_of(picture);
}

constexpr std::string_view NATURAL_SIGN = "\u266E";

// The picture of a sign before a head. The natural is drawn, not set: the faces at hand give it
// half the size of the sharp and the flat. It takes the sharp's picture, the flat's height about
// the sharp's middle and most of the sharp's width, its ink ending a pixel short of the sharp's so
// that it keeps as clear of a stem.
Picture accidental_picture(const Font& font, const std::string& sign, Rgb color) {
    if (sign != NATURAL_SIGN) return render_text_cached(font, sign, color);
    static std::map<std::tuple<std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t>, Picture> drawn;
    const auto key = std::make_tuple(font.serial(), color.r, color.g, color.b);
    if (auto it = drawn.find(key); it != drawn.end()) return it->second;
    if (drawn.size() > 32) drawn.clear();
    const Picture sharp = render_text_cached(font, "#", color);
    const Rect ink = ink_bounds(font, "#", sharp);
    const Rect flat = ink_bounds(font, "b", render_text_cached(font, "b", color));
    Picture natural(sharp.width(), sharp.height());
    const double h = std::max(ink.h, flat.h);
    const double middle = ink.y + ink.h / 2.0;
    const double top = std::max(0.0, middle - h / 2.0);
    const double bottom = std::min(static_cast<double>(sharp.height()), top + h);
    const double right = ink.right() - 1.0;
    const double left = right - std::max(5.0, std::round(ink.w * 0.65));
    const double stem = std::max(1.3, h / 10.0);   // the upright strokes
    const double bar = std::max(1.8, h / 7.0);     // the slanted ones
    const double rise = (bottom - top) * 0.1;
    const double upper = top + (bottom - top) * 0.36;  // a bar's middle at the left stroke
    const double lower = top + (bottom - top) * 0.66;
    auto slab = [&](double y0, double y1) {
        natural.fill_polygon({{left, y0 - bar / 2}, {right, y1 - bar / 2}, {right, y1 + bar / 2}, {left, y0 + bar / 2}},
                             color);
    };
    natural.fill_polygon({{left, top}, {left + stem, top}, {left + stem, lower + bar / 2}, {left, lower + bar / 2}}, color);
    natural.fill_polygon(
        {{right - stem, upper - rise - bar / 2}, {right, upper - rise - bar / 2}, {right, bottom}, {right - stem, bottom}},
        color);
    slab(upper, upper - rise);
    slab(lower, lower - rise);
    return drawn[key] = natural;
}

// The signs of the heads at one x, top to bottom, each as far right as it can stand left of every
// head without touching a sign already placed.
void layout_accidentals(std::vector<Glyph>& glyphs, const std::vector<std::size_t>& heads, const Font& font) {
    int base_right = std::numeric_limits<int>::max();
    for (std::size_t i : heads) {
        base_right = std::min({base_right, trunc_int(glyphs[i].x) - 11, glyphs[i].head.x - 2});
    }
    std::vector<std::size_t> order;
    for (std::size_t i : heads) {
        if (!glyphs[i].accidental.empty()) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return glyphs[a].y < glyphs[b].y; });
    std::vector<Rect> placed;
    for (std::size_t i : order) {
        Glyph& g = glyphs[i];
        const Picture sign = accidental_picture(font, g.accidental, g.color);
        const Rect ink = g.accidental == NATURAL_SIGN ? ink_bounds_of(sign) : ink_bounds(font, g.accidental, sign);
        g.accidental_y = trunc_int(g.y) - sign.height() / 2;
        int right = base_right;
        for (;;) {
            const Rect box{right - sign.width() + ink.x, g.accidental_y + ink.y, ink.w, ink.h};
            const Rect* hit = nullptr;
            for (const Rect& other : placed) {
                if (box.inflated(2, 2).overlaps(other)) hit = &other;
            }
            if (hit == nullptr) {
                placed.push_back(box);
                break;
            }
            // Move so the ink ends two pixels left of the sign it touched.
            right = hit->x - 2 - (ink.x + ink.w) + sign.width();
        }
        g.accidental_x = right - sign.width();
    }
}

}  // namespace

const ReviewHitRegion* find_review_hit(const std::vector<ReviewHitRegion>& regions, int x, int y) {
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->rect.contains(x, y)) return &*it;
    }
    return nullptr;
}

const ReviewHitRegion* review_hit_to_select(const std::vector<ReviewHitRegion>& regions, int x, int y,
                                            std::optional<std::int64_t> selected_note_id) {
    const ReviewHitRegion* top = find_review_hit(regions, x, y);
    if (top == nullptr || !selected_note_id) return top;
    // The notes whose head is the top one's, topmost first.
    std::vector<const ReviewHitRegion*> sharing;
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->rect.contains(x, y) && it->note.note == top->note.note && it->rect.center_x() == top->rect.center_x() &&
            it->rect.center_y() == top->rect.center_y()) {
            sharing.push_back(&*it);
        }
    }
    for (std::size_t i = 0; i < sharing.size(); ++i) {
        if (sharing[i]->note.note_id == *selected_note_id) return sharing[(i + 1) % sharing.size()];
    }
    return top;
}

StaffReviewNote staff_review_note(const ScoreNote& note) {
    StaffReviewNote out;
    out.notated_type = note.notated_type.value_or("");
    out.start_tick = static_cast<double>(note.start_tick);
    out.end_tick = static_cast<double>(note.end_tick);
    out.dot_count = static_cast<int>(std::clamp<std::int64_t>(note.dot_count, 0, 8));
    if (note.tuplet_actual) out.tuplet_actual = std::to_string(*note.tuplet_actual);
    if (note.tuplet_normal) out.tuplet_normal = std::to_string(*note.tuplet_normal);
    out.accidental = note.accidental.value_or("");
    out.alter = note.alter;
    for (const ScoreBeam& beam : note.beams) out.beams.push_back({beam.number, beam.type});
    return out;
}

NoteGlyphStyle review_note_style(const ScoreNote& note, double ticks_per_beat) {
    return _review_note_style(staff_review_note(note), ticks_per_beat);
}
std::string review_primary_beam_type(const ScoreNote& note) {
    return _review_primary_beam_type(staff_review_note(note));
}

ReviewHorizontalGeometry review_score_horizontal_geometry(const Rect& panel) {
    ReviewHorizontalGeometry g;
    g.staff_left = panel.x + 74;
    g.staff_right = panel.right() - 22;
    g.note_left = g.staff_left + 38;
    g.note_right = std::max(g.note_left + 1, g.staff_right - 28);
    return g;
}

std::int64_t review_score_extent(const ArvolinScore& score) {
    std::int64_t extent = 4 * static_cast<std::int64_t>(score_ticks_per_beat(score));
    for (const ScoreNote& note : score.notes) extent = std::max(extent, note.end_tick);
    for (const ScoreMeasure& measure : score.measures) extent = std::max(extent, measure.end_tick);
    return extent;
}

ReviewTickWindow review_tick_window(const ArvolinScore& score, double view_tick, double zoom) {
    ReviewTickWindow w;
    w.tpb = score_ticks_per_beat(score);
    w.extent = static_cast<double>(review_score_extent(score));
    w.centre = std::clamp(std::isfinite(view_tick) ? view_tick : 0.0, 0.0, w.extent);
    const double z = std::isfinite(zoom) ? zoom : 1.0;
    w.beats_visible = std::clamp(12.0 / std::max(0.5, z), 4.0, 32.0);
    w.start = std::max(0.0, w.centre - w.beats_visible * w.tpb / 2.0);
    w.end = std::min(w.extent, w.centre + w.beats_visible * w.tpb / 2.0);
    if (w.end <= w.start) w.end = w.start + w.tpb;
    return w;
}

double review_x_for_tick(const ReviewTickWindow& w, const ReviewHorizontalGeometry& g, double tick) {
    return g.note_left + (tick - w.start) / std::max(1.0, w.end - w.start) *
                             std::max(1, g.note_right - g.note_left);
}

ReviewVerticalGeometry review_vertical_geometry(const Rect& panel) {
    ReviewVerticalGeometry v;
    v.top_margin = panel.y + 54;
    v.bottom_margin = panel.bottom() - 34;
    v.spacing = std::clamp(static_cast<int>(std::max(420, panel.h) / 56), 10, 16);
    v.treble_top = panel.y + static_cast<int>(panel.h * 0.23);
    v.bass_top = panel.y + static_cast<int>(panel.h * 0.59);
    return v;
}

std::optional<std::int64_t> review_staff_of_clef(std::string_view sign) {
    const std::string_view s = ascii_trimmed(sign);
    if (ascii_equal_ignoring_case(s, "F")) return 2;
    if (ascii_equal_ignoring_case(s, "G") || ascii_equal_ignoring_case(s, "C")) return 1;
    return std::nullopt;
}

ReviewStaffPlaces::ReviewStaffPlaces(const ArvolinScore& score) {
    for (const ScorePart& part : score.tracks) {
        if (!part.clef) continue;
        if (const std::optional<std::int64_t> drawn = review_staff_of_clef(*part.clef)) {
            clef_staves_.push_back({part.part_id, part.staff, *drawn});
        }
    }
    std::stable_sort(clef_staves_.begin(), clef_staves_.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.part_id, a.staff) < std::tie(b.part_id, b.staff);
    });
}

std::int64_t ReviewStaffPlaces::of(const ScoreNote& note) const {
    if (note.clef) {
        if (const std::optional<std::int64_t> drawn = review_staff_of_clef(*note.clef)) return *drawn;
    }
    if (!clef_staves_.empty()) {
        const Entry probe{note.part_id, note.staff, 0};
        const auto it = std::lower_bound(clef_staves_.begin(), clef_staves_.end(), probe, [](const Entry& a, const Entry& b) {
            return std::tie(a.part_id, a.staff) < std::tie(b.part_id, b.staff);
        });
        if (it != clef_staves_.end() && it->part_id == note.part_id && it->staff == note.staff) return it->drawn;
    }
    return note.staff == 1 ? 1 : 2;
}

std::int64_t review_drawn_staff(const ArvolinScore& score, const ScoreNote& note) {
    return ReviewStaffPlaces(score).of(note);
}

const ScoreNote* review_insert_template(const ArvolinScore& score, std::int64_t drawn_staff, std::int64_t tick,
                                        std::optional<std::int64_t> selected_note_id) {
    const ReviewStaffPlaces places(score);
    const ScoreNote* selected = nullptr;
    if (selected_note_id) {
        for (const ScoreNote& note : score.notes) {
            if (note.note_id == *selected_note_id) selected = &note;
        }
    }
    if (selected != nullptr && places.of(*selected) == drawn_staff) return selected;
    // The nearest in time, of the selected note's part first; the first in score order of equals.
    const ScoreNote* own_part = nullptr;
    const ScoreNote* any_part = nullptr;
    auto distance = [&](const ScoreNote* note) {
        return note->start_tick > tick ? note->start_tick - tick : tick - note->start_tick;
    };
    for (const ScoreNote& note : score.notes) {
        if (places.of(note) != drawn_staff) continue;
        if (any_part == nullptr || distance(&note) < distance(any_part)) any_part = &note;
        if (selected != nullptr && note.part_id == selected->part_id &&
            (own_part == nullptr || distance(&note) < distance(own_part))) {
            own_part = &note;
        }
    }
    return own_part != nullptr ? own_part : any_part;
}

ReviewStaffReach review_staff_reach(const ArvolinScore& score) {
    ReviewStaffReach reach;
    const ReviewStaffPlaces places(score);
    for (const ScoreNote& note : score.notes) {
        const std::int64_t drawn = places.of(note);
        const int step = review_note_staff_step(note, drawn);
        auto& low = drawn == 1 ? reach.treble_low : reach.bass_low;
        auto& high = drawn == 1 ? reach.treble_high : reach.bass_high;
        low = low ? std::min(*low, step) : step;
        high = high ? std::max(*high, step) : step;
    }
    return reach;
}

ReviewVerticalGeometry review_vertical_geometry(const Rect& panel, const ArvolinScore& score) {
    return review_vertical_geometry(panel, review_staff_reach(score));
}

ReviewVerticalGeometry review_vertical_geometry(const Rect& panel, const ReviewStaffReach& reach) {
    ReviewVerticalGeometry v = review_vertical_geometry(panel);
    // Each staff's band: its lines and the hit regions of its highest and lowest heads.
    struct Band {
        int top;
        int bottom;  // one past the last row
    };
    Band treble{v.treble_top, v.treble_bottom() + 1};
    Band bass{v.bass_top, v.bass_bottom() + 1};
    const int head_h = head_height(v.spacing);
    auto widen = [&](Band& band, int line, std::optional<int> low, std::optional<int> high) {
        if (!low || !high) return;
        const int top = nearest_int(line - *high * v.spacing / 2.0) - head_h / 2 - HIT_MARGIN;
        const int bottom = nearest_int(line - *low * v.spacing / 2.0) - head_h / 2 - HIT_MARGIN + head_h + 2 * HIT_MARGIN;
        band.top = std::min(band.top, top);
        band.bottom = std::max(band.bottom, bottom);
    };
    widen(treble, v.treble_bottom(), reach.treble_low, reach.treble_high);
    widen(bass, v.bass_bottom(), reach.bass_low, reach.bass_high);
    // Below the measure labels and above the panel's border; the top wins when both ends cannot fit.
    const int area_top = v.top_margin + MEASURE_LABEL_ROW;
    const int area_bottom = panel.bottom() - 1;
    int shift = 0;
    const int lowest = std::max(treble.bottom, bass.bottom);
    if (lowest > area_bottom) shift = area_bottom - lowest;
    const int highest = std::min(treble.top, bass.top);
    if (highest + shift < area_top) shift = area_top - highest;
    // Still too tall: the bass staff closes up on the treble staff, at first to two spacings
    // between their heads; then the notes rise into the rows of the title (up to the panel's
    // border) rather than a staff's lines running into one another; then the bass staff closes up
    // as far as the room between them allows.
    int close_up = 0;
    auto close = [&](int kept_apart) {
        const int overflow = bass.bottom + shift - close_up - area_bottom;
        close_up += std::max(0, std::min(overflow, bass.top - close_up - treble.bottom - kept_apart));
    };
    close(2 * v.spacing);
    const int still_low = std::max(treble.bottom, bass.bottom - close_up) + shift - area_bottom;
    shift -= std::max(0, std::min(still_low, highest + shift - (panel.y + 1)));
    close(0);
    v.treble_top += shift;
    v.bass_top += shift - close_up;
    return v;
}

int review_pitch_from_drag_y(const ScoreNote& note, std::int64_t drawn_staff, double y, const ReviewVerticalGeometry& v) {
    const bool treble = drawn_staff == 1;
    const int bottom = treble ? v.treble_bottom() : v.bass_bottom();
    const int reference = _staff_diatonic_number(treble ? 64 : 43);
    const long long steps = std::llround(std::nearbyint((bottom - y) * 2.0 / v.spacing));
    return review_midi_from_staff_diatonic(reference + steps, nearest_int(note.alter));
}

int review_step_index(const std::string& step) {
    static constexpr char LETTERS[] = "CDEFGAB";
    if (step.size() != 1) return 0;
    for (int i = 0; i < 7; ++i) {
        if (LETTERS[i] == std::toupper(static_cast<unsigned char>(step[0]))) return i;
    }
    return 0;
}

PitchSpelling review_spelling_from_drag_y(const ScoreNote& note, std::int64_t drawn_staff, double y,
                                          const ReviewVerticalGeometry& v) {
    const bool treble = drawn_staff == 1;
    const int bottom = treble ? v.treble_bottom() : v.bass_bottom();
    const long long reference = _staff_diatonic_number(treble ? 64 : 43);
    const long long steps = std::llround(std::nearbyint((bottom - y) * 2.0 / v.spacing));
    // Far off the staff the line is held to the keyboard's letters (C-1 .. G9).
    const long long diatonic = std::clamp<long long>(reference + steps, -7, 7 * 9 + 4) + 7;
    static constexpr const char* LETTERS[7] = {"C", "D", "E", "F", "G", "A", "B"};
    const double alter = std::isfinite(note.alter) ? std::clamp(std::nearbyint(note.alter), -2.0, 2.0) : 0.0;
    return {LETTERS[diatonic % 7], static_cast<int>(alter), static_cast<int>(diatonic / 7) - 1};
}

PitchSpelling review_spelling_at_click(std::int64_t staff, double y, const ReviewVerticalGeometry& v,
                                       std::int64_t fifths) {
    ScoreNote line;
    line.alter = 0;
    PitchSpelling spelling = review_spelling_from_drag_y(line, staff, y, v);
    // Sharps come to F C G D A E B in this order, flats to the same letters backwards.
    static constexpr std::string_view SHARP_ORDER = "FCGDAEB";
    const long long place = static_cast<long long>(SHARP_ORDER.find(spelling.step[0]));
    if (fifths > 0 && place < fifths) spelling.alter = 1;
    if (fifths < 0 && 6 - place < -fifths) spelling.alter = -1;
    return spelling;
}

int review_note_staff_step(const ScoreNote& note, std::int64_t drawn_staff) {
    const PitchSpelling spelling = review_note_spelling(note);
    const int diatonic = 7 * spelling.octave + review_step_index(spelling.step);
    return diatonic - _staff_diatonic_number(drawn_staff == 1 ? 64 : 43);
}

std::string review_drawn_accidental(const ScoreNote& note) {
    switch (review_note_spelling(note).alter) {
        case 2: return "x";
        case 1: return "#";
        case -1: return "b";
        case -2: return "bb";
        default: break;
    }
    const std::string printed = ascii_lower(ascii_trimmed(note.accidental.value_or(""), LINE_BLANKS));
    return printed == "natural" ? "\u266E" : "";
}

std::optional<int> review_staff_from_click_y(double y, const ReviewVerticalGeometry& v) {
    const double margin = 1.5 * v.spacing;
    if (y >= v.treble_top - margin && y <= v.treble_top + 4 * v.spacing + margin) return 1;
    if (y >= v.bass_top - margin && y <= v.bass_top + 4 * v.spacing + margin) return 2;
    return std::nullopt;
}

std::int64_t review_tick_from_x(const ArvolinScore& score, double view_tick, double zoom, double x,
                                const Rect& panel) {
    const ReviewTickWindow w = review_tick_window(score, view_tick, zoom);
    const ReviewHorizontalGeometry g = review_score_horizontal_geometry(panel);
    const double ratio = (x - g.note_left) / std::max(1, g.note_right - g.note_left);
    const double tick = std::nearbyint(w.start + ratio * (w.end - w.start));
    return static_cast<std::int64_t>(std::clamp(tick, std::ceil(w.start), std::floor(w.end)));
}

std::string review_general_number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::vector<ReviewHitRegion> draw_review_recognized_score(Picture& surface, const Rect& panel,
                                                          const ArvolinScore& score, double view_tick,
                                                          double score_zoom,
                                                          std::optional<std::int64_t> selected_note_id,
                                                          const ReviewScoreFonts& fonts, bool preview_playing,
                                                          bool show_durations, const ReviewStaffReach* reach) {
    std::vector<ReviewHitRegion> regions;
    const ReviewHorizontalGeometry g = review_score_horizontal_geometry(panel);
    const ReviewTickWindow w = review_tick_window(score, view_tick, score_zoom);
    const ReviewVerticalGeometry v =
        reach ? review_vertical_geometry(panel, *reach) : review_vertical_geometry(panel, score);
    const int spacing = v.spacing;
    auto x_for = [&](double tick) { return review_x_for_tick(w, g, tick); };

    // 1. Panel, rule and title.
    surface.fill_rect(panel, PANEL_COLOR, 6);
    surface.draw_rect(panel, PANEL_BORDER_COLOR, 1, 6);
    draw_velt_rule(surface, panel.x + 12, panel.y + 40, std::min(260, panel.w - 24));
    blit_text_at(surface, fonts.header, "RECOGNIZED SCORE", MUTED_TEXT_COLOR, panel.x + 12, panel.y + 10);

    // 2. Position line.
    if (const ScoreMeasure* measure = review_measure_for_tick(score, static_cast<std::int64_t>(w.centre))) {
        const double beat = 1.0 + (w.centre - static_cast<double>(measure->start_tick)) / w.tpb;
        char beat_text[48];
        std::snprintf(beat_text, sizeof beat_text, "%.2f", beat);
        const std::string line = "Measure " + measure_label(*measure) + "   Beat " + beat_text + "   |   " +
                                 review_general_number(w.beats_visible) + " beats visible";
        Picture text = render_text_cached(fonts.tiny, line, STATUS_COLOR);
        surface.blit(text, panel.right() - 12 - text.width(), panel.y + 14);
    }

    // A staff moved for the notes in view may reach the panel's edge; nothing is drawn past it.
    const std::optional<Rect> previous_clip = surface.clip();
    const Rect surface_clip = previous_clip.value_or(surface.rect());
    surface.set_clip(panel.inflated(-2, -2).intersection(surface_clip));

    // 3. Measure lines.
    for (const ScoreMeasure& measure : score.measures) {
        const double start = static_cast<double>(measure.start_tick);
        if (start < w.start || start > w.end) continue;
        const int lx = nearest_int(x_for(start));
        surface.fill_rect({lx - 1, v.top_margin, 2, std::max(0, v.bottom_margin - v.top_margin)},
                          STAFF_MEASURE_GRID_COLOR);
        blit_text_at(surface, fonts.tiny, "M" + measure_label(measure), STAFF_MEASURE_GRID_COLOR, lx + 4, v.top_margin + 2);
    }

    // 4. Staves.
    for (int top : {v.treble_top, v.bass_top}) {
        for (int k = 0; k <= 4; ++k) {
            surface.fill_rect({g.staff_left, top + k * spacing, std::max(0, g.staff_right - g.staff_left), 1},
                              REVIEW_STAFF_LINE_COLOR);
        }
    }

    // 5. Clefs.
    const double clef_scale = std::max(1.0, spacing / 8.0);
    _draw_treble_clef(surface, panel.x + 18, v.treble_top + 2 * spacing, TEXT_COLOR, clef_scale, spacing);
    _draw_bass_clef(surface, panel.x + 20, v.bass_top + 2 * spacing, TEXT_COLOR, clef_scale, spacing);

    // 6. Playhead.
    const Rgb playhead_color = preview_playing ? WARNING_COLOR : STATUS_COLOR;
    const int playhead_x = nearest_int(x_for(w.centre));
    surface.fill_rect({playhead_x - 1, v.top_margin, 2, std::max(0, v.bottom_margin - v.top_margin)},
                      playhead_color);
    {
        Picture label = render_text_cached(fonts.tiny, preview_playing ? "PLAY" : "VIEW", playhead_color);
        surface.blit(label, playhead_x - label.width() / 2, panel.bottom() - 8 - label.height());
    }

    // 7. Clip to the notation area. It reaches the panel's edges above and below the staves' lines:
    // a head far off the staves stands on its own line there, where the margins would cut it away.
    Rect notation{g.staff_left, panel.y + 1, std::max(1, g.staff_right - g.staff_left), std::max(1, panel.h - 2)};
    const Rect clip = notation.intersection(surface_clip);
    surface.set_clip(clip);

    // 8. Visible notes.
    std::vector<const ScoreNote*> visible;
    for (const ScoreNote& note : score.notes) {
        if (in_tick_window(note, w)) visible.push_back(&note);
    }
    std::stable_sort(visible.begin(), visible.end(), [](const ScoreNote* a, const ScoreNote* b) {
        return std::tie(a->start_tick, a->staff, a->note) < std::tie(b->start_tick, b->staff, b->note);
    });

    const double note_scale = std::max(1.05, spacing / 9.0);
    const int head_h = head_height(spacing);
    const int ledger_half = std::max(12, nearest_int(12 * note_scale));
    const int dot_radius = std::max(2, nearest_int(2 * note_scale));
    const int stem_length = std::max(32, nearest_int(spacing * 2.8));
    const Rgb treble_color = brighten_track_color(normalize_track_color(nlohmann::json(), 0), 0.1);
    const Rgb bass_color = brighten_track_color(normalize_track_color(nlohmann::json(), 1), 0.1);

    // Every note's place, by its spelled letter and octave on the staff its clef puts it on; its
    // colour stays its own staff's.
    const ReviewStaffPlaces places(score);
    std::vector<Glyph> glyphs;
    glyphs.reserve(visible.size());
    for (const ScoreNote* note : visible) {
        Glyph glyph;
        glyph.note = note;
        const std::int64_t drawn = places.of(*note);
        glyph.treble = drawn == 1;
        glyph.top = glyph.treble ? v.treble_top : v.bass_top;
        glyph.step = review_note_staff_step(*note, drawn);
        glyph.x = x_for(static_cast<double>(note->start_tick));
        glyph.y = glyph.top + 4 * spacing - glyph.step * spacing / 2.0;
        glyph.color = note->staff == 1 ? treble_color : bass_color;
        glyph.style = review_note_style(*note, w.tpb);
        glyph.head_w = std::max(glyph.style.name == "whole" ? 19 : 17,
                                nearest_int((glyph.style.name == "whole" ? 19 : 17) * note_scale));
        glyph.accidental = review_drawn_accidental(*note);
        glyph.beam_type = review_primary_beam_type(*note);
        glyphs.push_back(std::move(glyph));
    }

    // Chords: the notes of one part, staff and voice that start together share one stem; the
    // beam marks and stem mark come from the chord's first note in the document (notation
    // programs write them there only).
    std::vector<Chord> chords;
    {
        std::map<std::tuple<std::string, std::int64_t, std::string, std::int64_t>, std::size_t> index;
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            const ScoreNote& n = *glyphs[i].note;
            auto [it, fresh] = index.emplace(std::make_tuple(n.part_id, n.staff, n.voice, n.start_tick), chords.size());
            if (fresh) chords.emplace_back();
            chords[it->second].members.push_back(i);
            glyphs[i].chord = it->second;
        }
    }
    for (Chord& chord : chords) {
        std::vector<std::size_t> by_document = chord.members;
        std::sort(by_document.begin(), by_document.end(),
                  [&](std::size_t a, std::size_t b) { return glyphs[a].note < glyphs[b].note; });
        std::string stem_mark;
        for (std::size_t i : by_document) {
            if (chord.beam_type.empty()) chord.beam_type = glyphs[i].beam_type;
            if (stem_mark.empty() && glyphs[i].note->stem) {
                const std::string mark = ascii_lower(*glyphs[i].note->stem);
                if (mark == "up" || mark == "down") stem_mark = mark;
            }
        }
        double mean = 0.0;
        for (std::size_t i : chord.members) {
            const Glyph& gl = glyphs[i];
            chord.flags = std::max(chord.flags, gl.style.flags);
            chord.has_stem = chord.has_stem || gl.style.stem;
            if (gl.style.tuplet_actual && *gl.style.tuplet_actual == "3") chord.triplet = true;
            mean += gl.y;
        }
        mean /= static_cast<double>(chord.members.size());
        const Glyph& first = glyphs[chord.members.front()];
        if (stem_mark == "up") chord.up = true;
        else if (stem_mark == "down") chord.up = false;
        else chord.up = mean >= first.top + 2 * spacing;
    }

    // 10. Beam runs per (part, staff, voice), over chords.
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::vector<std::size_t>> groups;
    for (std::size_t c = 0; c < chords.size(); ++c) {
        if (!chords[c].has_stem || chords[c].flags < 1) continue;
        const ScoreNote& n = *glyphs[chords[c].members.front()].note;
        groups[{n.part_id, n.staff, n.voice}].push_back(c);
    }
    std::vector<std::vector<std::size_t>> runs;
    for (auto& [key, members] : groups) {
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            const Glyph& ga = glyphs[chords[a].members.front()];
            const Glyph& gb = glyphs[chords[b].members.front()];
            return std::tie(ga.note->start_tick, ga.x) < std::tie(gb.note->start_tick, gb.x);
        });
        std::vector<std::size_t> run;
        bool open = false;
        auto close = [&] {
            if (run.size() >= 2) {
                for (std::size_t c : run) chords[c].beamed = true;
                runs.push_back(run);
            }
            run.clear();
            open = false;
        };
        for (std::size_t c : members) {
            const std::string& type = chords[c].beam_type;
            if (type == "begin") {
                close();
                run.push_back(c);
                open = true;
            } else if ((type == "continue" || type == "end") && open) {
                run.push_back(c);
                if (type == "end") close();
            } else {
                close();
            }
        }
        close();
    }
    // A beamed run stems all its chords one way: up when at least as many chords point up.
    std::vector<bool> run_up(runs.size(), true);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        int ups = 0;
        for (std::size_t c : runs[r]) ups += chords[c].up ? 1 : -1;
        run_up[r] = ups >= 0;
        for (std::size_t c : runs[r]) chords[c].up = run_up[r];
    }

    // Heads and stems of each chord, then the chords and signs of each staff's column of one onset.
    for (Chord& chord : chords) layout_chord_heads(glyphs, chord, spacing, stem_length);
    {
        std::map<std::pair<bool, std::int64_t>, std::vector<std::size_t>> columns;
        for (std::size_t c = 0; c < chords.size(); ++c) {
            const Glyph& first = glyphs[chords[c].members.front()];
            columns[{first.treble, first.note->start_tick}].push_back(c);
        }
        for (const auto& [key, column] : columns) {
            layout_column_chords(glyphs, chords, column);
            std::vector<std::size_t> heads;
            for (std::size_t c : column) {
                heads.insert(heads.end(), chords[c].members.begin(), chords[c].members.end());
            }
            // A unison carries its sign once, before its heads, shared or side by side.
            for (std::size_t i = 1; i < heads.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    Glyph& later = glyphs[heads[i]];
                    if (same_place(later, glyphs[heads[j]]) && later.accidental == glyphs[heads[j]].accidental) {
                        later.accidental.clear();
                    }
                }
            }
            layout_accidentals(glyphs, heads, fonts.detail);
        }
    }

    for (std::size_t gi = 0; gi < glyphs.size(); ++gi) {
        const Glyph& glyph = glyphs[gi];
        const ScoreNote* note = glyph.note;
        const int bottom = glyph.top + 4 * spacing;
        const int step = glyph.step;
        const double x = glyph.x;
        const double x_end = x_for(static_cast<double>(note->end_tick));
        const double y = glyph.y;
        const Rgb color = glyph.color;
        const bool selected = selected_note_id && note->note_id == *selected_note_id;
        const NoteGlyphStyle& style = glyph.style;
        const Rect& head = glyph.head;
        const int cx = head.x + head.w / 2;
        const int cy = nearest_int(y);
        const int across = cx - nearest_int(x);  // a second's head set across the stem

        // Ledger lines, under the head where it is drawn.
        auto ledger = [&](int s) {
            const int ly = nearest_int(bottom - s * spacing / 2.0);
            surface.fill_rect({trunc_int(x) + across - ledger_half, ly, 2 * ledger_half + 1, 1}, REVIEW_LEDGER_COLOR);
        };
        for (int s = -2; s >= step; s -= 2) ledger(s);
        for (int s = 10; s <= step; s += 2) ledger(s);

        // Accidental.
        if (!glyph.accidental.empty()) {
            const Picture sign = accidental_picture(fonts.detail, glyph.accidental, color);
            surface.blit(sign, glyph.accidental_x, glyph.accidental_y);
        }

        // Notehead.
        if (selected) draw_neon_halo(surface, head, Rgba(VELT_CYAN), 8);
        if (style.filled) {
            surface.fill_ellipse(head, color);
        } else {
            surface.draw_ellipse(head, color, dot_radius);
        }
        if (selected) surface.draw_ellipse(head.inflated(8, 8), VELT_CYAN, 2);

        // Dots.
        for (int k = 0; k < style.dots; ++k) {
            surface.fill_circle({static_cast<double>(head.right() + 5 + 6 * k), static_cast<double>(cy)},
                                dot_radius, color);
        }

        // Duration marks.
        if (show_durations) {
            if (x_end > x + head.w) {
                surface.draw_line({static_cast<double>(head.right() + 3), static_cast<double>(trunc_int(y))},
                                  {static_cast<double>(trunc_int(x_end)), static_cast<double>(trunc_int(y))},
                                  color, 2);
            }
            const double beats = std::max(1.0 / w.tpb, static_cast<double>(note->end_tick - note->start_tick) / w.tpb);
            Picture label = render_text_cached(fonts.tiny, review_general_number(beats) + "b", color);
            surface.blit(label, cx - label.width() / 2, nearest_int(y + head_h / 2.0 + 7));
        }

        // Hit region, with the spelling drawn.
        const Rect hit = head.inflated(2 * HIT_MARGIN, 2 * HIT_MARGIN).intersection(clip);
        if (!hit.empty()) {
            ScoreNote drawn = region_note(*note);
            review_spell_note(drawn);
            regions.push_back({hit, std::move(drawn)});
        }

        // Tie.
        const bool up = chords[glyph.chord].up;
        if (note->tie_start && x_end > x + 15) {
            const int tie_y = up ? trunc_int(y + 13) : trunc_int(y - 13);
            const Rect arc{trunc_int(head.x + head.w / 2.0 + 5), tie_y - 7, std::max(10, trunc_int(x_end - x - 8)), 14};
            if (up) surface.draw_arc(arc, deg(195), deg(345), color, 2);
            else surface.draw_arc(arc, deg(15), deg(165), color, 2);
        }
    }

    // 11. Unbeamed stems and flags; flags stand right of the stem whichever way it points.
    for (const Chord& chord : chords) {
        if (!chord.has_stem || chord.beamed) continue;
        const Rgb color = glyphs[chord.members.front()].color;
        const double sx = chord.stem_x, end = chord.default_end_y;
        surface.draw_line({sx, static_cast<double>(chord.attach_y)}, {sx, end}, color, 2);
        const double dir = chord.up ? 1.0 : -1.0;
        for (int k = 0; k < chord.flags; ++k) {
            const double y0 = end + dir * 7.0 * k;
            surface.draw_line({sx, y0}, {sx + 11, y0 + dir * 6}, color, 2);
            surface.draw_line({sx + 11, y0 + dir * 6}, {sx + 8, y0 + dir * 15}, color, 2);
        }
    }

    // 12. Beamed runs.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::vector<std::size_t>& run = runs[r];
        const bool up = run_up[r];
        const Chord& first = chords[run.front()];
        const Chord& last = chords[run.back()];
        const double x0 = first.stem_x;
        const double span = std::max(1.0, last.stem_x - x0);
        const double raw = static_cast<double>(last.default_end_y - first.default_end_y);
        const double md = std::min(14.0, std::max(3.0, span * 0.1));
        const double slope = std::clamp(raw, -md, md) / span;
        const double base = first.default_end_y;
        double shift = 0.0;
        for (std::size_t c : run) {
            const double d = chords[c].default_end_y - (base + slope * (chords[c].stem_x - x0));
            shift = up ? std::min(shift, d) : std::max(shift, d);
        }
        auto by = [&](double x) { return base + slope * (x - x0) + shift; };
        int max_flags = 1;
        bool triplet = false;
        for (std::size_t c : run) {
            const Chord& ch = chords[c];
            surface.draw_line({static_cast<double>(ch.stem_x), static_cast<double>(ch.attach_y)},
                              {static_cast<double>(ch.stem_x), std::nearbyint(by(ch.stem_x))},
                              glyphs[ch.members.front()].color, 2);
            max_flags = std::max(max_flags, ch.flags);
            triplet = triplet || ch.triplet;
        }
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
            const Chord& a = chords[run[k]];
            const Chord& b = chords[run[k + 1]];
            surface.draw_line({static_cast<double>(a.stem_x), std::nearbyint(by(a.stem_x))},
                              {static_cast<double>(b.stem_x), std::nearbyint(by(b.stem_x))},
                              _advanced_group_color({glyphs[a.members.front()].color, glyphs[b.members.front()].color}),
                              5);
        }
        for (int level = 2; level <= max_flags; ++level) {
            const double offset = (level - 1) * 7.0 * (up ? 1.0 : -1.0);
            for (std::size_t k = 0; k + 1 < run.size(); ++k) {
                const Chord& a = chords[run[k]];
                const Chord& b = chords[run[k + 1]];
                if (a.flags < level || b.flags < level) continue;
                surface.draw_line({static_cast<double>(a.stem_x), std::nearbyint(by(a.stem_x) + offset)},
                                  {static_cast<double>(b.stem_x), std::nearbyint(by(b.stem_x) + offset)},
                                  glyphs[a.members.front()].color, 4);
            }
        }
        if (triplet) {
            const int mx = nearest_int((first.stem_x + last.stem_x) / 2.0);
            const int my = nearest_int(by(mx) + (up ? -15.0 : 15.0));
            Picture three = render_text_cached(fonts.detail, "3", TEXT_COLOR);
            surface.blit(three, mx - three.width() / 2, my - three.height() / 2);
        }
    }

    // 13. Restore the clip; the empty view says so.
    surface.set_clip(previous_clip);
    if (visible.empty()) {
        Picture text = render_text_cached(fonts.detail, "No recognized notes in this view", MUTED_TEXT_COLOR);
        surface.blit(text, panel.center_x() - text.width() / 2, panel.center_y() - text.height() / 2);
    }
    return regions;
}

}  // namespace arvolin
