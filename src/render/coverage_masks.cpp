/*
 * Draws a shape's antialiased coverage once with Cairo, keeps it per thread and writes it again in
 * other colours and places. The shape functions build a key without the position and go through
 * cached_mask, which asks find_mask and on a miss calls make_mask. place_mask then checks that the
 * covered part lies inside the picture, and write_mask blends it row by row. Masks are handed out
 * as shared pointers to const data, so one stays valid for its holder after the cache has been
 * emptied.
 */
#include "render/coverage_masks.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "render/cairo_paths.h"

namespace arvolin::detail {

namespace {

struct MaskKeyHash {
    std::size_t operator()(const MaskKey& key) const {
        std::uint64_t h = 1469598103934665603ull;
        for (std::int64_t v : key) {
            // Multiplying carries differences upward only, so the shift folds the high bits back
            // into the low ones.
            h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

// The budget is 8 MiB (8388608 bytes) for each thread that draws, not for the whole process.
constexpr std::size_t kMaskCacheBytes = std::size_t{8} << 20;

struct MaskCache {
    std::unordered_map<MaskKey, std::shared_ptr<const CoverageMask>, MaskKeyHash> masks;
    std::size_t bytes = 0;
};

// Being thread-local, the cache needs no lock; two threads drawing the same shape each make their
// own mask.
MaskCache& mask_cache() {
    thread_local MaskCache cache;
    return cache;
}

// The mask row that stands for row t of a mask written `rows` tall.
inline int mask_row(const CoverageMask& mask, int t, int rows) {
    // With height 14 and head 6 the tail is 7 rows. Written 102 rows tall, rows 0..5 map to
    // themselves, 6..94 all use row 6, and 95..101 map to 7..13.
    if (mask.head < 0 || t < mask.head) return t;
    const int tail = mask.height - mask.head - 1;
    if (t >= rows - tail) return t - rows + mask.height;
    return mask.head;
}

}  // namespace

std::shared_ptr<const CoverageMask> find_mask(const MaskKey& key) {
    const MaskCache& cache = mask_cache();
    const auto found = cache.masks.find(key);
    return found != cache.masks.end() ? found->second : nullptr;
}

std::shared_ptr<const CoverageMask> make_mask(const MaskKey& key, int w, int h, int passes, int head,
                                              MaskPainter paint, void* draw) {
    MaskCache& cache = mask_cache();
    // The limit counts the planes together, in 64-bit arithmetic: 512 x 512 just fits with one
    // pass and is refused with two. The null result makes place_mask return false.
    if (w <= 0 || h <= 0 || static_cast<long long>(w) * h * passes > kMaxMaskPixels) return nullptr;
    auto mask = std::make_shared<CoverageMask>();
    mask->width = w;
    mask->height = h;
    mask->passes = passes;
    mask->head = head;
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    mask->alpha.assign(plane * passes, 0);
    // {w, 0} is an empty span: the first covered pixel sets both ends through min and max, and a
    // row without coverage keeps lo >= hi, which later loops test for.
    mask->rows.assign(static_cast<std::size_t>(h), {w, 0});
    // One scratch memory per thread, reused: fresh pages for every mask cost more than drawing it.
    thread_local std::vector<std::uint32_t> scratch_pixels;
    // The memory grows but does not shrink; a smaller mask uses its first w * h words, with rows
    // packed at w * 4 bytes.
    if (scratch_pixels.size() < plane) scratch_pixels.resize(plane);
    cairo_surface_t* scratch = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(scratch_pixels.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    if (cairo_surface_status(scratch) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(scratch);
        return nullptr;
    }
    for (int pass = 0; pass < passes; ++pass) {
        // Each pass needs a transparent start, or the second plane would also hold the first one's
        // coverage. Cairo must be told that the pixels changed behind its back.
        std::memset(scratch_pixels.data(), 0, plane * 4);
        cairo_surface_mark_dirty(scratch);
        {
            // Opaque white over a transparent picture leaves the coverage as alpha, as SOURCE
            // would, without SOURCE's clearing of everything outside the shape.
            Context cr(scratch, std::nullopt, CAIRO_OPERATOR_OVER);
            cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
            paint(draw, cr.get(), pass);
        }
        const Pixels px = pixels_of(scratch);
        for (int y = 0; y < h; ++y) {
            auto& [lo, hi] = mask->rows[static_cast<std::size_t>(y)];
            for (int x = 0; x < w; ++x) {
                const auto a = static_cast<std::uint8_t>(px.data[static_cast<std::ptrdiff_t>(y) * px.stride + x] >> 24);
                mask->alpha[pass * plane + static_cast<std::size_t>(y) * w + x] = a;
                if (a != 0) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x + 1);
                }
            }
        }
    }
    cairo_surface_destroy(scratch);
    int left = w, right = 0, top = h, bottom = 0;
    for (int y = 0; y < h; ++y) {
        const auto [lo, hi] = mask->rows[static_cast<std::size_t>(y)];
        // An empty row would leave left and right alone but would wrongly stretch top and bottom.
        if (lo >= hi) continue;
        left = std::min(left, lo);
        right = std::max(right, hi);
        top = std::min(top, y);
        bottom = y + 1;
    }
    mask->ink = right > left ? Rect{left, top, right - left, bottom - top} : Rect{};
    const std::size_t bytes = mask->alpha.size() + mask->rows.size() * sizeof(mask->rows[0]) + 128;
    // The cache is emptied as a whole instead of tracking age. A single mask fits an empty cache:
    // the costliest, 1 x 262144 with 8-byte row spans, takes 262144 + 2097152 + 128 bytes.
    if (cache.bytes + bytes > kMaskCacheBytes) {
        cache.masks.clear();
        cache.bytes = 0;
    }
    cache.bytes += bytes;
    cache.masks.emplace(key, mask);
    return mask;
}

std::shared_ptr<const CoverageMask> ellipse_mask(int w, int h, int ring_width) {
    // ring_width is part of the key, since rings of equal size but different thickness have
    // different coverage.
    const MaskKey key{static_cast<std::int64_t>(ring_width > 0 ? MaskShape::ring : MaskShape::ellipse),
                      ring_width, w, h};
    return cached_mask(key, w + 2, h + 2, 1, -1, [&](cairo_t* cr, int) {
        ellipse_path(cr, 1, 1, w, h);
        if (ring_width > 0) {
            // Even-odd leaves the area inside both ellipses uncovered, so one fill gives the ring
            // with both edges antialiased.
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            ellipse_path(cr, 1 + ring_width, 1 + ring_width, w - 2 * ring_width,
                         h - 2 * ring_width);
        }
        cairo_fill(cr);
    });
}

void write_mask(cairo_surface_t* surface, int surface_w, int surface_h, const CoverageMask& mask,
                int x, int y, std::uint32_t pixel, int rows, const std::optional<Rect>& clip) {
    if (rows < 0) rows = mask.height;
    // target is in picture coordinates; t, from and to below are relative to the mask's top-left
    // corner.
    Rect target = Rect{x, y, mask.width, rows}.intersection({0, 0, surface_w, surface_h});
    if (clip) target = target.intersection(*clip);
    if (target.empty()) return;
    const Pixels d = pixels_of(surface);
    const std::size_t plane = static_cast<std::size_t>(mask.width) * mask.height;
    for (int t = target.y - y; t < target.bottom() - y; ++t) {
        const int row = mask_row(mask, t, rows);
        const auto [lo, hi] = mask.rows[static_cast<std::size_t>(row)];
        int from = std::max(lo, target.x - x);
        int to = std::min(hi, target.right() - x);
        if (from >= to) continue;
        // Widened to whole groups of four where the mask and the picture allow: the added
        // pixels have no coverage and stay as they are.
        const int limit = std::min(mask.width, target.right() - x);
        // Columns 3..8 (8 excluded) are 5 wide and become 3..11 if the limit allows. With a limit
        // of 9 the end stops there and the start moves back instead, giving 1..9.
        to = std::min(limit, from + (to - from + 3) / 4 * 4);
        from = std::max(target.x - x, to - (to - from + 3) / 4 * 4);
        std::uint32_t* out = d.data + static_cast<std::ptrdiff_t>(y + t) * d.stride + x;
        // The planes are blended in turn, not merged: a pixel half covered in both ends up about
        // three quarters colour.
        for (int pass = 0; pass < mask.passes; ++pass) {
            const std::uint8_t* m =
                mask.alpha.data() + pass * plane + static_cast<std::size_t>(row) * mask.width;
            lerp_row(out + from, m + from, to - from, pixel);
        }
    }
    cairo_surface_mark_dirty(surface);
}

bool place_mask(cairo_surface_t* surface, const std::optional<Rect>& clip,
                const std::shared_ptr<const CoverageMask>& mask, long long x, long long y,
                Rgba color, int rows) {
    if (!mask) return false;
    if (rows < 0) rows = mask->height;
    const int sw = cairo_image_surface_get_width(surface);
    const int sh = cairo_image_surface_get_height(surface);
    // A mask without coverage counts as drawn, so the caller has nothing left to do.
    if (mask->ink.empty()) return true;
    const long long ink_top = y + mask->ink.y;
    // The blank rows under the ink keep their number when the mask is stretched: y 20, 102 rows
    // and one blank row give 121. The blank margin itself may hang over the picture's edge.
    const long long ink_bottom = y + rows - (mask->height - mask->ink.bottom());
    if (x + mask->ink.x < 0 || ink_top < 0 || x + mask->ink.right() > sw || ink_bottom > sh) {
        return false;
    }
    // The casts to int come after the bounds test, which has limited x and y to the picture's
    // range.
    write_mask(surface, sw, sh, *mask, static_cast<int>(x), static_cast<int>(y), solid_pixel(color),
               rows, clip);
    return true;
}

std::shared_ptr<const CoverageMask> rounded_rect_mask(int w, int h, int radius, int line) {
    // An outline thicker than the radius has full-width rows beyond the curve, so the larger of
    // the two decides where the alike rows begin.
    const int corner = std::max(radius, line);
    const int short_height = 2 * corner + 2;
    const bool stretch = h > short_height;
    const int mh = stretch ? short_height : h;
    const MaskKey key{static_cast<std::int64_t>(line > 0 ? MaskShape::rounded_outline : MaskShape::rounded_fill),
                      w, mh, radius, line, stretch ? 1 : 0};
    return cached_mask(key, w + 2, mh + 2, 1, stretch ? 1 + corner : -1, [&](cairo_t* cr, int) {
        rounded_rect_path(cr, 1, 1, w, mh, radius);
        if (line > 0) {
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            rounded_rect_path(cr, 1 + line, 1 + line, w - 2 * line, mh - 2 * line,
                              std::max(0, radius - line));
        }
        cairo_fill(cr);
    });
}

bool polygon_by_mask(cairo_surface_t* surface, const std::optional<Rect>& clip,
                     const std::vector<Point>& points, Rgba color) {
    // Four points are the most a key can hold: two fields for shape and count, then eight
    // coordinates, fill its ten. Whole coordinates keep the coverage independent of the position.
    if (!g_shortcuts || points.size() > 4 ||
        !std::all_of(points.begin(), points.end(), [](const Point& p) { return whole(p.x) && whole(p.y); })) {
        return false;
    }
    double left = points[0].x, top = points[0].y, right = left, bottom = top;
    for (const Point& p : points) {
        left = std::min(left, p.x);
        top = std::min(top, p.y);
        right = std::max(right, p.x);
        bottom = std::max(bottom, p.y);
    }
    if (right - left > 4096 || bottom - top > 4096) return false;
    // Corners (10, 20), (14, 20), (10, 23) give the key coordinates 0,0, 4,0, 0,3 and a 10 x 9
    // mask placed at (8, 18). The border leaves room for the stroke's half pixel outside the
    // corners.
    const double ax = left - 2;
    const double ay = top - 2;
    // Unused coordinates stay 0, so the point count is needed to tell a triangle from a four-point
    // shape ending at (0, 0).
    MaskKey key{static_cast<std::int64_t>(MaskShape::polygon), static_cast<std::int64_t>(points.size())};
    for (std::size_t i = 0; i < points.size(); ++i) {
        key[2 + 2 * i] = static_cast<std::int64_t>(points[i].x - left);
        key[3 + 2 * i] = static_cast<std::int64_t>(points[i].y - top);
    }
    const auto mask = cached_mask(key, static_cast<int>(right - left) + 6,
                                  static_cast<int>(bottom - top) + 6, 2, -1, [&](cairo_t* cr, int pass) {
                                      polygon_path(cr, points, -ax, -ay);
                                      if (pass == 0) {
                                          cairo_fill(cr);
                                          return;
                                      }
                                      cairo_set_line_width(cr, 1.0);
                                      // A round join reaches half a pixel from the corner; a mitre
                                      // at a sharp corner could run past the mask's border.
                                      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                                      cairo_stroke(cr);
                                  });
    return place_mask(surface, clip, mask, static_cast<long long>(ax), static_cast<long long>(ay),
                      color);
}

}  // namespace arvolin::detail
