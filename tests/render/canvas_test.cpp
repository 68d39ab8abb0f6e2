/*
 * Checks the drawing layer pixel by pixel: rounding and rectangle helpers, shapes, blits, clips,
 * transforms, PNG files and the exchange with SDL. Small tests draw on a fresh picture and read
 * back chosen pixels inside and just outside the shape. The larger ones draw seeded random shapes
 * twice, once through Cairo and once with the drawing shortcuts on, or once whole and once under a
 * clip, and compare the results. The shortcut switch is set through a free function and not per
 * picture, so those tests put the previous value back after each drawing.
 */
#include "render/canvas.h"
#include "support/temp_dir.h"

#include <SDL2/SDL.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <filesystem>
#include <limits>
#include <vector>

namespace arvolin {
namespace {

// Blending and the premultiplied storage round components, so most blended colours are compared
// within a small tolerance. Callers pass 0 where a pixel must be untouched.
void expect_near_color(const Rgba& got, const Rgba& want, int tolerance = 2) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
    EXPECT_NEAR(got.a, want.a, tolerance);
}

TEST(Arithmetic, NearestAndTruncClampBeforeCasting) {
    struct Case {
        double value;
        int nearest;
        int trunc;
    };
    // Ties go to the even neighbour (2.5 gives 2, 3.5 gives 4), while trunc cuts toward zero (-1.7
    // gives -1). Casting a double that does not fit an int is undefined, so huge values and
    // infinity stop at 2^30 either way, and NaN becomes 0.
    const Case cases[] = {
        {2.5, 2, 2},     {3.5, 4, 3},   {-2.5, -2, -2}, {-1.7, -2, -1},
        {0.49, 0, 0},    {7.0, 7, 7},   {1e300, 1 << 30, 1 << 30},
        {-1e300, -(1 << 30), -(1 << 30)},
        {std::numeric_limits<double>::infinity(), 1 << 30, 1 << 30},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_int(c.value), c.nearest) << c.value;
        EXPECT_EQ(trunc_int(c.value), c.trunc) << c.value;
    }
}

TEST(Rect, InflateKeepsCentreAndOverlapExcludesTouching) {
    // The size grows by the full amount and the corner moves by half of it, cut toward zero: 5 / 2
    // = 2 takes x from 10 to 8 and the width to 45. For -3 the half is -1, so x becomes 11 and the
    // width 37.
    EXPECT_EQ((Rect{10, 10, 40, 20}.inflated(5, 5)), (Rect{8, 8, 45, 25}));
    EXPECT_EQ((Rect{10, 10, 40, 20}.inflated(-3, -3)), (Rect{11, 11, 37, 17}));
    // The first rectangle covers columns 0 to 9, so one that starts at 10 shares no pixel with it.
    // The next one shares exactly pixel (9, 9).
    EXPECT_FALSE((Rect{0, 0, 10, 10}.overlaps(Rect{10, 0, 5, 5})));
    EXPECT_TRUE((Rect{0, 0, 10, 10}.overlaps(Rect{9, 9, 5, 5})));
    EXPECT_TRUE((Rect{0, 0, 10, 10}.intersection(Rect{20, 20, 5, 5})).empty());
}

TEST(Picture, NewPictureIsTransparentAndEmptyPictureHasNoPixels) {
    Picture p(4, 3);
    EXPECT_EQ(p.width(), 4);
    EXPECT_EQ(p.height(), 3);
    // (3, 2) is the last pixel of a 4 by 3 picture; x = 4 is the first one out of range.
    EXPECT_EQ(p.pixel(3, 2), Rgba(0, 0, 0, 0));
    EXPECT_THROW(p.pixel(4, 0), std::out_of_range);
    Picture empty;
    EXPECT_TRUE(empty.empty());
    // A negative side counts as 0 instead of failing.
    EXPECT_EQ(Picture(-5, 3).width(), 0);
}

