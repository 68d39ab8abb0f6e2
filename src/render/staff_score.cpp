// Score-timeline grand staff and the dispatch between the two staff views.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pitch.h"
#include "render/drawing_kit.h"
#include "render/staff_stamp.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

// Returns from at t = 0 and to at t = 1, rounding each channel. It does not limit t; the callers
// pass values from 0 to 1.
Rgb mix(Rgb from, Rgb to, double t) {
    return Rgb{nearest_int(from.r + (to.r - from.r) * t), nearest_int(from.g + (to.g - from.g) * t),
               nearest_int(from.b + (to.b - from.b) * t)};
}

// Replaces NaN and both infinities, which would otherwise spread through the time arithmetic.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

// Two straight scales that meet at the playhead: the past fills the space to its left, the future
// the space to its right. With content from 100 to 500, playhead at 300, time 10, past 2 and
// future 4, an event at 9 lands on 200 and one at 12 on 400. Times outside the window stick to the
// content edges. The result never falls as time grows, and plan_score_beat_grid bisects on that.
int ScoreTimelineFrame::score_time_to_x(double event_time) const {
    // An event without a usable time lands on the playhead.
    const double t = finite_or(event_time, visual_time);
    if (t <= visual_time) {
        const double ratio = std::clamp((t - window_start) / std::max(0.001, past), 0.0, 1.0);
        return nearest_int(content_left + ratio * std::max(1, playhead_x - content_left));
    }
    const double ratio = std::clamp((t - visual_time) / std::max(0.001, future), 0.0, 1.0);
    return nearest_int(playhead_x + ratio * std::max(1, content_right - playhead_x));
}

// Fixes the time window and pixel range for one frame. Grid, heads and duration tails all convert
// times through the same frame, which keeps them aligned.
ScoreTimelineFrame make_score_timeline_frame(const Rect& panel_rect, double keyboard_x,
                                             double keyboard_width, double notation_scale,
                                             double visual_time, double score_zoom) {
    ScoreTimelineFrame f;
    f.staff_left = nearest_int(keyboard_x);
    f.staff_right = nearest_int(keyboard_x + keyboard_width);
    const int inset = std::max(8, nearest_int(8.0 * notation_scale));
    f.content_left = f.staff_left + inset;
    f.content_right = f.staff_right - inset;
    // On a very narrow staff the insets would cross. A staff from 40 to 54 with inset 8 gives 48
    // and 46, so the full staff width is used instead.
    if (f.content_right <= f.content_left) {
        f.content_left = f.staff_left;
        f.content_right = f.staff_right;
    }
    // The playhead follows the panel's centre, not the keyboard's, and is held at least one pixel
    // inside the content when there is room. The inner max keeps the upper limit from dropping
    // below the lower, which std::clamp requires: for content from 100 to 101 both limits become
    // 101.
    f.playhead_x = std::clamp(panel_rect.center_x(), f.content_left + 1,
                              std::max(f.content_left + 1, f.content_right - 1));
    // Cleaned here once, so the window limits derived from it do not inherit a NaN.
    f.visual_time = finite_or(visual_time, 0.0);
    const StaffTimeWindow window = staff_score_time_window(score_zoom);
    f.past = window.past;
    f.future = window.future;
    f.window_start = f.visual_time - f.past;
    f.window_end = f.visual_time + f.future;
    return f;
}

