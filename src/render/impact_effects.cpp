/*
 * Turns the impacts of sounding notes into translucent shapes at the keyboard's top edge and
 * blends them onto the frame. A preset name picks a builder, which works out a layer's shapes from
 * key width, colour, age, held time and seed alone, so equal inputs give equal layers.
 * plan_keyboard_impact_fx starts a new frame for the kept pictures and lists the layers with their
 * boxes; draw_planned_keyboard_impact_fx then finds or renders a picture for each layer and blends
 * it. Planning skips expired impacts but leaves them in the map; erase_expired_impacts removes
 * them by the same test.
 */
#include "render/impact_effects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace arvolin {

namespace {

constexpr Rgb SPARK_WHITE{244, 246, 255};
constexpr Rgb FLAME_ORANGE{255, 131, 93};
constexpr Rgb FLAME_CORE{255, 217, 158};

// Floor modulo for non-negative divisors, as the timing rules expect.
double floor_mod(double value, double divisor) {
    const double r = std::fmod(value, divisor);
    return r < 0.0 ? r + divisor : r;
}
// C++'s % takes the sign of the dividend, so a negative remainder is lifted by one divisor: -3
// modulo 56 gives 53.
std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
    const std::int64_t r = value % divisor;
    return r < 0 ? r + divisor : r;
}
// Integer division rounds toward zero; this rounds down, so -12 by 11 gives -2 rather than -1.
// That keeps the steps even across zero for negative seeds.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    std::int64_t q = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --q;
    return q;
}

// An alpha given as a product: its whole part, kept in 0..255.
int alpha_of(double value) { return clamp_component(trunc_int(value)); }

FxShape filled_ellipse(Rect box, Rgb color, int alpha) {
    FxShape s;
    s.kind = FxShape::Kind::filled_ellipse;
    s.box = box;
    s.color = Rgba(color, alpha);
    return s;
}
FxShape ellipse_outline(Rect box, Rgb color, int alpha, int width) {
    FxShape s = filled_ellipse(box, color, alpha);
    s.kind = FxShape::Kind::ellipse_outline;
    s.width = width;
    return s;
}
FxShape line(double x1, double y1, double x2, double y2, Rgb color, int alpha, int width) {
    FxShape s;
    s.kind = FxShape::Kind::line;
    s.points = {{x1, y1}, {x2, y2}};
    s.color = Rgba(color, alpha);
    s.width = width;
    return s;
}
FxShape triangle(Point a, Point b, Point c, Rgb color, int alpha) {
    FxShape s;
    s.kind = FxShape::Kind::triangle;
    s.points = {a, b, c};
    s.color = Rgba(color, alpha);
    return s;
}
FxShape disc(double x, double y, double radius, Rgb color, int alpha) {
    FxShape s;
    s.kind = FxShape::Kind::disc;
    s.points = {{x, y}};
    s.radius = radius;
    s.color = Rgba(color, alpha);
    return s;
}

// The flash at the key. Row 47 is the base row, which the blit lays on KEYBOARD_Y, so the shapes
// here are placed around it.
FxLayer shock_strike_layer(int w, Rgb rgb, double age) {
    const double s = shock_strength(age);
    const int spread = shock_spread(age);
    FxLayer layer{w + 120, 104, 47, {}};
    const int cx = layer.center_x();
    // Glows run from wide and faint to narrow and bright, each half as high as it is wide. At age
    // 190 ms the strength is 0.5 and the spread 18, giving radii 35, 23 and 14 with alphas 20, 39
    // and 55.
    const std::pair<int, double> glows[] = {{spread + 17, 40}, {spread + 5, 78}, {spread - 4, 110}};
    for (const auto& [r, alpha] : glows) {
        layer.shapes.push_back(filled_ellipse({cx - r, 47 - r / 2, 2 * r, r}, rgb, alpha_of(alpha * s)));
    }
    // The ring widens as the strength falls: by 0 pixels at first and by 11 at most, since the
    // strength stops at 0.35.
    const int rw = w + trunc_int(18 * (1 - s));
    layer.shapes.push_back(ellipse_outline({cx - rw / 2, 34, rw, 26}, rgb, alpha_of(240 * s), 2));
    layer.shapes.push_back(line(cx, 18, cx, 72, rgb, alpha_of(210 * s), 2));
    const int m = std::min(w / 2, 13);
    layer.shapes.push_back(line(cx - m, 47, cx + m, 47, SPARK_WHITE, alpha_of(205 * s), 2));
    return layer;
}