TEST(Picture, ShapesReplacePixelsButBlitsBlend) {
    Picture p(20, 20);
    p.fill(Rgb{255, 0, 0});
    p.fill_rect({5, 5, 10, 10}, Rgba(0, 0, 255, 100));
    // Replaced: the shape's colour and alpha, nothing of the red below.
    expect_near_color(p.pixel(10, 10), Rgba(0, 0, 255, 100));
    expect_near_color(p.pixel(2, 2), Rgba(255, 0, 0, 255), 0);

    Picture target(20, 20);
    target.fill(Rgb{255, 0, 0});
    Picture layer(10, 10);
    layer.fill(Rgba(0, 0, 255, 100));
    target.blit(layer, 5, 5);
    // Blended: 100/255 blue over opaque red.
    expect_near_color(target.pixel(10, 10), Rgba(155, 0, 100, 255));
    expect_near_color(target.pixel(2, 2), Rgba(255, 0, 0, 255), 0);

    Picture faded(20, 20);
    faded.fill(Rgb{0, 0, 0});
    Picture white(5, 5);
    white.fill(Rgb{255, 255, 255});
    // The last argument is an opacity for the whole blit: white at 128/255 over black gives 128,
    // and the opaque ground keeps alpha at 255.
    faded.blit(white, 0, 0, 128);
    expect_near_color(faded.pixel(2, 2), Rgba(128, 128, 128, 255));
}

TEST(Picture, CopiesShareButClonesDoNot) {
    Picture a(3, 3);
    Picture shared = a;
    Picture own = a.clone();
    // The fill comes after both copies were made, so it shows through the shared one, while the
    // clone keeps the transparent pixels it was made from.
    a.fill(Rgb{9, 9, 9});
    EXPECT_EQ(shared.pixel(1, 1), Rgba(9, 9, 9, 255));
    EXPECT_EQ(own.pixel(1, 1).a, 0);
}

TEST(Picture, OutlinesLieInsideTheirRectangle) {
    Picture p(40, 40);
    // The rectangle covers columns 10 to 29. A 2-pixel outline takes 10 and 11 on the left and
    // ends with 29 on the right, so 9, 12 and 30 stay clear.
    p.draw_rect({10, 10, 20, 20}, Rgb{255, 255, 255}, 2);
    EXPECT_EQ(p.pixel(9, 20).a, 0);
    EXPECT_EQ(p.pixel(10, 20).a, 255);
    EXPECT_EQ(p.pixel(11, 20).a, 255);
    EXPECT_EQ(p.pixel(12, 20).a, 0);
    EXPECT_EQ(p.pixel(29, 20).a, 255);
    EXPECT_EQ(p.pixel(30, 20).a, 0);
    EXPECT_EQ(p.pixel(20, 20).a, 0);  // hollow

    Picture e(40, 20);
    e.draw_ellipse({0, 0, 40, 20}, Rgb{255, 255, 255}, 2);
    EXPECT_GE(e.pixel(20, 0).a, 240);  // antialiased curve
    EXPECT_EQ(e.pixel(20, 1).a, 255);
    EXPECT_EQ(e.pixel(20, 10).a, 0);
    EXPECT_EQ(e.pixel(0, 0).a, 0);
}

TEST(Picture, CornerRadiusIsClampedToHalfTheShorterSide) {
    Picture p(20, 10);
    // The shorter side is 10, so a radius of 1000 is cut to 5 and the short sides become half
    // circles. The box still reaches the edges in the middle of its sides.
    p.fill_rect({0, 0, 20, 10}, Rgb{255, 255, 255}, 1000);
    EXPECT_EQ(p.pixel(0, 0).a, 0);      // rounded corner
    EXPECT_EQ(p.pixel(10, 0).a, 255);   // straight top edge: radius became 5, not 10
    EXPECT_EQ(p.pixel(10, 5).a, 255);
    EXPECT_EQ(p.pixel(2, 5).a, 255);

    Picture q(20, 10);
    q.draw_rect({0, 0, 20, 10}, Rgb{255, 255, 255}, 1, -4);  // negative radius: square
    EXPECT_EQ(q.pixel(0, 0).a, 255);
}

TEST(Picture, LinesCoverTheirEndPixelsAndEvenWidthsGrowDown) {
    Picture p(10, 12);
    // Both end columns count, so x runs from 2 to 6. A width of 2 cannot be centred on row 5; the
    // extra row goes below, giving rows 5 and 6.
    p.draw_line({2, 5}, {6, 5}, Rgb{255, 255, 255}, 2);
    for (int x = 2; x <= 6; ++x) {
        EXPECT_EQ(p.pixel(x, 5).a, 255) << x;
        EXPECT_EQ(p.pixel(x, 6).a, 255) << x;
        EXPECT_EQ(p.pixel(x, 4).a, 0) << x;
        EXPECT_EQ(p.pixel(x, 7).a, 0) << x;
    }
    EXPECT_EQ(p.pixel(1, 5).a, 0);
    EXPECT_EQ(p.pixel(7, 5).a, 0);

    Picture v(12, 10);
    // An odd width is centred: 3 pixels around column 5 are columns 4 to 6.
    v.draw_line({5, 1}, {5, 8}, Rgb{255, 255, 255}, 3);
    EXPECT_EQ(v.pixel(4, 4).a, 255);
    EXPECT_EQ(v.pixel(6, 4).a, 255);
    EXPECT_EQ(v.pixel(7, 4).a, 0);
    EXPECT_EQ(v.pixel(3, 4).a, 0);
}

