// The procedural world's direct pixel shapes against the drawing layer's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "story/world_raster.h"

namespace arvolin {
namespace {

// Largest difference of any component over the picture, and the number of pixels that differ by
// more than `slack`.
std::pair<int, int> difference(const Picture& a, const Picture& b, int slack) {
    // One pass yields two results: worst also takes in differences within the slack, count leaves
    // them out. With slack 3, a pixel that is off by 3 raises worst but not count. The loops
    // follow the size of a, so b must be at least as large.
    int worst = 0;
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const Rgba p = a.pixel(x, y);
            const Rgba q = b.pixel(x, y);
            const int d = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b),
                                    std::abs(p.a - q.a)});
            worst = std::max(worst, d);
            if (d > slack) ++count;
        }
    }
    return {worst, count};
}

// The ground is itself translucent, so a shape has to blend with a destination alpha of 200 and
// not just cover an opaque picture.
Picture backdrop(int w, int h) {
    Picture p(w, h);
    p.fill(Rgba(20, 40, 60, 200));
    return p;
}

TEST(WorldRaster, VerticalBarsAreTheLayersVerticalLines) {
    // Odd and even widths both occur, since an even width cannot be centred on one pixel column.
    // The pairs of ends add a bar given bottom first and one whose ends are a single row apart.
    for (int width = 1; width <= 9; ++width) {
        for (const auto& [y0, y1] : {std::pair{10, 40}, std::pair{40, 10}, std::pair{5, 6}}) {
            Picture layer = backdrop(40, 50);
            layer.draw_line({20, static_cast<double>(y0)}, {20, static_cast<double>(y1)},
                            Rgba(250, 100, 30, 90), width);
            Picture direct = backdrop(40, 50);
            world_raster::PixelView(direct).vertical_bar(20, y0, y1, width, Rgba(250, 100, 30, 90));
            // The same pixels; colours may differ by the rounding of a translucent colour.
            EXPECT_EQ(difference(layer, direct, 3).second, 0) << width << " " << y0 << " " << y1;
        }
    }
}

TEST(WorldRaster, RingsCoverWhatTheLayersEllipseOutlinesCover) {
    struct Case {
        Rect r;
        int width;
    };
    // The third case starts 40 pixels left of the picture and ends at its right edge (-40 + 200 =
    // 160), so its left side has to be cut off. The last one is small for its stroke, which leaves
    // little room for the hole.
    for (const Case& c : std::vector<Case>{{{10, 10, 120, 40}, 6},
                                           {{30, 20, 61, 17}, 3},
                                           {{-40, 5, 200, 60}, 6},  // partly outside
                                           {{50, 30, 10, 8}, 3}}) {
        Picture layer = backdrop(160, 90);
        layer.draw_ellipse(c.r, Rgba(21, 217, 255, 135), c.width);
        Picture direct = backdrop(160, 90);
        world_raster::PixelView(direct).ring(c.r, c.width, Rgba(21, 217, 255, 135));
        const auto [worst, count] = difference(layer, direct, 24);
        // Antialiased edges are estimated differently; the covered shape is the same.
        EXPECT_LE(count, 24) << c.r.x << " " << c.r.w;
        // Under source-over blending, full coverage takes blue from 60 to about 175. A pixel
        // covered in one picture and bare in the other would thus be off by more than 100, well
        // past this limit.
        EXPECT_LE(worst, 64) << c.r.x << " " << c.r.w;  // no pixel inside one and outside the other
    }
}

TEST(WorldRaster, CircleRingsCoverWhatTheLayersCircleOutlinesCover) {
    for (const auto& [radius, width] : {std::pair{12, 2}, std::pair{40, 2}, std::pair{5, 2}}) {
        Picture layer = backdrop(100, 100);
        layer.draw_circle({50, 50}, radius, Rgba(21, 217, 255, 95), width);
        Picture direct = backdrop(100, 100);
        // The ring is given by its bounding box, not by centre and radius: radius 12 around (50,
        // 50) becomes a box at (38, 38), 24 by 24.
        world_raster::PixelView(direct).ring({50 - radius, 50 - radius, 2 * radius, 2 * radius},
                                             width, Rgba(21, 217, 255, 95));
        const auto [worst, count] = difference(layer, direct, 24);
        EXPECT_LE(count, 12) << radius;
        // At alpha 95 full coverage still moves blue from 60 to about 144, so a misplaced pixel
        // exceeds 64 here as well.
        EXPECT_LE(worst, 64) << radius;
    }
}

