#include "sheet/manager/review_score_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <tuple>

#include "engine/palette.h"
#include "engine/pitch.h"
#include "render/drawing_kit.h"
#include "render/staff.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

void text_at(Picture& surface, const Font& font, const std::string& text, Rgb color, int x, int y) {
    surface.blit(render_text_cached(font, text, color), x, y);
}

double deg(double degrees) { return degrees * std::numbers::pi / 180.0; }

std::string measure_label(const ScoreMeasure& measure) {
    return measure.number.empty() ? std::to_string(measure.index) : measure.number;
}

struct Glyph {
    const ScoreNote* note = nullptr;
    double x = 0.0;
    double y = 0.0;
    Rgb color;
    NoteGlyphStyle style;
    bool up = true;
    int stem_x = 0;
    int attach_y = 0;
    int default_end_y = 0;
    std::string beam_type;
};

}  // namespace

const ReviewHitRegion* find_review_hit(const std::vector<ReviewHitRegion>& regions, int x, int y) {
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->rect.contains(x, y)) return &*it;
    }
    return nullptr;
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
std::string review_accidental_text(const ScoreNote& note) { return _review_accidental_text(staff_review_note(note)); }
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

int review_pitch_from_drag_y(const ScoreNote& note, double y, const Rect& panel) {
    const ReviewVerticalGeometry v = review_vertical_geometry(panel);
    const bool treble = note.staff == 1;
    const int bottom = treble ? v.treble_bottom() : v.bass_bottom();
    const int reference = _staff_diatonic_number(treble ? 64 : 43);
    const long long steps = std::llround(std::nearbyint((bottom - y) * 2.0 / v.spacing));
    return review_midi_from_staff_diatonic(reference + steps, nearest_int(note.alter));
}