TEST(Picture, CirclesArcsAndPolygons) {
    Picture p(12, 12);
    // The centre is a point on the pixel grid, not the middle of a pixel: 6 + 5 = 11 is where the
    // disc ends, so column 11 is already clear.
    p.fill_circle({6, 6}, 5, Rgb{255, 0, 0});
    EXPECT_EQ(p.pixel(6, 6), Rgba(255, 0, 0, 255));
    EXPECT_EQ(p.pixel(0, 0).a, 0);
    EXPECT_EQ(p.pixel(11, 6).a, 0);

    Picture arc(40, 40);
    // The upper half, counter-clockwise from right to left.
    arc.draw_arc({0, 0, 40, 40}, 0.0, M_PI, Rgb{255, 255, 255}, 2);
    EXPECT_GE(arc.pixel(20, 0).a, 240);
    EXPECT_EQ(arc.pixel(20, 39).a, 0);
    // A stop angle below the start wraps round: from the bottom (3pi/2) on to the right (0).
    Picture wrapped(40, 40);
    // The middle of this quarter lies at 45 degrees. With the centre at 20 and the stroke's middle
    // at radius 19, that is 20 + 19 * 0.707 = 33.4, hence pixel (33, 33) below.
    wrapped.draw_arc({0, 0, 40, 40}, 1.5 * M_PI, 0.0, Rgb{255, 255, 255}, 2);
    EXPECT_GE(wrapped.pixel(33, 33).a, 200);  // lower right quarter
    EXPECT_EQ(wrapped.pixel(5, 5).a, 0);
    EXPECT_EQ(wrapped.pixel(5, 34).a, 0);
    Picture huge(40, 40);
    // At 1e300 adding or taking away a full turn changes nothing in a double, so wrapping the
    // angle by repeated steps would not finish. Getting past this call is the check.
    huge.draw_arc({0, 0, 40, 40}, 1e300, -1e300, Rgb{255, 255, 255}, 2);  // no endless loop

    Picture tri(20, 20);
    tri.fill_polygon({{2, 2}, {17, 2}, {10, 15}}, Rgb{0, 255, 0});
    EXPECT_EQ(tri.pixel(10, 6), Rgba(0, 255, 0, 255));
    EXPECT_EQ(tri.pixel(2, 15).a, 0);
}

TEST(Picture, ClipLimitsShapesAndBlits) {
    Picture p(10, 10);
    // The clip holds for a fill of the whole picture and for blits alike: columns and rows 0 to 4
    // take colour, and (5, 5) is the first pixel outside.
    p.set_clip(Rect{0, 0, 5, 5});
    p.fill(Rgb{255, 255, 255});
    Picture dot(10, 10);
    dot.fill(Rgb{0, 255, 0});
    p.blit(dot, 0, 0);
    EXPECT_EQ(p.pixel(4, 4), Rgba(0, 255, 0, 255));
    EXPECT_EQ(p.pixel(5, 5).a, 0);
    // An empty optional lifts the clip; the next box lies wholly outside the old one and would
    // otherwise not appear.
    p.set_clip(std::nullopt);
    p.fill_rect({6, 6, 2, 2}, Rgb{1, 2, 3});
    EXPECT_EQ(p.pixel(6, 6), Rgba(1, 2, 3, 255));
    EXPECT_FALSE(p.clip().has_value());
}

