// What the drawing tests read back from a picture, the keyboard placement their frames use, and
// how a failing check prints a colour or a rectangle.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <utility>

#include "render/canvas.h"

namespace arvolin {

inline void PrintTo(const Rgb& c, std::ostream* os) { *os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }
inline void PrintTo(const Rgba& c, std::ostream* os) {
    *os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}
inline void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

namespace testing {

// The keyboard of a 1400-pixel-wide main window frame: its left edge and width.
inline constexpr double KEYBOARD_X = 128.0;
inline constexpr double KEYBOARD_W = 1144.0;

inline Rgb rgb_at(const Picture& p, int x, int y) { return p.pixel(x, y).rgb(); }

// The first pixel where two pictures differ, (-1, -1) when their sizes do; nothing when equal.
inline std::optional<std::pair<int, int>> first_difference(const Picture& a, const Picture& b) {
    if (a.width() != b.width() || a.height() != b.height()) return std::make_pair(-1, -1);
    cairo_surface_flush(a.surface());
    cairo_surface_flush(b.surface());
    const auto* pa = cairo_image_surface_get_data(a.surface());
    const auto* pb = cairo_image_surface_get_data(b.surface());
    const int sa = cairo_image_surface_get_stride(a.surface());
    const int sb = cairo_image_surface_get_stride(b.surface());
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = pa + static_cast<std::size_t>(y) * sa;
        const auto* rb = pb + static_cast<std::size_t>(y) * sb;
        if (std::memcmp(ra, rb, static_cast<std::size_t>(a.width()) * 4) == 0) continue;
        for (int x = 0; x < a.width(); ++x) {
            if (std::memcmp(ra + x * 4, rb + x * 4, 4) != 0) return std::make_pair(x, y);
        }
    }
    return std::nullopt;
}

}  // namespace testing
}  // namespace arvolin