// The rising dome. p must lie in 0..1, since a negative base under these fractional powers would
// give NaN; shock_wave_progress keeps to that and its -1 never gets here.
FxLayer shock_wave_layer(int w, Rgb rgb, double age, double p) {
    double ws = std::pow(1 - p, 1.3);
    // Waves that repeat while the key stays down are half as bright as the first one.
    if (age >= KEYBOARD_IMPACT_DURATION_MS) ws *= 0.5;
    ws = std::clamp(ws, 0.0, 1.0);
    // The rise is fast at first and then slows: 16 pixels at p = 0, 83 at p = 0.5, and under 124
    // at the end, so the dome's top stays inside the canvas above base row 132.
    const int rise = trunc_int(16 + 108 * (1 - std::pow(1 - p, 1.4)));
    const int hw = trunc_int(9 + std::min(w / 2.0, 12.0) + 7 * p);
    FxLayer layer{w + 72, 148, 132, {}};
    const int cx = layer.center_x();
    const Rect box{cx - hw, 132 - rise, 2 * hw, rise};
    layer.shapes.push_back(filled_ellipse(box, rgb, alpha_of(44 * ws)));
    layer.shapes.push_back(ellipse_outline(box, rgb, alpha_of(240 * ws), 2));
    const int crest_y = 132 - rise + 4;
    layer.shapes.push_back(
        line(cx - hw / 2, crest_y, cx + hw / 2, crest_y, SPARK_WHITE, alpha_of(210 * ws), 2));
    return layer;
}

FxLayer flames_layer(int w, Rgb rgb, double age, std::int64_t seed) {
    // The flames fade in from 55% at age 0 to full strength at 85 ms and then hold.
    const double f = 0.55 + 0.45 * std::min(1.0, age / 85.0);
    FxLayer layer{w + 64, 190, 173, {}};
    const int cx = layer.center_x();
    layer.shapes.push_back(filled_ellipse({cx - 17, 165, 34, 16}, rgb, alpha_of(105 * f)));
    constexpr int offsets[] = {-11, -6, 0, 6, 11};
    for (int i = 0; i < 5; ++i) {
        const int o = offsets[i];
        // The seed shifts only the sway, so notes with different onsets lean out of step while
        // their flame heights follow age alone. The 1.7 per tongue keeps neighbours from leaning
        // together.
        const int sway = trunc_int(4 * std::sin(age * 0.015 + 1.7 * i + seed * 0.001));
        // Full heights are 70, 89, 108, 70 and 89 pixels for the five tongues, and the flicker
        // takes off at most 16% of them. The tallest tip is therefore at row 65 or below.
        const int h = trunc_int((70 + 19 * (i % 3)) * (0.92 + 0.08 * std::sin(age * 0.014 + 2 * i)));
        const Rgb tongue = i % 2 == 1 ? rgb : FLAME_ORANGE;
        layer.shapes.push_back(triangle({double(cx + o - 6), 173.0}, {double(cx + o + 6), 173.0},
                                        {double(cx + o + sway), double(173 - h)}, tongue,
                                        alpha_of(115 * f)));
        layer.shapes.push_back(line(cx + o, 166, cx + o + sway, 173 - h + 10, FLAME_CORE,
                                    alpha_of(165 * f), 2));
    }
    return layer;
}

