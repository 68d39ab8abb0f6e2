// Stamped staff shapes match the drawing layer's own shapes and honour clips and edges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "render/staff_stamp.h"

namespace arvolin {
namespace {

// Takes the largest gap found in a single channel, alpha included, so (10, 20, 30, 255) against
// (12, 19, 30, 255) gives 2, not 3. The loops run over the first picture's size, so the second
// must be at least as large.
int max_difference(const Picture& a, const Picture& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const Rgba p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b),
                              std::abs(p.a - q.a)});
        }
    }
    return worst;
}

// Each call builds a new picture, so two that are compared start out equal. The seam at row 30
// lets one shape cross both kinds of ground.
Picture backdrop() {
    Picture p(80, 60);
    p.fill(Rgba(21, 29, 54, 255));
    p.fill_rect({0, 30, 80, 30}, Rgba(200, 10, 10, 120));  // a translucent half
    return p;
}

TEST(StaffStamp, MatchesTheLayersShapes) {
    // Odd and even sizes are mixed, and three of the four boxes cross row 30. The third stays
    // above it, in rows 5 to 12, and brings a translucent colour instead.
    struct Case {
        Rect r;
        Rgba color;
    } cases[] = {{{10, 20, 23, 15}, Rgba(232, 238, 255)},
                 {{30, 25, 16, 10}, Rgba(3, 9, 24)},
                 {{5, 5, 13, 8}, Rgba(90, 200, 40, 128)},
                 {{40, 28, 35, 12}, Rgba(255, 255, 255)}};
    for (const Case& c : cases) {
        Picture drawn = backdrop(), stamped = backdrop();
        drawn.fill_ellipse(c.r, c.color);
        stamp_ellipse(stamped, c.r, c.color);
        // Two steps per channel are allowed, since the stamp need only come close to the layer's
        // ellipse. The printed x differs in each case and so names the one that failed.
        EXPECT_LE(max_difference(drawn, stamped), 2) << c.r.x;

        Picture ring_drawn = backdrop(), ring_stamped = backdrop();
        ring_drawn.draw_ellipse(c.r, c.color, 3);
        stamp_ellipse_ring(ring_stamped, c.r, c.color, 3);
        EXPECT_LE(max_difference(ring_drawn, ring_stamped), 2) << c.r.x;
    }
    for (int radius : {2, 3, 5}) {
        Picture drawn = backdrop(), stamped = backdrop();
        drawn.fill_circle({40.0, 31.0}, radius, Rgba(10, 220, 90));
        // The stamp takes whole-pixel centres where the layer takes fractions. Row 31 makes even
        // the radius 2 disc, rows 29 to 33, straddle the seam.
        stamp_disc(stamped, 40, 31, radius, Rgba(10, 220, 90));
        EXPECT_LE(max_difference(drawn, stamped), 3) << radius;  // rounding, magnified on the translucent half
    }
}

// Demands exact equality and stops at the first differing pixel; the second picture must cover the
// first one's size.
bool same_pixels(const Picture& a, const Picture& b) {
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
        }
    }
    return true;
}

// Restores both shortcut switches when a test ends.
struct Shortcuts {
    // This both switches the staff's shortcuts on and keeps the value the call returns, which the
    // destructor hands back. The layer's switch is only read here.
    bool staff = set_staff_shortcuts(true);
    bool layer = drawing_shortcuts();
    ~Shortcuts() {
        set_staff_shortcuts(staff);
        set_drawing_shortcuts(layer);
    }
};

TEST(StaffStamp, LinesAsBoxesMatchPlainCairoStrokes) {
    const Shortcuts restore;
    // Covers level and upright lines in both directions, ends beyond the picture and clips that
    // cut a line. The last four are a slanted line, one with fractional ends, one of no length and
    // one of width 2.5.
    struct Case {
        Point from, to;
        double width;
        std::optional<Rect> clip;
    } cases[] = {
        {{5, 10}, {60, 10}, 1, {}},       {{60, 12}, {5, 12}, 2, {}},      {{20, 3}, {20, 50}, 3, {}},
        {{33, 50}, {33, 4}, 4, {}},       {{-10, 30}, {95, 30}, 3, {}},    {{70, -5}, {70, 70}, 2, {}},
        {{10, 40}, {70, 40}, 5, Rect{15, 0, 30, 60}},                     {{40, 0}, {40, 59}, 2, Rect{0, 20, 80, 10}},
        {{12, 20}, {50, 33}, 2, {}},      {{12.5, 20}, {50.5, 20}, 2, {}}, {{30, 30}, {30, 30}, 3, {}},
        {{8, 25}, {72, 25}, 2.5, {}},
    };
    for (const Case& c : cases) {
        for (Rgba color : {Rgba(232, 238, 255), Rgba(90, 200, 40, 128)}) {
            Picture fast = backdrop(), plain = backdrop();
            fast.set_clip(c.clip);
            plain.set_clip(c.clip);
            // The switches are shared by all pictures, so both are set just before each drawing:
            // on for the staff's line, off for the layer's own stroke.
            set_staff_shortcuts(true);
            set_drawing_shortcuts(true);
            staff_line(fast, c.from, c.to, color, c.width);
            set_staff_shortcuts(false);
            set_drawing_shortcuts(false);
            plain.draw_line(c.from, c.to, color, c.width);
            EXPECT_TRUE(same_pixels(fast, plain))
                << c.from.x << "," << c.from.y << " - " << c.to.x << "," << c.to.y << " width " << c.width;
        }
    }
}

