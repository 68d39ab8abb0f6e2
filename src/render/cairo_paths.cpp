/*
 * Builds shape paths on a Cairo context and leaves filling or stroking to the caller; paint_line
 * alone also paints. Rectangles and ellipses use their coordinates as edges, while polygons and
 * lines add 0.5 to run through pixel centres. Coordinates go through coord first, except in
 * circle_path, which takes its values as given.
 */
#include "render/cairo_paths.h"

#include <numbers>

namespace arvolin::detail {

void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r) {
    const double right = coord(x + w);
    const double bottom = coord(y + h);
    x = coord(x);
    y = coord(y);
    // The size is taken again from the clamped edges: x = -5000000 with w = 5000100 becomes
    // -4194304 to 100, so the visible edge stays put.
    w = right - x;
    h = bottom - y;
    // Neighbouring corners may meet but not overlap: a 40 by 10 box with r = 8 gets 5.
    r = std::clamp(r, 0.0, std::min(w, h) / 2.0);
    if (r <= 0.0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    const double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void ellipse_path(cairo_t* cr, double x, double y, double w, double h) {
    const double right = coord(x + w);
    const double bottom = coord(y + h);
    x = coord(x);
    y = coord(y);
    w = right - x;
    h = bottom - y;
    // A zero scale would put the context into an error state.
    if (w <= 0.0 || h <= 0.0) {
        return;
    }
    cairo_save(cr);
    cairo_translate(cr, x + w / 2.0, y + h / 2.0);
    cairo_scale(cr, w / 2.0, h / 2.0);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_close_path(cr);
    // Restored before any stroke, so the pen is not stretched; the path itself survives the
    // restore.
    cairo_restore(cr);
}

void circle_path(cairo_t* cr, Point center, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, center.x, center.y, radius, 0, 2 * std::numbers::pi);
}

void polygon_path(cairo_t* cr, const std::vector<Point>& points, double dx, double dy) {
    for (const Point& p : points) {
        cairo_line_to(cr, coord(p.x) + dx + 0.5, coord(p.y) + dy + 0.5);
    }
    cairo_close_path(cr);
}

void paint_line(cairo_t* cr, Point from, Point to, double width) {
    const double x0 = coord(from.x) + 0.5;
    const double y0 = coord(from.y) + 0.5;
    const double x1 = coord(to.x) + 0.5;
    const double y1 = coord(to.y) + 0.5;
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double length = std::hypot(dx, dy);
    // An even width has no centre pixel: the extra row (column) goes below (right of) the line.
    const bool even = std::fmod(std::round(width), 2.0) == 0.0 && std::round(width) == width;
    const bool mostly_horizontal = std::fabs(dx) >= std::fabs(dy);
    // A horizontal line of width 2 on row 10 is centred at 11 and fills rows 10 and 11; width 3
    // stays at 10.5 and fills 9 to 11.
    const double sx = (even && !mostly_horizontal) ? 0.5 : 0.0;
    const double sy = (even && mostly_horizontal) ? 0.5 : 0.0;
    // With no direction to divide by, a single point becomes a square of the line's width.
    if (length < 1e-9) {
        const double shift = even ? 0.5 : 0.0;
        cairo_rectangle(cr, x0 + shift - width / 2, y0 + shift - width / 2, width, width);
        cairo_fill(cr);
        return;
    }
    // Extend by half a pixel at both ends so the end pixels are covered whole.
    const double ux = dx / length * 0.5;
    const double uy = dy / length * 0.5;
    // A horizontal line from pixel 2 to 5 runs from 2 to 6 here, four whole pixels.
    cairo_move_to(cr, x0 - ux + sx, y0 - uy + sy);
    cairo_line_to(cr, x1 + ux + sx, y1 + uy + sy);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
}

}  // namespace arvolin::detail
