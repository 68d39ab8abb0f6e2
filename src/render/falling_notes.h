// Falling note bars with labels and hand markers, the sounding keys and the hand legend.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/note_index.h"
#include "engine/palette.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "render/keyboard.h"
#include "render/text.h"

namespace arvolin {

// Pixels per second of song time: VISUALIZER_HEIGHT / FALL_TIME (about 154.67).
inline constexpr double FALL_PIXELS_PER_SECOND = VISUALIZER_HEIGHT / FALL_TIME;
inline constexpr double MIN_NOTE_SECONDS = 0.05;
inline constexpr int MIN_NOTE_PIXELS = 8;
// How far past the visualizer (above its top, below the keyboard's top edge) falling notes can
// draw: a sounding bar's halo spreads 10 pixels past it; side hand markers reach less.
inline constexpr int FALLING_NOTES_REACH = 10;
inline constexpr double SOUNDING_NOTE_BRIGHTEN = 0.22;
inline constexpr double SOUNDING_KEY_BRIGHTEN = 0.32;
inline constexpr double DARK_LABEL_LUMINANCE = 0.18;

// The rotated note names, light (NOTE_TEXT_COLOR) and dark (BACKGROUND_COLOR), notes 21-108.
struct NoteLabelPair {
    Picture light;
    Picture dark;
};
using NoteLabelCache = std::map<int, NoteLabelPair>;
// White key names (notes 21-108) in (35, 35, 40).
using KeyboardNoteLabelCache = std::map<int, Picture>;
// "L" / "R" per (hand, is black key): black text for white keys, white for black keys.
using KeyboardHandLabelCache = std::map<std::pair<NoteHand, bool>, Picture>;

enum class HandIconSize { small, medium };  // 12 x 12 and 16 x 16
using HandIconCache = std::map<std::pair<HandIconSize, NoteHand>, Picture>;

// Per frame: the fill of each sounding key, and the hand of each sounding key that has one.
using ActiveKeyColors = std::map<int, Rgb>;
using ActiveKeyHands = std::map<int, NoteHand>;

// LEFT_HAND_GUIDE_COLOR, RIGHT_HAND_GUIDE_COLOR, else NOTE_TEXT_COLOR.
Rgb hand_guide_color(NoteHand hand);
// A rimmed disc marker on a transparent picture.
Picture create_hand_icon(NoteHand hand, int width, int height);

NoteLabelCache build_note_label_cache(const Font& font);
KeyboardNoteLabelCache build_keyboard_note_label_cache(const Font& font);
KeyboardHandLabelCache build_hand_label_cache(const Font& font);
HandIconCache build_hand_icon_cache();

// The track's colour from the file's colour map, else its palette colour.
Rgb track_color_for(const TrackColorMap& track_colors, int track_index);

// One bar as drawn at a song time.
struct FallingBar {
    Rect rect;
    Rgb color;
    bool sounding = false;
};
// The bar of a note at song time t, or no value when it is off the keyboard or clipped away.
std::optional<FallingBar> falling_note_bar(const PlayerNote& note, double current_time,
                                           const NotePositions& note_positions,
                                           double keyboard_x, const TrackColorMap& track_colors);

// An opaque bar with corner radius 3 (what fill_rect with radius 3 draws on an opaque picture).
void fill_note_bar(Picture& surface, const Rect& bar, Rgb color);

// One bar of a frame's falling notes as it is drawn: where, in what colour, with which label and
// marker (a side marker another one crowds out has none), and the box of all it touches.
struct PlannedBar {
    std::size_t id = 0;  // the note's runtime id
    int note = 0;
    FallingBar bar;
    const Picture* label = nullptr;
    Rect label_rect;
    const Picture* marker = nullptr;
    Rect marker_rect;
    bool marker_inside = false;
    Rect box;
};
std::vector<PlannedBar> plan_falling_notes(const TrackRuntime& runtime, double current_time,
                                           const NotePositions& note_positions, double keyboard_x,
                                           const NoteLabelCache& note_label_cache,
                                           const HandIconCache& hand_icon_cache,
                                           const TrackColorMap& track_colors, bool show_hand_guidance);
// Draws the planned bars in order; with `area`, only those whose box meets it.
void draw_planned_falling_notes(Picture& surface, const std::vector<PlannedBar>& bars,
                                const std::optional<Rect>& area = std::nullopt);

void draw_falling_notes(Picture& surface, const TrackRuntime& runtime, double current_time,
                        const NotePositions& note_positions, double keyboard_x,
                        const NoteLabelCache& note_label_cache,
                        const HandIconCache& hand_icon_cache, const TrackColorMap& track_colors,
                        bool show_hand_guidance = true);

// Relative luminance (sRGB, 0..1) and the label choice it makes.
double relative_luminance(Rgb color);
bool note_label_is_dark(Rgb fill_color);
// Where a label of that size goes on the bar, or no value when it does not fit.
std::optional<Rect> note_label_rect(const Rect& bar, int label_width, int label_height);
void draw_note_label(Picture& surface, const Rect& rect, int note,
                     const NoteLabelCache& label_cache, Rgb fill_color);

// Where a hand marker goes for a bar, before the overlap test: inside a tall, wide bar (never
// suppressed) or beside it (`inside` false). No value for hands other than left and right.
struct HandMarkerPlacement {
    Rect rect;
    HandIconSize size = HandIconSize::small;
    bool inside = false;
};
std::optional<HandMarkerPlacement> hand_marker_placement(const Rect& note_rect, NoteHand hand);
// The area a side marker keeps free: 1 pixel more left, right and above, 2 below.
Rect hand_marker_occupied_area(const Rect& marker_rect);
// Draws the marker unless a side marker would overlap one already placed in this frame;
// appends a drawn side marker's area. Returns whether a marker was drawn.
bool place_falling_hand_icon(Picture& surface, const Rect& note_rect, NoteHand hand,
                             const HandIconCache& hand_icon_cache,
                             std::vector<Rect>& occupied_external_rects);

// The scene with the black keys on it: the keyboard with no key down, less the labels.
Picture build_resting_keyboard(const Picture& scene, const KeyRects& key_rects,
                               const Picture& black_keyboard_overlay);
// The keyboard as it sounds, onto a surface whose keyboard shows the resting keyboard: the keys
// that are down, the labels, and the black keys again only over the keys down and over the top
// rows_drawn_over rows (where falling notes may have reached). Needs an overlay whose pixels are
// clear or opaque.
void draw_active_keys_on_resting_keyboard(Picture& surface, const KeyRects& key_rects,
                                          const Picture& black_keyboard_overlay,
                                          const ActiveKeyColors& active_key_colors,
                                          const ActiveKeyHands& active_key_hands,
                                          const KeyboardNoteLabelCache& keyboard_note_label_cache,
                                          const KeyboardHandLabelCache& keyboard_hand_label_cache,
                                          bool show_hand_guidance, int rows_drawn_over);

// "Left Hand" and "Right Hand" with their colour discs; returns the x just right of the legend.
int draw_hand_guidance_legend(Picture& surface, double x, double y, const Font& tiny_font);

}  // namespace arvolin