TEST(WorldRaster, LinesFollowTheLayersOnePixelLines) {
    // The lines are horizontal, slanting, running leftwards and steeply upwards, so neither axis
    // nor direction is favoured.
    for (const auto& [a, b] : {std::pair{Point{2, 5}, Point{60, 5}}, std::pair{Point{3, 3}, Point{57, 41}},
                              std::pair{Point{50, 2}, Point{10, 44}}, std::pair{Point{30, 40}, Point{31, 1}}}) {
        Picture layer = backdrop(64, 48);
        layer.draw_line(a, b, Rgba(255, 255, 255, 255), 1);
        Picture direct = backdrop(64, 48);
        world_raster::PixelView(direct).line(a, b, Rgba(255, 255, 255, 255));
        // Every pixel the direct line covers at least half lies on or beside the layer's line,
        // and the other way round.
        const Rgba base = backdrop(1, 1).pixel(0, 0);
        // Red is 20 in the backdrop and 255 in the line; the midpoint is 137.5, so 140 asks for
        // roughly half coverage.
        const auto strong = [&](const Picture& p, int x, int y) { return p.pixel(x, y).r > 140; };
        // Searches the 3 by 3 block around the pixel, where even the faintest change from the
        // backdrop counts. The bounds are tested before the pixel is read; 64 and 48 must stay
        // equal to the pictures' size.
        const auto touched_near = [&](const Picture& p, int x, int y) {
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (x + dx >= 0 && x + dx < 64 && y + dy >= 0 && y + dy < 48 &&
                        p.pixel(x + dx, y + dy) != base)
                        return true;
            return false;
        };
        int strong_pixels = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                if (strong(direct, x, y)) {
                    ++strong_pixels;
                    EXPECT_TRUE(touched_near(layer, x, y)) << x << "," << y;
                }
                if (strong(layer, x, y)) {
                    EXPECT_TRUE(touched_near(direct, x, y)) << x << "," << y;
                }
            }
        }
        // Guards against an empty pass: with nothing drawn, no check above would run. The shortest
        // case still spans 40 rows, from 40 up to 1.
        EXPECT_GT(strong_pixels, 30);
    }
    // A horizontal line covers its end pixels whole, as the layer's.
    Picture direct = backdrop(20, 10);
    world_raster::PixelView(direct).line({2, 5}, {6, 5}, Rgba(255, 0, 0, 255));
    EXPECT_EQ(direct.pixel(2, 5), Rgba(255, 0, 0, 255));
    EXPECT_EQ(direct.pixel(6, 5), Rgba(255, 0, 0, 255));
    // The end is inclusive but goes no further: columns 2 to 6 are painted and 7 stays bare.
    EXPECT_EQ(direct.pixel(7, 5), backdrop(1, 1).pixel(0, 0));
}

TEST(WorldRaster, ShapesStayInsideTheClip) {
    Picture p = backdrop(50, 50);
    p.set_clip(Rect{10, 10, 20, 20});
    {
        // The view is made after the clip is set and is gone before the clip is lifted, so the
        // four shapes are all drawn with it in force.
        world_raster::PixelView view(p);
        view.ring({0, 0, 50, 50}, 6, Rgba(255, 0, 0, 255));
        view.line({0, 25}, {49, 25}, Rgba(255, 0, 0, 255));
        // The clip spans 10 to 29 on both axes. This span at 5 and the bar at 40 lie wholly
        // outside and must leave no trace, while the line above crosses it.
        view.fill_span(5, 0, 49, Rgba(255, 0, 0, 255));
        view.vertical_bar(40, 0, 49, 5, Rgba(255, 0, 0, 255));
    }
    p.set_clip(std::nullopt);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x)
            if (!Rect{10, 10, 20, 20}.contains(x, y)) {
                EXPECT_EQ(p.pixel(x, y), backdrop(1, 1).pixel(0, 0));
            }
    // Without this check, a view that drew nothing at all would pass too.
    EXPECT_EQ(p.pixel(20, 25), Rgba(255, 0, 0, 255));
}

}  // namespace
}  // namespace arvolin
