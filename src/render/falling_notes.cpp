/*
 * Works out where the coloured bars of upcoming notes stand at a given time, and paints them and
 * the piano keyboard below them. Drawing a frame of notes has two steps: plan_falling_notes turns
 * the visible notes into rectangles, colours, labels and hand markers, and
 * draw_planned_falling_notes paints that plan, whole or only where it meets an area. Label and
 * icon pictures are made beforehand by the build functions and passed in; a plan points into them,
 * so those caches must stay alive and unchanged while it is used. The keyboard is layered in the
 * same spirit: build_resting_keyboard makes the picture with no key down, and the active keys are
 * then painted over a surface that already shows it.
 */
#include "render/falling_notes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "engine/pitch.h"
#include "render/drawing_kit.h"

namespace arvolin {

namespace {

constexpr Rgb KEY_LABEL_COLOR{35, 35, 40};
constexpr Rgba WHITE_KEY_OUTLINE{50, 50, 50};
constexpr Rgba BLACK_KEY_OUTLINE{0, 0, 0};
constexpr int NOTE_CORNER_RADIUS = 3;
// From this bar height up, a hand marker may sit inside the bar; shorter bars get it beside them.
constexpr int TALL_BAR_PIXELS = 52;
// Used both ways: the space between a bar's top and a marker inside it, and between a bar's side
// and a marker next to it.
constexpr int MARKER_GAP = 3;

// Discs are centred on a pixel, as lines name pixels.
Point pixel_centre(double x, double y) { return {x + 0.5, y + 0.5}; }

// Both the icon pictures and the rectangles reserved for them take their side from here, so a
// blitted icon fills exactly the place that was planned for it.
int icon_side(HandIconSize size) { return size == HandIconSize::medium ? 16 : 12; }

// Turns an sRGB component into linear light between 0 and 1. Components up to 10 take the straight
// part of the curve (10 / 255 = 0.039, giving about 0.003); from 11 (0.043) on the power applies,
// and 255 gives 1.
double linearised(int component) {
    const double v = std::clamp(component, 0, 255) / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Corner pieces of note bars per (colour, width): a 6-row rounded rectangle whose top and bottom
// halves are a bar's top and bottom rows. Pixel rows between them are plain boxes, which the
// drawing layer fills far faster than a rounded path.
const Picture& bar_caps(Rgb color, int width) {
    // Shared by all calls without a lock, so bars have to be drawn from one thread.
    static std::map<std::tuple<int, int, int, int>, Picture> caps;
    const auto key = std::make_tuple(color.r, color.g, color.b, width);
    auto found = caps.find(key);
    if (found != caps.end()) return found->second;
    // A full cache is emptied at once, which ends the life of references returned earlier. Finish
    // with one cap picture before asking for the next, as fill_note_bar does.
    if (caps.size() >= 256) caps.clear();
    Picture cap(width, 2 * NOTE_CORNER_RADIUS);
    cap.fill_rect(cap.rect(), color, NOTE_CORNER_RADIUS);
    return caps.emplace(key, std::move(cap)).first->second;
}

}  // namespace

void fill_note_bar(Picture& surface, const Rect& bar, Rgb color) {
    constexpr int r = NOTE_CORNER_RADIUS;
    // Two 3-row caps need 6 rows. At height 5 the top cap would take rows 0 to 2 and the bottom
    // one rows 2 to 4, overlapping, so small bars are filled directly.
    if (bar.h < 2 * r || bar.w < 2 * r) {
        surface.fill_rect(bar, color, r);
        return;
    }
    const Picture& caps = bar_caps(color, bar.w);
    surface.blit_area(caps, bar.x, bar.y, {0, 0, bar.w, r});
    // A bar 20 high gets 3 cap rows, 14 plain rows and 3 cap rows. At exactly 6 the caps meet and
    // no middle is left to fill.
    if (bar.h > 2 * r) surface.fill_rect({bar.x, bar.y + r, bar.w, bar.h - 2 * r}, color);
    surface.blit_area(caps, bar.x, bar.bottom() - r, {0, r, bar.w, r});
}

Rgb hand_guide_color(NoteHand hand) {
    switch (hand) {
        case NoteHand::left: return LEFT_HAND_GUIDE_COLOR;
        case NoteHand::right: return RIGHT_HAND_GUIDE_COLOR;
        // A note assigned to neither hand falls back to the neutral text colour.
        default: return NOTE_TEXT_COLOR;
    }
}

Picture create_hand_icon(NoteHand hand, int width, int height) {
    Picture icon(width, height);
    // A side of 12 gives an outline disc of radius 5 and a coloured one of radius 3; a side of 16
    // gives 7 and 5. The lower limits keep both discs visible in very small icons.
    const int radius = std::max(2, std::min(width, height) / 2 - 1);
    const Point centre = pixel_centre(width / 2, height / 2);
    icon.fill_circle(centre, radius, HAND_GUIDE_OUTLINE_COLOR);
    // Painted over the larger disc, so that only a 2-pixel ring of the outline colour remains.
    icon.fill_circle(centre, std::max(1, radius - 2), hand_guide_color(hand));
    return icon;
}

NoteLabelCache build_note_label_cache(const Font& font) {
    NoteLabelCache cache;
    for (int note = LOWEST_NOTE; note <= HIGHEST_NOTE; ++note) {
        const std::string name = note_name(note);
        // Each name is rendered twice, so that the choice by bar brightness costs only a lookup
        // while drawing. The quarter turn makes the name run along the bar's height, and the
        // fitting tests later use the turned width and height.
        cache[note] = {render_text(font, name, NOTE_TEXT_COLOR).rotated90(1),
                       render_text(font, name, BACKGROUND_COLOR).rotated90(1)};
    }
    return cache;
}

KeyboardNoteLabelCache build_keyboard_note_label_cache(const Font& font) {
    KeyboardNoteLabelCache cache;
    for (int note = LOWEST_NOTE; note <= HIGHEST_NOTE; ++note) {
        // Black keys get no entry, and draw_key_labels walks the entries, so they stay without a
        // name.
        if (is_white_key(note)) cache[note] = render_text(font, note_name(note), KEY_LABEL_COLOR);
    }
    return cache;
}

KeyboardHandLabelCache build_hand_label_cache(const Font& font) {
    KeyboardHandLabelCache cache;
    for (NoteHand hand : {NoteHand::left, NoteHand::right}) {
        const char* text = hand == NoteHand::left ? "L" : "R";
        // The flag in the key says whether the label goes on a black key: black letters for white
        // keys here, white letters for black keys below.
        cache[{hand, false}] = render_text(font, text, Rgb{0, 0, 0});
        cache[{hand, true}] = render_text(font, text, Rgb{255, 255, 255});
    }
    return cache;
}

HandIconCache build_hand_icon_cache() {
    HandIconCache cache;
    for (HandIconSize size : {HandIconSize::small, HandIconSize::medium}) {
        for (NoteHand hand : {NoteHand::left, NoteHand::right}) {
            cache[{size, hand}] = create_hand_icon(hand, icon_side(size), icon_side(size));
        }
    }
    return cache;
}

Rgb track_color_for(const TrackColorMap& track_colors, int track_index) {
    const auto found = track_colors.find(track_index);
    // A track without a chosen colour gets the default for its index; a chosen one still passes
    // through normalisation before use.
    if (found == track_colors.end()) return default_track_color(track_index);
    return normalize_track_color(found->second, track_index);
}

std::optional<FallingBar> falling_note_bar(const PlayerNote& note, double current_time,
                                           const NotePositions& note_positions,
                                           double keyboard_x, const TrackColorMap& track_colors) {
    // The result has no value for a note that cannot be shown: outside the keyboard's range,
    // without a key position, with a time that is not finite, or with no visible row left after
    // clipping.
    if (note.note < LOWEST_NOTE || note.note > HIGHEST_NOTE) return std::nullopt;
    const auto position = note_positions.find(note.note);
    if (position == note_positions.end()) return std::nullopt;
    if (!std::isfinite(note.start) || !std::isfinite(note.end) || !std::isfinite(current_time)) {
        return std::nullopt;
    }
    // The bottom edge stands for the note's start and reaches KEYBOARD_Y exactly when current_time
    // equals it. A note 2 seconds ahead ends 2 * FALL_PIXELS_PER_SECOND above the keyboard; one
    // already started has its bottom edge below that line and is clipped there.
    const double bottom_y = KEYBOARD_Y - (note.start - current_time) * FALL_PIXELS_PER_SECOND;
    // The minimum in seconds also covers notes whose end is not after their start. Both minimums
    // lengthen the bar upwards, because the top is derived from the bottom, so the moment of
    // arrival stays exact.
    const double length = std::max(note.end - note.start, MIN_NOTE_SECONDS);
    const double height = std::max(length * FALL_PIXELS_PER_SECOND,
                                   static_cast<double>(MIN_NOTE_PIXELS));
    const double top_y = bottom_y - height;
    // Clipped in floating point first: a very long or far note must not overflow a cast.
    const double top = std::max(std::trunc(top_y), static_cast<double>(VISUALIZER_TOP));
    const double bottom = std::min(std::trunc(bottom_y), static_cast<double>(KEYBOARD_Y));
    // Written as a negated comparison so that a NaN from overflowing arithmetic is turned away
    // too, before the casts below.
    if (!(bottom - top > 0.0)) return std::nullopt;

    FallingBar bar;
    const int top_px = trunc_int(top);
    // One pixel is left free on each side of the key: a position at x 100 with width 16 and
    // keyboard_x 0 gives a bar at 101, 14 wide. Very narrow keys still get 2 pixels.
    bar.rect = {trunc_int(keyboard_x + position->second.x + 1.0), top_px,
                std::max(trunc_int(position->second.width - 2.0), 2), trunc_int(bottom) - top_px};
    // Uses the note's real times, not the lengthened bar, and both ends count. At the instant
    // where one note ends and the next begins, both are sounding.
    bar.sounding = note.start <= current_time && current_time <= note.end;
    const Rgb base = track_color_for(track_colors, note.track_index);
    bar.color = bar.sounding ? brighten_track_color(base, SOUNDING_NOTE_BRIGHTEN) : base;
    return bar;
}

std::vector<PlannedBar> plan_falling_notes(const TrackRuntime& runtime, double current_time,
                                           const NotePositions& note_positions, double keyboard_x,
                                           const NoteLabelCache& note_label_cache,
                                           const HandIconCache& hand_icon_cache,
                                           const TrackColorMap& track_colors, bool show_hand_guidance) {
    std::vector<PlannedBar> plan;
    // Areas of the markers placed beside bars so far, for this plan only. Entries are handled in
    // order, so the earlier note keeps a contested place and the later one goes without a marker.
    std::vector<Rect> occupied;
    for (const RuntimeEntry& entry : runtime.visible_entries_at(current_time)) {
        const PlayerNote& note = *entry.note;
        const auto bar = falling_note_bar(note, current_time, note_positions, keyboard_x,
                                          track_colors);
        if (!bar) continue;
        PlannedBar planned;
        planned.id = entry.id;
        planned.note = note.note;
        planned.bar = *bar;
        // A sounding bar's halo spreads 10 pixels around it.
        planned.box = bar->sounding ? Rect{bar->rect.x - 10, bar->rect.y - 10, bar->rect.w + 20,
                                           bar->rect.h + 20}
                                    : bar->rect;
        if (const auto found = note_label_cache.find(note.note); found != note_label_cache.end()) {
            const Picture& label =
                note_label_is_dark(bar->color) ? found->second.dark : found->second.light;
            if (const auto place = note_label_rect(bar->rect, label.width(), label.height())) {
                // Points into the caller's label cache, so no picture is copied per frame. It
                // stays unset when the label does not fit the bar.
                planned.label = &label;
                planned.label_rect = *place;
            }
        }
        if (show_hand_guidance) {
            const auto placement = hand_marker_placement(bar->rect, note.hand);
            const auto icon = placement ? hand_icon_cache.find({placement->size, note.hand})
                                        : hand_icon_cache.end();
            // A missing placement was mapped to end() above, so this one test covers both "no
            // marker" and "no icon". It also makes the uses of placement below valid.
            bool drawn = icon != hand_icon_cache.end();
            // Markers inside a bar neither check nor reserve space; only those beside bars compete
            // with each other.
            if (drawn && !placement->inside) {
                const Rect area = hand_marker_occupied_area(placement->rect);
                for (const Rect& taken : occupied) {
                    if (area.overlaps(taken)) {
                        drawn = false;
                        break;
                    }
                }
                if (drawn) occupied.push_back(area);
            }
            if (drawn) {
                planned.marker = &icon->second;
                planned.marker_rect = placement->rect;
                planned.marker_inside = placement->inside;
                const Rect& m = placement->rect;
                // The box must enclose the marker as well, or a partial redraw that touches only
                // the marker would skip it. A silent bar at x 100, 14 wide, with a right-hand
                // marker at 117, 12 wide, gets a box from 100 to 129.
                const int left = std::min(planned.box.x, m.x);
                const int top = std::min(planned.box.y, m.y);
                const int right = std::max(planned.box.right(), m.right());
                const int bottom = std::max(planned.box.bottom(), m.bottom());
                planned.box = {left, top, right - left, bottom - top};
            }
        }
        plan.push_back(planned);
    }
    return plan;
}

void draw_planned_falling_notes(Picture& surface, const std::vector<PlannedBar>& bars,
                                const std::optional<Rect>& area) {
    for (const PlannedBar& planned : bars) {
        // Only skips bars that lie wholly elsewhere. A bar that meets the area is drawn in full,
        // so limiting the pixels to the area is up to the caller.
        if (area && !area->overlaps(planned.box)) continue;
        const FallingBar& bar = planned.bar;
        // The halo comes first so that the bar covers its middle; outline, label and marker follow
        // so that the fill does not hide them.
        if (bar.sounding) draw_neon_halo(surface, bar.rect, bar.color, NOTE_CORNER_RADIUS);
        fill_note_bar(surface, bar.rect, bar.color);
        if (bar.sounding) surface.draw_rect(bar.rect, TEXT_COLOR, 1, NOTE_CORNER_RADIUS);
        if (planned.label) surface.blit(*planned.label, planned.label_rect.x, planned.label_rect.y);
        if (planned.marker) surface.blit(*planned.marker, planned.marker_rect.x, planned.marker_rect.y);
    }
}

void draw_falling_notes(Picture& surface, const TrackRuntime& runtime, double current_time,
                        const NotePositions& note_positions, double keyboard_x,
                        const NoteLabelCache& note_label_cache,
                        const HandIconCache& hand_icon_cache, const TrackColorMap& track_colors,
                        bool show_hand_guidance) {
    draw_planned_falling_notes(surface, plan_falling_notes(runtime, current_time, note_positions, keyboard_x,
                                                           note_label_cache, hand_icon_cache, track_colors,
                                                           show_hand_guidance));
}

double relative_luminance(Rgb color) {
    // The weights add up to 1, so black gives 0 and white gives 1. Pure green alone gives 0.7152,
    // which is why it counts as far brighter than pure blue at 0.0722.
    return 0.2126 * linearised(color.r) + 0.7152 * linearised(color.g) +
           0.0722 * linearised(color.b);
}

bool note_label_is_dark(Rgb fill_color) {
    return relative_luminance(fill_color) >= DARK_LABEL_LUMINANCE;
}

std::optional<Rect> note_label_rect(const Rect& bar, int label_width, int label_height) {
    // Keeps a margin around the centred label: a turned label 10 wide and 30 high needs a bar of
    // at least 14 by 35. The label is left out rather than cut or shrunk.
    if (bar.h < label_height + 5 || bar.w < label_width + 4) return std::nullopt;
    return Rect{bar.center_x() - label_width / 2, bar.center_y() - label_height / 2, label_width,
                label_height};
}

void draw_note_label(Picture& surface, const Rect& rect, int note,
                     const NoteLabelCache& label_cache, Rgb fill_color) {
    // Makes the same choice of label and place as plan_falling_notes but draws at once. A note
    // without a label or a bar too small for it draws nothing.
    const auto found = label_cache.find(note);
    if (found == label_cache.end()) return;
    const Picture& label = note_label_is_dark(fill_color) ? found->second.dark : found->second.light;
    const auto place = note_label_rect(rect, label.width(), label.height());
    if (place) surface.blit(label, place->x, place->y);
}

std::optional<HandMarkerPlacement> hand_marker_placement(const Rect& note_rect, NoteHand hand) {
    if (hand != NoteHand::left && hand != NoteHand::right) return std::nullopt;
    // For bars at least 52 high the width decides: from 18 a medium icon (16) fits inside, from 14
    // to 17 a small one (12). Narrower bars fall through to the place outside, like short ones.
    if (note_rect.h >= TALL_BAR_PIXELS) {
        const HandIconSize size =
            note_rect.w >= icon_side(HandIconSize::medium) + 2 ? HandIconSize::medium
                                                                : HandIconSize::small;
        const int side = icon_side(size);
        if (note_rect.w >= side + 2) {
            return HandMarkerPlacement{
                {note_rect.center_x() - side / 2, note_rect.y + MARKER_GAP, side, side}, size,
                true};
        }
    }
    const int side = icon_side(HandIconSize::small);
    // Left-hand markers go to the left of the bar and right-hand ones to the right. For a bar at x
    // 100, 14 wide, that is x 85 (100 - 3 - 12) or x 117 (114 + 3).
    const int x = hand == NoteHand::left ? note_rect.x - MARKER_GAP - side
                                         : note_rect.right() + MARKER_GAP;
    return HandMarkerPlacement{{x, note_rect.center_y() - side / 2, side, side},
                               HandIconSize::small, false};
}

Rect hand_marker_occupied_area(const Rect& marker_rect) {
    // Adds one pixel at the left, top and right and two at the bottom, so neighbouring markers
    // keep a little distance. A 12 by 12 marker occupies 14 by 15.
    return {marker_rect.x - 1, marker_rect.y - 1, marker_rect.w + 2, marker_rect.h + 3};
}

bool place_falling_hand_icon(Picture& surface, const Rect& note_rect, NoteHand hand,
                             const HandIconCache& hand_icon_cache,
                             std::vector<Rect>& occupied_external_rects) {
    const auto placement = hand_marker_placement(note_rect, hand);
    if (!placement) return false;
    const auto icon = hand_icon_cache.find({placement->size, hand});
    // Looked up before any space is reserved, so a missing icon does not block the place for later
    // notes.
    if (icon == hand_icon_cache.end()) return false;
    if (!placement->inside) {
        const Rect area = hand_marker_occupied_area(placement->rect);
        for (const Rect& taken : occupied_external_rects) {
            if (area.overlaps(taken)) return false;
        }
        // The caller passes the same list for all notes of a frame and starts each frame with an
        // empty one; otherwise markers would be blocked by places from the frame before.
        occupied_external_rects.push_back(area);
    }
    surface.blit(icon->second, placement->rect.x, placement->rect.y);
    return true;
}

namespace {

// The box around all black keys (the overlay is clear outside them).
std::optional<Rect> black_key_band(const KeyRects& key_rects) {
    std::optional<Rect> band;
    for (const auto& [note, key] : key_rects) {
        if (!key.black) continue;
        // The band starts from the first black key itself, because joining with an empty rectangle
        // would stretch it to the origin. Without black keys there is no band, and callers skip
        // the overlay.
        if (!band) {
            band = key.rect;
            continue;
        }
        const int left = std::min(band->x, key.rect.x);
        const int top = std::min(band->y, key.rect.y);
        const int right = std::max(band->right(), key.rect.right());
        const int bottom = std::max(band->bottom(), key.rect.bottom());
        band = Rect{left, top, right - left, bottom - top};
    }
    return band;
}

void draw_key_labels(Picture& surface, const KeyRects& key_rects,
                     const KeyboardNoteLabelCache& keyboard_note_label_cache) {
    for (const auto& [note, label] : keyboard_note_label_cache) {
        const auto key = key_rects.find(note);
        if (key == key_rects.end() || key->second.black) continue;
        const Rect& r = key->second.rect;
        // The name is centred on the key with its lower edge 8 pixels above the key's bottom.
        surface.blit(label, r.center_x() - label.width() / 2, r.bottom() - 8 - label.height());
    }
}

void draw_hand_labels(Picture& surface, const KeyRects& key_rects, const ActiveKeyHands& active_key_hands,
                      const KeyboardHandLabelCache& keyboard_hand_label_cache) {
    for (const auto& [note, hand] : active_key_hands) {
        if (hand != NoteHand::left && hand != NoteHand::right) continue;
        const auto key = key_rects.find(note);
        if (key == key_rects.end()) continue;
        // Whether the key is black is part of the lookup, which picks the letter colour that
        // stands out on it.
        const auto label = keyboard_hand_label_cache.find({hand, key->second.black});
        if (label == keyboard_hand_label_cache.end()) continue;
        const Rect& r = key->second.rect;
        surface.blit(label->second, r.center_x() - label->second.width() / 2,
                     r.y + (key->second.black ? 6 : 10));
    }
}

}  // namespace

Picture build_resting_keyboard(const Picture& scene, const KeyRects& key_rects,
                               const Picture& black_keyboard_overlay) {
    Picture resting = scene.clone();
    // The band serves as both source area and target, so the overlay must use the same coordinates
    // as the scene. The scene itself is not changed, as the drawing goes onto a clone.
    if (const auto band = black_key_band(key_rects)) resting.blit_area(black_keyboard_overlay, band->x, band->y, *band);
    return resting;
}

// The surface already shows the resting keyboard: the overlay's pixels are clear or opaque, so
// laying it again over black keys already there changes nothing, and it is laid only where
// something was drawn over them (the keys down and the top rows).
void draw_active_keys_on_resting_keyboard(Picture& surface, const KeyRects& key_rects,
                                          const Picture& black_keyboard_overlay,
                                          const ActiveKeyColors& active_key_colors,
                                          const ActiveKeyHands& active_key_hands,
                                          const KeyboardNoteLabelCache& keyboard_note_label_cache,
                                          const KeyboardHandLabelCache& keyboard_hand_label_cache,
                                          bool show_hand_guidance, int rows_drawn_over) {
    // White keys come first because each is filled as a whole rectangle, covering the parts of
    // black keys that reach over it.
    for (const auto& [note, color] : active_key_colors) {
        const auto key = key_rects.find(note);
        if (key == key_rects.end() || key->second.black) continue;
        const Rect& r = key->second.rect;
        surface.fill_rect(r, color);
        surface.draw_rect(r, WHITE_KEY_OUTLINE);
        // Puts those black-key parts back over the filled key.
        surface.blit_area(black_keyboard_overlay, r.x, r.y, r);
    }
    // The overlay is transparent outside the black keys, so only their band is blended.
    if (const auto band = black_key_band(key_rects)) {
        // Counted from the band's top: a value of 10 lays the first 10 rows again, where falling
        // bars and halos may have reached over the black keys. Negative values lay nothing and
        // large ones stop at the band's height.
        const Rect laid{band->x, band->y, band->w, std::clamp(rows_drawn_over, 0, band->h)};
        if (!laid.empty()) surface.blit_area(black_keyboard_overlay, laid.x, laid.y, laid);
    }
    // Has to follow the overlay, which would otherwise paint the resting look back over black keys
    // that are down.
    for (const auto& [note, color] : active_key_colors) {
        const auto key = key_rects.find(note);
        if (key == key_rects.end() || !key->second.black) continue;
        surface.fill_rect(key->second.rect, color);
        surface.draw_rect(key->second.rect, BLACK_KEY_OUTLINE);
    }
    // Labels go last, since the fills above would cover them. Names are drawn for white keys
    // whether down or not; hand letters only for the keys in active_key_hands.
    draw_key_labels(surface, key_rects, keyboard_note_label_cache);
    if (show_hand_guidance) draw_hand_labels(surface, key_rects, active_key_hands, keyboard_hand_label_cache);
}

int draw_hand_guidance_legend(Picture& surface, double x, double y, const Font& tiny_font) {
    int cursor = trunc_int(x);
    // The discs reach 8 pixels from their centre, so y is roughly the top of the legend row.
    const int centre = trunc_int(y) + 9;
    const Rgb rim = HAND_GUIDE_OUTLINE_COLOR.rgb();
    for (NoteHand hand : {NoteHand::left, NoteHand::right}) {
        const Point disc = pixel_centre(cursor + 7, centre);
        surface.fill_circle(disc, 8, rim);
        surface.fill_circle(disc, 6, hand_guide_color(hand));
        const Picture label = draw_panel_text_center_y(
            surface, tiny_font, hand == NoteHand::left ? "Left Hand" : "Right Hand", cursor + 20,
            centre, TEXT_COLOR);
        // Moves past the 20 pixels for the disc, the text as actually drawn and a gap of 22.
        // Starting at 100 with a label 50 wide, the next entry begins at 192. The returned
        // position includes the last gap, so further content can start right there.
        cursor = cursor + 20 + label.width() + 22;
    }
    return cursor;
}

}  // namespace arvolin
