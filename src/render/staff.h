// Building blocks every drawn staff shares: score zoom and time window, clef pictures with their
// drawn fallbacks, diatonic placement, clef choice, the sharp sign and the simple live notehead.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine/palette.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"

namespace arvolin {

inline constexpr double STAFF_SCORE_ZOOM_DEFAULT = 1.0;
inline constexpr double STAFF_SCORE_ZOOM_MIN = 0.5;
inline constexpr double STAFF_SCORE_ZOOM_MAX = 2.5;
inline constexpr double STAFF_SCORE_ZOOM_STEP = 0.25;
inline constexpr double STAFF_SCORE_PAST_SECONDS = 2.0;
inline constexpr double STAFF_SCORE_FUTURE_SECONDS = 2.0;

// Every black key is drawn as a sharp; flats never appear on the live staff.
inline constexpr std::array<int, 5> STAFF_SHARP_PITCH_CLASSES{1, 3, 6, 8, 10};
// Letter index (C = 0 ... B = 6) of each pitch class; a black key takes the white key below it.
inline constexpr std::array<int, 12> STAFF_LETTER_FOR_PITCH_CLASS{0, 0, 1, 1, 2, 3,
                                                                  3, 4, 4, 5, 5, 6};

inline constexpr std::pair<int, int> TREBLE_CLEF_SOURCE_SIZE{84, 225};
inline constexpr double TREBLE_CLEF_G_LINE_ANCHOR = 0.64;
inline constexpr std::pair<int, int> BASS_CLEF_SOURCE_SIZE{87, 94};
inline constexpr double BASS_CLEF_F_LINE_ANCHOR = 0.329787234;

// Largest scale any staff drawing honours (callers use at most about 2.6 x 1.45); beyond it a
// clef or head picture would grow to hundreds of megabytes.
inline constexpr double STAFF_MAX_SCALE = 16.0;
inline constexpr double STAFF_MAX_LINE_SPACING = 200.0;

inline constexpr Rgb STAFF_LEDGER_COLOR{178, 182, 194};
inline constexpr Rgb STAFF_NOTE_OUTLINE_COLOR{3, 9, 24};  // RGB of HAND_GUIDE_OUTLINE_COLOR
inline constexpr int STAFF_TREBLE_BOTTOM_NOTE = 64;       // E4
inline constexpr int STAFF_BASS_BOTTOM_NOTE = 43;         // G2

enum class StaffClef { treble, bass };
// "treble" or "bass".
std::string_view staff_clef_name(StaffClef clef);

// Zoom clamped to 0.5 .. 2.5; a value that is not a number (NaN, absent, non-numeric text) is 1.0.
double clamp_staff_score_zoom(double value);
double clamp_staff_score_zoom(std::optional<double> value);
double clamp_staff_score_zoom(std::string_view text);

struct StaffTimeWindow {
    double past = STAFF_SCORE_PAST_SECONDS;
    double future = STAFF_SCORE_FUTURE_SECONDS;
};
// Seconds shown on either side of the playhead at that zoom (clamped first).
StaffTimeWindow staff_score_time_window(double score_zoom);

// 7 x octave + letter, C4 = 28; the note is clamped to 0..127.
int _staff_diatonic_number(int midi_note);
bool staff_is_sharp_pitch_class(int midi_note);

StaffClef _staff_clef_for_note(int pitch, NoteHand hand);
StaffClef _staff_clef_for_note(const PlayerNote& note);

// Bottom line note of a staff: E4 for treble, G2 for bass.
int staff_bottom_note(StaffClef clef);
// Diatonic steps of a pitch above the staff's bottom line (0 bottom line, 8 top line).
int staff_step_for_pitch(int pitch, StaffClef clef);
// y of every ledger line a note on that step needs (empty inside the staff and on the first
// space below or above it).
std::vector<int> staff_ledger_line_ys(int step, double bottom_line_y, double line_spacing);

// One clef's decoded picture and its scaled, tinted renderings. The base picture is decoded at
// the first request; a failure is final for the object's life (the drawn outline stands in).
class ClefPictureCache {
public:
    static constexpr std::size_t MAX_RENDERINGS = 96;

    // `data` must outlive the object (embedded PNG bytes). min_height, min_width: the smallest
    // rendering size; aspect: source width / height.
    ClefPictureCache(const unsigned char* data, std::size_t size, int source_width,
                     int source_height, int min_width, int min_height);

    // The decoded picture, or no value when decoding failed (now or before).
    std::optional<Picture> base();
    // The picture scaled to the height (width by the source aspect) and tinted by the colour's
    // multiplying blend; no value without a base picture.
    std::optional<Picture> sprite_for_render(double target_height, Rgb color);

    bool decode_attempted() const { return state_ != State::untried; }
    std::size_t rendering_count() const { return renders_.size(); }
    // Whether a rendering of that exact key is cached.
    bool has_rendering(int width, int height, Rgb tint) const;

private:
    enum class State { untried, decoded, failed };
    using Key = std::tuple<int, int, int, int, int>;
    const unsigned char* data_;
    std::size_t size_;
    int source_width_, source_height_, min_width_, min_height_;
    State state_ = State::untried;
    Picture base_;
    std::map<Key, Picture> renders_;
    std::list<Key> order_;  // insertion order, oldest first
};

// The per-process caches of the embedded clef pictures.
ClefPictureCache& treble_clef_cache();
ClefPictureCache& bass_clef_cache();

std::optional<Picture> _treble_clef_sprite_for_render(double target_height, Rgb color);
std::optional<Picture> _bass_clef_sprite_for_render(double target_height, Rgb color);

// Clefs whose left edge is x on the staff whose middle line is at center_y. The treble picture
// follows the scale, the bass picture the line spacing (default 7 x scale, at least 4).
void _draw_treble_clef(Picture& surface, double x, double center_y, Rgb color, double scale = 1.0,
                       std::optional<double> line_spacing = std::nullopt);
void _draw_bass_clef(Picture& surface, double x, double center_y, Rgb color, double scale = 1.0,
                     std::optional<double> line_spacing = std::nullopt);
// The drawn outlines used when no picture is available.
void draw_treble_clef_outline(Picture& surface, double x, double center_y, Rgb color,
                              double scale);
void draw_bass_clef_outline(Picture& surface, double x, double center_y, Rgb color, double scale);

// A sharp whose upright strokes start at x, centred on y.
void _draw_staff_sharp(Picture& surface, double x, double y, Rgb color, double scale = 1.0);

struct StaffNoteResult {
    int note_y = 0;
    Rgb color;      // fill colour used
    Rect head_rect;  // the drawn head (outer ellipse)
};

// The track's base colour from the map (palette colour without an entry).
Rgb staff_track_base_color(const TrackColorMap& track_colors, int track_index);

// One simple live notehead with ledger lines, sharp and stem at note_x on the clef's staff.
StaffNoteResult _draw_staff_note(Picture& surface, const PlayerNote& note, StaffClef clef,
                                 double bottom_line_y, double line_spacing, double note_x,
                                 const TrackColorMap& track_colors,
                                 std::optional<Rgb> color_override = std::nullopt,
                                 std::optional<Rgb> outline_color = std::nullopt,
                                 double note_scale = 1.0);

// The embedded clef artwork (PNG bytes, generated by tools/clef-art.cpp).
extern const unsigned char TREBLE_CLEF_PNG[];
extern const std::size_t TREBLE_CLEF_PNG_SIZE;
extern const unsigned char BASS_CLEF_PNG[];
extern const std::size_t BASS_CLEF_PNG_SIZE;

}  // namespace arvolin
