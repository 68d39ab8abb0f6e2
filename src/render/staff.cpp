/*
 * Turns pitches into positions on a treble or bass staff and draws the clefs, sharps and simple
 * noteheads there. A pitch becomes a diatonic number, then a step above the clef's bottom line,
 * and that step gives both the head's y and its ledger lines, with y growing downward. Clef
 * pictures come from two process-wide caches that decode on first use and keep scaled, tinted
 * copies; without a picture, arcs and circles are drawn instead. Zooms and drawing scales are
 * clamped before use.
 */
#include "render/staff.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <string>

#include "engine/pitch.h"
#include "engine/text.h"
#include "render/staff_stamp.h"

namespace arvolin {

namespace {

int r_scaled(double k, double s) { return nearest_int(k * s); }


}  // namespace

std::string_view staff_clef_name(StaffClef clef) {
    return clef == StaffClef::treble ? "treble" : "bass";
}

double clamp_staff_score_zoom(double value) {
    // NaN has to be caught first: its comparisons are false, so std::clamp would hand it straight
    // back. Infinities need no such care and end at a bound.
    if (std::isnan(value)) return STAFF_SCORE_ZOOM_DEFAULT;
    return std::clamp(value, STAFF_SCORE_ZOOM_MIN, STAFF_SCORE_ZOOM_MAX);
}

double clamp_staff_score_zoom(std::optional<double> value) {
    return value ? clamp_staff_score_zoom(*value) : STAFF_SCORE_ZOOM_DEFAULT;
}

double clamp_staff_score_zoom(std::string_view text) {
    std::string_view t = ascii_trimmed(text, LINE_BLANKS);
    if (t.empty()) return STAFF_SCORE_ZOOM_DEFAULT;
    // std::from_chars takes a leading minus but no plus, so "+1.5" would otherwise fail to parse.
    // A lone "+" leaves nothing to parse and ends as the default.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return t.front() == '-' ? STAFF_SCORE_ZOOM_MIN : STAFF_SCORE_ZOOM_MAX;
    }
    // The number must use up the whole trimmed text, so "1.5x" gives the default rather than 1.5.
    if (ec != std::errc() || ptr != t.data() + t.size()) return STAFF_SCORE_ZOOM_DEFAULT;
    return clamp_staff_score_zoom(value);
}

StaffTimeWindow staff_score_time_window(double score_zoom) {
    const double z = clamp_staff_score_zoom(score_zoom);
    // The clamp keeps z at 0.5 or more, so the division is well defined. Zoom 2 shows 1 second on
    // each side, zoom 0.5 shows 4.
    return {STAFF_SCORE_PAST_SECONDS / z, STAFF_SCORE_FUTURE_SECONDS / z};
}

int _staff_diatonic_number(int midi_note) {
    const int n = std::clamp(midi_note, 0, 127);
    // The clamp above also keeps n % 12 a valid table index. Note 64 gives 7 * 4 + 2 = 30; note 61
    // shares 28 with note 60, because a sharp sits on the line or space of the natural below it.
    return 7 * (n / 12 - 1) + STAFF_LETTER_FOR_PITCH_CLASS[static_cast<std::size_t>(n % 12)];
}

bool staff_is_sharp_pitch_class(int midi_note) {
    // The second modulo brings negative notes into 0..11, since C++ keeps the sign of the
    // dividend: -1 becomes 11.
    const int pc = ((midi_note % 12) + 12) % 12;
    return std::find(STAFF_SHARP_PITCH_CLASSES.begin(), STAFF_SHARP_PITCH_CLASSES.end(), pc) !=
           STAFF_SHARP_PITCH_CLASSES.end();
}

// A known hand holds its own staff past the split at 60, so notes between the limits differ by
// hand. Pitch 55 is treble for the right hand but bass for the left or an unknown one; only below
// 53 or above 72 does a hand change staff.
StaffClef _staff_clef_for_note(int pitch, NoteHand hand) {
    switch (hand) {
        case NoteHand::right: return pitch < 53 ? StaffClef::bass : StaffClef::treble;
        case NoteHand::left: return pitch > 72 ? StaffClef::treble : StaffClef::bass;
        default: return pitch >= 60 ? StaffClef::treble : StaffClef::bass;
    }
}

