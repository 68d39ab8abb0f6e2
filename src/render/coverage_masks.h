// Coverage masks: the antialiased coverage of a shape drawn once with Cairo, cached per thread by
// shape and size, then written with any colour at any place with the same pixels Cairo would
// give. Internal to render/.
#pragma once

#include <cairo.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "render/canvas.h"
#include "render/pixel_shortcuts.h"

namespace arvolin::detail {

// The antialiased coverage of a shape as Cairo rasterises it, for shapes whose coverage does not
// depend on where they stand (whole-pixel boxes, shapes with whole or half-pixel corners): made
// once per shape and size, then written with the colour at any place. A shape Cairo draws in two
// operations (a polygon's fill, then its edge stroke) keeps one plane per operation, written one
// after the other as Cairo would. Row by row, [lo, hi) holds the columns any plane covers.
struct CoverageMask {
    int width = 0;
    int height = 0;
    int passes = 1;
    std::vector<std::uint8_t> alpha;  // `passes` planes of width x height
    std::vector<std::pair<int, int>> rows;
    Rect ink;  // the part with any coverage
    // Rows [0, head) start a stretchable shape, row `head` stands for each of its middle rows and
    // the rows after it end the shape; -1: not stretchable.
    int head = -1;
};

enum class MaskShape : std::int64_t {
    ellipse = 1,
    ring,
    disc,
    polygon,
    line,
    rounded_fill,
    rounded_outline
};

// Shape and size, never the position.
using MaskKey = std::array<std::int64_t, 10>;

constexpr long long kMaxMaskPixels = 1 << 18;

inline std::int64_t bits_of(double value) { return std::bit_cast<std::int64_t>(value); }

// The mask under `key`, or null when it is not in this thread's cache.
std::shared_ptr<const CoverageMask> find_mask(const MaskKey& key);

// Paints one pass of a mask's shape: `draw` is the caller's painter (see cached_mask).
using MaskPainter = void (*)(void* draw, cairo_t* cr, int pass);
// Draws a new mask (see cached_mask) and keeps it in this thread's cache.
std::shared_ptr<const CoverageMask> make_mask(const MaskKey& key, int w, int h, int passes, int head,
                                              MaskPainter paint, void* draw);

// A mask made by drawing the shape in opaque white with Cairo, once per pass, into a transparent
// w x h scratch picture (null when it would be too large). draw(cr, pass) lays out and paints.
// The lookup stays here so a cached mask costs no more than a hash lookup.
template <typename Draw>
std::shared_ptr<const CoverageMask> cached_mask(const MaskKey& key, int w, int h, int passes,
                                                int head, Draw&& draw) {
    if (auto found = find_mask(key)) return found;
    using Painter = std::remove_reference_t<Draw>;
    const MaskPainter paint = [](void* d, cairo_t* cr, int pass) { (*static_cast<Painter*>(d))(cr, pass); };
    return make_mask(key, w, h, passes, head, paint,
                     const_cast<void*>(static_cast<const void*>(std::addressof(draw))));
}

// The mask of an ellipse (ring_width 0) or elliptic ring inscribed in a w x h box, with a pixel
// of margin all round.
std::shared_ptr<const CoverageMask> ellipse_mask(int w, int h, int ring_width);

// A rounded rectangle filled (line 0) or outlined `line` pixels wide, inscribed in a w x h box,
// with a pixel of margin. Below its corners every row is alike, so a tall one is a shorter one
// with a middle row repeated: one mask serves every height. Write it h + 2 rows tall.
std::shared_ptr<const CoverageMask> rounded_rect_mask(int w, int h, int radius, int line);

// Writes the mask with the colour `pixel` and its top-left corner at (x, y), `rows` tall
// (stretchable masks), cut to the picture and the clip.
void write_mask(cairo_surface_t* surface, int surface_w, int surface_h, const CoverageMask& mask,
                int x, int y, std::uint32_t pixel, int rows = -1,
                const std::optional<Rect>& clip = std::nullopt);

// Boxes whose ellipse mask may be used: wholly inside the picture (Cairo rasterises shapes cut
// by an edge slightly differently), of a sane size. A clip only cuts what the mask writes, so a
// shape drawn again under a clip comes out as it did without one.
inline bool maskable_box(const Rect& r, int width, int height) {
    return g_shortcuts && r.x >= 0 && r.y >= 0 && r.w <= width - r.x &&
           r.h <= height - r.y && static_cast<long long>(r.w + 2) * (r.h + 2) <= kMaxMaskPixels;
}

// Writes the mask with its top-left corner at (x, y), `rows` tall (stretchable masks), cut to the
// clip, when its covered part lies wholly inside the picture; false (nothing written) otherwise.
bool place_mask(cairo_surface_t* surface, const std::optional<Rect>& clip,
                const std::shared_ptr<const CoverageMask>& mask, long long x, long long y,
                Rgba color, int rows = -1);

inline bool maskable_rounded(const Rect& r, int radius) {
    return g_shortcuts && radius > 0 && radius <= 64 && small_coord(r.x) && small_coord(r.y) &&
           r.w <= 4096 && r.h < (1 << 24);
}

// Small polygons with whole-pixel corners: a mask per shape, with a plane for the fill and one
// for the half-pixel outline that makes the polygon cover its edge pixels (see Picture::fill_polygon).
bool polygon_by_mask(cairo_surface_t* surface, const std::optional<Rect>& clip,
                     const std::vector<Point>& points, Rgba color);

}  // namespace arvolin::detail