TEST(StaffStamp, RowRunsGiveTheSamePixelsAsStampingEveryPixel) {
    const Shortcuts restore;
    // A fixed seed repeats the same shapes on each run, so a reported case number can be found
    // again.
    std::srand(7);
    for (int i = 0; i < 60; ++i) {
        // x runs from -15 to 74 and y from -10 to 59, so some boxes hang over an edge of the 80 by
        // 60 picture.
        const Rect r{std::rand() % 90 - 15, std::rand() % 70 - 10, 3 + std::rand() % 45, 3 + std::rand() % 30};
        const Rgba color(std::rand() % 256, std::rand() % 256, std::rand() % 256, i % 3 == 0 ? 140 : 255);
        const std::optional<Rect> clip = i % 4 == 0 ? std::optional<Rect>(Rect{10, 5, 50, 40}) : std::nullopt;
        Picture fast = backdrop(), plain = backdrop();
        fast.set_clip(clip);
        plain.set_clip(clip);
        for (bool on : {true, false}) {
            // The same flag picks the switch and the picture, so both get equal shapes in equal
            // order and differ only in how the rows are written.
            set_staff_shortcuts(on);
            Picture& p = on ? fast : plain;
            stamp_ellipse(p, r, color);
            stamp_ellipse_ring(p, r.inflated(-2, -2), Rgba(3, 9, 24), 1 + i % 3);
            stamp_disc(p, r.center_x(), r.center_y(), 1 + i % 6, color);
        }
        EXPECT_TRUE(same_pixels(fast, plain)) << "case " << i;
    }
}

TEST(StaffStamp, HonoursClipAndPictureEdges) {
    Picture clipped = backdrop(), reference = backdrop();
    clipped.set_clip(Rect{0, 0, 20, 60});
    reference.set_clip(Rect{0, 0, 20, 60});
    stamp_ellipse(clipped, {10, 20, 23, 15}, Rgba(255, 255, 255));
    reference.fill_ellipse({10, 20, 23, 15}, Rgba(255, 255, 255));
    EXPECT_LE(max_difference(clipped, reference), 2);
    // The ellipse spans columns 10 to 32 and row 27 is its middle, so column 25 would be painted
    // if the clip, which ends at column 19, were ignored.
    EXPECT_EQ(clipped.pixel(25, 27), backdrop().pixel(25, 27));  // outside the clip: untouched
    EXPECT_EQ(clipped.pixel(15, 27).rgb(), (Rgb{255, 255, 255}));

    // Partly or wholly outside the picture: drawn where it overlaps, no fault elsewhere.
    Picture edge = backdrop(), edge_ref = backdrop();
    stamp_ellipse(edge, {-10, -5, 23, 15}, Rgba(0, 255, 0));
    edge_ref.fill_ellipse({-10, -5, 23, 15}, Rgba(0, 255, 0));
    EXPECT_LE(max_difference(edge, edge_ref), 2);
    // From here on only one picture is stamped, so the comparison with the layer has to come
    // first.
    stamp_ellipse(edge, {70, 55, 23, 15}, Rgba(0, 255, 0));
    stamp_ellipse(edge, {500, 500, 23, 15}, Rgba(0, 255, 0));
    stamp_disc(edge, -100, -100, 4, Rgba(0, 255, 0));
    stamp_ellipse(edge, {0, 0, 0, 5}, Rgba(0, 255, 0));
    // The box at (70, 55) reaches past both edges, yet the picture's last pixel lies well inside
    // its ellipse and must be green.
    EXPECT_EQ(edge.pixel(79, 59).rgb(), (Rgb{0, 255, 0}));
}

}  // namespace
}  // namespace arvolin