StaffClef _staff_clef_for_note(const PlayerNote& note) {
    return _staff_clef_for_note(note.note, note.hand);
}

int staff_bottom_note(StaffClef clef) {
    return clef == StaffClef::treble ? STAFF_TREBLE_BOTTOM_NOTE : STAFF_BASS_BOTTOM_NOTE;
}

int staff_step_for_pitch(int pitch, StaffClef clef) {
    // Middle C (60) on the treble staff is 28 - 30 = -2, the first ledger line below; 77 is 38 -
    // 30 = 8, the top line.
    return _staff_diatonic_number(pitch) - _staff_diatonic_number(staff_bottom_note(clef));
}

// Even steps are lines and odd ones spaces, so both loops move by two, from the line nearest the
// staff outward. Step -5 gives lines at -2 and -4, step 11 only the one at 10. With the bottom
// line at y 100 and a spacing of 10, step -2 lies at 110 and step 10 at 50.
std::vector<int> staff_ledger_line_ys(int step, double bottom_line_y, double line_spacing) {
    std::vector<int> ys;
    const double half = line_spacing / 2.0;
    if (step < 0) {
        for (int k = -2; k >= step; k -= 2) ys.push_back(nearest_int(bottom_line_y - k * half));
    } else if (step > 8) {
        for (int k = 10; k <= step; k += 2) ys.push_back(nearest_int(bottom_line_y - k * half));
    }
    return ys;
}

// ---------------------------------------------------------------------------------------------
// Clef pictures

ClefPictureCache::ClefPictureCache(const unsigned char* data, std::size_t size, int source_width,
                                   int source_height, int min_width, int min_height)
    : data_(data),
      size_(size),
      source_width_(source_width),
      source_height_(source_height),
      min_width_(min_width),
      min_height_(min_height) {}

std::optional<Picture> ClefPictureCache::base() {
    if (state_ == State::failed) return std::nullopt;
    if (state_ == State::decoded) return base_;
    try {
        // Missing data is thrown into the same handler as a decoding error, so both end in the
        // failed state and later calls return at once.
        if (data_ == nullptr || size_ == 0) throw std::runtime_error("no clef data");
        Picture picture = Picture::load_from_memory(data_, size_);
        if (picture.empty()) throw std::runtime_error("empty clef picture");
        base_ = picture;
        // Set only after base_ holds the picture, so an exception while storing it still leads to
        // failed.
        state_ = State::decoded;
        return base_;
    } catch (const std::exception&) {
        state_ = State::failed;
        return std::nullopt;
    }
}

bool ClefPictureCache::has_rendering(int width, int height, Rgb tint) const {
    // The key holds the final pixel size and the clamped tint, as sprite_for_render stores them. A
    // requested height below the minimum, or a component out of range, has to be adjusted before
    // asking here.
    return renders_.count(Key{width, height, tint.r, tint.g, tint.b}) != 0;
}

std::optional<Picture> ClefPictureCache::sprite_for_render(double target_height, Rgb color) {
    std::optional<Picture> picture = base();
    if (!picture) return std::nullopt;
    // The width follows from the height after its minimum is applied, which keeps the proportions.
    // For the treble source of 84 x 225, height 52 gives 52 * 84 / 225 = 19.4, so 19 pixels.
    const int height = std::max(min_height_, nearest_int(target_height));
    const int width = std::max(
        min_width_, nearest_int(static_cast<double>(height) * source_width_ / source_height_));
    // Clamped before the key is built, so colours that clamp to the same tint share one rendering.
    const Rgb tint{clamp_component(color.r), clamp_component(color.g), clamp_component(color.b)};
    const Key key{width, height, tint.r, tint.g, tint.b};
    if (auto hit = renders_.find(key); hit != renders_.end()) return hit->second;
    Picture rendering = picture->scaled(width, height).tinted(Rgba(tint, 255));
    renders_.emplace(key, rendering);
    order_.push_back(key);
    // renders_ and order_ hold the same keys and must change together. The 97th rendering pushes
    // out the one inserted first; a hit does not move its key, so frequent use does not protect an
    // entry. The new key stands at the back and is not the one dropped.
    if (renders_.size() > MAX_RENDERINGS && order_.front() != key) {
        renders_.erase(order_.front());
        order_.pop_front();
    }
    return rendering;
}