// Four blobs rise from the key, each repeating a 700 ms climb while it grows fainter.
FxLayer blobs_layer(int w, Rgb rgb, double age, double held, std::int64_t seed) {
    FxLayer layer{w + 90, 152, 135, {}};
    const int cx = layer.center_x();
    layer.shapes.push_back(filled_ellipse({cx - 20, 128, 40, 14}, rgb, 95));
    for (int i = 0; i < 4; ++i) {
        const double d = 110.0 * i;
        // Blobs start 110 ms apart, and one whose start is not before the note's end is left out
        // from the beginning. A note held for 200 ms gets the blobs at 0 and 110 ms, but never
        // those at 220 and 330.
        if (age < d || held <= d) continue;
        const double phase = floor_mod(age - d, 700.0) / 700.0;
        const double fade = 1 - phase;
        const int x = cx + trunc_int(18 * std::sin(2.4 * i + 2.1 * phase + seed * 0.001));
        // The blob at i = 1 and age 460 is halfway through its climb (350 of 700 ms), so y is 135
        // - 65 = 70 and its outer glow has alpha 23.
        const int y = 135 - trunc_int(17 + 96 * phase);
        const int r = 6 + 2 * (i % 3);
        layer.shapes.push_back(disc(x, y, r + 10, rgb, alpha_of(47 * fade)));
        layer.shapes.push_back(disc(x, y, r + 3, rgb, alpha_of(155 * fade)));
        layer.shapes.push_back(disc(x - 2, y - 2, std::max(2, r / 2), SPARK_WHITE, alpha_of(190 * fade)));
    }
    return layer;
}

FxLayer particles_layer(int w, Rgb rgb, double age, double held, std::int64_t seed) {
    FxLayer layer{w + 186, 155, 137, {}};
    const int cx = layer.center_x();
    layer.shapes.push_back(disc(cx, 137, 10, rgb, 140));
    for (int i = 0; i < 14; ++i) {
        // Fourteen sparks start in four groups at 0, 28, 56 and 84 ms. As with the blobs, a group
        // is skipped when the note ends at or before its start.
        const double d = 28.0 * (i % 4);
        if (age < d || held <= d) continue;
        const double life = floor_mod(age - d, 540.0) / 540.0;
        const int direction = i % 2 == 1 ? -1 : 1;
        // Sideways reach is 14 to 69 pixels, scattered by spark number and seed. With seed 1100
        // and i = 3 it is 14 + (51 + 100) mod 56 = 53.
        const std::int64_t drift = 14 + floor_mod(17 * i + floor_div(seed, 11), std::int64_t{56});
        const int x = cx + direction * trunc_int(static_cast<double>(drift) * life);
        const int y = 137 - trunc_int((36 + 5 * i) * life);
        const int a = alpha_of(220 * (1 - life));
        // The streak's tail lies 5 pixels back toward the middle and 7 below the head, so it
        // trails the way the spark came.
        layer.shapes.push_back(line(x - 5 * direction, y + 7, x, y, rgb, a, 2));
        layer.shapes.push_back(disc(x, y, 2, SPARK_WHITE, a));
    }
    return layer;
}

}  // namespace

// Setting a known id replaces its impact in place, so its position in the drawing order does not
// change; a new id goes to the end.
void KeyboardImpactMap::set(std::size_t note_id, const KeyboardImpact& impact) {
    const auto found = index_.find(note_id);
    if (found != index_.end()) {
        entries_[found->second].second = impact;
        return;
    }
    // The size is read before the entry is appended, so it is the position the new entry will
    // take.
    index_.emplace(note_id, entries_.size());
    entries_.emplace_back(note_id, impact);
}

bool KeyboardImpactMap::erase(std::size_t note_id) {
    return erase_if([note_id](const value_type& entry) { return entry.first == note_id; }) > 0;
}

void KeyboardImpactMap::clear() {
    entries_.clear();
    index_.clear();
}

