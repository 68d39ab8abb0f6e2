// Keyboard-aligned grand staff and the panel pieces both staff views share.
#include <algorithm>
#include <cmath>
#include <map>

#include "engine/pitch.h"
#include "render/drawing_kit.h"
#include "render/staff_stamp.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

// Both infinities and NaN fall back to the smallest scale, 0.75; std::clamp alone would let NaN
// through. The upper limit is divided by the expanded factor because staff_geometry multiplies it
// back in, so an expanded notation_scale tops out at STAFF_MAX_SCALE.
double layout_scale(double view_scale) {
    return std::isfinite(view_scale) ? std::clamp(view_scale, 0.75, STAFF_MAX_SCALE / STAFF_EXPANDED_NOTATION_SCALE) : 0.75;
}

}  // namespace

// Searches from the back because the drawing code appends regions in paint order: where two heads
// overlap, the one painted last is found first. The result points into the given vector, so it is
// good only until that vector changes, and it is null when no region contains the point.
const StaffHitRegion* find_staff_hit(const std::vector<StaffHitRegion>& regions, int x, int y) {
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->rect.contains(x, y)) return &*it;
    }
    return nullptr;
}

// An exact match; any other mode string means the compact layout.
bool staff_layout_is_expanded(std::string_view staff_layout_mode) {
    return staff_layout_mode == STAFF_LAYOUT_EXPANDED;
}

namespace {

// Shared by both views, which differ only in treble_k and bass_k, the unscaled distances of the
// two top staff lines from the panel top. Those distances grow with the layout scale, while
// content_top_offset is in final pixels and is added unscaled.
StaffViewGeometry staff_geometry(const Rect& panel, bool expanded, double keyboard_x,
                                 double keyboard_width, double view_scale,
                                 double content_top_offset, double treble_k, double bass_k) {
    StaffViewGeometry g;
    g.expanded = expanded;
    g.layout_scale = layout_scale(view_scale);
    const double L = g.layout_scale;
    // Two scales are kept apart: layout_scale moves rows and clef positions, notation_scale sizes
    // the glyphs and carries the extra expanded factor.
    g.notation_scale = (expanded ? STAFF_EXPANDED_NOTATION_SCALE : 1.0) * L;
    // Whole pixels keep the five lines evenly spaced. At the smallest scale, compact gives 7 *
    // 0.75 = 5.25, so 5, and expanded gives 6.75, so 7.
    g.line_spacing = std::max(5, nearest_int((expanded ? 9.0 : 7.0) * L));
    // A negative offset counts as none, so the staves cannot slide up over the title.
    g.offset = std::max(0, nearest_int(content_top_offset));
    g.treble_top = panel.y + g.offset + nearest_int(treble_k * L);
    g.bass_top = panel.y + g.offset + nearest_int(bass_k * L);
    g.staff_left = nearest_int(keyboard_x);
    // Rounded from the sum rather than by adding a rounded width to staff_left, so the right end
    // does not collect two rounding errors.
    g.staff_right = nearest_int(keyboard_x + keyboard_width);
    return g;
}

}  // namespace

// Row distances for the keyboard view. At scale 1 the compact treble staff covers 44 to 72 and the
// bass starts at 154; expanded, the treble covers 62 to 98 and the bass starts at 190.
StaffViewGeometry keyboard_staff_geometry(const Rect& panel_rect, std::string_view staff_layout_mode,
                                          double keyboard_x, double keyboard_width,
                                          double view_scale, double content_top_offset) {
    const bool expanded = staff_layout_is_expanded(staff_layout_mode);
    return staff_geometry(panel_rect, expanded, keyboard_x, keyboard_width, view_scale,
                          content_top_offset, expanded ? 62.0 : 44.0, expanded ? 190.0 : 154.0);
}

// Same as the keyboard version with other row distances. The backdrop and the notes must both use
// the function of their own view, or heads would miss the lines.
StaffViewGeometry score_staff_geometry(const Rect& panel_rect, std::string_view staff_layout_mode,
                                       double keyboard_x, double keyboard_width, double view_scale,
                                       double content_top_offset) {
    const bool expanded = staff_layout_is_expanded(staff_layout_mode);
    return staff_geometry(panel_rect, expanded, keyboard_x, keyboard_width, view_scale,
                          content_top_offset, expanded ? 55.0 : 29.0, expanded ? 185.0 : 148.0);
}