ClefPictureCache& treble_clef_cache() {
    // Built on the first call and shared from then on. C++ makes this initialisation thread-safe,
    // but the cache's own methods take no lock.
    static ClefPictureCache cache(TREBLE_CLEF_PNG, TREBLE_CLEF_PNG_SIZE,
                                  TREBLE_CLEF_SOURCE_SIZE.first, TREBLE_CLEF_SOURCE_SIZE.second,
                                  8, 24);
    return cache;
}

ClefPictureCache& bass_clef_cache() {
    static ClefPictureCache cache(BASS_CLEF_PNG, BASS_CLEF_PNG_SIZE, BASS_CLEF_SOURCE_SIZE.first,
                                  BASS_CLEF_SOURCE_SIZE.second, 10, 16);
    return cache;
}


std::optional<Picture> _treble_clef_sprite_for_render(double target_height, Rgb color) {
    return treble_clef_cache().sprite_for_render(target_height, color);
}

std::optional<Picture> _bass_clef_sprite_for_render(double target_height, Rgb color) {
    return bass_clef_cache().sprite_for_render(target_height, color);
}

namespace {

double clef_spacing(double s, std::optional<double> line_spacing) {
    double spacing = 7.0 * s;
    // A missing, NaN or infinite spacing keeps the default of 7 x scale, so the clamp below works
    // on a finite value.
    if (line_spacing && std::isfinite(*line_spacing)) spacing = *line_spacing;
    return std::clamp(spacing, 4.0, STAFF_MAX_LINE_SPACING);
}

double clef_scale(double scale) {
    // NaN and infinities of either sign become the smallest scale. Clamping an already clamped
    // scale changes nothing, so the outline functions can repeat it for their direct callers.
    return std::isfinite(scale) ? std::clamp(scale, 0.75, STAFF_MAX_SCALE) : 0.75;
}

}  // namespace

void _draw_treble_clef(Picture& surface, double x, double center_y, Rgb color, double scale,
                       std::optional<double> line_spacing) {
    const double s = clef_scale(scale);
    const double spacing = clef_spacing(s, line_spacing);
    const int target_height = std::max(38, nearest_int(52.0 * s));
    if (auto sprite = _treble_clef_sprite_for_render(target_height, color)) {
        // The G line is one spacing below the middle line, and the anchor is its height within the
        // picture as a fraction. With center_y 100, scale 1 and spacing 7 the line is at 107, the
        // sprite 52 high, and top is 107 - 33.28, rounded to 74.
        const double g_line = center_y + spacing;
        const int top = nearest_int(g_line - sprite->height() * TREBLE_CLEF_G_LINE_ANCHOR);
        surface.blit(*sprite, nearest_int(x), top);
        return;
    }
    draw_treble_clef_outline(surface, x, center_y, color, s);
}

void draw_treble_clef_outline(Picture& surface, double x_in, double center_y, Rgb color,
                              double scale) {
    const double s = clef_scale(scale);
    const int x = trunc_int(x_in);
    const int cy = trunc_int(center_y);
    // The stroke never gets thinner than one pixel, however small the scale.
    const int lw = std::max(1, nearest_int(2.0 * s));
    auto r = [s](double k) { return r_scaled(k, s); };
    const Rgba c = opaque(color);
    staff_line(surface, {double(x + r(8)), double(cy - r(25))}, {double(x + r(8)), double(cy + r(25))},
                      c, lw);
    surface.draw_arc({x - r(4), cy - r(22), r(24), r(28)}, 0.45, 5.35, c, lw);
    surface.draw_arc({x - r(1), cy - r(7), r(18), r(18)}, 0.2, 5.8, c, lw);
    surface.draw_circle({double(x + r(8)), double(cy + r(20))}, std::max(2, r(4)), c, lw);
}