// Picks colours by the first case that applies: sounding, preview switched off, still to come,
// already over. Only a sounding note shows its track's colour; the others are coloured by state
// and distance in time.
ScoreNoteColors score_note_colors(const PlayerNote& note, const ScoreTimelineFrame& frame,
                                  bool show_upcoming_preview, const TrackColorMap& track_colors) {
    ScoreNoteColors c;
    const double start = note.start;
    // An end before the start is treated as a note of no length.
    const double end = std::max(note.start, note.end);
    // The end is exclusive: when one note stops exactly as the next starts, only the next is
    // sounding. A note of no length therefore never sounds. draw_score_timeline_grand_staff
    // repeats this test for its sort, so the two must change together.
    c.sounding = start <= frame.visual_time && frame.visual_time < end;
    if (c.sounding) {
        c.fill = brighten_track_color(staff_track_base_color(track_colors, note.track_index), 0.22);
        c.outline = STAFF_NOTE_OUTLINE_COLOR;
        return c;
    }
    if (!show_upcoming_preview) {
        c.fill = STAFF_SCORE_INACTIVE_COLOR;
        c.outline = STAFF_INACTIVE_OUTLINE_COLOR;
        return c;
    }
    if (start > frame.visual_time) {
        const double ahead = start - frame.visual_time;
        // Runs from 0 at the far end of the window to 1 at the playhead. The exponent below 1
        // lifts the middle, so notes take on the near colour early: halfway through the future,
        // 0.5 becomes about 0.61.
        const double proximity =
            std::pow(1.0 - std::min(1.0, ahead / std::max(0.001, frame.future)), 0.72);
        c.fill = mix(STAFF_PREVIEW_FAR_FUTURE_COLOR, STAFF_PREVIEW_NEAR_FUTURE_COLOR, proximity);
    } else {
        // Measured from the note's end, so a long note begins to fade only once it is over.
        const double ago = std::max(0.0, frame.visual_time - end);
        const double fade = std::min(1.0, ago / std::max(0.001, frame.past));
        c.fill = mix(STAFF_PREVIEW_RECENT_PAST_COLOR, STAFF_PREVIEW_FAR_PAST_COLOR, fade);
    }
    // A darker shade of the fill, with a floor so it does not sink into black: a channel of 110
    // gives 68, while 60 would give 37 and is raised to 45.
    c.outline = Rgb{std::max(45, trunc_int(c.fill.r * 0.62)), std::max(45, trunc_int(c.fill.g * 0.62)),
                    std::max(45, trunc_int(c.fill.b * 0.62))};
    return c;
}