// The direct pixel paths write exactly what Cairo writes: random boxes, outlines, ellipses, rings,
// blits and translucent boxes (translucent colours, pictures cut by the edges and the clip) drawn
// both ways.
TEST(Picture, ShortcutsDrawExactlyWhatCairoDraws) {
    // A fixed seed gives the same sequence on every run, so the round and step in a failure
    // message can be met again.
    std::uint32_t state = 99;
    const auto next = [&state](int bound) {
        // Unsigned arithmetic wraps at 2^32, as this generator needs. The low 8 bits are dropped
        // because they repeat after short periods. The result lies in 0 to bound - 1, so bound
        // must be above 0.
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    };
    Picture sprite(23, 17);
    for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 23; ++x) {
            // Shapes replace pixels, so one-pixel boxes set colour and alpha directly. About a
            // third are opaque and the rest take any alpha, which mixes the cases a blit has to
            // tell apart.
            sprite.fill_rect({x, y, 1, 1}, Rgba(next(256), next(256), next(256), next(3) == 0 ? 255 : next(256)));
        }
    }
    // A fully transparent hole: a blit must leave the ground unchanged there.
    sprite.fill_rect({3, 3, 5, 5}, Rgba(0, 0, 0, 0));
    const auto same_pixels = [](const Picture& x, const Picture& y) {
        // Raw premultiplied pixels: faint differences must not hide behind unpremultiplying.
        const unsigned char* a = cairo_image_surface_get_data(x.surface());
        const unsigned char* b = cairo_image_surface_get_data(y.surface());
        const int stride = cairo_image_surface_get_stride(x.surface());
        return std::memcmp(a, b, static_cast<std::size_t>(stride) * x.height()) == 0;
    };
    for (int round = 0; round < 150; ++round) {
        // The first picture is drawn with the shortcuts off, the second with them on. Both must
        // start from the same ground.
        Picture pictures[2] = {Picture(90, 70), Picture(90, 70)};
        const Rgba ground(next(256), next(256), next(256), next(2) == 0 ? 255 : next(256));
        for (Picture& p : pictures) p.fill(ground);
        for (int step = 0; step < 25; ++step) {
            // Three cases: the outer optional empty leaves the clip as it is, an empty inner one
            // lifts it, and a rectangle sets it. A clip therefore stays in force over later steps.
            std::optional<std::optional<Rect>> clip;
            if (next(6) == 0) {
                clip = Rect{next(60), next(50), next(60), next(50)};
            } else if (next(6) == 0) {
                clip = std::optional<Rect>();
            }
            // x runs from -10 to 99 on a picture 90 wide, and the sides from 0 to 49, so cut,
            // empty and wholly outside boxes occur. The random values are drawn before the loop
            // over both ways; drawing them inside would give the two pictures different shapes.
            const Rect r{next(110) - 10, next(90) - 10, next(50), next(40)};
            const Rgba c(next(256), next(256), next(256), next(3) == 0 ? 255 : next(256));
            const int op = next(7);
            const int width = 1 + next(5);
            // The area may start left of or above the sprite and reach past its 23 by 17 pixels,
            // so it has to be cut to the sprite as well.
            const Rect area{next(20) - 3, next(14) - 3, next(20), next(16)};
            for (int way = 0; way < 2; ++way) {
                const bool previous = set_drawing_shortcuts(way == 1);
                Picture& p = pictures[way];
                if (clip) p.set_clip(*clip);
                switch (op) {
                    case 0: p.fill_rect(r, c); break;
                    case 1: p.draw_rect(r, c, width); break;
                    case 2: p.blit(sprite, r.x, r.y); break;
                    case 3: p.blit_area(sprite, r.x, r.y, area); break;
                    case 4: p.fill_ellipse(r, c); break;
                    case 5: p.draw_ellipse(r, c, width); break;
                    default: p.blend_rect(r, c); break;
                }
                // Restored before the assertion, which leaves the test on failure and would
                // otherwise leave the switch changed for later tests.
                set_drawing_shortcuts(previous);
            }
            // Comparing after every step names the first shape that differs, before later ones are
            // drawn over it.
            ASSERT_TRUE(same_pixels(pictures[0], pictures[1]))
                << "round " << round << ", step " << step << ": shape " << op << " in (" << r.x
                << ", " << r.y << ", " << r.w << ", " << r.h << "), width " << width;
        }
    }
}