void _draw_bass_clef(Picture& surface, double x, double center_y, Rgb color, double scale,
                     std::optional<double> line_spacing) {
    const double s = clef_scale(scale);
    const double spacing = clef_spacing(s, line_spacing);
    const int target_height = std::max(18, nearest_int(spacing * 3.03));
    if (auto sprite = _bass_clef_sprite_for_render(target_height, color)) {
        // The F line is one spacing above the middle line. With center_y 100 and spacing 7 the
        // height is 21.21, rounded to 21, the line is at 93, and top is 93 - 6.93, rounded to 86.
        const double f_line = center_y - spacing;
        const int top = nearest_int(f_line - sprite->height() * BASS_CLEF_F_LINE_ANCHOR);
        surface.blit(*sprite, nearest_int(x), top);
        return;
    }
    draw_bass_clef_outline(surface, x, center_y, color, s);
}

void draw_bass_clef_outline(Picture& surface, double x_in, double center_y, Rgb color,
                            double scale) {
    const double s = clef_scale(scale);
    const int x = trunc_int(x_in);
    const int cy = trunc_int(center_y);
    const int lw = std::max(1, nearest_int(3.0 * s));
    auto r = [s](double k) { return r_scaled(k, s); };
    const Rgba c = opaque(color);
    surface.draw_arc({x - r(3), cy - r(18), r(27), r(34)}, -1.15, 1.75, c, lw);
    surface.fill_circle({double(x + r(2)), double(cy - r(5))}, std::max(2, r(3)), c);
    const int dot = std::max(2, r(2));
    surface.fill_circle({double(x + r(27)), double(cy - r(7))}, dot, c);
    surface.fill_circle({double(x + r(27)), double(cy + r(7))}, dot, c);
}

void _draw_staff_sharp(Picture& surface, double x_in, double y_in, Rgb color, double scale) {
    const double s = clef_scale(scale);
    const int x = trunc_int(x_in);
    const int y = trunc_int(y_in);
    auto r = [s](double k) { return r_scaled(k, s); };
    const int thin = std::max(1, r(1));
    const int thick = std::max(2, r(2));
    // The sharp's strokes depend only on the scale: one mask per scale, stamped in the colour.
    const int margin = r(8) + thick + 2;
    // The margin covers the longest stroke offset, r(8), plus the thick width and two spare
    // pixels, so strokes left of or above the origin stay inside the mask. At scale 1 it is 12 and
    // the side 25.
    const int side = 2 * margin + 1;
    // The low 32 bits carry the scale in thousandths, 1.25 as 1250, so scales that round to the
    // same thousandth share a mask. Anything else that came to affect the strokes would have to
    // enter the key too.
    const std::uint64_t key = (std::uint64_t{4} << 48) | static_cast<std::uint32_t>(nearest_int(s * 1000.0));
    const CoverageMask& mask = cached_shape_mask(key, side, side, margin, margin, [&](Picture& p) {
        const Rgba white(255, 255, 255, 255);
        auto line = [&](int x0, int y0, int x1, int y1, int w) {
            p.draw_line({double(margin + x0), double(margin + y0)},
                        {double(margin + x1), double(margin + y1)}, white, w);
        };
        line(0, -r(7), -r(1), r(7), thin);
        line(r(5), -r(8), r(4), r(6), thin);
        line(-r(3), -r(2), r(8), -r(4), thick);
        line(-r(3), r(3), r(8), r(1), thick);
    });
    stamp_coverage(surface, mask, x, y, opaque(color));
}