std::optional<int> review_staff_from_click_y(double y, const Rect& panel) {
    const ReviewVerticalGeometry v = review_vertical_geometry(panel);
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
                                                          bool show_durations) {
    std::vector<ReviewHitRegion> regions;
    const ReviewHorizontalGeometry g = review_score_horizontal_geometry(panel);
    const ReviewTickWindow w = review_tick_window(score, view_tick, score_zoom);
    const ReviewVerticalGeometry v = review_vertical_geometry(panel);
    const int spacing = v.spacing;
    auto x_for = [&](double tick) { return review_x_for_tick(w, g, tick); };

    // 1. Panel, rule and title.
    surface.fill_rect(panel, PANEL_COLOR, 6);
    surface.draw_rect(panel, PANEL_BORDER_COLOR, 1, 6);
    draw_velt_rule(surface, panel.x + 12, panel.y + 40, std::min(260, panel.w - 24));
    text_at(surface, fonts.header, "RECOGNIZED SCORE", MUTED_TEXT_COLOR, panel.x + 12, panel.y + 10);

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

    // 3. Measure lines.
    for (const ScoreMeasure& measure : score.measures) {
        const double start = static_cast<double>(measure.start_tick);
        if (start < w.start || start > w.end) continue;
        const int lx = nearest_int(x_for(start));
        surface.fill_rect({lx - 1, v.top_margin, 2, std::max(0, v.bottom_margin - v.top_margin)},
                          STAFF_MEASURE_GRID_COLOR);
        text_at(surface, fonts.tiny, "M" + measure_label(measure), STAFF_MEASURE_GRID_COLOR, lx + 4, v.top_margin + 2);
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

    // 7. Clip to the notation area.
    const std::optional<Rect> previous_clip = surface.clip();
    Rect notation{g.staff_left, v.top_margin, std::max(1, g.staff_right - g.staff_left),
                  std::max(1, v.bottom_margin - v.top_margin)};
    const Rect clip = notation.intersection(previous_clip.value_or(surface.rect()));
    surface.set_clip(clip);

    // 8. Visible notes.
    std::vector<const ScoreNote*> visible;
    for (const ScoreNote& note : score.notes) {
        const double end = note.end_tick > note.start_tick ? note.end_tick : note.start_tick + 1;
        if (end < w.start || static_cast<double>(note.start_tick) > w.end) continue;
        visible.push_back(&note);
    }
    std::stable_sort(visible.begin(), visible.end(), [](const ScoreNote* a, const ScoreNote* b) {
        return std::tie(a->start_tick, a->staff, a->note) < std::tie(b->start_tick, b->staff, b->note);
    });

    const double note_scale = std::max(1.05, spacing / 9.0);
    const int head_h = std::max(10, nearest_int(10 * note_scale));
    const int ledger_half = std::max(12, nearest_int(12 * note_scale));
    const int dot_radius = std::max(2, nearest_int(2 * note_scale));
    const int stem_length = std::max(32, nearest_int(spacing * 2.8));
    const Rgb treble_color = brighten_track_color(normalize_track_color(nlohmann::json(), 0), 0.1);
    const Rgb bass_color = brighten_track_color(normalize_track_color(nlohmann::json(), 1), 0.1);

    std::vector<Glyph> glyphs;
    glyphs.reserve(visible.size());
    for (const ScoreNote* note : visible) {
        Glyph glyph;
        glyph.note = note;
        const bool treble = note->staff == 1;
        const int top = treble ? v.treble_top : v.bass_top;
        const int bottom = top + 4 * spacing;
        const int step = _staff_diatonic_number(note->note) - _staff_diatonic_number(treble ? 64 : 43);
        const double x = x_for(static_cast<double>(note->start_tick));
        const double x_end = x_for(static_cast<double>(note->end_tick));
        const double y = bottom - step * spacing / 2.0;
        const Rgb color = treble ? treble_color : bass_color;
        const bool selected = selected_note_id && note->note_id == *selected_note_id;
        const NoteGlyphStyle style = review_note_style(*note, w.tpb);

        // Ledger lines.
        auto ledger = [&](int s) {
            const int ly = nearest_int(bottom - s * spacing / 2.0);
            surface.fill_rect({trunc_int(x) - ledger_half, ly, 2 * ledger_half + 1, 1}, REVIEW_LEDGER_COLOR);
        };
        for (int s = -2; s >= step; s -= 2) ledger(s);
        for (int s = 10; s <= step; s += 2) ledger(s);

        // Accidental.
        const std::string accidental = review_accidental_text(*note);
        if (!accidental.empty()) {
            Picture sign = render_text_cached(fonts.detail, accidental, color);
            surface.blit(sign, trunc_int(x) - 11 - sign.width(), trunc_int(y) - sign.height() / 2);
        }

        // Notehead.
        const int head_w = std::max(style.name == "whole" ? 19 : 17,
                                    nearest_int((style.name == "whole" ? 19 : 17) * note_scale));
        const int cx = nearest_int(x), cy = nearest_int(y);
        const Rect head{cx - head_w / 2, cy - head_h / 2, head_w, head_h};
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
            if (x_end > x + head_w) {
                surface.draw_line({static_cast<double>(head.right() + 3), static_cast<double>(trunc_int(y))},
                                  {static_cast<double>(trunc_int(x_end)), static_cast<double>(trunc_int(y))},
                                  color, 2);
            }
            const double beats = std::max(1.0 / w.tpb, static_cast<double>(note->end_tick - note->start_tick) / w.tpb);
            Picture label = render_text_cached(fonts.tiny, review_general_number(beats) + "b", color);
            surface.blit(label, cx - label.width() / 2, nearest_int(y + head_h / 2.0 + 7));
        }

        // Stem direction.
        std::string stem = note->stem.value_or("");
        std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
        bool up = true;
        if (stem == "up") up = true;
        else if (stem == "down") up = false;
        else up = y >= top + 2 * spacing;

        glyph.x = x;
        glyph.y = y;
        glyph.color = color;
        glyph.style = style;
        glyph.up = up;
        glyph.stem_x = up ? head.right() : head.x;
        glyph.attach_y = trunc_int(y);
        glyph.default_end_y = trunc_int(up ? y - stem_length : y + stem_length);
        glyph.beam_type = review_primary_beam_type(*note);
        glyphs.push_back(glyph);

        // Hit region.
        const Rect hit = head.inflated(12, 12).intersection(clip);
        if (!hit.empty()) regions.push_back({hit, *note});

        // Tie.
        if (note->tie_start && x_end > x + 15) {
            const int tie_y = up ? trunc_int(y + 13) : trunc_int(y - 13);
            const Rect arc{trunc_int(x + 5), tie_y - 7, std::max(10, trunc_int(x_end - x - 8)), 14};
            if (up) surface.draw_arc(arc, deg(195), deg(345), color, 2);
            else surface.draw_arc(arc, deg(15), deg(165), color, 2);
        }
    }

    // 10. Beam runs per (part, staff, voice).
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const Glyph& glyph = glyphs[i];
        if (!glyph.style.stem || glyph.style.flags < 1) continue;
        groups[{glyph.note->part_id, glyph.note->staff, glyph.note->voice}].push_back(i);
    }
    std::vector<std::vector<std::size_t>> runs;
    std::vector<bool> beamed(glyphs.size(), false);
    for (auto& [key, members] : groups) {
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            return std::tie(glyphs[a].note->start_tick, glyphs[a].x) < std::tie(glyphs[b].note->start_tick, glyphs[b].x);
        });
        std::vector<std::size_t> run;
        bool open = false;
        auto close = [&] {
            if (run.size() >= 2) {
                for (std::size_t i : run) beamed[i] = true;
                runs.push_back(run);
            }
            run.clear();
            open = false;
        };
        for (std::size_t i : members) {
            const std::string& type = glyphs[i].beam_type;
            if (type == "begin") {
                close();
                run.push_back(i);
                open = true;
            } else if ((type == "continue" || type == "end") && open) {
                run.push_back(i);
                if (type == "end") close();
            } else {
                close();
            }
        }
        close();
    }

    // 11. Unbeamed stems and flags.
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const Glyph& gl = glyphs[i];
        if (!gl.style.stem || beamed[i]) continue;
        const double sx = gl.stem_x, end = gl.default_end_y;
        surface.draw_line({sx, static_cast<double>(gl.attach_y)}, {sx, end}, gl.color, 2);
        for (int k = 0; k < gl.style.flags; ++k) {
            const double o = 7.0 * k;
            if (gl.up) {
                surface.draw_line({sx, end + o}, {sx + 11, end + o + 6}, gl.color, 2);
                surface.draw_line({sx + 11, end + o + 6}, {sx + 8, end + o + 15}, gl.color, 2);
            } else {
                surface.draw_line({sx, end - o}, {sx - 11, end - o - 6}, gl.color, 2);
                surface.draw_line({sx - 11, end - o - 6}, {sx - 8, end - o - 15}, gl.color, 2);
            }
        }
    }

    // 12. Beamed runs.
    for (const std::vector<std::size_t>& run : runs) {
        int ups = 0;
        for (std::size_t i : run) ups += glyphs[i].up ? 1 : -1;
        const bool up = ups >= 0;
        const Glyph& first = glyphs[run.front()];
        const Glyph& last = glyphs[run.back()];
        const double x0 = first.stem_x;
        const double span = std::max(1.0, last.stem_x - x0);
        const double raw = static_cast<double>(last.default_end_y - first.default_end_y);
        const double md = std::min(14.0, std::max(3.0, span * 0.1));
        const double slope = std::clamp(raw, -md, md) / span;
        const double base = first.default_end_y;
        double shift = 0.0;
        for (std::size_t i : run) {
            const double d = glyphs[i].default_end_y - (base + slope * (glyphs[i].stem_x - x0));
            shift = up ? std::min(shift, d) : std::max(shift, d);
        }
        auto by = [&](double x) { return base + slope * (x - x0) + shift; };
        int max_flags = 1;
        bool triplet = false;
        for (std::size_t i : run) {
            const Glyph& gl = glyphs[i];
            surface.draw_line({static_cast<double>(gl.stem_x), static_cast<double>(gl.attach_y)},
                              {static_cast<double>(gl.stem_x), std::nearbyint(by(gl.stem_x))}, gl.color, 2);
            max_flags = std::max(max_flags, gl.style.flags);
            if (gl.style.tuplet_actual && *gl.style.tuplet_actual == "3") triplet = true;
        }
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
            const Glyph& a = glyphs[run[k]];
            const Glyph& b = glyphs[run[k + 1]];
            surface.draw_line({static_cast<double>(a.stem_x), std::nearbyint(by(a.stem_x))},
                              {static_cast<double>(b.stem_x), std::nearbyint(by(b.stem_x))},
                              _advanced_group_color({a.color, b.color}), 5);
        }
        for (int level = 2; level <= max_flags; ++level) {
            const double offset = (level - 1) * 7.0 * (up ? 1.0 : -1.0);
            for (std::size_t k = 0; k + 1 < run.size(); ++k) {
                const Glyph& a = glyphs[run[k]];
                const Glyph& b = glyphs[run[k + 1]];
                if (a.style.flags < level || b.style.flags < level) continue;
                surface.draw_line({static_cast<double>(a.stem_x), std::nearbyint(by(a.stem_x) + offset)},
                                  {static_cast<double>(b.stem_x), std::nearbyint(by(b.stem_x) + offset)}, a.color, 4);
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