// Discs, polygons, lines and rounded rectangles with whole or half-pixel geometry are written from
// cached coverage too: random shapes in translucent colours, partly outside the picture or under
// a clip, each shape size met again at other places (cache hits), tall rounded rectangles drawn
// from a shorter one's mask.
TEST(Picture, MaskedShapesDrawExactlyWhatCairoDraws) {
    std::uint32_t state = 2026;
    const auto next = [&state](int bound) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    };
    // The largest difference of a raw premultiplied component.
    const auto largest_difference = [](const Picture& x, const Picture& y) {
        // The bytes are compared as stored, still premultiplied. Both pictures have the same size,
        // so one stride serves for both.
        const unsigned char* a = cairo_image_surface_get_data(x.surface());
        const unsigned char* b = cairo_image_surface_get_data(y.surface());
        const std::size_t n = static_cast<std::size_t>(cairo_image_surface_get_stride(x.surface())) * x.height();
        int worst = 0;
        for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
        return worst;
    };
    for (int round = 0; round < 300; ++round) {
        Picture pictures[2] = {Picture(120, 150), Picture(120, 150)};
        const Rgba ground(next(256), next(256), next(256), next(2) == 0 ? 255 : next(256));
        for (Picture& p : pictures) p.fill(ground);
        for (int step = 0; step < 30; ++step) {
            std::optional<Rect> clip;
            // A clip here holds for one step: it is set for each way and lifted again after the
            // shape. Its sides are at least 20, so it often cuts a shape instead of hiding it.
            if (next(8) == 0) clip = Rect{next(60), next(60), 20 + next(60), 20 + next(90)};
            const Rgba c(next(256), next(256), next(256), next(3) == 0 ? 255 : next(256));
            // A small set of sizes, so that shapes repeat at other places.
            const double x = next(130) - 5 + (next(2) == 0 ? 0.5 : 0.0);
            // Half of the centres lie on half pixels, independently in x and y.
            const double y = next(160) - 5 + (next(2) == 0 ? 0.5 : 0.0);
            const int ix = next(130) - 5;
            const int iy = next(160) - 5;
            const double radius = 1 + next(12) + (next(4) == 0 ? 0.5 : 0.0);
            const Point a{static_cast<double>(ix), static_cast<double>(iy)};
            // The other corners stay close to the first one: b within 12 pixels either way, d up
            // to 39 above. Corners may coincide, which gives polygons without area and lines of
            // one point.
            const Point b{static_cast<double>(ix + next(25) - 12), static_cast<double>(iy + next(25) - 12)};
            const Point d{static_cast<double>(ix + next(25) - 12), static_cast<double>(iy - next(40))};
            const Point e{static_cast<double>(ix - next(10)), static_cast<double>(iy + next(10))};
            const double line_width = 1 + next(4);
            // A third of the boxes may be up to 140 high and the others up to 20. The tall ones
            // reach the path that stretches a shorter mask.
            const Rect r{ix, iy, 3 + next(22), 1 + (next(3) == 0 ? next(140) : next(20))};
            const int corner = 1 + next(8);
            const int outline = 1 + next(3);
            const int op = next(7);
            // A flame tongue: a narrow triangle standing on a 12-pixel base.
            const Point tip{static_cast<double>(ix + next(9) - 4), static_cast<double>(iy - 60 - next(60))};
            for (int way = 0; way < 2; ++way) {
                const bool previous = set_drawing_shortcuts(way == 1);
                Picture& p = pictures[way];
                p.set_clip(clip);
                switch (op) {
                    case 0: p.fill_circle({x, y}, radius, c); break;
                    case 1: p.fill_polygon({a, b, d}, c); break;
                    case 6: p.fill_polygon({{a.x - 6, a.y}, {a.x + 6, a.y}, tip}, c); break;
                    case 2: p.fill_polygon({a, b, d, e}, c); break;
                    case 3: p.draw_line(a, b, c, line_width); break;
                    case 4: p.fill_rect(r, c, corner); break;
                    case 5: p.draw_rect(r, c, outline, corner); break;
                }
                p.set_clip(std::nullopt);
                set_drawing_shortcuts(previous);
            }
            // A polygon's edge is a stroke, and Cairo's strokes with joins come out a step of
            // coverage apart at different places: the mask may differ by 1 in a component.
            const int allowed = (op == 1 || op == 2 || op == 6) ? 1 : 0;
            const int difference = largest_difference(pictures[0], pictures[1]);
            // An allowed difference must not be carried on. Later translucent shapes blend over
            // it, and several steps of 1 could add up to more than the limit, so the second
            // picture takes over the first one's pixels.
            if (allowed && difference <= allowed) pictures[1].copy_pixels_from(pictures[0]);
            ASSERT_LE(difference, allowed)
                << "round " << round << ", step " << step << ": shape " << op << " at (" << x
                << ", " << y << ") r " << radius << ", points (" << a.x << ", " << a.y << ") ("
                << b.x << ", " << b.y << ") (" << d.x << ", " << d.y << ") (" << e.x << ", " << e.y << "), rect (" << r.x << ", "
                << r.y << ", " << r.w << ", " << r.h << ") corner " << corner << " outline "
                << outline;
        }
    }
}