Rgb staff_track_base_color(const TrackColorMap& track_colors, int track_index) {
    if (auto it = track_colors.find(track_index); it != track_colors.end()) {
        return normalize_track_color(it->second, track_index);
    }
    return default_track_color(track_index);
}

StaffNoteResult _draw_staff_note(Picture& surface, const PlayerNote& note, StaffClef clef,
                                 double bottom_line_y, double line_spacing, double note_x,
                                 const TrackColorMap& track_colors,
                                 std::optional<Rgb> color_override,
                                 std::optional<Rgb> outline_color, double note_scale) {
    const int pitch = note.note;
    // An override is clamped and used as it is; only the track's own colour is brightened.
    const Rgb fill =
        color_override
            ? Rgb{clamp_component(color_override->r), clamp_component(color_override->g),
                  clamp_component(color_override->b)}
            : brighten_track_color(staff_track_base_color(track_colors, note.track_index), 0.18);
    const Rgb outline = outline_color.value_or(STAFF_NOTE_OUTLINE_COLOR);

    // The floor of 0.8 lies above the 0.75 of clef_scale, so the sharp is drawn at this same scale
    // without further change.
    const double v = std::isfinite(note_scale) ? std::clamp(note_scale, 0.8, STAFF_MAX_SCALE) : 0.8;
    const int step = staff_step_for_pitch(pitch, clef);
    const double half = line_spacing / 2.0;
    const int note_y = nearest_int(bottom_line_y - step * half);
    const int x = nearest_int(note_x);

    const int ledger = std::max(10, nearest_int(10.0 * v));
    const int ledger_width = std::max(1, nearest_int(v));
    // Ledger lines come first so that the head is painted over them.
    for (int y : staff_ledger_line_ys(step, bottom_line_y, line_spacing)) {
        staff_line(surface, {double(x - ledger), double(y)}, {double(x + ledger), double(y)},
                          opaque(STAFF_LEDGER_COLOR), ledger_width);
    }
    if (staff_is_sharp_pitch_class(pitch)) {
        // At scale 1 the sharp starts at x - 17 and its strokes reach 8 pixels right, to about x -
        // 9, just short of the head's left edge at x - 7.
        _draw_staff_sharp(surface, x - nearest_int(17.0 * v), note_y, fill, v);
    }
    const int ow = std::max(15, nearest_int(15.0 * v)), oh = std::max(10, nearest_int(10.0 * v));
    const int iw = std::max(13, nearest_int(13.0 * v)), ih = std::max(8, nearest_int(8.0 * v));
    const Rect head{x - ow / 2, note_y - oh / 2, ow, oh};
    // The fill goes on top of a larger ellipse in the outline colour, and what stays visible is
    // the rim: 15 x 10 under 13 x 8 leaves one pixel all round at scale 1.
    stamp_ellipse(surface, head, opaque(outline));
    stamp_ellipse(surface, {x - iw / 2, note_y - ih / 2, iw, ih}, opaque(fill));

    const int stem_width = std::max(2, nearest_int(2.0 * v));
    const int offset = std::max(6, nearest_int(6.0 * v));
    const int length = std::max(25, nearest_int(25.0 * v));
    const double middle = bottom_line_y - 4.0 * half;
    // A larger y is lower on the staff, so low notes get a stem up on the right and high ones a
    // stem down on the left. With the bottom line at 100 and a spacing of 10 the middle is 80: at
    // scale 1 a head at 85 has its stem rise to 60, and one at 75 has it fall to 100.
    if (note_y >= middle) {
        staff_line(surface, {double(x + offset), double(note_y)},
                          {double(x + offset), double(note_y - length)}, opaque(fill), stem_width);
    } else {
        staff_line(surface, {double(x - offset), double(note_y)},
                          {double(x - offset), double(note_y + length)}, opaque(fill), stem_width);
    }
    // The colour returned is the fill after clamping or brightening, and the rectangle covers the
    // head alone, without stem, sharp or ledger lines.
    return {note_y, fill, head};
}

}  // namespace arvolin