// The pointer leads into entries_, so do not hold it across a call that adds or removes entries.
const KeyboardImpact* KeyboardImpactMap::find(std::size_t note_id) const {
    const auto found = index_.find(note_id);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

std::vector<std::size_t> KeyboardImpactMap::ids() const {
    std::vector<std::size_t> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

// Removing an entry shifts the ones behind it, which makes their stored positions stale; this
// numbers them all again.
void KeyboardImpactMap::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

// The match is exact, including case; a name not in the list becomes the default preset.
std::string normalize_keyboard_vfx_preset(std::string_view value) {
    for (std::string_view preset : KEYBOARD_VFX_PRESETS) {
        if (value == preset) return std::string(preset);
    }
    return std::string(DEFAULT_KEYBOARD_VFX_PRESET);
}

double impact_age_ms(const KeyboardImpact& impact, double visual_time) {
    return (visual_time - impact.onset) * 1000.0;
}

double impact_held_ms(const KeyboardImpact& impact) { return (impact.end - impact.onset) * 1000.0; }

std::int64_t impact_seed(double onset) {
    // Clamped before the cast: a far onset must not overflow.
    const double ms = std::trunc(onset * 1000.0);
    // A NaN would pass through the clamp unchanged, and casting it to an integer is undefined.
    if (std::isnan(ms)) return 0;
    return static_cast<std::int64_t>(std::clamp(ms, -1.0e15, 1.0e15));
}

// Falls in a straight line from 1 at the onset to 0.35 at 247 ms and stays there, so a held key
// keeps a steady glow.
double shock_strength(double age_ms) { return std::max(0.35, 1.0 - age_ms / 380.0); }

int shock_spread(double age_ms) { return trunc_int(10 + 16 * (1 - shock_strength(age_ms))); }

// A wave runs from 65 to 560 ms. Past KEYBOARD_IMPACT_DURATION_MS the age is taken modulo 1500, so
// the wave returns once in each such cycle: age 1812.5 becomes 312.5, which is p = 0.5. The value
// -1 means that no wave is under way.
double shock_wave_progress(double age_ms) {
    const double wave_age = age_ms < KEYBOARD_IMPACT_DURATION_MS ? age_ms : floor_mod(age_ms, 1500.0);
    const double p = (wave_age - 65.0) / 495.0;
    return p >= 0.0 && p < 1.0 ? p : -1.0;
}

std::vector<FxLayer> shock_fx_layers(int key_width, Rgb rgb, double age_ms) {
    std::vector<FxLayer> layers;
    // The strike comes first so that the wave blends over it.
    layers.push_back(shock_strike_layer(key_width, rgb, age_ms));
    const double p = shock_wave_progress(age_ms);
    if (p >= 0.0) layers.push_back(shock_wave_layer(key_width, rgb, age_ms, p));
    return layers;
}

std::vector<FxLayer> keyboard_fx_layers(int key_width, Rgb rgb, double age_ms,
                                        double held_duration_ms, std::int64_t seed,
                                        std::string_view preset) {
    // Normalizing here lets callers pass a raw name. Whatever is not one of the three names below
    // draws the shock, which uses neither held time nor seed.
    const std::string name = normalize_keyboard_vfx_preset(preset);
    if (name == "flames") return {flames_layer(key_width, rgb, age_ms, seed)};
    if (name == "blobs") return {blobs_layer(key_width, rgb, age_ms, held_duration_ms, seed)};
    if (name == "particles") {
        return {particles_layer(key_width, rgb, age_ms, held_duration_ms, seed)};
    }
    return shock_fx_layers(key_width, rgb, age_ms);
}

Rect fx_layer_extent(const FxLayer& layer) {
    // The box starts inside out, with left and top at the far edges, so that the first shape taken
    // can pull in all four sides. Rounding outward then keeps partly covered pixels.
    int left = layer.width;
    int top = layer.height;
    int right = 0;
    int bottom = 0;
    const auto take = [&](double x0, double y0, double x1, double y1) {
        left = std::min(left, trunc_int(std::floor(x0)));
        top = std::min(top, trunc_int(std::floor(y0)));
        right = std::max(right, trunc_int(std::ceil(x1)));
        bottom = std::max(bottom, trunc_int(std::ceil(y1)));
    };
    for (const FxShape& shape : layer.shapes) {
        switch (shape.kind) {
            case FxShape::Kind::filled_ellipse:
            case FxShape::Kind::ellipse_outline:
                if (!shape.box.empty()) {
                    take(shape.box.x, shape.box.y, shape.box.right(), shape.box.bottom());
                }
                break;
            case FxShape::Kind::line:
            case FxShape::Kind::triangle: {
                // A pixel of margin beyond the stroke's half width covers the antialiased edge.
                const double margin = shape.width / 2.0 + 2.0;
                // Each point counts as a whole pixel, hence the extra 1. A line of width 2 down x
                // = 10 has a margin of 3 and covers columns 7 up to 14.
                for (const Point& p : shape.points) {
                    take(p.x - margin, p.y - margin, p.x + 1 + margin, p.y + 1 + margin);
                }
                break;
            }
            case FxShape::Kind::disc: {
                const Point& c = shape.points[0];
                // The half pixel added to the centre matches the one render_fx_layer adds when it
                // fills the circle; the two must change together, or edges get cut off.
                const double r = shape.radius + 1.0;
                take(c.x + 0.5 - r, c.y + 0.5 - r, c.x + 0.5 + r, c.y + 0.5 + r);
                break;
            }
        }
    }
    // Clipped to the canvas, because this rectangle is what gets cleared and blended.
    return Rect{left, top, right - left, bottom - top}.intersection(
        {0, 0, layer.width, layer.height});
}

namespace {

bool same_point(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }

// Reals are compared exactly: a near match counts as different and costs a redraw, but never shows
// the wrong picture.
bool same_shape(const FxShape& a, const FxShape& b) {
    if (a.kind != b.kind || !(a.box == b.box) || a.radius != b.radius || a.width != b.width ||
        !(a.color == b.color) || a.points.size() != b.points.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        if (!same_point(a.points[i], b.points[i])) return false;
    }
    return true;
}

bool same_layer(const FxLayer& a, const FxLayer& b) {
    if (a.width != b.width || a.height != b.height || a.base_y != b.base_y ||
        a.shapes.size() != b.shapes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.shapes.size(); ++i) {
        if (!same_shape(a.shapes[i], b.shapes[i])) return false;
    }
    return true;
}

// A layer drawn into a picture of the layer's whole size, of which only the part that its shapes
// touch (the extent) is cleared, drawn and blended.
struct RenderedLayer {
    // A copy of what was drawn, compared in full when a later layer has the same hash.
    FxLayer layer;
    Rect extent;
    Picture picture;
};

// `canvas` is the layer's size; what lies outside the extent is never looked at.
RenderedLayer render_fx_layer(const FxLayer& layer, Picture canvas) {
    RenderedLayer out{layer, fx_layer_extent(layer), std::move(canvas)};
    if (out.extent.empty()) return out;
    Picture& picture = out.picture;
    // The picture may still hold an earlier layer, whose pixels would otherwise show through the
    // translucent shapes.
    picture.fill_rect(out.extent, Rgba{0, 0, 0, 0});
    for (const FxShape& shape : layer.shapes) {
        switch (shape.kind) {
            case FxShape::Kind::filled_ellipse:
                picture.fill_ellipse(shape.box, shape.color);
                break;
            case FxShape::Kind::ellipse_outline:
                picture.draw_ellipse(shape.box, shape.color, shape.width);
                break;
            case FxShape::Kind::line:
                picture.draw_line(shape.points[0], shape.points[1], shape.color, shape.width);
                break;
            case FxShape::Kind::triangle:
                picture.fill_polygon({shape.points[0], shape.points[1], shape.points[2]}, shape.color);
                break;
            case FxShape::Kind::disc: {
                // Centred on the named pixel.
                const Point c = shape.points[0];
                picture.fill_circle({c.x + 0.5, c.y + 0.5}, shape.radius, shape.color);
                break;
            }
        }
    }
    return out;
}

void blit_rendered_layer(Picture& surface, const RenderedLayer& rendered, const Rect& key_rect) {
    if (rendered.extent.empty()) return;
    // Lays the layer's middle column on the key's centre and its base row on KEYBOARD_Y, then adds
    // the extent's offset since only that part is blended. With key centre 400, layer centre 70
    // and extent.x 12, x is 342.
    surface.blit_area(rendered.picture, key_rect.center_x() - rendered.layer.center_x() + rendered.extent.x,
                      KEYBOARD_Y - rendered.layer.base_y + rendered.extent.y, rendered.extent);
}

// A quick filter only: equal hashes still go through same_layer. A field added to FxShape or
// FxLayer that changes the drawing must be compared there, or a stale picture would be reused.
std::uint64_t layer_hash(const FxLayer& layer) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](std::int64_t v) { h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull; };
    const auto mix_real = [&mix](double v) {
        std::int64_t bits = 0;
        // Takes the exact bits of the real. 0.0 and -0.0 compare equal yet hash differently, which
        // costs no more than a redraw.
        std::memcpy(&bits, &v, sizeof bits);
        mix(bits);
    };
    mix(layer.width);
    mix(layer.height);
    mix(layer.base_y);
    for (const FxShape& shape : layer.shapes) {
        mix(static_cast<std::int64_t>(shape.kind));
        mix(shape.box.x);
        mix(shape.box.y);
        mix(shape.box.w);
        mix(shape.box.h);
        for (const Point& p : shape.points) {
            mix_real(p.x);
            mix_real(p.y);
        }
        mix_real(shape.radius);
        mix(shape.width);
        mix((static_cast<std::int64_t>(shape.color.r) << 24) | (shape.color.g << 16) | (shape.color.b << 8) |
            shape.color.a);
    }
    return h;
}

// The layers drawn, with their pictures, kept from frame to frame: a layer drawn again (a chord's
// notes in one frame, a held note whose effect has settled, one that did not move since the
// last frame) is blended from the picture it already has, and a picture no layer of this frame
// needs is cleared and drawn again for another layer of its size rather than made anew.
class KeptLayers {
public:
    void begin_frame() { ++frame_; }
    // The reference is good only until the next call, which may grow kept_, erase from it or draw
    // over a picture; blend it before asking for another.
    const RenderedLayer& get(const FxLayer& layer) {
        const std::uint64_t hash = layer_hash(layer);
        Kept* free = nullptr;
        for (Kept& kept : kept_) {
            if (kept.hash == hash && same_layer(kept.rendered.layer, layer)) {
                kept.used = frame_;
                return kept.rendered;
            }
            const bool fits = kept.rendered.picture.width() == layer.width && kept.rendered.picture.height() == layer.height;
            // A picture already used in this frame is not drawn over, so a chord can still share
            // it. Among the others of the right size the one unused for longest is taken, while
            // the walk goes on looking for an exact match.
            if (fits && kept.used != frame_ && (!free || kept.used < free->used)) free = &kept;
        }
        if (!free) {
            // No picture of this size is free, so room is made by dropping one of another frame,
            // whatever its size.
            if (kept_.size() >= MAX_KEPT) drop_oldest();
            kept_.push_back({0, {layer, {}, Picture(layer.width, layer.height)}, 0});
            free = &kept_.back();
        }
        free->rendered = render_fx_layer(layer, free->rendered.picture);
        free->hash = hash;
        free->used = frame_;
        return free->rendered;
    }

private:
    static constexpr std::size_t MAX_KEPT = 64;  // about two frames' worth of different layers
    struct Kept {
        std::uint64_t hash;
        RenderedLayer rendered;
        std::uint64_t used;  // the frame that last drew it
    };
    void drop_oldest() {
        auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const Kept& a, const Kept& b) { return a.used < b.used; });
        // If even the oldest was used in this frame nothing is dropped, so a frame with more than
        // 64 different layers lets the list grow past the limit.
        if (oldest != kept_.end() && oldest->used != frame_) kept_.erase(oldest);
    }
    std::vector<Kept> kept_;
    std::uint64_t frame_ = 0;
};

}  // namespace