// Works out lines and captions without drawing them. With few markers each gets a line; with more
// markers than the limit, lines are thinned to one for each pixel column. beat_markers must be
// sorted by time, or the bisection returns a wrong range.
ScoreGridPlan plan_score_beat_grid(const std::vector<BeatMarker>& beat_markers,
                                   const ScoreTimelineFrame& frame, const Rect& panel_rect,
                                   int caption_top, const StaffTextMeasure& measure) {
    ScoreGridPlan plan;
    // The markers are ordered by time: the window's share is found by bisection, so a song with
    // a million markers costs no more per frame than one with a hundred.
    const double low = frame.window_start - 1e-07;
    // The slack at both ends keeps a marker lying on the window's edge from being lost to
    // rounding; score_time_to_x then pins it to the content edge.
    const double high = frame.window_end + 1e-07;
    const auto first = std::partition_point(beat_markers.begin(), beat_markers.end(),
                                            [low](const BeatMarker& m) { return m.time < low; });
    // Starting from first ensures that last is not before it, so the subtraction below cannot wrap
    // around as an unsigned count.
    const auto last = std::partition_point(first, beat_markers.end(),
                                           [high](const BeatMarker& m) { return m.time <= high; });
    const std::size_t in_window = static_cast<std::size_t>(last - first);
    // One more than the content's width in pixels, but at least 256: a width of 400 gives 401, a
    // width of 100 gives 256. Below that, drawing each marker is cheap enough.
    const std::size_t line_limit =
        std::max<std::size_t>(256, static_cast<std::size_t>(std::max(0, frame.content_right - frame.content_left)) + 1);

    auto caption = [&](const BeatMarker& m, int x, bool measure_line) {
        std::string text = measure_line ? "M" + std::to_string(m.measure) : std::to_string(m.beat);
        const Rgb color = measure_line ? STAFF_MEASURE_GRID_COLOR : STAFF_BEAT_GRID_COLOR;
        const auto [w, h] = measure(text);
        // Centres the text on its line but keeps it 2 pixels inside the panel; if it is wider than
        // the panel, the left edge wins.
        const int left = std::max(panel_rect.left() + 2, std::min(x - w / 2, panel_rect.right() - w - 2));
        plan.captions.push_back({std::move(text), color, Rect{left, caption_top, w, h}});
    };

    if (in_window <= line_limit) {
        std::vector<const BeatMarker*> shown;
        shown.reserve(in_window);
        for (auto m = first; m != last; ++m) {
            if (std::isfinite(m->time)) shown.push_back(&*m);
        }
        // Lines are built for the whole list before any caption, because the caption loop looks
        // ahead to the next line. plan.lines and shown must keep matching indexes.
        for (const BeatMarker* m : shown) plan.lines.push_back({frame.score_time_to_x(m->time), m->is_measure});
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const BeatMarker& m = *shown[i];
            const int x = plan.lines[i].x;
            // A beat number is dropped when the next line is less than 22 pixels away; measures
            // keep theirs. With beats at 100 and 118, the one at 100 has no caption. The last
            // marker has no follower and is captioned.
            if (!m.is_measure && i + 1 < shown.size() && plan.lines[i + 1].x - x < 22) continue;
            caption(m, x, m.is_measure);
        }
        return plan;
    }

    // More markers than pixel columns: one line per column (the first marker that lands there),
    // found by bisection, and a caption only where it clears the last one, measures included;
    // otherwise they would only pile up.
    int captioned_x = std::numeric_limits<int>::min() / 2;
    // Far left of any real position, so the first caption passes. Half the minimum is used because
    // subtracting the full minimum from a positive x would overflow.
    int caption_right = std::numeric_limits<int>::min() / 2;
    for (auto m = first; m != last;) {
        const int x = frame.score_time_to_x(m->time);
        plan.lines.push_back({x, m->is_measure});
        // A cheap test on the line's position first, so most columns need no text measuring.
        if (x - captioned_x >= 22 && x > caption_right + 2) {
            caption(*m, x, m->is_measure);
            // Only now is the text's real left edge known, since centring moves it left by half
            // its width. If the last caption was at 100 and ended at 110, a 30 wide one at 124
            // passes the first test but starts at 109, so it is taken out again and the remembered
            // position stays.
            if (plan.captions.back().rect.left() > caption_right + 2) {
                captioned_x = x;
                caption_right = plan.captions.back().rect.right();
            } else {
                plan.captions.pop_back();
            }
        }
        // Jumps to the first marker that falls in a later column. Starting at m + 1 guarantees
        // progress, and the cost depends on the columns in use rather than on the number of
        // markers.
        m = std::partition_point(m + 1, last,
                                 [&frame, x](const BeatMarker& next) { return frame.score_time_to_x(next.time) <= x; });
    }
    return plan;
}

