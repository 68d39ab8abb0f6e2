// Keyboard impact effects: preset names, the effect map, timing and removal rules, and pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <cairo.h>

#include "engine/palette.h"
#include "render/impact_effects.h"
#include "render/keyboard.h"
#include "render/support/pixels.h"

namespace arvolin {
namespace {

using testing::KEYBOARD_X;

constexpr Rgb TRACK{235, 73, 215};

KeyRects key_rects() {
    const KeyboardLayout layout = create_keyboard_layout();
    return build_keyboard_rects(layout.white_keys, layout.black_keys, KEYBOARD_X);
}

std::size_t count_kind(const FxLayer& layer, FxShape::Kind kind) {
    std::size_t n = 0;
    for (const FxShape& s : layer.shapes) n += s.kind == kind ? 1 : 0;
    return n;
}

bool same_pixels(const Picture& a, const Picture& b) {
    for (int y = 0; y < a.height(); y += 2) {
        for (int x = 0; x < a.width(); x += 2) {
            if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
        }
    }
    return true;
}

TEST(KeyboardVfxPreset, OnlyExactNamesPass) {
    for (std::string_view p : KEYBOARD_VFX_PRESETS) EXPECT_EQ(normalize_keyboard_vfx_preset(p), p);
    for (const char* bad : {"", "Flames", "BLOBS", " shock", "fire", "particles "}) {
        EXPECT_EQ(normalize_keyboard_vfx_preset(bad), "shock") << bad;
    }
    EXPECT_EQ(KEYBOARD_VFX_PRESETS[0], "shock");
}

TEST(KeyboardImpactMapTest, KeepsInsertionOrderAndErasesSafely) {
    KeyboardImpactMap map;
    for (std::size_t id : {40u, 3u, 17u, 8u, 25u}) map.set(id, {60, 1.0, 2.0, TRACK});
    EXPECT_EQ(map.ids(), (std::vector<std::size_t>{40, 3, 17, 8, 25}));
    // Replacing keeps the entry's place.
    map.set(17, {61, 1.5, 3.0, TRACK});
    EXPECT_EQ(map.ids(), (std::vector<std::size_t>{40, 3, 17, 8, 25}));
    ASSERT_NE(map.find(17), nullptr);
    EXPECT_EQ(map.find(17)->pitch, 61);
    EXPECT_EQ(map.find(99), nullptr);
    // Removing several, the first and the last among them, keeps the rest in order.
    EXPECT_EQ(map.erase_if([](const auto& e) { return e.first == 40 || e.first == 8 || e.first == 25; }),
              3u);
    EXPECT_EQ(map.ids(), (std::vector<std::size_t>{3, 17}));
    EXPECT_TRUE(map.contains(3));
    EXPECT_FALSE(map.contains(40));
    EXPECT_EQ(map.find(17)->pitch, 61);  // the index follows the moved entries
    map.set(40, {62, 1.0, 2.0, TRACK});  // a removed id comes back at the end
    EXPECT_EQ(map.ids(), (std::vector<std::size_t>{3, 17, 40}));
    EXPECT_TRUE(map.erase(3));
    EXPECT_FALSE(map.erase(3));
    EXPECT_EQ(map.ids(), (std::vector<std::size_t>{17, 40}));
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(17), nullptr);
}

TEST(KeyboardImpactFx, RemovalRules) {
    const KeyRects rects = key_rects();
    Picture surface(WINDOW_WIDTH, WINDOW_HEIGHT);
    surface.fill(BACKGROUND_COLOR);
    const Picture blank = surface.clone();

    // Nothing of these is drawn, and every one is removed.
    KeyboardImpactMap map;
    map.set(1, {60, 2.0, 3.0, TRACK});   // ends exactly now
    map.set(2, {62, 3.5, 4.0, TRACK});   // not yet started
    map.set(3, {5, 1.0, 4.0, TRACK});    // no key
    map.set(4, {200, 1.0, 4.0, TRACK});  // no key
    for (std::string_view preset : KEYBOARD_VFX_PRESETS) {
        KeyboardImpactMap copy = map;
        draw_keyboard_impact_fx(surface, copy, rects, 3.0, preset);
        EXPECT_TRUE(copy.empty()) << preset;
        EXPECT_TRUE(same_pixels(surface, blank)) << preset;
    }

    // Held notes stay, in order, between expired ones; and they draw.
    map.set(5, {64, 2.9, 3.5, TRACK});
    map.set(6, {66, 2.0, 3.0001, TRACK});
    map.set(7, {67, 3.1, 4.0, TRACK});
    draw_keyboard_impact_fx(surface, map, rects, 3.0, "shock");
    EXPECT_EQ(map.ids(), (std::vector<std::size_t>{5, 6}));
    EXPECT_FALSE(same_pixels(surface, blank));
    // At a note's onset it is drawn (age 0) and kept.
    KeyboardImpactMap onset;
    onset.set(9, {60, 3.0, 3.5, TRACK});
    draw_keyboard_impact_fx(surface, onset, rects, 3.0, "particles");
    EXPECT_EQ(onset.size(), 1u);
}

TEST(KeyboardImpactFx, AgeAndSeed) {
    const KeyboardImpact impact{60, 1.25, 2.0, TRACK};
    EXPECT_DOUBLE_EQ(impact_age_ms(impact, 1.5), 250.0);
    EXPECT_DOUBLE_EQ(impact_held_ms(impact), 750.0);
    EXPECT_EQ(impact_seed(1.2345), 1234);
    EXPECT_EQ(impact_seed(-0.0019), -1);  // toward zero
    // Absurd onsets give a bounded seed rather than an undefined cast.
    EXPECT_EQ(impact_seed(1e300), 1'000'000'000'000'000);
    EXPECT_EQ(impact_seed(-std::numeric_limits<double>::infinity()), -1'000'000'000'000'000);
    EXPECT_EQ(impact_seed(std::nan("")), 0);
}

TEST(ShockFx, StrikeStrengthAndSpread) {
    struct Case {
        double age;
        double strength;
        int spread;
    } cases[] = {{0, 1.0, 10}, {100, 1 - 100 / 380.0, 14}, {247, 0.35, 20},
                 {300, 0.35, 20}, {5000, 0.35, 20}};
    for (const Case& c : cases) {
        EXPECT_NEAR(shock_strength(c.age), c.strength, 1e-9) << c.age;
        EXPECT_EQ(shock_spread(c.age), c.spread) << c.age;
    }
    // The strike layer at age 0 for a white key: 142 x 104, base line 47, ellipses from the spread.
    const std::vector<FxLayer> layers = shock_fx_layers(22, TRACK, 0.0);
    ASSERT_EQ(layers.size(), 1u);  // no wave before 65 ms
    const FxLayer& strike = layers[0];
    EXPECT_EQ(strike.width, 142);
    EXPECT_EQ(strike.height, 104);
    EXPECT_EQ(strike.base_y, 47);
    ASSERT_EQ(strike.shapes.size(), 6u);
    const int cx = 71;
    EXPECT_EQ(strike.shapes[0].box, (Rect{cx - 27, 47 - 13, 54, 27}));
    EXPECT_EQ(strike.shapes[0].color, Rgba(TRACK, 40));
    EXPECT_EQ(strike.shapes[1].box, (Rect{cx - 15, 47 - 7, 30, 15}));
    EXPECT_EQ(strike.shapes[1].color.a, 78);
    EXPECT_EQ(strike.shapes[2].box, (Rect{cx - 6, 47 - 3, 12, 6}));
    EXPECT_EQ(strike.shapes[2].color.a, 110);
    EXPECT_EQ(strike.shapes[3].kind, FxShape::Kind::ellipse_outline);
    EXPECT_EQ(strike.shapes[3].box, (Rect{cx - 11, 34, 22, 26}));
    EXPECT_EQ(strike.shapes[3].width, 2);
    EXPECT_EQ(strike.shapes[4].color.a, 210);
    EXPECT_EQ(strike.shapes[5].color, Rgba(244, 246, 255, 205));
    EXPECT_DOUBLE_EQ(strike.shapes[5].points[0].x, cx - 11);  // m = min(22 // 2, 13)
    // At the floor strength the alphas are 0.35 of their peak, cut to whole numbers.
    const FxLayer late = shock_fx_layers(14, TRACK, 300.0)[0];
    EXPECT_EQ(late.shapes[0].color.a, 14);
    EXPECT_EQ(late.shapes[3].color.a, 84);
    EXPECT_EQ(late.shapes[3].box.w, 14 + 11);  // w + trunc(18 x 0.65)
}

TEST(ShockFx, WaveTiming) {
    struct Case {
        double age;
        bool wave;
    } cases[] = {{0, false},    {64.9, false}, {65, true},    {300, true},  {559.9, true},
                 {560, false},  {599, false},  {600, false},  {1000, false}, {1499, false},
                 {1564, false}, {1565, true},  {2059, true},  {2060, false}, {3065, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(shock_wave_progress(c.age) >= 0.0, c.wave) << c.age;
        EXPECT_EQ(shock_fx_layers(22, TRACK, c.age).size(), c.wave ? 2u : 1u) << c.age;
    }
    // First wave starts with rise 16 and full strength; the repeat has half strength.
    const FxLayer first = shock_fx_layers(22, TRACK, 65.0)[1];
    EXPECT_EQ(first.width, 94);
    EXPECT_EQ(first.height, 148);
    EXPECT_EQ(first.base_y, 132);
    const int cx = 47;
    EXPECT_EQ(first.shapes[0].box, (Rect{cx - 20, 132 - 16, 40, 16}));  // hw = 9 + 11 + 0
    EXPECT_EQ(first.shapes[0].color.a, 44);
    EXPECT_EQ(first.shapes[1].color.a, 240);
    EXPECT_DOUBLE_EQ(first.shapes[2].points[0].y, 132 - 16 + 4);
    const FxLayer repeat = shock_fx_layers(22, TRACK, 1565.0)[1];
    EXPECT_EQ(repeat.shapes[0].box, first.shapes[0].box);
    EXPECT_EQ(repeat.shapes[1].color.a, 120);
    EXPECT_EQ(repeat.shapes[2].color.a, 105);
    // Near the end of a wave it has risen high and faded.
    const FxLayer high = shock_fx_layers(22, TRACK, 550.0)[1];
    EXPECT_GT(high.shapes[0].box.h, 100);
    EXPECT_LT(high.shapes[1].color.a, 10);
}

TEST(AlternativeFx, FlamesSwellToFullStrength) {
    const auto at = [](double age) {
        return keyboard_fx_layers(22, TRACK, age, 1000.0, 1234, "flames").at(0);
    };
    const FxLayer start = at(0.0);
    EXPECT_EQ(start.width, 86);
    EXPECT_EQ(start.height, 190);
    EXPECT_EQ(start.base_y, 173);
    ASSERT_EQ(start.shapes.size(), 11u);  // glow, then five tongues with a core line each
    EXPECT_EQ(start.shapes[0].box, (Rect{43 - 17, 165, 34, 16}));
    EXPECT_EQ(start.shapes[0].color.a, 57);           // 105 x 0.55
    EXPECT_EQ(start.shapes[1].color, Rgba(255, 131, 93, 63));  // even tongue, 115 x 0.55
    EXPECT_EQ(start.shapes[3].color, Rgba(TRACK, 63));         // odd tongue in the track colour
    EXPECT_EQ(start.shapes[2].color, Rgba(255, 217, 158, 90)); // core line, 165 x 0.55
    EXPECT_EQ(at(85.0).shapes[0].color.a, 105);
    EXPECT_EQ(at(500.0).shapes[0].color.a, 105);
    EXPECT_EQ(count_kind(start, FxShape::Kind::triangle), 5u);
    // Tongue heights breathe within 0.84..1.0 of 70, 89, 108, 70, 89; at age 0 exactly:
    const int heights[] = {70, 89, 108, 70, 89};
    for (int i = 0; i < 5; ++i) {
        const double tip = start.shapes[1 + 2 * i].points[2].y;
        EXPECT_EQ(173 - tip, std::trunc(heights[i] * (0.92 + 0.08 * std::sin(2.0 * i)))) << i;
        EXPECT_GE(173 - tip, std::floor(heights[i] * 0.84)) << i;
        // The tip sways by at most 4 pixels around the tongue's column.
        const double base_centre = (start.shapes[1 + 2 * i].points[0].x +
                                    start.shapes[1 + 2 * i].points[1].x) / 2;
        EXPECT_LE(std::abs(start.shapes[1 + 2 * i].points[2].x - base_centre), 4.0) << i;
    }
    // The seed varies the sway; the same note always animates the same way.
    const FxLayer other = keyboard_fx_layers(22, TRACK, 200.0, 1000.0, 2900, "flames")[0];
    const FxLayer same = keyboard_fx_layers(22, TRACK, 200.0, 1000.0, 2900, "flames")[0];
    const FxLayer base = keyboard_fx_layers(22, TRACK, 200.0, 1000.0, 1234, "flames")[0];
    bool differs = false;
    for (std::size_t i = 0; i < base.shapes.size(); ++i) {
        if (base.shapes[i].points.size() == 3 &&
            base.shapes[i].points[2].x != other.shapes[i].points[2].x) differs = true;
        for (std::size_t k = 0; k < same.shapes[i].points.size(); ++k) {
            EXPECT_EQ(same.shapes[i].points[k].x, other.shapes[i].points[k].x);
        }
    }
    EXPECT_TRUE(differs);
}

TEST(AlternativeFx, ShortNotesShowFewerOrbsAndSparks) {
    const auto discs = [](const char* preset, double age, double held) {
        return count_kind(keyboard_fx_layers(22, TRACK, age, held, 5000, preset).at(0),
                          FxShape::Kind::disc);
    };
    // Blobs: one base ellipse, three discs per orb; orb i waits 110 i ms.
    struct Case {
        double age, held;
        std::size_t orbs;
    } blobs[] = {{50, 100, 1}, {400, 100, 1}, {400, 111, 2}, {400, 500, 4}, {200, 500, 2},
                 {0, 500, 1},  {329, 2000, 3}};
    for (const Case& c : blobs) EXPECT_EQ(discs("blobs", c.age, c.held), 3 * c.orbs) << c.age;
    // Particles: one base disc plus one disc per spark; spark i waits 28 (i mod 4) ms.
    struct Spark {
        double age, held;
        std::size_t sparks;
    } particles[] = {{100, 50, 8}, {100, 1000, 14}, {0, 1000, 4}, {30, 1000, 8}, {56, 57, 11},
                     {100, 28, 4}};
    for (const Spark& c : particles) {
        EXPECT_EQ(discs("particles", c.age, c.held), 1 + c.sparks) << c.age << " " << c.held;
    }
    const FxLayer blob = keyboard_fx_layers(14, TRACK, 0.0, 500.0, 0, "blobs")[0];
    EXPECT_EQ(blob.width, 104);
    EXPECT_EQ(blob.base_y, 135);
    // Orb 0 at phase 0: centre (cx + trunc(18 sin 0), 135 - 17), radii 16, 9 and a 3-pixel spark.
    EXPECT_DOUBLE_EQ(blob.shapes[1].points[0].x, 52);
    EXPECT_DOUBLE_EQ(blob.shapes[1].points[0].y, 118);
    EXPECT_DOUBLE_EQ(blob.shapes[1].radius, 16);
    EXPECT_EQ(blob.shapes[1].color.a, 47);
    EXPECT_DOUBLE_EQ(blob.shapes[2].radius, 9);
    EXPECT_DOUBLE_EQ(blob.shapes[3].radius, 3);
    EXPECT_DOUBLE_EQ(blob.shapes[3].points[0].x, 50);
    const FxLayer spark = keyboard_fx_layers(22, TRACK, 270.0, 1000.0, 1100, "particles")[0];
    EXPECT_EQ(spark.width, 208);
    EXPECT_EQ(spark.base_y, 137);
    // Spark 0 at life 0.5: drift 14 + (0 + 100) mod 56 = 58, so x = cx + 29, y = 137 - 18.
    ASSERT_GE(spark.shapes.size(), 3u);
    EXPECT_DOUBLE_EQ(spark.shapes[2].points[0].x, 104 + 29);
    EXPECT_DOUBLE_EQ(spark.shapes[2].points[0].y, 137 - 18);
    EXPECT_EQ(spark.shapes[2].color.a, 110);
}

TEST(KeyboardImpactFx, LayerSitsOnTheKeyCentreAndBaseLine) {
    const KeyRects rects = key_rects();
    const Rect key = rects.at(60).rect;  // x 634, centre 645
    Picture surface(WINDOW_WIDTH, WINDOW_HEIGHT);
    surface.fill(BACKGROUND_COLOR);
    KeyboardImpactMap map;
    map.set(0, {60, 1.0, 2.0, TRACK});
    draw_keyboard_impact_fx(surface, map, rects, 1.0, "shock");
    // Strike layer: vertical line from base - 29 to base + 25 in the track colour, white cross
    // line on the base line, nothing beyond the layer.
    const int cx = key.center_x();
    const Rgb on_line = surface.pixel(cx, 820 - 20).rgb();
    EXPECT_GT(on_line.r, 150);
    EXPECT_LT(on_line.g, 100);
    const Rgb cross = surface.pixel(cx - 8, 820).rgb();
    EXPECT_GT(cross.g, 150);  // near white
    EXPECT_EQ(surface.pixel(cx, 820 - 40).rgb(), BACKGROUND_COLOR);  // above the line's top (18)
    EXPECT_EQ(surface.pixel(cx - 72, 820).rgb(), BACKGROUND_COLOR);  // left of the layer
    // Between the glow ellipses and outside: the outer glow tints, the far field does not.
    const Rgb glow = surface.pixel(cx - 22, 820).rgb();
    EXPECT_GT(glow.r, BACKGROUND_COLOR.r + 10);
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

// The effect drawn from a whole layer picture, the plain way, for comparison.
void draw_full_layer(Picture& surface, const FxLayer& layer, const Rect& key_rect) {
    Picture picture(layer.width, layer.height);
    for (const FxShape& shape : layer.shapes) {
        switch (shape.kind) {
            case FxShape::Kind::filled_ellipse: picture.fill_ellipse(shape.box, shape.color); break;
            case FxShape::Kind::ellipse_outline:
                picture.draw_ellipse(shape.box, shape.color, shape.width);
                break;
            case FxShape::Kind::line:
                picture.draw_line(shape.points[0], shape.points[1], shape.color, shape.width);
                break;
            case FxShape::Kind::triangle: picture.fill_polygon(shape.points, shape.color); break;
            case FxShape::Kind::disc:
                picture.fill_circle({shape.points[0].x + 0.5, shape.points[0].y + 0.5},
                                    shape.radius, shape.color);
                break;
        }
    }
    surface.blit(picture, key_rect.center_x() - layer.center_x(), KEYBOARD_Y - layer.base_y);
}

TEST(KeyboardImpactFx, CroppedLayersDrawTheSamePixels) {
    const KeyRects rects = key_rects();
    for (std::string_view preset : KEYBOARD_VFX_PRESETS) {
        for (int note : {21, 22, 60, 108}) {
            for (double age : {0.0, 40.0, 130.0, 333.0, 700.0, 1600.0}) {
                const Rect key = rects.at(note).rect;
                Picture a(400, 1000);
                Picture b(400, 1000);
                a.fill(VISUALIZER_COLOR);
                b.fill(VISUALIZER_COLOR);
                const Rect local{key.x - key.center_x() + 200, key.y, key.w, key.h};
                for (const FxLayer& layer : keyboard_fx_layers(key.w, TRACK, age, 2000.0, 4321, preset)) {
                    draw_fx_layer(a, layer, local);
                    draw_full_layer(b, layer, local);
                    const Rect extent = fx_layer_extent(layer);
                    EXPECT_LT(extent.w * extent.h, layer.width * layer.height) << preset;
                }
                int differing = 0;
                for (int y = 600; y < 1000; ++y) {
                    for (int x = 0; x < 400; ++x) differing += a.pixel(x, y) == b.pixel(x, y) ? 0 : 1;
                }
                EXPECT_EQ(differing, 0) << preset << " note " << note << " age " << age;
            }
        }
    }
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

TEST(KeyboardImpactFx, ChordDrawsEachKeyAsAlone) {
    const KeyRects rects = key_rects();
    for (std::string_view preset : KEYBOARD_VFX_PRESETS) {
        // A chord of one track (alike effects on three keys, one of them black) and a note
        // of another track struck with it.
        KeyboardImpactMap map;
        map.set(10, {60, 1.0, 2.0, TRACK});
        map.set(11, {64, 1.0, 2.0, TRACK});
        map.set(12, {66, 1.0, 2.0, TRACK});
        map.set(13, {67, 1.0, 2.0, Rgb{21, 217, 255}});
        for (double t : {1.0, 1.1, 1.4}) {
            Picture together(WINDOW_WIDTH, WINDOW_HEIGHT);
            Picture alone(WINDOW_WIDTH, WINDOW_HEIGHT);
            together.fill(VISUALIZER_COLOR);
            alone.fill(VISUALIZER_COLOR);
            KeyboardImpactMap copy = map;
            draw_keyboard_impact_fx(together, copy, rects, t, preset);
            for (const auto& [id, impact] : map) {
                const Rect key = rects.at(impact.pitch).rect;
                for (const FxLayer& layer :
                     keyboard_fx_layers(key.w, impact.color, impact_age_ms(impact, t),
                                        impact_held_ms(impact), impact_seed(impact.onset), preset)) {
                    draw_fx_layer(alone, layer, key);
                }
            }
            int differing = 0;
            for (int y = 600; y < 1000; ++y) {
                for (int x = 500; x < 900; ++x) {
                    differing += together.pixel(x, y) == alone.pixel(x, y) ? 0 : 1;
                }
            }
            EXPECT_EQ(differing, 0) << preset << " at " << t;
        }
    }
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

// Effects drawn from cached coverage look as drawn by Cairo shape by shape: every preset over a
// note's life, on white and black keys, notes of several onsets (seeds). Flame tongues are
// polygons whose edge stroke Cairo itself rasterises a step of coverage apart at different
// places, so they may differ by 1 in a component; everything else is identical.
TEST(KeyboardImpactFx, DrawnFromCachedCoverageAsByCairo) {
    const KeyRects rects = key_rects();
    for (std::string_view preset : KEYBOARD_VFX_PRESETS) {
        int worst = 0;
        for (int note : {21, 22, 60, 61, 108}) {
            for (double onset : {0.0, 1.237, 5.5, 12.013}) {
                for (double age : {0.0, 17.0, 66.0, 140.0, 333.0, 590.0, 1234.0, 1600.0}) {
                    Picture pictures[2] = {Picture(WINDOW_WIDTH, WINDOW_HEIGHT),
                                           Picture(WINDOW_WIDTH, WINDOW_HEIGHT)};
                    for (int way = 0; way < 2; ++way) {
                        const bool previous = set_drawing_shortcuts(way == 1);
                        pictures[way].fill(VISUALIZER_COLOR);
                        KeyboardImpactMap map;
                        map.set(1, {note, onset, onset + 2.0, TRACK});
                        map.set(2, {note + 4 <= 108 ? note + 4 : note - 4, onset, onset + 0.3,
                                    Rgb{21, 217, 255}});
                        draw_keyboard_impact_fx(pictures[way], map, rects, onset + age / 1000.0, preset);
                        set_drawing_shortcuts(previous);
                    }
                    cairo_surface_flush(pictures[0].surface());
                    cairo_surface_flush(pictures[1].surface());
                    const unsigned char* a = cairo_image_surface_get_data(pictures[0].surface());
                    const unsigned char* b = cairo_image_surface_get_data(pictures[1].surface());
                    const int stride = cairo_image_surface_get_stride(pictures[0].surface());
                    for (int y = 600; y < WINDOW_HEIGHT; ++y) {
                        for (int i = 0; i < WINDOW_WIDTH * 4; ++i) {
                            const std::size_t k = static_cast<std::size_t>(y) * stride + i;
                            worst = std::max(worst, std::abs(a[k] - b[k]));
                        }
                    }
                }
            }
        }
        EXPECT_LE(worst, preset == "flames" ? 1 : 0) << preset;
    }
}

}  // namespace
}  // namespace arvolin