// A picture drawn again under a cutting clip (a frame redrawn only where it changed) comes out,
// inside the clip, exactly as it was drawn without one, and untouched outside it: shapes inside
// the picture (Cairo draws one that the picture's edge cuts a step of coverage apart).
TEST(Picture, ACuttingClipDrawsEveryShapeAsWithoutAClip) {
    std::uint32_t state = 64;
    const auto next = [&state](int bound) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    };
    const Rgba ground{12, 20, 34, 255};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // `whole` is drawn without a clip and gives the expected pixels; `cut` gets the same shape
        // under the cutting clip.
        Picture whole(120, 150), cut(120, 150);
        whole.fill(ground);
        cut.fill(ground);
        const Rect clip{next(60), next(60), 8 + next(60), 8 + next(90)};
        cut.set_cutting_clip(clip);
        // The offsets keep shapes off the picture's edges. The top corner d reaches at least 50 -
        // 39 = 11, and the box ends at most at 79 + 32 = 111 of 120 across and 99 + 42 = 141 of
        // 150 down. Larger ranges here need these sums done again.
        const int ix = 30 + next(60), iy = 50 + next(60);
        const Point a{double(ix), double(iy)};
        const Point b{double(ix + next(25) - 12), double(iy + next(25) - 12)};
        const Point d{double(ix + next(25) - 12), double(iy - next(40))};
        const Rgba c(next(256), next(256), next(256), next(3) == 0 ? 255 : next(256));
        const Rect r{ix - 10, iy - 10, 3 + next(30), 3 + next(40)};
        const int op = next(7);
        const int radius = 1 + next(12), width = 1 + next(3), corner = 1 + next(6);
        for (Picture* p : {&whole, &cut}) {
            switch (op) {
                case 0: p->fill_circle({a.x + 0.5, a.y + 0.5}, radius, c); break;
                case 1: p->fill_polygon({a, b, d}, c); break;
                case 2: p->draw_line(a, b, c, width); break;
                case 3: p->fill_rect(r, c, corner); break;
                case 4: p->draw_rect(r, c, width, corner); break;
                case 5: p->fill_ellipse(r, c); break;
                case 6: p->draw_ellipse(r, c, width); break;
            }
        }
        cut.set_clip(std::nullopt);
        for (int y = 0; y < 150; ++y) {
            for (int x = 0; x < 120; ++x) {
                // Inside the clip the pixel must match the whole drawing; outside it must still be
                // the ground, so a shape that spills over the clip fails too.
                const Rgba expected = clip.contains(x, y) ? whole.pixel(x, y) : ground;
                const Rgba got = cut.pixel(x, y);
                ASSERT_TRUE(got.r == expected.r && got.g == expected.g && got.b == expected.b && got.a == expected.a)
                    << "shape " << op << " differs at (" << x << ", " << y << ")";
            }
        }
    }
}