// Measures the title by rendering it through the cache, without touching a surface. The 10 and 5
// pixel insets must stay equal to those in draw_staff_panel_frame.
Rect staff_panel_title_rect(const Rect& panel_rect, const StaffFonts& fonts) {
    const Picture title = render_text_cached(fonts.header, STAFF_TITLE_TEXT, MUTED_TEXT_COLOR);
    return Rect{panel_rect.x + 10, panel_rect.y + 5, title.width(), title.height()};
}

namespace {

// The title's tags and where each goes: "EXPANDED", then the Advanced tag.
std::vector<std::pair<std::string_view, Rect>> staff_panel_tags(const Rect& title_rect, const StaffFonts& fonts,
                                                                bool expanded, std::string_view advanced_tag) {
    // The string views are stored as they come, so the characters behind advanced_tag must outlive
    // the returned list.
    std::vector<std::pair<std::string_view, Rect>> tags;
    int tag_x = title_rect.right() + 10;
    // An empty view stands for a tag that is not wanted. It is skipped before tag_x moves, so in
    // the compact layout the Advanced tag takes the first place. With the title ending at 110, the
    // first tag starts at 120; if that is 50 wide, the next starts at 180.
    for (std::string_view tag : {expanded ? std::string_view("EXPANDED") : std::string_view(), advanced_tag}) {
        if (tag.empty()) continue;
        const Picture picture = render_text_cached(fonts.tiny, tag, STATUS_COLOR);
        tags.push_back({tag, Rect{tag_x, title_rect.y + 3, picture.width(), picture.height()}});
        tag_x += picture.width() + 10;
    }
    return tags;
}

// Smallest rectangle holding both. The far edges are taken before a.x and a.y move, since
// afterwards a.right() and a.bottom() would no longer describe the original rectangle.
Rect covering(Rect a, const Rect& b) {
    const int right = std::max(a.right(), b.right());
    const int bottom = std::max(a.bottom(), b.bottom());
    a.x = std::min(a.x, b.x);
    a.y = std::min(a.y, b.y);
    a.w = right - a.x;
    a.h = bottom - a.y;
    return a;
}

}  // namespace

// Gives the box draw_staff_panel_frame would return, for frames where the backdrop is already
// painted. Both take tag places from staff_panel_tags, which keeps the two in step.
Rect staff_panel_header_rect(const Rect& panel_rect, const StaffFonts& fonts, bool expanded,
                             std::string_view advanced_tag) {
    const Rect title = staff_panel_title_rect(panel_rect, fonts);
    Rect header = title;
    for (const auto& tag : staff_panel_tags(title, fonts, expanded, advanced_tag)) header = covering(header, tag.second);
    return header;
}

Rect draw_staff_panel_frame(Picture& surface, const Rect& panel_rect, const StaffFonts& fonts,
                            bool expanded, std::string_view advanced_tag) {
    // An empty panel loses its fill and border only; the title and tags are still drawn and
    // measured.
    if (!panel_rect.empty()) {
        surface.blend_rect(panel_rect, Rgba(PANEL_COLOR, 242));
        surface.draw_rect(panel_rect, opaque(PANEL_BORDER_COLOR), 1, 6);
    }
    const Picture title = draw_panel_text(surface, fonts.header, STAFF_TITLE_TEXT, panel_rect.x + 10,
                                          panel_rect.y + 5, MUTED_TEXT_COLOR);
    Rect header{panel_rect.x + 10, panel_rect.y + 5, title.width(), title.height()};
    // The tag list is built once, from the title alone, before the loop starts. Growing header
    // inside the loop therefore does not push later tags along.
    for (const auto& [tag, rect] : staff_panel_tags(header, fonts, expanded, advanced_tag)) {
        draw_panel_text(surface, fonts.tiny, tag, rect.x, rect.y, STATUS_COLOR);
        header = covering(header, rect);
    }
    return header;
}

