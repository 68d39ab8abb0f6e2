/*
 * Writes solid fills and OVER blends straight into the memory of cairo image surfaces. Both
 * surface routines get their pointers from pixels_of, which flushes cairo's pending drawing first,
 * and finish with a dirty mark so that cairo picks up the changed pixels. The process-wide flag is
 * only stored here: fills and blends run whatever its value, so callers decide.
 */
#include "render/pixel_shortcuts.h"

namespace arvolin {

void fill_pixel_run(std::uint32_t* pixels, std::size_t count, std::uint32_t pixel) {
    if (pixel == 0) {  // transparent: the library's own fill is the fastest there is
        std::memset(pixels, 0, count * sizeof(std::uint32_t));
        return;
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i four = _mm_set1_epi32(static_cast<int>(pixel));
    // Unaligned stores, since a run may start at any pixel. A count of 7 takes one store here and
    // three single writes below.
    for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), four);
#endif
    for (; i < count; ++i) pixels[i] = pixel;
}

namespace detail {

bool g_shortcuts = true;

void fill_pixels(cairo_surface_t* surface, const Rect& area, std::uint32_t pixel) {
    if (area.empty()) return;
    const Pixels px = pixels_of(surface);
    for (int y = area.y; y < area.bottom(); ++y) {
        fill_pixel_run(px.data + static_cast<std::ptrdiff_t>(y) * px.stride + area.x,
                       static_cast<std::size_t>(area.w), pixel);
    }
    cairo_surface_mark_dirty(surface);
}

// OVER of src's part `area` (inside src) with its top-left corner at (x, y).
void blend_pixels(cairo_surface_t* dst, int dst_w, int dst_h, const std::optional<Rect>& clip,
                  cairo_surface_t* src, const Rect& area, int x, int y) {
    const Rect target = drawable({x, y, area.w, area.h}, dst_w, dst_h, clip);
    if (target.empty()) return;
    const Pixels s = pixels_of(src);
    const Pixels d = pixels_of(dst);
    // Clipping on the left or top skips as much of the source: x = -3 with area.x = 10 gives
    // target.x = 0 and sx = 13.
    const int sx = area.x + (target.x - x);
    const int sy = area.y + (target.y - y);
    for (int row = 0; row < target.h; ++row) {
        const std::uint32_t* in = s.data + static_cast<std::ptrdiff_t>(sy + row) * s.stride + sx;
        std::uint32_t* out =
            d.data + static_cast<std::ptrdiff_t>(target.y + row) * d.stride + target.x;
        over_row(in, out, target.w);
    }
    cairo_surface_mark_dirty(dst);
}

}  // namespace detail

bool drawing_shortcuts() { return detail::g_shortcuts; }

bool set_drawing_shortcuts(bool enabled) {
    const bool previous = detail::g_shortcuts;
    detail::g_shortcuts = enabled;
    // Handing back the old value lets a caller restore it afterwards.
    return previous;
}

}  // namespace arvolin
