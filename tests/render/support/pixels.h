// What the drawing tests read back from a picture, the keyboard placement their frames use, and
// how a failing check prints a colour or a rectangle.
#pragma once

#include <ostream>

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

}  // namespace testing
}  // namespace arvolin
