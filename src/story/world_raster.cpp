/*
 * Draws spans, lines, bars and rings straight into the 32-bit pixels of a picture's Cairo image
 * surface. The constructor flushes the surface and takes its data pointer, stride and clipped
 * bounds, the drawing methods write through these, and the destructor marks the surface dirty.
 * Colours are packed once per shape. Spans and bars then overwrite whole pixels, while single
 * pixels and lines blend by coverage in put_premultiplied. With an empty picture the data pointer
 * stays null and the drawing does nothing.
 */
#include "story/world_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cwchar>

#include <cairo.h>

namespace arvolin::world_raster {

namespace {

// Packs alpha into the top byte and the colour channels, each scaled by alpha, below it, as
// Cairo's ARGB32 format expects. The + 127 rounds to nearest: a channel of 200 at alpha 128 gives
// (25600 + 127) / 255 = 100.
std::uint32_t premultiplied(Rgba c) {
    const int a = clamp_component(c.a);
    const auto channel = [a](int v) {
        return static_cast<std::uint32_t>((clamp_component(v) * a + 127) / 255);
    };
    return (static_cast<std::uint32_t>(a) << 24) | (channel(c.r) << 16) | (channel(c.g) << 8) |
           channel(c.b);
}

// old * (256 - weight) / 256 + pixel * weight / 256, two channels per step.
std::uint32_t lerp_pixel(std::uint32_t old_pixel, std::uint32_t pixel, std::uint32_t weight /* 0..256 */) {
    const std::uint32_t keep = 256 - weight;
    // Masking leaves 16 bits of room for each channel, so two are blended in one multiplication.
    // The largest sum, 255 * 256 + 128 = 65408, still fits and cannot carry into its neighbour.
    // Half weight of 255 over 0 gives (255 * 128 + 128) >> 8 = 128.
    const std::uint32_t rb = ((pixel & 0x00FF00FFu) * weight + (old_pixel & 0x00FF00FFu) * keep +
                              0x00800080u) >> 8;
    const std::uint32_t ag = (((pixel >> 8) & 0x00FF00FFu) * weight +
                              ((old_pixel >> 8) & 0x00FF00FFu) * keep + 0x00800080u) >> 8;
    return (rb & 0x00FF00FFu) | ((ag & 0x00FF00FFu) << 8);
}

// Bound for line coordinates, so that far-off end points still fit an int when they are converted.
constexpr double LIMIT = 1 << 22;

}  // namespace

PixelView::PixelView(Picture& picture) : picture_(picture) {
    if (picture.empty()) return;
    // Cairo must finish pending drawing before its pixels are touched directly.
    cairo_surface_flush(picture.surface());
    data_ = cairo_image_surface_get_data(picture.surface());
    stride_ = cairo_image_surface_get_stride(picture.surface());
    bounds_ = picture.rect();
    // The clip is read once here, so a clip set later does not affect this view.
    if (const auto clip = picture.clip()) bounds_ = bounds_.intersection(*clip);
}

// Tells Cairo that the pixels changed behind its back. Cairo drawing on the same picture belongs
// after this point, and the picture must outlive the view because only a reference is held.
PixelView::~PixelView() {
    if (data_) cairo_surface_mark_dirty(picture_.surface());
}

void PixelView::fill_span(int y, int x0, int x1, Rgba colour) {
    if (!data_ || y < bounds_.y || y >= bounds_.bottom()) return;
    // Both ends are inclusive, hence the - 1 here and the + 1 in the fill length.
    x0 = std::max(x0, bounds_.x);
    x1 = std::min(x1, bounds_.right() - 1);
    if (x0 > x1) return;
    auto* row = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_);
    const std::uint32_t pixel = premultiplied(colour);
#if WCHAR_MAX >= 0xFFFFFFFFu || (WCHAR_MAX == 0x7FFFFFFF && WCHAR_MIN < 0)
    // A 32-bit wide-character fill is the C library's tuned loop for exactly this.
    static_assert(sizeof(wchar_t) == sizeof(std::uint32_t));
    std::wmemset(reinterpret_cast<wchar_t*>(row + x0), static_cast<wchar_t>(pixel),
                 static_cast<std::size_t>(x1 - x0 + 1));
#else
    std::fill(row + x0, row + x1 + 1, pixel);
#endif
}