// The lines span the keyboard's width, but the clefs hang from the panel's left edge. Clef offsets
// follow layout_scale and clef size follows notation_scale.
void draw_grand_staff_lines_and_clefs(Picture& surface, const Rect& panel_rect,
                                      const StaffViewGeometry& g) {
    for (int top : {g.treble_top, g.bass_top}) {
        for (int i = 0; i < 5; ++i) {
            const double y = top + i * g.line_spacing;
            staff_line(surface, {double(g.staff_left), y}, {double(g.staff_right), y},
                              opaque(STAFF_LINE_COLOR), 1);
        }
    }
    const double L = g.layout_scale;
    _draw_treble_clef(surface, panel_rect.x + nearest_int(8.0 * L), g.treble_middle(), TEXT_COLOR,
                      g.notation_scale, g.line_spacing);
    _draw_bass_clef(surface, panel_rect.x + nearest_int(4.0 * L), g.bass_middle(), TEXT_COLOR,
                    g.notation_scale, g.line_spacing);
}

// Puts the labels on one row around center_y, working greedily from left to right: each label
// takes the nearest spot that is free at its turn, and earlier ones are not moved again. No pitch
// is dropped; a label without a free spot is placed overlapping. Sizes come from the measure
// callback, so nothing is drawn here.
std::vector<PlacedStaffLabel> place_keyboard_staff_note_labels(
    const std::vector<StaffLabelEntry>& label_entries, const StaffTextMeasure& measure,
    const Rect& panel_rect, const Rect& title_rect, int center_y) {
    std::vector<PlacedStaffLabel> placed;
    if (label_entries.empty()) return placed;
    const int margin = 3;
    const Rect title_guard = title_rect.inflated(8, 2);

    // One entry per pitch: a later one replaces an earlier one in its place.
    std::vector<StaffLabelEntry> entries;
    std::map<int, std::size_t> by_pitch;
    for (const StaffLabelEntry& e : label_entries) {
        // entries.size() is the slot the entry is about to fill. For a pitch already seen, emplace
        // changes nothing and hands back the old slot, which the later entry then overwrites.
        auto [it, fresh] = by_pitch.emplace(e.pitch, entries.size());
        if (fresh) {
            entries.push_back(e);
        } else {
            entries[it->second] = e;
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const StaffLabelEntry& a, const StaffLabelEntry& b) { return a.x < b.x; });
    std::vector<Rect> note_guards;
    // A fixed 21 by 17 box around each note centre, whatever the scale. The boxes for all notes
    // exist before the first label is placed, so a label also keeps off the heads of notes to its
    // right.
    for (const StaffLabelEntry& e : entries) note_guards.push_back({e.x - 10, e.note_y - 8, 21, 17});

    // Ordered by distance, left before right. The last value also sets where the wider search
    // begins, so it must stay the largest.
    static constexpr int NUDGES[] = {0, -7, 7, -14, 14, -21, 21, -28, 28, -36, 36, -48, 48};
    std::vector<Rect> taken;
    for (const StaffLabelEntry& e : entries) {
        PlacedStaffLabel label;
        label.text = note_name(e.pitch);
        label.color = e.color;
        const auto [w, h] = measure(label.text);
        const Rect base{e.x - w / 2, center_y - h / 2, w, h};
        // Tests the side margins, the title and tags, the note heads, then the labels already
        // placed. The row's height is not tested against the panel, because nudges move a label
        // only sideways.
        const auto fits = [&](const Rect& r) {
            if (r.left() < panel_rect.left() + margin || r.right() > panel_rect.right() - margin) return false;
            if (r.overlaps(title_guard)) return false;
            const Rect padded = r.inflated(3, 2);
            if (std::any_of(note_guards.begin(), note_guards.end(),
                            [&](const Rect& g) { return padded.overlaps(g); })) {
                return false;
            }
            // Widened sideways only: labels share one row, so the gap that matters is horizontal.
            const Rect spaced = r.inflated(4, 0);
            return std::none_of(taken.begin(), taken.end(), [&](const Rect& t) { return spaced.overlaps(t); });
        };
        std::optional<Rect> chosen;
        for (int nudge : NUDGES) {
            const Rect r{base.x + nudge, base.y, w, h};
            if (fits(r)) {
                chosen = r;
                break;
            }
        }
        // Past the nudges, the nearest place where it covers nothing; overlapping only when the
        // row has none.
        for (int d = NUDGES[std::size(NUDGES) - 1] + 1; !chosen && d <= panel_rect.w; ++d) {
            // Goes on from 49 pixels outwards, one pixel at a time. For a key inside the panel no
            // spot is farther away than the panel's width, so the search covers the whole row.
            for (int nudge : {-d, d}) {
                const Rect r{base.x + nudge, base.y, w, h};
                if (fits(r)) {
                    chosen = r;
                    break;
                }
            }
        }
        if (!chosen) {
            const int low = panel_rect.left() + margin;
            const int high = panel_rect.right() - w - margin;
            // Taking the maximum last makes the left margin win when the label is wider than the
            // panel. In a panel from 0 to 100 with a label 120 wide, high is -23 and the label
            // starts at 3; std::clamp would be undefined with its limits crossed like that.
            chosen = Rect{std::max(low, std::min(base.x, high)), base.y, w, h};
        }
        label.rect = *chosen;
        // Overlapping fallback labels are recorded too, so later labels still try to avoid them.
        taken.push_back(label.rect);
        placed.push_back(std::move(label));
    }
    return placed;
}