// Blits of effect-sized pictures (thousands of pixels, mostly transparent or dense) blend as
// pixman does, cut by the edges and the clip.
TEST(Picture, LargeBlitsBlendExactlyAsCairoDoes) {
    std::uint32_t state = 7;
    const auto next = [&state](int bound) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    };
    // `density` is the percentage of pixels that get a colour; the others stay transparent as in a
    // new picture.
    const auto sprite = [&next](int w, int h, int density) {
        Picture p(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (next(100) >= density) continue;
                p.fill_rect({x, y, 1, 1}, Rgba(next(256), next(256), next(256), next(4) == 0 ? 255 : next(256)));
            }
        }
        return p;
    };
    // One fully covered picture, one with about 15 in 100 pixels set and one in between, so that
    // long runs of either kind and frequent changes between them are blended.
    const Picture sprites[] = {sprite(90, 60, 100), sprite(70, 130, 15), sprite(33, 41, 60)};
    for (int round = 0; round < 60; ++round) {
        Picture pictures[2] = {Picture(160, 140), Picture(160, 140)};
        const Rgba ground(next(256), next(256), next(256), next(2) == 0 ? 255 : next(256));
        for (Picture& p : pictures) p.fill(ground);
        for (int step = 0; step < 8; ++step) {
            const Picture& src = sprites[next(3)];
            // Positions run from -40 to 159 across and -40 to 139 down on a 160 by 140 picture, so
            // blits are cut at any of its four edges.
            const int x = next(200) - 40;
            const int y = next(180) - 40;
            const Rect area{next(30) - 5, next(30) - 5, 10 + next(90), 10 + next(120)};
            const bool part = next(2) == 0;
            std::optional<Rect> clip;
            if (next(5) == 0) clip = Rect{next(80), next(70), 30 + next(80), 30 + next(70)};
            for (int way = 0; way < 2; ++way) {
                const bool previous = set_drawing_shortcuts(way == 1);
                pictures[way].set_clip(clip);
                if (part) {
                    pictures[way].blit_area(src, x, y, area);
                } else {
                    pictures[way].blit(src, x, y);
                }
                pictures[way].set_clip(std::nullopt);
                set_drawing_shortcuts(previous);
            }
            const unsigned char* a = cairo_image_surface_get_data(pictures[0].surface());
            const unsigned char* b = cairo_image_surface_get_data(pictures[1].surface());
            const int stride = cairo_image_surface_get_stride(pictures[0].surface());
            // 140 is the height of both pictures, so this compares every row, and exactly: no
            // difference of 1 is allowed here.
            ASSERT_EQ(std::memcmp(a, b, static_cast<std::size_t>(stride) * 140), 0)
                << "round " << round << ", step " << step << " at (" << x << ", " << y << ")";
        }
    }
}

TEST(Picture, RotateScaleAndTint) {
    Picture p(3, 2);
    p.fill_rect({2, 0, 1, 1}, Rgb{255, 0, 0});  // top-right
    // A positive count turns counter-clockwise: the sides swap to 2 by 3 and the top-right pixel
    // goes to the top left. -1 undoes it, and a half turn takes (2, 0) to (3 - 1 - 2, 2 - 1 - 0) =
    // (0, 1).
    Picture ccw = p.rotated90(1);
    ASSERT_EQ(ccw.width(), 2);
    ASSERT_EQ(ccw.height(), 3);
    EXPECT_EQ(ccw.pixel(0, 0), Rgba(255, 0, 0, 255));
    Picture back = ccw.rotated90(-1);
    EXPECT_EQ(back.pixel(2, 0), Rgba(255, 0, 0, 255));
    EXPECT_EQ(p.rotated90(2).pixel(0, 1), Rgba(255, 0, 0, 255));

    Picture solid(2, 2);
    solid.fill(Rgb{10, 200, 30});
    Picture big = solid.scaled(10, 7);
    ASSERT_EQ(big.width(), 10);
    ASSERT_EQ(big.height(), 7);
    expect_near_color(big.pixel(0, 0), Rgba(10, 200, 30, 255), 1);  // edges not faded
    expect_near_color(big.pixel(9, 6), Rgba(10, 200, 30, 255), 1);

    Picture white(2, 1);
    white.fill_rect({0, 0, 1, 1}, Rgb{255, 255, 255});
    white.fill_rect({1, 0, 1, 1}, Rgba(255, 255, 255, 128));
    // White takes on the tint's colour and the alpha stays. The half-transparent pixel needs the
    // wider tolerance: 150 * 128 / 255 is stored as 75, which reads back as about 149.
    Picture tinted = white.tinted(Rgb{100, 150, 200});
    expect_near_color(tinted.pixel(0, 0), Rgba(100, 150, 200, 255), 1);
    expect_near_color(tinted.pixel(1, 0), Rgba(100, 150, 200, 128), 2);
}