void PixelView::put_premultiplied(int x, int y, std::uint32_t pixel, double coverage) {
    // Written as a negated comparison so that a NaN coverage is refused as well. The bounds test
    // makes this the one place where lines may hand over pixels outside the picture.
    if (!bounds_.contains(x, y) || !(coverage > 0)) return;
    auto* at = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_) + x;
    if (coverage >= 1) {
        *at = pixel;
        return;
    }
    *at = lerp_pixel(*at, pixel, static_cast<std::uint32_t>(coverage * 256 + 0.5));
}

void PixelView::put(int x, int y, Rgba colour, double coverage) {
    if (data_) put_premultiplied(x, y, premultiplied(colour), coverage);
}

// Steps along the longer axis and shares each step between the two nearest pixels of the other
// axis. From (0, 0) to (4, 2) the gradient is 0.5, so at x = 1 the line lies at 0.5 and rows 0 and
// 1 get half coverage each.
void PixelView::line(Point from, Point to, Rgba colour) {
    if (!data_ || !std::isfinite(from.x) || !std::isfinite(from.y) || !std::isfinite(to.x) ||
        !std::isfinite(to.y))
        return;
    const std::uint32_t pixel = premultiplied(colour);
    double x0 = std::clamp(from.x, -LIMIT, LIMIT), y0 = std::clamp(from.y, -LIMIT, LIMIT);
    double x1 = std::clamp(to.x, -LIMIT, LIMIT), y1 = std::clamp(to.y, -LIMIT, LIMIT);
    const bool steep = std::fabs(y1 - y0) > std::fabs(x1 - x0);
    // After the swap x0 and x1 hold the longer axis, so the gradient stays within -1 to 1 and no
    // step leaves a gap.
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const double dx = x1 - x0;
    // A zero dx here means that both ends coincide, since the longer axis was chosen; the loop
    // then draws that one point.
    const double gradient = dx == 0 ? 0.0 : (y1 - y0) / dx;
    // Only the part that can reach the picture.
    const double lo = steep ? bounds_.y - 1 : bounds_.x - 1;
    const double hi = steep ? bounds_.bottom() : bounds_.right();
    const int start = static_cast<int>(std::max(std::round(x0), std::floor(lo)));
    const int end = static_cast<int>(std::min(std::round(x1), std::ceil(hi)));
    for (int major = start; major <= end; ++major) {
        // Measured from the line's own start and not from the cut loop start, so cutting at the
        // picture's edge does not shift the line.
        const double minor = y0 + gradient * (major - x0);
        const double base = std::floor(minor);
        const double frac = minor - base;
        const int m = static_cast<int>(base);
        if (steep) {
            put_premultiplied(m, major, pixel, 1 - frac);
            put_premultiplied(m + 1, major, pixel, frac);
        } else {
            put_premultiplied(major, m, pixel, 1 - frac);
            put_premultiplied(major, m + 1, pixel, frac);
        }
    }
}

void PixelView::vertical_bar(int x, int y0, int y1, int width, Rgba colour) {
    if (!data_ || width <= 0) return;
    // For width 4 at x = 10 the columns are 9 to 12, for width 3 they are 9 to 11.
    const int left = std::max(bounds_.x, x - (width - 1) / 2);
    const int right = std::min(bounds_.right() - 1, x - (width - 1) / 2 + width - 1);
    const int top = std::max(bounds_.y, std::min(y0, y1));
    const int bottom = std::min(bounds_.bottom() - 1, std::max(y0, y1));
    if (left > right) return;
    const std::uint32_t pixel = premultiplied(colour);
    for (int y = top; y <= bottom; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_);
        for (int px = left; px <= right; ++px) row[px] = pixel;
    }
}

void PixelView::polyline(const std::vector<Point>& points, Rgba colour) {
    for (std::size_t i = 1; i < points.size(); ++i) line(points[i - 1], points[i], colour);
}