// Renders into a fresh picture each time, leaving the kept ones and their frame count alone.
void draw_fx_layer(Picture& surface, const FxLayer& layer, const Rect& key_rect) {
    blit_rendered_layer(surface, render_fx_layer(layer, Picture(layer.width, layer.height)), key_rect);
}

namespace {

// Each thread has its own pictures, so no lock is needed. Plan and draw on the same thread: the
// frame count advances only where the planning runs.
KeptLayers& kept_layers() {
    thread_local KeptLayers layers;
    return layers;
}

// The end is exclusive, so a note is gone at exactly its end time. Written as a negated range, the
// test also counts a NaN time as expired. A pitch without a key expires too.
bool impact_expired(const KeyboardImpact& impact, const KeyRects& key_rects, double visual_time) {
    return !(visual_time >= impact.onset && visual_time < impact.end) ||
           key_rects.find(impact.pitch) == key_rects.end();
}

}  // namespace

std::vector<PlannedImpact> plan_keyboard_impact_fx(const KeyboardImpactMap& impacts, const KeyRects& key_rects,
                                                   double visual_time, std::string_view preset) {
    const std::string name = normalize_keyboard_vfx_preset(preset);
    // Counted here and not while drawing, so drawing one plan in several areas stays one frame and
    // its pictures are kept for reuse.
    kept_layers().begin_frame();
    std::vector<PlannedImpact> plan;
    for (const auto& entry : impacts) {
        const KeyboardImpact& impact = entry.second;
        if (impact_expired(impact, key_rects, visual_time)) continue;
        PlannedImpact planned;
        planned.id = entry.first;
        // This lookup cannot fail, because impact_expired has already turned away pitches that
        // have no key.
        planned.key_rect = key_rects.at(impact.pitch).rect;
        const Rgb rgb{clamp_component(impact.color.r), clamp_component(impact.color.g),
                      clamp_component(impact.color.b)};
        const double age = impact_age_ms(impact, visual_time);
        planned.layers = keyboard_fx_layers(planned.key_rect.w, rgb, age, impact_held_ms(impact),
                                            impact_seed(impact.onset), name);
        for (const FxLayer& layer : planned.layers) {
            // The box joins the whole canvases of the layers, not their extents, so it may be
            // larger than what is drawn but never smaller.
            const Rect placed{planned.key_rect.center_x() - layer.center_x(), KEYBOARD_Y - layer.base_y,
                              layer.width, layer.height};
            if (planned.box.empty()) {
                planned.box = placed;
            } else {
                const int left = std::min(planned.box.x, placed.x), top = std::min(planned.box.y, placed.y);
                const int right = std::max(planned.box.right(), placed.right());
                const int bottom = std::max(planned.box.bottom(), placed.bottom());
                planned.box = {left, top, right - left, bottom - top};
            }
        }
        plan.push_back(std::move(planned));
    }
    return plan;
}

void draw_planned_keyboard_impact_fx(Picture& surface, const std::vector<PlannedImpact>& plan,
                                     const std::optional<Rect>& area) {
    for (const PlannedImpact& planned : plan) {
        // The area only selects effects; one that meets it is drawn in full, also outside the
        // area.
        if (area && !area->overlaps(planned.box)) continue;
        for (const FxLayer& layer : planned.layers) {
            blit_rendered_layer(surface, kept_layers().get(layer), planned.key_rect);
        }
    }
}

void erase_expired_impacts(KeyboardImpactMap& impacts, const KeyRects& key_rects, double visual_time) {
    impacts.erase_if([&](const KeyboardImpactMap::value_type& entry) {
        return impact_expired(entry.second, key_rects, visual_time);
    });
}

void draw_keyboard_impact_fx(Picture& surface, KeyboardImpactMap& impacts,
                             const KeyRects& key_rects, double visual_time,
                             std::string_view preset) {
    draw_planned_keyboard_impact_fx(surface, plan_keyboard_impact_fx(impacts, key_rects, visual_time, preset));
    // Removal after the walk, in one stable pass: the walk never sees an erased entry.
    erase_expired_impacts(impacts, key_rects, visual_time);
}

}  // namespace arvolin