void _draw_keyboard_staff_note_labels_in_header(Picture& surface,
                                                const std::vector<StaffLabelEntry>& label_entries,
                                                const Font& font, const Rect& panel_rect,
                                                const Rect& title_rect,
                                                std::optional<double> label_center_y) {
    if (label_entries.empty()) return;
    // An explicit centre wins; without one the row is centred on title_rect.
    const int center_y = label_center_y ? nearest_int(*label_center_y) : title_rect.center_y();
    // Labels are measured by their own rendering (colour does not change the size).
    const StaffTextMeasure measure = [&font](const std::string& text) {
        const Picture p = render_text_cached(font, text, TEXT_COLOR);
        return std::make_pair(p.width(), p.height());
    };
    for (const PlacedStaffLabel& label :
         place_keyboard_staff_note_labels(label_entries, measure, panel_rect, title_rect, center_y)) {
        // The patch hides staff lines behind the text. It reaches sideways exactly as far as the
        // gap tested during placement, so it does not wipe out a neighbour's text unless the label
        // had to overlap.
        surface.fill_rect(label.rect.inflated(4, 2), opaque(PANEL_COLOR), 2);
        surface.blit(render_text_cached(font, label.text, label.color), label.rect.x, label.rect.y);
    }
}

// Draws the sounding notes above their keys, then the guides down to the keyboard, then the
// labels, whose patches must cover what lies below them. With backdrop_drawn set, the caller must
// already have painted the backdrop with the same panel, layout and display values, since the
// geometry is worked out again here.
void draw_keyboard_aligned_grand_staff(Picture& surface, const Rect& panel_rect,
                                       const NoteList& active_notes,
                                       const TrackColorMap& track_colors, const StaffFonts& fonts,
                                       std::string_view staff_layout_mode,
                                       const NotePositions& note_positions, double keyboard_x,
                                       double keyboard_width, double keyboard_y,
                                       const LiveStaffDisplay& display,
                                       std::vector<StaffHitRegion>* hit_regions) {
    const StaffViewGeometry g =
        keyboard_staff_geometry(panel_rect, staff_layout_mode, keyboard_x, keyboard_width,
                                display.view_scale, display.content_top_offset);
    const std::string_view advanced_tag =
        display.show_advanced_score ? std::string_view("ADVANCED KEYBOARD") : std::string_view();
    // Labels keep off the title and its tags alike.
    Rect header_rect;
    if (display.backdrop_drawn) {
        header_rect = staff_panel_header_rect(panel_rect, fonts, g.expanded, advanced_tag);
    } else {
        header_rect = draw_staff_panel_frame(surface, panel_rect, fonts, g.expanded, advanced_tag);
        draw_grand_staff_lines_and_clefs(surface, panel_rect, g);
    }

    std::vector<const PlayerNote*> notes;
    notes.reserve(active_notes.size());
    for (const PlayerNote& n : active_notes) notes.push_back(&n);
    // The order decides who wins on a shared pitch. If tracks 1 and 3 both hold note 60, track 3
    // is painted last and, because later label entries replace earlier ones, also gives the label
    // its colour.
    std::stable_sort(notes.begin(), notes.end(), [](const PlayerNote* a, const PlayerNote* b) {
        return std::tie(a->note, a->track_index) < std::tie(b->note, b->track_index);
    });

    struct Guide {
        int x;
        Rgb color;
    };
    std::vector<Guide> guides;
    std::vector<StaffLabelEntry> labels;
    int count = 0;
    for (const PlayerNote* note : notes) {
        if (note->note < LOWEST_NOTE || note->note > HIGHEST_NOTE) continue;
        const auto position = note_positions.find(note->note);
        // Without a key position there is nowhere to put the head; such a note is left out and not
        // counted.
        if (position == note_positions.end()) continue;
        const StaffClef clef = _staff_clef_for_note(*note);
        const int bottom = g.bottom_line_for(clef);
        // Key positions are relative to the keyboard's left edge. The head gets the unrounded
        // centre, the guide and label the rounded one.
        const double key_center = keyboard_x + position->second.x + position->second.width / 2.0;
        int note_y = 0;
        Rgb color;
        Rect head;
        if (!display.show_advanced_score) {
            const StaffNoteResult r =
                _draw_staff_note(surface, *note, clef, bottom, g.line_spacing, key_center,
                                 track_colors, std::nullopt, std::nullopt, g.notation_scale);
            note_y = r.note_y;
            color = r.color;
            head = r.head_rect;
        } else {
            const Rgb fill =
                brighten_track_color(staff_track_base_color(track_colors, note->track_index), 0.18);
            const NoteGlyphStyle style =
                _advanced_score_duration_style(*note, display.ticks_per_beat);
            const AdvancedNoteGlyph glyph =
                _draw_advanced_score_notehead(surface, *note, clef, bottom, g.line_spacing,
                                              key_center, fill, STAFF_NOTE_OUTLINE_COLOR,
                                              g.notation_scale, style);
            // Each stem follows its own head at once; the score view instead gathers its glyphs
            // and hands them over together.
            _draw_advanced_keyboard_stem_and_flag(surface, glyph);
            note_y = glyph.y;
            color = glyph.color;
            head = glyph.head_rect;
        }
        const int x = nearest_int(key_center);
        guides.push_back({x, color});
        labels.push_back({x, note_y, note->note, color});
        // Appended in paint order, which find_staff_hit relies on.
        if (hit_regions) hit_regions->push_back({head, *note});
        ++count;
    }

    const int guide_top = panel_rect.bottom() + 2;
    const int guide_bottom = trunc_int(keyboard_y) - 3;
    // With no room between panel and keyboard there are no guides, and the line is never drawn
    // upside down.
    if (guide_bottom > guide_top) {
        std::vector<int> drawn;
        for (const Guide& guide : guides) {
            // One guide for each pixel column, coloured by the first note there, which for a
            // shared pitch is the one with the lowest track index.
            if (std::find(drawn.begin(), drawn.end(), guide.x) != drawn.end()) continue;
            drawn.push_back(guide.x);
            // Fades the colour by mixing rather than by alpha: 32 percent track over 68 percent
            // background. A channel of 200 over 10 gives 6.8 + 64 = 70.8, cut to 70.
            const Rgb c{trunc_int(BACKGROUND_COLOR.r * 0.68 + guide.color.r * 0.32),
                        trunc_int(BACKGROUND_COLOR.g * 0.68 + guide.color.g * 0.32),
                        trunc_int(BACKGROUND_COLOR.b * 0.68 + guide.color.b * 0.32)};
            staff_line(surface, {double(guide.x), double(guide_top)},
                              {double(guide.x), double(guide_bottom)}, opaque(c), 1);
            surface.draw_circle({double(guide.x), double(guide_bottom)}, 3, opaque(c), 1);
        }
    }

    const Font& label_font = g.expanded ? fonts.detail : fonts.tiny;
    // Uses the rounded offset, so a request of 0.3 counts as none and the row stays level with the
    // title. With a real offset the row sits 32 pixels below the panel top.
    const double label_center =
        g.offset > 0 ? panel_rect.y + 32 : staff_panel_title_rect(panel_rect, fonts).center_y();
    _draw_keyboard_staff_note_labels_in_header(surface, labels, label_font, panel_rect, header_rect,
                                               label_center);

    // Also true when notes are active but each was skipped for its range or missing key position.
    if (count == 0) {
        const Picture text = render_text_cached(fonts.tiny, STAFF_EMPTY_KEYBOARD_TEXT, MUTED_TEXT_COLOR);
        surface.blit(text, panel_rect.center_x() - text.width() / 2,
                     panel_rect.center_y() + 7 - text.height() / 2);
    }
}

}  // namespace arvolin
