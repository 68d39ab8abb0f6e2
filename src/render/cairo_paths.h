// The Cairo side the picture API and the coverage masks share: a drawing context with a
// picture's clip, and the paths of the shapes (the masks are drawn from the same paths, so both
// ways give the same pixels). Internal to render/.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "render/canvas.h"

namespace arvolin::detail {

// Cairo keeps coordinates in 24.8 fixed point; beyond about +-8 million they wrap. Anything this
// far out lies off every picture, so clamping keeps shapes sane without changing what is seen.
constexpr double kCoordLimit = 4194304.0;  // 2^22

inline double coord(double value) {
    if (std::isnan(value)) {
        return 0.0;
    }
    return std::clamp(value, -kCoordLimit, kCoordLimit);
}

// A drawing context on a picture's surface with the picture's clip applied.
class Context {
public:
    Context(cairo_surface_t* surface, const std::optional<Rect>& clip, cairo_operator_t op)
        : cr_(cairo_create(surface)) {
        cairo_set_operator(cr_, op);
        if (clip) {
            cairo_rectangle(cr_, clip->x, clip->y, std::max(0, clip->w), std::max(0, clip->h));
            cairo_clip(cr_);
        }
    }
    ~Context() { cairo_destroy(cr_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    cairo_t* get() const { return cr_; }

private:
    cairo_t* cr_;
};

void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r);
void ellipse_path(cairo_t* cr, double x, double y, double w, double h);
void circle_path(cairo_t* cr, Point center, double radius);
// A polygon's corners name pixels: its outline runs through their centres.
void polygon_path(cairo_t* cr, const std::vector<Point>& points, double dx, double dy);
// Lays out and paints a line between two named pixels with the context's source.
void paint_line(cairo_t* cr, Point from, Point to, double width);

}  // namespace arvolin::detail
