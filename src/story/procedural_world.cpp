/*
 * Paints one frame of an animated landscape from notes, song time and a seed. The terrain map and
 * the list of note starts are prepared ahead and handed to draw_procedural_world for each frame;
 * the starts must match the notes by index and ascend, because visible notes are found by binary
 * search. A frame is built in two pictures, an opaque scene painted from back to front and a
 * transparent glow layer laid over it at the end. Layout carries the frame's geometry, colours and
 * strengths through the helpers. Movement is computed from the time given, not accumulated, so
 * frames can be drawn in any order.
 */
#include "story/procedural_world.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <cairo.h>

#include "story/world_raster.h"

namespace arvolin {

namespace {

// Floor remainder of doubles: in [0, m) for any a, negative included.
double mod_floor(double a, double m) {
    if (!std::isfinite(a) || !(m > 0)) return 0.0;
    // fmod keeps the sign of a, so a negative remainder is moved up by m: -30 with m = 100 gives
    // 70. Adding m to a tiny negative value can round to m itself, which the last line turns into
    // 0 to keep the range half open.
    double r = std::fmod(a, m);
    if (r < 0) r += m;
    return r >= m ? 0.0 : r;
}

// For positive m the result lies in 0 to m - 1 even when a is negative: imod(-1, 5) is 4. That
// makes it usable as an array index.
int imod(int a, int m) { return ((a % m) + m) % m; }
// Integer division in C++ rounds towards zero; this rounds down. For -7 and 2 the quotient -3
// leaves a remainder and the signs differ, so the result is -4.
long long div_floor(long long a, long long m) {
    long long q = a / m;
    if ((a % m != 0) && ((a < 0) != (m < 0))) --q;
    return q;
}

int tr(double value) { return trunc_int(value); }

// There is no upper cap: the factors passed in this file reach at most 0.55 (the nearest ridge
// line), so a channel within 0 to 255 stays there. Use capped_tint for factors that may exceed 1.
Rgba tint(const Rgb& accent, double f, int alpha = 255) {
    return {tr(accent.r * f), tr(accent.g * f), tr(accent.b * f), alpha};
}

Rgba capped_tint(const Rgb& accent, double f) {
    return {std::min(255, tr(accent.r * f)), std::min(255, tr(accent.g * f)),
            std::min(255, tr(accent.b * f))};
}

// A linear blend: mix 0 gives the old colour, 1 the new one, and 100 to 200 at 0.25 gives 125. The
// mix is not clamped here, so the caller must keep it within 0 to 1.
Rgb mix_colour(const Rgb& old_colour, const Rgb& new_colour, double mix) {
    return {tr(old_colour.r * (1 - mix) + new_colour.r * mix),
            tr(old_colour.g * (1 - mix) + new_colour.g * mix),
            tr(old_colour.b * (1 - mix) + new_colour.b * mix)};
}

// An open line through the points (the drawing layer only strokes closed outlines), with the
// drawing layer's conventions: shapes replace pixels, end points name pixels, the clip holds.
void draw_open_line(Picture& picture, const std::vector<Point>& points, Rgba color, int width) {
    if (points.size() < 2 || width <= 0 || picture.empty()) return;
    if (width == 1) {
        world_raster::PixelView(picture).polyline(points, color);
        return;
    }
    cairo_t* cr = cairo_create(picture.surface());
    if (const auto clip = picture.clip()) {
        cairo_rectangle(cr, clip->x, clip->y, clip->w, clip->h);
        cairo_clip(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, clamp_component(color.r) / 255.0, clamp_component(color.g) / 255.0,
                          clamp_component(color.b) / 255.0, clamp_component(color.a) / 255.0);
    // Puts the edges of the stroke on pixel borders, which keeps straight lines sharp. A vertical
    // line of width 2 at x = 10 is centred on 11 and covers pixels 10 and 11; width 3 is centred
    // on 10.5 and covers 9 to 11.
    const double shift = (width % 2 == 0) ? 1.0 : 0.5;
    // Cairo keeps coordinates in fixed point with 24 integer bits, which ends near 8.4 million.
    // The clamp keeps far-off points well inside that range instead of letting them wrap.
    constexpr double limit = 4194304.0;
    // The path has no current point yet, so the first cairo_line_to acts as a move and no separate
    // start is needed.
    for (const Point& p : points)
        cairo_line_to(cr, std::clamp(p.x, -limit, limit) + shift,
                      std::clamp(p.y, -limit, limit) + shift);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
    cairo_stroke(cr);
    cairo_destroy(cr);
}

Point pt(int x, int y) { return {static_cast<double>(x), static_cast<double>(y)}; }

// A ring round (cx, cy) between radius - width and radius, as the drawing layer's circle outline.
void draw_ring(Picture& picture, int cx, int cy, int radius, Rgba color, int width) {
    if (radius <= 0 || width <= 0) return;
    // A band as wide as the radius leaves no hole, so the ring becomes a full disc.
    if (width >= radius) {
        picture.fill_circle(pt(cx, cy), radius, color);
        return;
    }
    world_raster::PixelView(picture).ring({cx - radius, cy - radius, 2 * radius, 2 * radius}, width,
                                          color);
}

// The 256 facets of the ground grid, written straight into the picture's pixels: each is a small
// opaque quadrilateral that its neighbours and the grid lines border, so a plain (not antialiased)
// scanline fill of the shape grown by half a pixel, as the drawing layer covers a filled outline,
// looks the same as the layer's fill and costs a fraction of it. Only for the world's own
// picture, which has no clip.
class FacetPainter {
public:
    explicit FacetPainter(Picture& picture) : picture_(picture) {
        // Cairo must finish pending drawing before the pixels are touched directly, and must be
        // told afterwards that they changed. The destructor does the second part, so the painter
        // has to go out of scope before anything else draws on the picture.
        cairo_surface_flush(picture.surface());
        data_ = cairo_image_surface_get_data(picture.surface());
        stride_ = cairo_image_surface_get_stride(picture.surface());
        width_ = picture.width();
        height_ = picture.height();
    }
    ~FacetPainter() { cairo_surface_mark_dirty(picture_.surface()); }
    FacetPainter(const FacetPainter&) = delete;
    FacetPainter& operator=(const FacetPainter&) = delete;

    // Each row gets one span from the leftmost to the rightmost crossing of the outline. That is
    // exact for a convex shape; a dent in a side would be filled over. The corners must be given
    // in order round the outline.
    void fill(const std::array<Point, 4>& quad, Rgba colour) {
        if (!data_) return;
        // The alpha byte is fixed at 255, so colour.a is ignored and the channels need no
        // premultiplying for cairo's 32-bit pixel format.
        const std::uint32_t pixel = 0xFF000000u |
                                    (static_cast<std::uint32_t>(clamp_component(colour.r)) << 16) |
                                    (static_cast<std::uint32_t>(clamp_component(colour.g)) << 8) |
                                    static_cast<std::uint32_t>(clamp_component(colour.b));
        double top = quad[0].y, bottom = quad[0].y;
        for (const Point& p : quad) {
            top = std::min(top, p.y);
            bottom = std::max(bottom, p.y);
        }
        // Corners name pixels, so both end rows are included: top 10 and bottom 12 give rows 10,
        // 11 and 12, and a flat shape at 10 still gives one row.
        const int first = std::max(0, static_cast<int>(std::ceil(top - 0.5)));
        const int last = std::min(height_ - 1, static_cast<int>(std::floor(bottom + 0.5)));
        for (int y = first; y <= last; ++y) {
            // Growing by half a pixel can select a row just outside the shape. Such a row takes
            // the crossings of the nearest edge of the shape, since no side would reach it
            // otherwise.
            const double at = std::clamp(static_cast<double>(y), top, bottom);
            double left = 1e18, right = -1e18;
            for (int i = 0; i < 4; ++i) {
                const Point& a = quad[i];
                const Point& b = quad[(i + 1) % 4];
                if ((at < std::min(a.y, b.y)) || (at > std::max(a.y, b.y))) continue;
                // A horizontal side would divide by zero below; both of its ends count as
                // crossings instead.
                if (a.y == b.y) {
                    left = std::min({left, a.x, b.x});
                    right = std::max({right, a.x, b.x});
                    continue;
                }
                const double x = a.x + (at - a.y) * (b.x - a.x) / (b.y - a.y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
            if (left > right) continue;
            const int from = std::max(0, static_cast<int>(std::ceil(left - 0.5)));
            const int to = std::min(width_ - 1, static_cast<int>(std::floor(right + 0.5)));
            // The stride is in bytes, so the row offset is added to the byte pointer before the
            // cast to pixels.
            auto* row = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_);
            for (int x = from; x <= to; ++x) row[x] = pixel;
        }
    }

private:
    Picture& picture_;
    unsigned char* data_ = nullptr;
    int stride_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// An elliptical ring inside r as the drawing layer draws one, rasterised at once: these rings grow
// every frame, so the layer's per-size coverage cache would only fill up with shapes never reused.
void draw_ring_in(Picture& picture, const Rect& r, Rgba color, int width) {
    if (r.empty() || width <= 0) return;
    // When the bands from opposite sides meet there is no hole left, and a filled ellipse covers
    // the same area.
    if (2 * width >= std::min(r.w, r.h)) {
        picture.fill_ellipse(r, color);
        return;
    }
    world_raster::PixelView(picture).ring(r, width, color);
}

// The region below an outline whose points run left to right, down to the picture's bottom, in
// one opaque colour: column spans written straight into the pixels. The outline itself is drawn
// over its edge afterwards, as for the ridges. Only for the world's own picture (no clip).
void fill_below_outline(Picture& picture, const std::vector<Point>& outline, Rgba colour) {
    if (outline.size() < 2 || picture.empty()) return;
    cairo_surface_flush(picture.surface());
    unsigned char* data = cairo_image_surface_get_data(picture.surface());
    if (!data) return;
    const int stride = cairo_image_surface_get_stride(picture.surface());
    const std::uint32_t pixel = 0xFF000000u |
                                (static_cast<std::uint32_t>(clamp_component(colour.r)) << 16) |
                                (static_cast<std::uint32_t>(clamp_component(colour.g)) << 8) |
                                static_cast<std::uint32_t>(clamp_component(colour.b));
    const int w = picture.width();
    const int h = picture.height();
    // The segment index only moves forward as x grows, so one pass over the outline serves all
    // columns. This is why the points must run left to right; columns before the first or after
    // the last point are left alone.
    std::size_t segment = 0;
    for (int x = 0; x < w; ++x) {
        while (segment + 2 < outline.size() && outline[segment + 1].x < x) ++segment;
        const Point& a = outline[segment];
        const Point& b = outline[segment + 1];
        if (x < a.x || x > b.x) continue;
        // A vertical segment has no slope to interpolate along, so its upper end is taken.
        const double top = b.x == a.x ? std::min(a.y, b.y) : a.y + (x - a.x) * (b.y - a.y) / (b.x - a.x);
        const int first = std::max(0, static_cast<int>(std::ceil(top - 0.5)));
        for (int y = first; y < h; ++y)
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x] = pixel;
    }
    cairo_surface_mark_dirty(picture.surface());
}

// A vertical line between two pixels: a box of whole pixels, written directly. A line of no
// length keeps the drawing layer's square dot.
void bar(Picture& picture, int x, int y0, int y1, int width, Rgba colour) {
    if (y0 == y1) {
        picture.draw_line(pt(x, y0), pt(x, y1), colour, width);
        return;
    }
    world_raster::PixelView(picture).vertical_bar(x, y0, y1, width, colour);
}

// horizon and floor are rows and centre is a column in the world picture, while w and h are sizes.
// strength comes from the response setting and scales shapes and effects; scale applies to terrain
// height only. Code that draws on the glow picture takes x0 and y0 off again, as that picture
// starts at its own corner.
struct Layout {
    int x0, y0, w, h, horizon, centre, floor;
    double strength, scale;
    Rgb top, bottom, accent;
};

// Three ways to qualify: a high note on a multiple of 12, a very high note, or a loud bass note.
// Key 72 at velocity 70 passes, while key 76 fails at any velocity, being neither a multiple of 12
// nor at least 84.
bool is_featured(const WorldNote& n) {
    return (n.key >= 72 && n.key % 12 == 0 && n.velocity >= 70) ||
           (n.key >= 84 && n.velocity >= 80) || (n.key <= 48 && n.velocity >= 96);
}

// Notes an octave apart share a lane, and the lanes run from 0.15 to about 0.76. Key 67 has
// remainder 7 and gets about 0.54. The callers choose the left or right side by comparing the key
// with 60.
double note_lane(int key) { return 0.15 + static_cast<double>(imod(key, 12)) / 18.0; }

void draw_sky(Picture& screen, const Layout& l) {
    world_raster::PixelView sky(screen);
    for (int y = 0; y < l.h; ++y) {
        // Runs from 0 on the top row to 1 on the bottom row, where 52 percent of the bottom colour
        // is left. The maximum avoids dividing by zero in a picture one row high.
        const double t = static_cast<double>(y) / std::max(1, l.h - 1);
        const Rgba row{tr(l.top.r * (1 - t) + l.bottom.r * t * 0.52),
                       tr(l.top.g * (1 - t) + l.bottom.g * t * 0.52),
                       tr(l.top.b * (1 - t) + l.bottom.b * t * 0.52)};
        // The line from x0 to x0 + w covers both end pixels.
        sky.fill_span(l.y0 + y, l.x0, l.x0 + l.w, row);
    }
}

// Draws three ridges from the farthest to the nearest, each filling everything below its outline
// and so covering the one behind. The horizontal axis is time: the back layer spans 12.5 seconds
// either side of now and the front layer 7.5.
void draw_ridges(Picture& screen, const Layout& l, const WorldTerrain& terrain, double seconds,
                 std::uint64_t seed, bool plateau) {
    for (int layer = 0; layer < 3; ++layer) {
        std::vector<Point> outline;
        // Points are 16 pixels apart and go on past the right edge. The last one lies at least 4
        // pixels beyond the width, so the fill below reaches the final column.
        for (int c = 0; c < l.w + 20; c += 16) {
            const double distance =
                (static_cast<double>(c) / std::max(1, l.w) - 0.5) * (25 - 5 * layer);
            double altitude = world_terrain_height(terrain, seconds + distance + 5 * layer, seed);
            // Heights snap to quarters, which gives flat steps: 0.6 becomes 0.5.
            if (plateau) altitude = std::nearbyint(altitude * 4) / 4;
            // With scale and strength at 1, a height of 0.5 lifts the back ridge by 24 pixels, and
            // the sine adds or takes up to 12 so that quiet passages are not flat.
            const int contour = tr((altitude * l.scale * (48 + 28 * layer) +
                                    12 * std::sin(c * 0.018 + seed * 0.001 + layer)) *
                                   l.strength);
            outline.push_back(pt(l.x0 + c, l.horizon + 27 * layer - contour));
        }
        // The filled shape runs from the bottom-left corner through the outline to the
        // bottom-right corner: everything below the outline.
        fill_below_outline(screen, outline, tint(l.accent, 0.1 + 0.11 * layer));
        draw_open_line(screen, outline, tint(l.accent, 0.27 + 0.14 * layer), 1);
    }
}

// Places 13 landmarks whose position, depth and size follow from their number and the seed, so
// they keep their shape from frame to frame. A biome name without a branch here draws nothing.
void draw_biomes(Picture& screen, const Layout& l, const WorldChapter& style, double seconds,
                 std::uint64_t seed, bool camera_motion) {
    const std::string& biome = style.biome;
    for (int n = 0; n < 13; ++n) {
        const double travel = camera_motion ? seconds * 8 : 0.0;
        // With camera motion the landmarks slide left by 8 pixels a second, and the floor
        // remainder brings one that leaves the left edge back in on the right.
        const int px = l.x0 + tr(mod_floor(197.0 * n + static_cast<double>(seed % 127) - travel,
                                           std::max(1, l.w)));
        // Five depths from 0.3 to 0.78 repeat; they put the foot 12 to 32 pixels below the horizon
        // and make nearer pieces brighter.
        const double depth = 0.3 + (n % 5) * 0.12;
        const int ground = l.horizon + tr(depth * 42);
        const int height = tr((26 + (17 * n) % 52) * l.strength);
        const Rgba colour = tint(l.accent, 0.24 + 0.13 * depth);
        if (biome == "city") {
            screen.fill_rect({px, ground - height, 8 + n % 13, height}, colour);
            screen.draw_line(pt(px + 4, ground - height), pt(px + 4, ground - height - 9),
                             Rgba(l.accent), 1);
        } else if (biome == "forest") {
            bar(screen, px, ground, ground - height, 4, colour);
            const int shoulder = ground - static_cast<int>(div_floor(height, 3));
            screen.fill_polygon({pt(px, ground - height - 18), pt(px - 14, shoulder),
                                 pt(px + 14, shoulder)},
                                colour);
        } else if (biome == "cavern") {
            screen.fill_polygon({pt(px - 12, ground), pt(px + 4 * (n % 3), ground - height - 20),
                                 pt(px + 13, ground)},
                                colour);
        } else if (biome == "coast") {
            bar(screen, px, ground - height, ground + 7, 4, colour);
            screen.fill_circle(pt(px, ground - height), 3, Rgba(l.accent));
        } else if (biome == "desert") {
            const int half = static_cast<int>(div_floor(height, 2));
            draw_open_line(screen,
                           {pt(px - 13, ground), pt(px - 11, ground - half), pt(px, ground - height),
                            pt(px + 11, ground - half), pt(px + 13, ground)},
                           colour, 3);
        }
    }
}

// Computes all grid points first, then paints the facets and finally the lines over them. Depth is
// 0 at the horizon and approaches 1 at the floor, and camera motion moves every row forward until
// it wraps back to the horizon.
void draw_grid(Picture& screen, const Layout& l, const WorldTerrain& terrain, double seconds,
               std::uint64_t seed, bool camera_motion) {
    struct Row {
        double depth;
        std::array<Point, 17> points;
    };
    const double travel = camera_motion ? seconds * 0.28 : 0.0;
    std::array<Row, 17> rows;
    for (int r = 0; r < 17; ++r) {
        Row& row = rows[r];
        row.depth = mod_floor(r / 16.0 + travel, 1.0);
        // Squaring crowds the rows towards the horizon: a row at depth 0.5 is only a quarter of
        // the way down.
        const double perspective = row.depth * row.depth;
        const int y = l.horizon + tr((l.floor - l.horizon) * perspective);
        const int half = 18 + tr(l.w * 0.48 * perspective);
        for (int c = 0; c < 17; ++c) {
            const double across = (c - 8) / 8.0;
            const double rise =
                world_terrain_height(terrain, seconds + (1 - row.depth) * 12 + across * 2.5, seed);
            // The rise is zero in the middle column and strongest at the sides, so the terrain
            // forms a valley. Far rows show the terrain up to 12 seconds ahead, and near rows the
            // present.
            const double lateral = std::pow(std::fabs(across), 1.5) *
                                   (18 + rise * l.scale * 76) * perspective;
            row.points[c] = pt(l.centre + tr(across * half), y - tr(lateral * l.strength));
        }
    }
    // Wrapping leaves the rows out of order: at a travel of 0.5, row 0 is at depth 0.5 while row 8
    // is at 0. The facets join neighbouring rows and must be painted from far to near, so without
    // the sort some would stretch across the whole ground.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.depth < b.depth; });
    constexpr Rgb base{6, 12, 29};
    {
    FacetPainter facets(screen);
    for (int i = 0; i + 1 < 17; ++i) {
        const Row& far = rows[i];
        const Row& near = rows[i + 1];
        for (int c = 0; c < 16; ++c) {
            // The middle of the facet between two columns: for c = 0 it is -0.9375, halfway
            // between -1 and -0.875.
            const double across = (c - 7.5) / 8.0;
            const double altitude = world_terrain_height(
                terrain, seconds + (1 - near.depth) * 12 + across * 2.5, seed);
            // Nearer and higher facets are lighter, and the small term for odd columns keeps
            // neighbours apart on flat ground.
            const double facet =
                0.09 + near.depth * 0.22 + altitude * 0.28 + (c % 2) * 0.018;
            const Rgba colour{std::min(255, tr(base.r + l.accent.r * facet)),
                              std::min(255, tr(base.g + l.accent.g * facet)),
                              std::min(255, tr(base.b + l.accent.b * facet))};
            facets.fill({far.points[c], far.points[c + 1], near.points[c + 1], near.points[c]},
                        colour);
        }
    }
    }  // the facets are written before the lines go over them
    for (const Row& row : rows)
        draw_open_line(screen, std::vector<Point>(row.points.begin(), row.points.end()),
                       capped_tint(l.accent, 0.13 + 0.38 * row.depth), 1);
    for (int c = 0; c <= 16; c += 2) {
        std::vector<Point> column;
        for (const Row& row : rows) column.push_back(row.points[c]);
        draw_open_line(screen, column, tint(l.accent, 0.31), 1);
    }
}

// Draws 60 particles on the glow layer, each placed from its number, the seed and the time. Names
// other than rain and embers get slowly drifting dots, with mist fainter than the rest.
void draw_weather(Picture& glow, const Layout& l, const WorldChapter& style, double seconds,
                  std::uint64_t seed) {
    const std::string& kind = style.atmosphere;
    const double v = (kind == "rain" || kind == "embers") ? 18 : 2;
    const double u = kind == "rain" ? 56 : kind == "embers" ? -16 : 0;
    const int alpha = kind == "mist" ? 38 : 85;
    // Particles wrap within the top three quarters of the height. With a height of 720 the band is
    // 540, and with seed 0 the first ember, rising 16 pixels a second, stands at -160 after 10
    // seconds, which wraps to 380.
    const int band = std::max(1, static_cast<int>(div_floor(l.h * 3LL, 4)));
    for (int p = 0; p < 60; ++p) {
        const int x = tr(mod_floor(179.0 * p + static_cast<double>(seed % 251) + seconds * v,
                                   std::max(1, l.w)));
        const int y = tr(mod_floor(91.0 * p + static_cast<double>(seed % 193) + seconds * u, band));
        if (kind == "rain") {
            glow.draw_line(pt(x, y), pt(x - 4, y + 13), Rgba(l.accent, alpha), 1);
        } else if (kind == "embers") {
            glow.fill_circle(pt(x, y), 2, Rgba(255, 178, 81, alpha));
        } else {
            glow.fill_circle(pt(x, y), 1, Rgba(l.accent, alpha));
        }
    }
}

// Shows notes from 1 second ago to 3.8 seconds ahead as pillars that come towards the viewer. The
// starts must ascend, or the binary searches would pick the wrong range.
void draw_pillars(Picture& screen, Picture& glow, const Layout& l, double seconds,
                  std::span<const WorldNote> notes, std::span<const double> starts) {
    const std::size_t count = std::min(notes.size(), starts.size());
    const auto begin = starts.begin();
    const auto first = std::lower_bound(begin, begin + count, seconds - 1.0);
    const auto last = std::upper_bound(first, begin + count, seconds + 3.8);
    const std::size_t lo = first - begin;
    // When too many notes fall in the window, the earliest ones are kept and the far end is cut.
    const std::size_t hi = lo + std::min<std::size_t>(last - first, WORLD_MAX_PILLARS);
    // Goes backwards so that later, more distant pillars are painted first and nearer ones cover
    // them. Testing before the decrement keeps the unsigned index from passing below lo.
    for (std::size_t i = hi; i-- > lo;) {
        const WorldNote& n = notes[i];
        const double start = starts[i];
        // 0 at 3.8 seconds ahead and 1 from the moment the note starts. A note 1.9 seconds ahead
        // has depth 0.5, perspective 0.25, and stands 23 percent of the way from the horizon to
        // the floor.
        const double depth = std::clamp(1 - (start - seconds) / 3.8, 0.0, 1.0);
        const double perspective = depth * depth;
        const int base = l.horizon + tr((l.floor - l.horizon) * perspective * 0.92);
        const int side = n.key < 60 ? -1 : 1;
        const int x = l.centre +
                      side * tr((28 + l.w * note_lane(n.key) * 0.45) * (0.23 + perspective));
        int height = tr((24 + n.key * 0.47 + n.velocity * 0.35 +
                         std::clamp(n.end - start, 0.0, 4.0) * 12) *
                        (0.3 + depth * 0.95) * l.strength);
        const double since = seconds - start;
        // Very short notes stay lit for at least 0.13 seconds, so that the highlight lasts several
        // frames at usual frame rates.
        const bool active = since >= 0 && since <= std::max(0.13, std::min(2.0, n.end - start));
        if (active) height = tr(height * 1.3);
        const Rgba colour = capped_tint(l.accent, 0.32 + 0.68 * depth);
        bar(screen, x, base, base - height, std::max(2, tr(2 + 5 * depth)), colour);
        screen.fill_circle(pt(x, base - height), std::max(2, tr(2 + 4 * depth)), colour);
        if (active) {
            const int gx = x - l.x0;
            const int gy = base - l.y0;
            draw_ring(glow, gx, gy, std::max(2, tr((12 + since * 22) * l.strength)),
                      Rgba(l.accent, 95), 2);
            bar(glow, gx, gy, gy - height, 9, Rgba(l.accent, 90));
        }
    }
}

void draw_event(Picture& glow, const Layout& l, const WorldNote& n, double start, double seconds,
                std::string_view kind) {
    const double age = seconds - start;
    const int side = n.key < 60 ? -1 : 1;
    // The factor 1.23 is the 0.23 + perspective of draw_pillars at full depth, so an effect
    // appears in the same column as the pillar of its note.
    const int x = l.centre + side * tr((28 + l.w * note_lane(n.key) * 0.45) * 1.23);
    const int gx = x - l.x0;
    const double s = l.strength;
    const Rgb& accent = l.accent;
    // Bass notes get a flat ripple on the ground whatever the chapter's event kind is. It grows by
    // 100 pixels a second at strength 1, is about four times as wide as it is high, and fades out
    // over 1.35 seconds.
    if (n.key <= 48) {
        const double fade = std::max(0.0, 1 - age / 1.35);
        const int radius = tr((10 + 100 * age) * s);
        const int ground = tr(l.h * 0.89);
        const int quarter = static_cast<int>(div_floor(radius, 4));
        const int half = static_cast<int>(div_floor(radius, 2));
        draw_ring_in(glow,
                     {gx - radius - 8, ground - quarter - 4, 2 * (radius + 8), std::max(8, half + 8)},
                     Rgba(accent, tr(36 * fade)), 6);
        draw_ring_in(glow, {gx - radius, ground - quarter, 2 * radius, std::max(6, half)},
                     Rgba(accent, tr(135 * fade)), 3);
        return;
    }
    // Reaches 0 at 1.65 seconds, the same age at which draw_events stops selecting a note, so
    // effects fade out rather than vanish. Change the two together.
    const double fade = std::max(0.0, 1 - age / 1.65);
    const int origin = n.key >= 84 ? tr(l.h * 0.4) : tr(l.h * 0.49);
    if (kind == "comets") {
        const int hx = tr(gx + 85 * age * s);
        const int hy = tr(origin - 125 * age * s);
        glow.draw_line(pt(hx - tr(65 * s), hy + 60), pt(hx, hy), Rgba(accent, tr(170 * fade)),
                       std::max(2, tr(4 * s)));
        glow.fill_circle(pt(hx, hy), 5, Rgba(255, 240, 190, tr(220 * fade)));
    } else if (kind == "lightning") {
        const int third = static_cast<int>(div_floor(origin, 3));
        const int two_thirds = static_cast<int>(div_floor(origin * 2LL, 3));
        draw_open_line(glow,
                       {pt(gx, 0), pt(gx - 17, third), pt(gx + 12, two_thirds), pt(gx - 9, origin),
                        pt(gx + 5, tr(l.h * 0.89))},
                       Rgba(accent, tr(180 * fade)), std::max(2, tr(4 * s)));
    } else if (kind == "aurora") {
        // 25 points, 9 pixels apart, centred on the note's column. The wave moves with song time
        // instead of the note's age, so curtains from different notes sway together.
        std::vector<Point> wave;
        wave.reserve(25);
        for (int k = -12; k <= 12; ++k)
            wave.push_back(pt(tr(gx + 9.0 * k), tr(origin - 65 + 24 * std::sin(0.4 * k + 2 * seconds))));
        draw_open_line(glow, wave, Rgba(accent, tr(130 * fade)), 4);
    } else {  // fireworks
        draw_ring(glow, gx, origin, std::max(4, tr(36 * age * s)), Rgba(accent, tr(92 * fade)), 2);
        glow.fill_circle(pt(gx, origin), std::max(2, tr(5 * fade * s)),
                         Rgba(255, 245, 211, tr(175 * fade)));
        // The first entry is only a filler: every third spark takes the accent colour instead, so
        // index 0 is not read.
        constexpr std::array<Rgb, 3> spark_colours{Rgb{0, 0, 0}, Rgb{255, 204, 113},
                                                   Rgb{230, 112, 255}};
        for (int k = 0; k < 18; ++k) {
            // 18 sparks stand 20 degrees apart, and the pitch turns the whole pattern so that
            // different notes burst differently. At velocity 100 and strength 1 the four speeds
            // run from 96 to 120 pixels a second.
            const double angle = k * 2 * std::numbers::pi / 18 + imod(n.key, 12) * 0.13;
            const double speed = (38 + 0.58 * n.velocity + 8 * (k % 4)) * s;
            const int px = tr(gx + std::cos(angle) * speed * age);
            // The last term grows with the square of the age and pulls the sparks down like
            // gravity; it does not depend on strength.
            const int py = tr(origin + std::sin(angle) * speed * age + 55 * age * age);
            const int tx = tr(px - std::cos(angle) * (5 + 10 * age));
            const int ty = tr(py - std::sin(angle) * (5 + 10 * age));
            const Rgb colour = k % 3 == 0 ? accent : spark_colours[k % 3];
            glow.fill_circle(pt(px, py), std::max(2, tr(6 * s)), Rgba(colour, tr(55 * fade)));
            glow.draw_line(pt(tx, ty), pt(px, py), Rgba(colour, tr(230 * fade)),
                           std::max(1, tr(3 * fade * s)));
            glow.fill_circle(pt(px, py), std::max(1, tr(3.5 * fade * s)),
                             Rgba(colour, tr(230 * fade)));
        }
    }
}

// Takes notes that began within the last 1.65 seconds, so the age handed to draw_event is not
// negative. Without a chapter style the effect is fireworks.
void draw_events(Picture& glow, const Layout& l, double seconds, std::span<const WorldNote> notes,
                 std::span<const double> starts, const WorldChapter* style) {
    const std::size_t count = std::min(notes.size(), starts.size());
    const auto begin = starts.begin();
    const auto first = std::lower_bound(begin, begin + count, seconds - 1.65);
    const auto last = std::upper_bound(first, begin + count, seconds);
    const std::string_view kind = style ? std::string_view(style->event) : "fireworks";
    std::size_t featured = 0;
    // Walks back from the newest note, so when the limit is reached the oldest effects are
    // dropped. Only featured notes count towards it.
    for (auto it = last; it != first && featured < WORLD_MAX_EVENTS;) {
        --it;
        const std::size_t i = it - begin;
        if (!is_featured(notes[i])) continue;
        ++featured;
        draw_event(glow, l, notes[i], starts[i], seconds, kind);
    }
}

// Replaces the pixels under `src` placed at (x, y), inside the picture's clip.
void copy_into(Picture& dst, const Picture& src, int x, int y) {
    cairo_surface_flush(src.surface());
    cairo_t* cr = cairo_create(dst.surface());
    if (const auto clip = dst.clip()) {
        cairo_rectangle(cr, clip->x, clip->y, clip->w, clip->h);
        cairo_clip(cr);
    }
    // The second clip narrows the first to the area of src. It is needed because painting with the
    // source operator would also replace everything outside src with transparent pixels.
    cairo_rectangle(cr, x, y, src.width(), src.height());
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, src.surface(), x, y);
    cairo_paint(cr);
    cairo_destroy(cr);
}

}  // namespace

// Names and palettes are matched by position, so the two lists must keep the same order. An
// unknown name gives no value, and the caller decides what to use.
std::optional<WorldColors> world_palette(std::string_view name) {
    for (std::size_t i = 0; i < WORLD_PALETTE_NAMES.size(); ++i)
        if (WORLD_PALETTE_NAMES[i] == name) return WORLD_PALETTES[i];
    return std::nullopt;
}

// Values outside 0 to 2 take the nearest setting, so 7 acts like 2 and gives 1.55.
double world_response_strength(int response) {
    constexpr std::array<double, 3> strengths{0.55, 1.0, 1.55};
    return strengths[std::clamp(response, 0, 2)];
}

double world_terrain_scale(std::string_view terrain) {
    if (terrain == "peaks") return 1.5;
    if (terrain == "dunes") return 0.65;
    if (terrain == "plateau") return 0.9;
    return 1.0;
}

// Reads the first eight characters as one hexadecimal number, so "0000001f" gives 31. A shorter
// text or any other character among the eight gives 0. The result fits in 32 bits and so converts
// exactly to the double used in world_terrain_height.
std::uint64_t world_seed_from_fingerprint(std::string_view fingerprint) {
    if (fingerprint.size() < 8) return 0;
    std::uint64_t seed = 0;
    for (char c : fingerprint.substr(0, 8)) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return 0;
        seed = seed * 16 + static_cast<std::uint64_t>(digit);
    }
    return seed;
}

// Turns the notes below key 60 into a smooth height map over time: add up the force per sample,
// take the mean, then blur. Deep, loud notes make high ground, and samples without such notes stay
// at 0 before the blur.
WorldTerrain build_world_terrain(std::span<const WorldNote> note_events, double duration) {
    double d = std::isfinite(duration) ? std::max(0.0, duration) : 0.0;
    d = std::min(d, 1.0e9);  // absurd lengths would ask for a map beyond any memory
    // Samples are half a second apart up to 6000 seconds; longer songs get wider steps so that the
    // map stays near 12000 samples. A song of 180 seconds gets 362. The two extra samples leave
    // room for interpolation at the end.
    const double step = std::max(0.5, d / 12000);
    const std::size_t size = std::max<std::size_t>(2, static_cast<std::size_t>(d / step) + 2);
    std::vector<double> height(size, 0.0);
    std::vector<double> weight(size, 0.0);
    const auto sample = [&](double t) {
        const double k = t / step;
        return k >= static_cast<double>(size - 1) ? size - 1 : static_cast<std::size_t>(k);
    };
    for (const WorldNote& n : note_events) {
        // Written as a negated comparison so that a start that is not a number is skipped too.
        if (n.key >= 60 || !(n.start >= 0) || !std::isfinite(n.start)) continue;
        const std::size_t first = sample(n.start);
        // A note shapes at most 3 seconds of ground, however long it is held. One whose end lies
        // before its start still marks the sample it starts in.
        const double until = std::min(n.start + 3.0, std::max(n.start, n.end));
        const std::size_t last = sample(until);
        // Lower keys weigh more: key 59 gives about 0.12, key 43 gives 0.5, and key 22 or below
        // gives 1.
        const double bass = std::min(1.0, (64 - n.key) / 42.0);
        const double force = bass * std::clamp(n.velocity / 127.0, 0.0, 1.0);
        for (std::size_t k = first; k <= last; ++k) {
            height[k] += force;
            weight[k] += 1;
        }
    }
    // Dividing by the number of notes makes this a mean, so a dense chord raises the ground no
    // higher than a single note of the same force.
    std::vector<double> raw(size);
    for (std::size_t k = 0; k < size; ++k)
        raw[k] = weight[k] > 0 ? std::min(1.0, height[k] / weight[k]) : 0.0;
    // The weights add up to 16, the divisor below, so level ground keeps its height while a lone
    // sample of 0.8 is spread out and keeps 0.2 at its own place. Beyond either end the edge
    // sample is repeated.
    constexpr std::array<double, 7> kernel{1, 2, 3, 4, 3, 2, 1};
    std::vector<double> smooth(size);
    const long long last_index = static_cast<long long>(size) - 1;
    for (long long k = 0; k <= last_index; ++k) {
        double sum = 0;
        for (int j = -3; j <= 3; ++j)
            sum += raw[static_cast<std::size_t>(std::clamp(k + j, 0LL, last_index))] * kernel[j + 3];
        smooth[static_cast<std::size_t>(k)] = sum / 16;
    }
    return WorldTerrain{step, std::move(smooth)};
}

// Mixes the bass map, interpolated between samples, with two slow waves shifted by the seed. Times
// outside the map use its nearest end, and an empty map leaves only the waves.
double world_terrain_height(const WorldTerrain& terrain, double seconds, std::uint64_t seed) {
    double low = 0.0;
    const std::size_t size = terrain.heights.size();
    if (size > 0 && terrain.step > 0) {
        double at = seconds / terrain.step;
        at = std::isnan(at) ? 0.0 : std::clamp(at, 0.0, static_cast<double>(size - 1));
        const std::size_t k = static_cast<std::size_t>(at);
        const double blend = at - static_cast<double>(k);
        low = terrain.heights[k] * (1 - blend) + terrain.heights[std::min(k + 1, size - 1)] * blend;
    }
    const double s = static_cast<double>(seed);
    const double wave =
        0.5 + 0.24 * std::sin(seconds * 0.51 + s * 0.007) + 0.14 * std::sin(seconds * 0.19 + s * 0.013);
    // The waves give about 0.05 to 0.37 and the map adds up to 0.77, so the sum can pass 1 and is
    // clamped. Time that is not finite makes the sine not a number and yields 0.05.
    const double result = wave * 0.42 + low * 0.77;
    return std::isnan(result) ? 0.05 : std::clamp(result, 0.05, 1.0);
}

// Keeps the order of note_events, so index i means the same note in both. Nothing is sorted here:
// the notes must already ascend by start for the searches in draw_pillars and draw_events.
std::vector<double> world_note_starts(std::span<const WorldNote> note_events) {
    std::vector<double> starts;
    starts.reserve(note_events.size());
    for (const WorldNote& n : note_events) starts.push_back(n.start);
    return starts;
}

// Draws the scene from back to front: sky, sun, ridges, landmarks, grid, centre lines, pillars.
// The glow layer goes over all of it last. Without a scene it uses pitch 60 and chapter 0; without
// a style there are no landmarks or weather.
void draw_procedural_world(Picture& screen, const Rect& rect, double seconds,
                           const StoryScene* scene, std::span<const WorldNote> note_events,
                           std::span<const double> note_starts, const WorldTerrain& terrain,
                           std::uint64_t seed, int response, bool camera_motion,
                           const WorldChapter* style, const WorldChapter* previous_style) {
    if (rect.empty() || !std::isfinite(seconds) || screen.empty()) return;
    // The world is drawn into a picture of the rectangle's size and then copied into place: its
    // edges cut every shape as the caller's clip would, and the drawing layer's fast paths (which
    // a clipped picture cannot take) stay open. Both pictures are kept per thread for the next
    // frame; every pixel of the world is painted anew each time (the sky covers all of it).
    thread_local Picture world;
    thread_local Picture glow;
    if (world.width() != rect.w || world.height() != rect.h) {
        world = Picture(rect.w, rect.h);
        glow = Picture(rect.w, rect.h);
        if (world.empty() || glow.empty()) return;
    } else {
        // The glow must be emptied by hand, since nothing drawn on it covers the whole picture and
        // marks of the last frame would remain.
        glow.fill(Rgba(0, 0, 0, 0));
    }
    Layout l{};
    l.x0 = 0;
    l.y0 = 0;
    l.w = rect.w;
    l.h = rect.h;
    l.horizon = l.y0 + tr(l.h * 0.57);
    l.centre = l.x0 + static_cast<int>(div_floor(l.w, 2));
    l.floor = l.y0 + l.h;
    l.strength = world_response_strength(response);
    l.scale = world_terrain_scale(style ? std::string_view(style->terrain) : "rolling");
    const double pitch = scene ? scene->pitch : 60.0;
    const int chapter = scene ? scene->index : 0;
    WorldColors colours = PALETTES[static_cast<std::size_t>(imod(chapter, 5))];
    // An unknown palette name keeps the colours chosen by chapter number, which repeat every five
    // chapters.
    if (style) colours = world_palette(style->palette).value_or(colours);
    if (style && previous_style && scene) {
        if (const auto old = world_palette(previous_style->palette)) {
            // The change from the previous chapter's colours takes 1.25 seconds from the start of
            // the scene: half a second in, the mix is 0.4. An unknown previous palette skips the
            // blend.
            const double mix = std::clamp((seconds - scene->start) / 1.25, 0.0, 1.0);
            colours = {mix_colour(old->top, colours.top, mix),
                       mix_colour(old->bottom, colours.bottom, mix),
                       mix_colour(old->accent, colours.accent, mix)};
        }
    }
    l.top = colours.top;
    l.bottom = colours.bottom;
    l.accent = colours.accent;

    draw_sky(world, l);

    // Pitch 60 puts the sun in the middle, and each 4 steps move it by 1 percent of the width;
    // pitch 72 gives 53 percent.
    const int sun_x = l.x0 + tr(l.w * (0.5 + (pitch - 60) / 400));
    const int sun_y = l.horizon - tr(l.h * 0.23);
    // The wide faint disc has to come first: shapes replace pixels instead of blending, so drawn
    // second it would wipe out the brighter one inside it.
    glow.fill_circle(pt(sun_x - l.x0, sun_y - l.y0), tr(l.h * 0.19), Rgba(l.accent, 18));
    glow.fill_circle(pt(sun_x - l.x0, sun_y - l.y0), tr(l.h * 0.12), Rgba(l.accent, 42));
    world.fill_circle(pt(sun_x, sun_y), std::max(11, tr(l.h * 0.055)), Rgba(l.accent));

    draw_ridges(world, l, terrain, seconds, seed, style && style->terrain == "plateau");
    if (style) draw_biomes(world, l, *style, seconds, seed, camera_motion);
    draw_grid(world, l, terrain, seconds, seed, camera_motion);
    if (style) draw_weather(glow, l, *style, seconds, seed);

    // Two lines spread from 18 pixels either side of the centre at the horizon to 16 percent of
    // the width at the floor.
    for (int side : {-1, 1})
        world.draw_line(pt(l.centre + 18 * side, l.horizon),
                         pt(l.centre + side * tr(l.w * 0.16), l.floor), Rgba(l.accent), 2);

    draw_pillars(world, glow, l, seconds, note_events, note_starts);
    draw_events(glow, l, seconds, note_events, note_starts, style);

    // The screen is first touched by the copy after this, so it receives the scene and its glow
    // already combined.
    world.blit(glow, 0, 0);
    copy_into(screen, world, rect.x, rect.y);
}

}  // namespace arvolin