// Paints in layers: backdrop, beat grid, playhead, notes with their tails, and finally the
// advanced stems and beams. Later layers cover earlier ones, so the order matters. With
// backdrop_drawn set, the backdrop must have been painted with the same geometry inputs.
void draw_score_timeline_grand_staff(Picture& surface, const Rect& panel_rect,
                                     const TrackRuntime* runtime, double visual_time,
                                     const TrackColorMap& track_colors, const StaffFonts& fonts,
                                     std::string_view staff_layout_mode, double keyboard_x,
                                     double keyboard_width,
                                     const std::vector<BeatMarker>& beat_markers,
                                     const LiveStaffDisplay& display,
                                     std::vector<StaffHitRegion>* hit_regions) {
    const StaffViewGeometry g =
        score_staff_geometry(panel_rect, staff_layout_mode, keyboard_x, keyboard_width,
                             display.view_scale, display.content_top_offset);
    const double N = g.notation_scale;
    const Font& annotation = g.expanded ? fonts.detail : fonts.tiny;
    const int playhead_width = g.expanded ? 3 : 2;
    const int measure_width = g.expanded ? 3 : 2;
    const int beat_width = g.expanded ? 2 : 1;

    if (!display.backdrop_drawn) {
        draw_staff_panel_frame(
            surface, panel_rect, fonts, g.expanded,
            display.show_advanced_score ? std::string_view("ADVANCED SCORE") : std::string_view());
        draw_grand_staff_lines_and_clefs(surface, panel_rect, g);
    }

    const ScoreTimelineFrame frame = make_score_timeline_frame(
        panel_rect, keyboard_x, keyboard_width, N, visual_time, display.score_zoom);

    if (display.show_beat_grid) {
        const int grid_top = g.treble_top - 4;
        const int grid_bottom = g.bass_bottom() + 5;
        const StaffTextMeasure measure = [&annotation](const std::string& text) {
            const Picture p = render_text_cached(annotation, text, STAFF_BEAT_GRID_COLOR);
            return std::make_pair(p.width(), p.height());
        };
        // Planned with the font that also draws the captions, so the measured boxes match the
        // text.
        const ScoreGridPlan grid =
            plan_score_beat_grid(beat_markers, frame, panel_rect, g.bass_bottom() + 7, measure);
        for (const ScoreGridLine& line : grid.lines) {
            staff_line(surface, {double(line.x), double(grid_top)}, {double(line.x), double(grid_bottom)},
                              opaque(line.measure ? STAFF_MEASURE_GRID_COLOR : STAFF_BEAT_GRID_COLOR),
                              line.measure ? measure_width : beat_width);
        }
        for (const ScoreGridCaption& caption : grid.captions) {
            surface.blit(render_text_cached(annotation, caption.text, caption.color), caption.rect.x,
                         caption.rect.y);
        }
    }

    const int px = frame.playhead_x;
    // Reaches one pixel beyond the beat grid at each end and goes in before the notes, so a head
    // at the present moment stays visible.
    staff_line(surface, {double(px), double(g.treble_top - 5)}, {double(px), double(g.bass_bottom() + 6)},
                      opaque(STATUS_COLOR), playhead_width);
    {
        const Picture now = render_text_cached(annotation, "NOW", STATUS_COLOR);
        // The text ends 7 pixels above the treble staff, just clear of the playhead's top at 5.
        surface.blit(now, px - now.width() / 2, g.treble_top - 7 - now.height());
    }

    std::vector<RuntimeEntry> entries;
    // A null runtime leaves the list empty; the staff is still drawn, with the empty message.
    if (runtime != nullptr) entries = runtime->entries_between(frame.window_start, frame.window_end);
    // Points at the runtime's own notes and stores the sounding flag, so the sort need not work it
    // out at each comparison.
    struct Item {
        const PlayerNote* note;
        bool sounding;
    };
    std::vector<Item> items;
    items.reserve(entries.size());
    for (const RuntimeEntry& e : entries) {
        const PlayerNote& n = *e.note;
        items.push_back({&n, n.start <= frame.visual_time && frame.visual_time < std::max(n.start, n.end)});
    }
    // False sorts before true, so sounding notes are painted last, on top of the others. Their hit
    // regions also come last, which makes find_staff_hit prefer them. Within each group the order
    // is start, pitch, track.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::tie(a.sounding, a.note->start, a.note->note, a.note->track_index) <
               std::tie(b.sounding, b.note->start, b.note->note, b.note->track_index);
    });

    // Chords of the advanced view: seconds across the stem, staggered sharps.
    std::vector<AdvancedHeadPlacement> placements;
    if (display.show_advanced_score) {
        std::vector<AdvancedChordHead> heads;
        heads.reserve(items.size());
        for (const Item& item : items) {
            const PlayerNote& note = *item.note;
            AdvancedChordHead head;
            head.pitch = note.note;
            head.clef = _staff_clef_for_note(note);
            head.bottom_line_y = g.bottom_line_for(head.clef);
            head.line_spacing = g.line_spacing;
            // Must match the note_x used in the drawing loop, or the planned placements would
            // belong to other positions.
            head.note_x = std::clamp(frame.score_time_to_x(note.start), frame.content_left, frame.content_right);
            head.scale = N;
            head.whole = _advanced_score_duration_style(note, display.ticks_per_beat).name == "whole";
            // Replaced just below for a note outside the keyboard by -1 minus its place in the
            // list, for instance -3 for the third head, so no two such heads share a value.
            head.track_index = note.track_index;
            head.start_tick = note.start_tick;
            head.start = note.start;
            // Notes outside the keyboard are not drawn; they join no chord.
            if (note.note < LOWEST_NOTE || note.note > HIGHEST_NOTE) head.track_index = -1 - static_cast<int>(heads.size());
            // Undrawn notes are added as well: the drawing loop looks up placements by item index,
            // so heads and items must line up one to one.
            heads.push_back(head);
        }
        placements = plan_advanced_chord_heads(heads);
    }

    std::vector<AdvancedNoteGlyph> glyphs;
    int count = 0;
    for (std::size_t item_index = 0; item_index < items.size(); ++item_index) {
        const Item& item = items[item_index];
        const PlayerNote& note = *item.note;
        // Skipping with continue still advances item_index, which keeps the placement lookup
        // aligned.
        if (note.note < LOWEST_NOTE || note.note > HIGHEST_NOTE) continue;
        // A note that began before the window sits at the left content edge instead of vanishing.
        const int note_x =
            std::clamp(frame.score_time_to_x(note.start), frame.content_left, frame.content_right);
        const ScoreNoteColors colors =
            score_note_colors(note, frame, display.show_upcoming_preview, track_colors);
        const StaffClef clef = _staff_clef_for_note(note);
        const int bottom = g.bottom_line_for(clef);
        int note_y = 0;
        Rgb drawn;
        Rect head;
        if (!display.show_advanced_score) {
            const StaffNoteResult r = _draw_staff_note(surface, note, clef, bottom, g.line_spacing,
                                                       note_x, track_colors, colors.fill,
                                                       colors.outline, N);
            note_y = r.note_y;
            drawn = r.color;
            head = r.head_rect;
        } else {
            const NoteGlyphStyle style = _advanced_score_duration_style(note, display.ticks_per_beat);
            AdvancedNoteGlyph glyph =
                _draw_advanced_score_notehead(surface, note, clef, bottom, g.line_spacing, note_x,
                                              colors.fill, colors.outline, N, style,
                                              placements[item_index]);
            note_y = glyph.y;
            drawn = glyph.color;
            head = glyph.head_rect;
            // Moved away last, after its position, colour and rectangle have been read. The glyphs
            // are kept because stems and beams are drawn for all of them together.
            glyphs.push_back(std::move(glyph));
        }
        if (display.show_note_durations) {
            // Uses the later of start and end, so a reversed note has no tail running backwards,
            // and a note lasting beyond the window stops at the content edge.
            const int end_x = std::clamp(frame.score_time_to_x(std::max(note.start, note.end)),
                                         frame.content_left, frame.content_right);
            // Leaves room for the head before the tail begins. At notation scale 1 and note_x 200
            // the tail starts at 208; an end at 209 is too short to draw, one at 210 is drawn.
            const int tail_start = std::min(frame.content_right, note_x + nearest_int(8.0 * N));
            if (end_x > tail_start + 1) {
                // Without the preview, silent notes get a grey of their own for the tail instead
                // of the head's colour.
                const Rgb tail = (colors.sounding || display.show_upcoming_preview)
                                     ? drawn
                                     : STAFF_DURATION_INACTIVE_COLOR;
                staff_line(surface, {double(tail_start), double(note_y)}, {double(end_x), double(note_y)},
                                  opaque(tail), std::max(3, nearest_int(3.0 * N)));
                // Caps the tail at its end; the minimum sizes keep both tail and cap visible at
                // small scales.
                stamp_disc(surface, end_x, note_y, std::max(2, nearest_int(2.0 * N)), opaque(tail));
            }
        }
        // Appended right after painting, so the list keeps the paint order that find_staff_hit
        // depends on.
        if (hit_regions) hit_regions->push_back({head, note});
        ++count;
    }

    // Waits until the loop is over because a beam can join several heads, so all glyphs must exist
    // first.
    if (display.show_advanced_score && !glyphs.empty()) {
        _draw_advanced_score_stems_and_beams(surface, glyphs, display.ticks_per_beat, annotation);
    }

    if (count == 0) {
        const Picture text = render_text_cached(annotation, STAFF_EMPTY_SCORE_TEXT, MUTED_TEXT_COLOR);
        surface.blit(text, panel_rect.center_x() - text.width() / 2,
                     panel_rect.center_y() + 7 - text.height() / 2);
    }
}