TEST(Picture, PngRoundTripAndLoadErrors) {
    // `dir` refers to the path inside `folder`, so `folder` has to live to the end of the test.
    const testing::TempDir folder;
    const auto& dir = folder.path();
    Picture p(5, 4);
    p.fill_rect({1, 1, 2, 2}, Rgba(10, 20, 30, 255));
    p.fill_rect({4, 3, 1, 1}, Rgba(200, 100, 0, 128));
    const auto path = (dir / "round.png").string();
    p.save_png(path);
    Picture loaded = Picture::load(path);
    ASSERT_EQ(loaded.width(), 5);
    EXPECT_EQ(loaded.pixel(1, 1), Rgba(10, 20, 30, 255));
    expect_near_color(loaded.pixel(4, 3), Rgba(200, 100, 0, 128));
    EXPECT_EQ(loaded.pixel(0, 0).a, 0);
    // Saving must leave no temporary file beside the picture.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_THROW(Picture::load((dir / "missing.png").string()), std::runtime_error);
    const char junk[] = "not a picture";
    EXPECT_THROW(Picture::load_from_memory(junk, sizeof junk), std::runtime_error);
}

TEST(Picture, AbsurdCoordinatesStaySane) {
    Picture p(10, 10);
    // The right edge is -2000000000 + 2100000000 = 100000000, so the box covers the whole picture,
    // and its rounded corners lie far outside.
    p.fill_rect({-2000000000, -2000000000, 2100000000, 2100000000}, Rgb{9, 9, 9}, 3);
    EXPECT_EQ(p.pixel(5, 5), Rgba(9, 9, 9, 255));
    Picture line(10, 10);
    // Both ends lie far beyond what an int can hold, yet the line still has to cross the whole
    // row.
    line.draw_line({-1e12, 5}, {1e12, 5}, Rgb{255, 255, 255});
    EXPECT_EQ(line.pixel(0, 5).a, 255);
    EXPECT_EQ(line.pixel(9, 5).a, 255);
    EXPECT_EQ(line.pixel(5, 4).a, 0);
    // A centre that is not a number and coordinates whose sum passes the int range (2000000000 +
    // 2000000000) must neither crash nor touch the pixel checked at the end.
    line.fill_circle({std::nan(""), 3}, 1e300, Rgb{1, 1, 1});
    line.draw_ellipse({2000000000, 0, 2000000000, 5}, Rgb{1, 1, 1}, 2);
    line.blit(p, 2000000000, -2000000000);
    EXPECT_EQ(line.pixel(5, 4).a, 0);
}

TEST(Picture, TooLargeForCairoIsAClearError) {
    // Cairo's image surfaces end at 32767 pixels a side. The height of 2 keeps the memory small,
    // so it is the width that is refused.
    EXPECT_THROW(Picture(40000, 2), std::runtime_error);
}

TEST(SdlBridge, FrameUploadShowsThePicturePixels) {
    // The dummy driver needs no display, and SDL reads the variable in SDL_Init, so it has to be
    // set first. The software renderer below likewise works without a GPU.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("t", 0, 0, 8, 6, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    Picture frame(8, 6);
    frame.fill(Rgb{3, 9, 24});
    frame.fill_rect({2, 2, 2, 2}, Rgb{21, 217, 255});
    SDL_Texture* texture = create_frame_texture(renderer, 8, 6);
    ASSERT_TRUE(upload_picture(frame, texture));
    // A picture of another size is refused with false, and the pixels read back below still show
    // the first upload.
    EXPECT_FALSE(upload_picture(Picture(3, 3), texture));  // size mismatch
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    // 8 * 6 = 48 pixels; the pitch given to the read is in bytes, 4 for each pixel of a row.
    Uint32 pixels[48] = {};
    ASSERT_EQ(SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels, 8 * 4), 0);
    // Index 2 * 8 + 3 is pixel (3, 2), inside the box. The mask drops alpha, and 0x15D9FF is 21,
    // 217, 255 in the order red, green, blue.
    EXPECT_EQ(pixels[2 * 8 + 3] & 0xFFFFFF, 0x15D9FFu);
    EXPECT_EQ(pixels[0] & 0xFFFFFF, 0x030918u);

    Picture icon(4, 4);
    icon.fill_rect({0, 0, 2, 2}, Rgba(255, 0, 0, 200));
    SDL_Surface* surface = picture_to_sdl_surface(icon);
    Picture again = Picture::from_sdl_surface(surface);
    // The surface is freed before `again` is read, so the picture made from it must hold its own
    // pixels.
    SDL_FreeSurface(surface);
    expect_near_color(again.pixel(1, 1), Rgba(255, 0, 0, 200));
    EXPECT_EQ(again.pixel(3, 3).a, 0);

    // Taken down in reverse order of creation: destroying the renderer also frees its textures, so
    // the texture has to go before it.
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
}

}  // namespace
}  // namespace arvolin