void PixelView::ring(const Rect& r, int width, Rgba colour) {
    if (!data_ || r.empty() || width <= 0) return;
    const std::uint32_t pixel = premultiplied(colour);
    // Coverage from four sub-rows per pixel row, each with exact horizontal extents; pixels that
    // every sub-row covers whole are written at once, the others get their share.
    constexpr int SUB = 4;
    const double cx = r.x + r.w / 2.0;
    const double cy = r.y + r.h / 2.0;
    const double ao = r.w / 2.0, bo = r.h / 2.0;
    // A width that reaches the centre leaves no hole: the inner half axes stop at 0 and the ring
    // becomes a filled ellipse.
    const double ai = std::max(0.0, r.w / 2.0 - width), bi = std::max(0.0, r.h / 2.0 - width);
    const int top = std::max(r.y, bounds_.y);
    const int bottom = std::min(r.bottom(), bounds_.bottom());
    if (top >= bottom) return;
    // Half the ellipse's horizontal extent at height dy from its centre, or -1 when that height
    // misses the ellipse.
    const auto half_width = [](double a, double b, double dy) {
        if (b <= 0 || std::fabs(dy) >= b) return -1.0;
        return a * std::sqrt(1 - (dy / b) * (dy / b));
    };
    struct Span {
        double from, to;
    };
    for (int y = top; y < bottom; ++y) {
        // Per sub-row: up to two covered intervals (left and right of the hole, or one whole).
        std::array<std::array<Span, 2>, SUB> spans{};
        std::array<int, SUB> counts{};
        for (int s = 0; s < SUB; ++s) {
            // Samples the middle of each sub-row, at 0.125, 0.375, 0.625 and 0.875 of the pixel
            // row.
            const double dy = y + (s + 0.5) / SUB - cy;
            const double outer = half_width(ao, bo, dy);
            if (outer < 0) continue;
            const double inner = half_width(ai, bi, dy);
            // Above and below the hole one interval spans the ring. In a 10 by 10 ring of width 2,
            // the first sub-row has dy = -4.875, misses the inner half axis of 3 and covers about
            // 3.89 to 6.11.
            if (inner < 0) {
                spans[s][counts[s]++] = {cx - outer, cx + outer};
            } else {
                spans[s][counts[s]++] = {cx - outer, cx - inner};
                spans[s][counts[s]++] = {cx + inner, cx + outer};
            }
        }
        // Two bands split at a pixel boundary, so that no pixel is written twice.
        const double split = std::floor(cx);
        for (int side = 0; side < 2; ++side) {
            const double band_from = side == 0 ? -1e18 : split;
            const double band_to = side == 0 ? split : 1e18;
            std::array<std::array<Span, 2>, SUB> clipped{};
            std::array<int, SUB> clipped_count{};
            double lo = 1e18, hi = -1e18;            // any coverage
            double full_lo = -1e18, full_hi = 1e18;  // covered by every sub-row
            for (int s = 0; s < SUB; ++s) {
                for (int k = 0; k < counts[s]; ++k) {
                    const Span cut{std::max(spans[s][k].from, band_from),
                                   std::min(spans[s][k].to, band_to)};
                    if (cut.to > cut.from) clipped[s][clipped_count[s]++] = cut;
                }
                if (clipped_count[s] != 1) {
                    full_lo = 1e18;  // this sub-row covers no single run: nothing is solid
                }
                for (int k = 0; k < clipped_count[s]; ++k) {
                    lo = std::min(lo, clipped[s][k].from);
                    hi = std::max(hi, clipped[s][k].to);
                }
                if (clipped_count[s] == 1) {
                    full_lo = std::max(full_lo, clipped[s][0].from);
                    full_hi = std::min(full_hi, clipped[s][0].to);
                }
            }
            if (lo >= hi) continue;
            const int first = std::max(bounds_.x, static_cast<int>(std::floor(lo)));
            const int last = std::min(bounds_.right() - 1, static_cast<int>(std::ceil(hi)) - 1);
            const int solid_first = static_cast<int>(std::max(-1e9, std::ceil(full_lo)));
            const int solid_last = static_cast<int>(std::min(1e9, std::floor(full_hi))) - 1;
            auto* row = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::ptrdiff_t>(y) * stride_);
            for (int x = first; x <= last; ++x) {
                if (x >= solid_first && x <= solid_last) {
                    const int run_end = std::min(last, solid_last);
                    std::fill(row + x, row + run_end + 1, pixel);
                    x = run_end;
                    continue;
                }
                // Adds up the covered width of the pixel in each sub-row. Overlaps of 0.92, 0.96,
                // 0.99 and 1.0 sum to 3.87, and a quarter of that is a coverage of about 0.97.
                double coverage = 0;
                for (int s = 0; s < SUB; ++s) {
                    for (int k = 0; k < clipped_count[s]; ++k) {
                        const double overlap = std::min(clipped[s][k].to, x + 1.0) -
                                               std::max(clipped[s][k].from, static_cast<double>(x));
                        if (overlap > 0) coverage += overlap;
                    }
                }
                put_premultiplied(x, y, pixel, std::min(1.0, coverage / SUB));
            }
        }
    }
}

}  // namespace arvolin::world_raster