// Paints the part that does not depend on notes or time, so a caller can draw it ahead and then
// set backdrop_drawn. The later draw call must get the same mode, layout, panel, keyboard and
// display values, because each view computes its geometry afresh rather than receiving it from
// here.
void draw_live_grand_staff_backdrop(Picture& surface, const Rect& panel_rect, std::string_view staff_mode,
                                    const StaffFonts& fonts, std::string_view staff_layout_mode,
                                    double keyboard_x, double keyboard_width, const LiveStaffDisplay& display) {
    const bool score = staff_view_for_mode(staff_mode) == StaffViewKind::score;
    // The two views place their staves at different heights, so the mode has to be settled before
    // the geometry.
    const StaffViewGeometry g =
        score ? score_staff_geometry(panel_rect, staff_layout_mode, keyboard_x, keyboard_width,
                                     display.view_scale, display.content_top_offset)
              : keyboard_staff_geometry(panel_rect, staff_layout_mode, keyboard_x, keyboard_width,
                                        display.view_scale, display.content_top_offset);
    std::string_view tag;
    // These texts must equal the ones the views use: the keyboard view measures its tag again to
    // keep labels off it, and a different text would give the wrong box.
    if (display.show_advanced_score) tag = score ? "ADVANCED SCORE" : "ADVANCED KEYBOARD";
    draw_staff_panel_frame(surface, panel_rect, fonts, g.expanded, tag);
    draw_grand_staff_lines_and_clefs(surface, panel_rect, g);
}

// Any string other than STAFF_MODE_SCORE selects the keyboard view. Both the backdrop and the
// dispatch ask here, so they agree on the view.
StaffViewKind staff_view_for_mode(std::string_view staff_mode) {
    return staff_mode == STAFF_MODE_SCORE ? StaffViewKind::score : StaffViewKind::keyboard;
}

// Passes each view only what it needs: runtime, visual_time and beat_markers go to the score,
// active_notes, note_positions and keyboard_y to the keyboard. Returns the view that was drawn.
// Neither view clears hit_regions, so a caller reusing the vector must empty it before each frame
// or old regions stay clickable.
StaffViewKind draw_live_grand_staff(Picture& surface, const Rect& panel_rect,
                                    std::string_view staff_mode, const TrackRuntime* runtime,
                                    double visual_time, const NoteList& active_notes,
                                    const TrackColorMap& track_colors, const StaffFonts& fonts,
                                    std::string_view staff_layout_mode,
                                    const NotePositions& note_positions, double keyboard_x,
                                    double keyboard_width, double keyboard_y,
                                    const std::vector<BeatMarker>& beat_markers,
                                    const LiveStaffDisplay& display,
                                    std::vector<StaffHitRegion>* hit_regions) {
    const StaffViewKind kind = staff_view_for_mode(staff_mode);
    if (kind == StaffViewKind::score) {
        draw_score_timeline_grand_staff(surface, panel_rect, runtime, visual_time, track_colors,
                                        fonts, staff_layout_mode, keyboard_x, keyboard_width,
                                        beat_markers, display, hit_regions);
    } else {
        draw_keyboard_aligned_grand_staff(surface, panel_rect, active_notes, track_colors, fonts,
                                          staff_layout_mode, note_positions, keyboard_x,
                                          keyboard_width, keyboard_y, display, hit_regions);
    }
    return kind;
}

}  // namespace arvolin
