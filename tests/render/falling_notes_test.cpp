// Falling bars, labels, hand markers, sounding keys and the legend, checked on real pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "engine/note_index.h"
#include "engine/palette.h"
#include "engine/pitch.h"
#include "render/falling_notes.h"
#include "render/keyboard.h"
#include "render/support/pixels.h"
#include "render/text.h"
#include "engine/support/player_notes.h"

namespace arvolin {

namespace {

using test::make_note;

using testing::KEYBOARD_X;
using testing::rgb_at;

// The list is taken by value and moved into shared const storage, so the runtime keeps its notes
// alive after the caller's list is gone and nobody can change them underneath it.
TrackRuntime runtime_of(NoteList notes) {
    return TrackRuntime(std::make_shared<const NoteList>(std::move(notes)));
}

// Pictures keep premultiplied pixels: a translucent colour reads back within a unit or two.
::testing::AssertionResult near_rgba(const Rgba& got, const Rgba& want, int tolerance = 2) {
    // Each channel has to be close by itself, alpha included, so a large error in one cannot be
    // hidden by the other three.
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << got.r << ", " << got.g << ", " << got.b << ", "
                                         << got.a << ")";
}

// Holds everything a frame of falling notes needs: key positions, labels, hand icons and a
// window-sized picture. The fonts are static and shared by the tests of a suite, while the rest is
// rebuilt for each test. bar() computes only the geometry and colour, and draw() paints, so a test
// can ask where a note should be and then look at the pixels there.
class FallingNotes : public ::testing::Test {
protected:
    // A fixture derived from this one is a suite of its own, so these functions run again for it
    // and fill the same static pointers anew.
    static void SetUpTestSuite() {
        label_font = std::make_unique<Font>("Arial", 11, true);
        key_font = std::make_unique<Font>("Arial", 10, true);
        tiny_font = std::make_unique<Font>("Arial", 13);
    }
    static void TearDownTestSuite() {
        label_font.reset();
        key_font.reset();
        tiny_font.reset();
    }
    // The layout comes first because positions and rectangles are computed from its keys. Filling
    // the picture with the visualizer colour lets tests recognise a pixel that nothing touched.
    void SetUp() override {
        layout = create_keyboard_layout();
        positions = build_note_positions(layout.white_keys, layout.black_keys);
        rects = build_keyboard_rects(layout.white_keys, layout.black_keys, KEYBOARD_X);
        labels = build_note_label_cache(*label_font);
        icons = build_hand_icon_cache();
        surface = Picture(WINDOW_WIDTH, WINDOW_HEIGHT);
        surface.fill(VISUALIZER_COLOR);
    }
    // With no colour map given, the note's colour comes from the default palette.
    std::optional<FallingBar> bar(const PlayerNote& n, double t, const TrackColorMap& colors = {}) {
        return falling_note_bar(n, t, positions, KEYBOARD_X, colors);
    }
    // Paints over whatever the surface already holds. A test that draws twice has to refill the
    // surface in between, or old bars would be counted with the new ones.
    void draw(const NoteList& notes, double t, bool hands = true,
              const TrackColorMap& colors = {}) {
        const TrackRuntime runtime = runtime_of(notes);
        draw_falling_notes(surface, runtime, t, positions, KEYBOARD_X, labels, icons, colors,
                           hands);
    }

    static std::unique_ptr<Font> label_font;
    static std::unique_ptr<Font> key_font;
    static std::unique_ptr<Font> tiny_font;
    KeyboardLayout layout;
    NotePositions positions;
    KeyRects rects;
    NoteLabelCache labels;
    HandIconCache icons;
    Picture surface;
};
std::unique_ptr<Font> FallingNotes::label_font;
std::unique_ptr<Font> FallingNotes::key_font;
std::unique_ptr<Font> FallingNotes::tiny_font;

TEST_F(FallingNotes, BarGeometryAtTheEdgesOfItsLife) {
    // Notes fall 464 pixels in 3 seconds, about 154.7 per second, and the keyboard starts at y
    // 820. A one-second note that starts now thus spans 665 to 820. Very short notes get 8 pixels:
    // 0.01 s after its start such a bar has moved down by 1, covers 813 to 821, and shows 7 rows
    // above the keyboard. Key 60 is the 24th white key, so its x is 128 + 23 * 22, plus 1 for the
    // inset.
    struct Case {
        const char* what;
        PlayerNote note;
        double t;
        std::optional<Rect> rect;  // no value: not drawn
        bool sounding;
    } cases[] = {
        {"start now: bottom on the keyboard, lit", make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90}),
         5.0, Rect{128 + 23 * 22 + 1, 665, 20, 155}, true},
        {"end now: still lit", make_note({.key = 60, .start = 5.0, .end = 5.01, .velocity = 90}), 5.01,
         Rect{635, 813, 20, 7}, true},
        {"1 s note at its end: nothing left above the keyboard",
         make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90}), 6.0, std::nullopt, true},
        {"0.01 s note: 8 pixels tall", make_note({.key = 60, .start = 5.0, .end = 5.01, .velocity = 90}), 4.0,
         Rect{635, 665 - 8 + 0, 20, 8}, false},
        {"0.01 s note 0.03 s after start: last pixels, unlit",
         make_note({.key = 60, .start = 5.0, .end = 5.01, .velocity = 90}), 5.03, Rect{635, 816, 20, 4}, false},
        {"1 s note ended 0.1 s ago: gone", make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90}), 6.1,
         std::nullopt, false},
        {"3 s ahead: clipped away", make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90}), 2.0, std::nullopt,
         false},
        {"black key: 12 wide, one pixel in", make_note({.key = 22, .start = 1.0, .end = 2.0, .velocity = 90}), 1.0,
         Rect{144, 665, 12, 155}, true},
        {"lowest key", make_note({.key = 21, .start = 1.0, .end = 1.5, .velocity = 90}), 1.0, Rect{129, 742, 20, 78},
         true},
        {"outside the keyboard", make_note({.key = 20, .start = 1.0, .end = 2.0, .velocity = 90}), 1.0, std::nullopt,
         false},
        {"above the keyboard", make_note({.key = 109, .start = 1.0, .end = 2.0, .velocity = 90}), 1.0, std::nullopt,
         false},
        {"very long note fills the area", make_note({.key = 60, .start = 0.0, .end = 1.0e12, .velocity = 90}), 5.0,
         Rect{635, 356, 20, 464}, true},
        {"far future note", make_note({.key = 60, .start = 1.0e300, .end = 1.0e300, .velocity = 90}), 0.0, std::nullopt,
         false},
        {"far past note", make_note({.key = 60, .start = -1.0e300, .end = -1.0e300, .velocity = 90}), 0.0, std::nullopt,
         false},
        {"not a number", make_note({.key = 60, .start = std::nan(""), .end = 1.0, .velocity = 90}), 0.0, std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        const auto got = bar(c.note, c.t);
        // Presence is asserted first because both optionals are dereferenced below. For a bar that
        // is not drawn, only its absence is compared and the sounding flag in the table plays no
        // part.
        ASSERT_EQ(got.has_value(), c.rect.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->rect, *c.rect) << c.what;
        EXPECT_EQ(got->sounding, c.sounding) << c.what;
    }
}

TEST_F(FallingNotes, BarColourFromTrackMapOrPalette) {
    // The second colour lies outside 0 to 255 on purpose: 300 has to come out as 255 and -5 as 0,
    // while 12 passes unchanged.
    const TrackColorMap colors{{1, Rgb{10, 200, 30}}, {2, Rgb{300, -5, 12}}};
    // Not sounding: the base colour.
    EXPECT_EQ(bar(make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 1}), 4.0, colors)->color,
              (Rgb{10, 200, 30}));
    EXPECT_EQ(bar(make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 2}), 4.0, colors)->color,
              (Rgb{255, 0, 12}));
    // Track 13 is not in the map, so the palette is used, and its number wraps round to entry 1.
    EXPECT_EQ(bar(make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 13}), 4.0, colors)->color,
              DEFAULT_TRACK_COLORS[1]);
    // Sounding: brightened by 0.22.
    EXPECT_EQ(bar(make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 0}), 5.5, colors)->color,
              brighten_track_color(VELT_CYAN, 0.22));
    EXPECT_EQ(bar(make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 1}), 5.5, colors)->color,
              brighten_track_color(Rgb{10, 200, 30}, 0.22));
}

TEST_F(FallingNotes, SoundingBarHasOutlineAndHalo) {
    const PlayerNote n =
        make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 3});  // VELT_MAGENTA track
    draw({n}, 5.5);
    // Asks for the bar at the same time as the drawing, so the sample points follow the real
    // rectangle. At 5.5 half of the note has passed the keyboard line and only the upper part is
    // left to sample.
    const Rect r = bar(n, 5.5)->rect;
    const Rgb lit = brighten_track_color(VELT_MAGENTA, 0.22);
    // Three pixels in from both edges is past the outline and the rounded corner, yet still clear
    // of the label in the middle.
    EXPECT_EQ(rgb_at(surface, r.x + 3, r.y + 3), lit);
    EXPECT_EQ(rgb_at(surface, r.x + 10, r.y), TEXT_COLOR);           // outline, top edge
    EXPECT_EQ(rgb_at(surface, r.x, r.y + r.h / 2 + 30), TEXT_COLOR);  // outline, left edge
    // Halo: a few pixels outside the bar the background is tinted toward the bar colour.
    const Rgb near = rgb_at(surface, r.x - 3, r.y + 40);
    EXPECT_GT(near.r, VISUALIZER_COLOR.r + 10);
    EXPECT_GT(near.b, VISUALIZER_COLOR.b + 10);
    // ...and well beyond the halo it is untouched.
    EXPECT_EQ(rgb_at(surface, r.x - 14, r.y + 40), VISUALIZER_COLOR);

    // The same note not yet sounding: plain fill, no outline, no halo.
    surface.fill(VISUALIZER_COLOR);
    draw({n}, 4.5);
    const Rect q = bar(n, 4.5)->rect;
    // This point is on the top edge, where a sounding bar has its outline. Finding the plain track
    // colour there shows that the outline is missing as intended.
    EXPECT_EQ(rgb_at(surface, q.x + 10, q.y), VELT_MAGENTA);
    EXPECT_EQ(rgb_at(surface, q.x - 3, q.y + 20), VISUALIZER_COLOR);
}

TEST_F(FallingNotes, LaterNotesDrawOverEarlierOnes) {
    // Two tracks on the same key at once: the later note id wins the shared pixels.
    draw({make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 0}),
          make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 1})},
         4.0);
    // The track does not affect the rectangle, so a note without one serves to find where both
    // bars lie.
    const Rect r = bar(make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90}), 4.0)->rect;
    EXPECT_EQ(rgb_at(surface, r.x + 2, r.y + 2), ELECTRIC_BLUE);
}

TEST(NoteLabelChoice, DarkOnEveryPaletteColourLightOnDeepColours) {
    for (const Rgb& c : DEFAULT_TRACK_COLORS) {
        EXPECT_TRUE(note_label_is_dark(c)) << c.r << "," << c.g << "," << c.b;
        // Sounding bars are brightened by the same 0.22, so the ink choice must not flip when a
        // note starts.
        EXPECT_TRUE(note_label_is_dark(brighten_track_color(c, 0.22)));
        EXPECT_GE(relative_luminance(c), 0.18);
    }
    struct Case {
        Rgb color;
        // The last two greys lie on either side of the limit: by the sRGB formula 118 has a
        // luminance of about 0.181 and 117 about 0.178, with 0.18 between them. Changing the limit
        // even slightly breaks one of the two.
        bool dark;
    } cases[] = {{{60, 20, 120}, false}, {{0, 0, 0}, false}, {{255, 255, 255}, true},
                 {{3, 9, 24}, false},    {{118, 118, 118}, true}, {{117, 117, 117}, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(note_label_is_dark(c.color), c.dark) << c.color.r;
    }
    EXPECT_NEAR(relative_luminance({255, 255, 255}), 1.0, 1e-12);
    EXPECT_NEAR(relative_luminance({0, 0, 0}), 0.0, 1e-12);
}

TEST(NoteLabelPlacement, OnlyWhenTheLabelFits) {
    // Label 13 x 20: needs a bar 17 wide and 25 tall.
    EXPECT_EQ(note_label_rect({100, 400, 20, 25}, 13, 20), (Rect{104, 402, 13, 20}));
    // The label is centred by subtracting half its size, in whole pixels, from the bar's centre:
    // 110 - 6 = 104 across and 430 - 10 = 420 down.
    EXPECT_EQ(note_label_rect({100, 400, 20, 60}, 13, 20), (Rect{104, 420, 13, 20}));
    // One pixel less in either direction is enough to drop the label: 24 is short of the height,
    // and 16 in the next check is short of the width. The last check has exactly the minimum of
    // both.
    EXPECT_FALSE(note_label_rect({100, 400, 20, 24}, 13, 20));
    EXPECT_FALSE(note_label_rect({100, 400, 16, 60}, 13, 20));
    EXPECT_TRUE(note_label_rect({100, 400, 17, 25}, 13, 20));
}

TEST_F(FallingNotes, LabelsAreRotatedNamesInContrastingInk) {
    const NoteLabelPair& c4 = labels.at(60);
    EXPECT_GT(c4.light.height(), c4.light.width());  // reads upward along the bar
    EXPECT_EQ(labels.size(), 88u);
    // The name is turned a quarter, so the length of the text becomes the height of the picture.
    EXPECT_EQ(labels.at(21).dark.height(), label_font->text_width("A0"));

    // Counts pixels whose three channel differences add up to less than 40, which takes in the
    // nearly solid parts of glyphs and leaves out most of their soft edges. The surface is
    // captured by reference, so the count is of whatever was drawn last.
    auto count_near = [&](const Rect& r, Rgb ink) {
        int n = 0;
        for (int y = r.y; y < r.bottom(); ++y) {
            for (int x = r.x; x < r.right(); ++x) {
                const Rgb p = rgb_at(surface, x, y);
                if (std::abs(p.r - ink.r) + std::abs(p.g - ink.g) + std::abs(p.b - ink.b) < 40) ++n;
            }
        }
        return n;
    };
    // Palette colour: dark ink.
    const PlayerNote n = make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 0});
    draw({n}, 4.0);
    const Rect r = bar(n, 4.0)->rect;
    EXPECT_GT(count_near(r, BACKGROUND_COLOR), 8);
    // Dark ink alone would not be proof enough; this also rules out that the light version was
    // drawn along with it.
    EXPECT_EQ(count_near(r, NOTE_TEXT_COLOR), 0);
    // Deep colour: light ink.
    surface.fill(VISUALIZER_COLOR);
    // Same note and place as before, with only track 0 remapped to a deep violet, so a change of
    // ink can come only from the bar's colour.
    draw({make_note({.key = 60, .start = 5.0, .end = 6.0, .velocity = 90, .track = 0})}, 4.0, true,
         {{0, Rgb{60, 20, 120}}});
    EXPECT_GT(count_near(r, NOTE_TEXT_COLOR), 8);
    // Too short for its label: none.
    surface.fill(VISUALIZER_COLOR);
    const PlayerNote short_note = make_note({.key = 60, .start = 5.0, .end = 5.05, .velocity = 90, .track = 0});
    draw({short_note}, 4.0);
    const Rect s = bar(short_note, 4.0)->rect;
    // 0.05 s is about 7.7 pixels of fall, shown as 8, far less than a rotated name needs.
    EXPECT_EQ(s.h, 8);
    EXPECT_EQ(count_near(s, BACKGROUND_COLOR), 0);
}

TEST(HandMarkerPlacement, ChoiceTable) {
    // Traced for the 20-wide bar at x 129: inside, the 16-pixel marker sits at 129 + 2 and 3 below
    // the top. Beside it, a 12-pixel marker keeps a gap of 3, so it is at 129 - 3 - 12 = 114 for
    // the left hand and 149 + 3 = 152 for the right, with its centre on the bar's. The height
    // limit is 52, and the width then decides between medium, small and beside.
    struct Case {
        const char* what;
        Rect bar;
        NoteHand hand;
        std::optional<HandMarkerPlacement> want;
    } cases[] = {
        {"tall white bar: medium inside", {129, 400, 20, 60}, NoteHand::left,
         HandMarkerPlacement{{131, 403, 16, 16}, HandIconSize::medium, true}},
        {"52 tall is tall", {129, 400, 20, 52}, NoteHand::right,
         HandMarkerPlacement{{131, 403, 16, 16}, HandIconSize::medium, true}},
        {"40 tall left: small beside, left", {129, 400, 20, 40}, NoteHand::left,
         HandMarkerPlacement{{114, 414, 12, 12}, HandIconSize::small, false}},
        {"40 tall right: small beside, right", {129, 400, 20, 40}, NoteHand::right,
         HandMarkerPlacement{{152, 414, 12, 12}, HandIconSize::small, false}},
        {"tall black bar: too narrow, beside", {144, 400, 12, 80}, NoteHand::left,
         HandMarkerPlacement{{129, 434, 12, 12}, HandIconSize::small, false}},
        {"tall 17-wide bar: small inside", {100, 400, 17, 60}, NoteHand::left,
         HandMarkerPlacement{{102, 403, 12, 12}, HandIconSize::small, true}},
        {"no hand", {129, 400, 20, 60}, NoteHand::none, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = hand_marker_placement(c.bar, c.hand);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->rect, c.want->rect) << c.what;
        EXPECT_EQ(got->size, c.want->size) << c.what;
        EXPECT_EQ(got->inside, c.want->inside) << c.what;
    }
    // The reserved area adds one pixel on the left, right and top and two at the bottom, giving 14
    // by 15. Its height is what sets the smallest distance between two side markers.
    EXPECT_EQ(hand_marker_occupied_area({114, 414, 12, 12}), (Rect{113, 413, 14, 15}));
}

TEST_F(FallingNotes, SideMarkersSuppressOverlappingOnes) {
    // The first marker reserves rows 103 to 117. With bars 14 apart the second area would start at
    // 117 and overlap; 15 apart it starts at 118 and merely touches, which is allowed.
    for (int gap : {14, 15}) {
        Picture p(300, 300);
        std::vector<Rect> occupied;
        const Rect first{129, 100, 20, 20};
        const Rect second{129, 100 + gap, 20, 20};
        EXPECT_TRUE(place_falling_hand_icon(p, first, NoteHand::left, icons, occupied));
        // The result tells whether the marker was drawn. A suppressed one must not enter the list
        // either, or it would block later markers while being invisible itself.
        EXPECT_EQ(place_falling_hand_icon(p, second, NoteHand::left, icons, occupied), gap >= 15)
            << gap;
        EXPECT_EQ(occupied.size(), gap >= 15 ? 2u : 1u);
    }
    // Markers inside bars neither enter the list nor get suppressed.
    Picture p(300, 300);
    // The single entry covers the whole picture, so any marker that consulted the list would be
    // refused. The one inside the bar is drawn all the same and adds no entry.
    std::vector<Rect> occupied{{0, 0, 300, 300}};
    EXPECT_TRUE(place_falling_hand_icon(p, {129, 100, 20, 60}, NoteHand::right, icons, occupied));
    EXPECT_EQ(occupied.size(), 1u);
    EXPECT_EQ(rgb_at(p, 139, 111), RIGHT_HAND_GUIDE_COLOR);  // centre of the medium marker
}

TEST_F(FallingNotes, HandMarkersFollowTheSwitch) {
    const PlayerNote n = make_note({.key = 60,
                                    .start = 5.0,
                                    .end = 5.2,
                                    .velocity = 90,
                                    .track = 0,
                                    .hand = NoteHand::left});  // about 31 pixels tall
    const Rect r = bar(n, 4.0)->rect;
    // 3 is the gap between bar and marker and 6 is half of the marker's 12 pixels.
    const int mx = r.x - 3 - 6;  // centre of the side marker
    const int my = r.center_y() - 6 + 6;
    draw({n}, 4.0, true);
    EXPECT_EQ(rgb_at(surface, mx, my), LEFT_HAND_GUIDE_COLOR);
    // Four above the centre is between the fill radius of 3 and the rim radius of 5. The rim lets
    // a little background through, so only upper limits are checked.
    const Rgb rim = rgb_at(surface, mx, my - 4);  // the dark rim, nearly opaque
    EXPECT_LT(rim.r, 12);
    EXPECT_LT(rim.b, 30);
    surface.fill(VISUALIZER_COLOR);
    draw({n}, 4.0, false);
    // With the switch off the marker's centre shows bare background, so the marker is gone
    // completely and not just dimmed.
    EXPECT_EQ(rgb_at(surface, mx, my), VISUALIZER_COLOR);

    // Two short left-hand notes on one key: with bar centres 12 pixels apart only the earlier
    // shows its marker, 17 pixels apart both do.
    for (int gap : {12, 17}) {
        surface.fill(VISUALIZER_COLOR);
        const PlayerNote a =
            make_note({.key = 60, .start = 5.0, .end = 5.05, .velocity = 90, .track = 0, .hand = NoteHand::left});
        // Turns a distance in pixels into seconds: 12 pixels are about 0.078 s of falling and 17
        // about 0.110 s. The reserved height of 15 lies between the two distances.
        const double b_start = 5.0 + gap / (464.0 / 3.0);
        const PlayerNote b = make_note(
            {.key = 60, .start = b_start, .end = b_start + 0.05, .velocity = 90, .track = 0, .hand = NoteHand::left});
        const Rect ra = bar(a, 4.0)->rect;
        const Rect rb = bar(b, 4.0)->rect;
        // Both bars are rounded to whole pixels separately, so their distance may be off by one
        // from the gap asked for. Neither 13 nor 16 would cross the limit of 15.
        ASSERT_NEAR(ra.center_y() - rb.center_y(), gap, 1);
        draw({a, b}, 4.0, true);
        EXPECT_EQ(rgb_at(surface, mx, ra.center_y()), LEFT_HAND_GUIDE_COLOR) << gap;
        // The comparison with gap == 17 states both outcomes in one line: the later marker appears
        // at 17 and has to be missing at 12.
        EXPECT_EQ(rgb_at(surface, mx, rb.center_y()) == LEFT_HAND_GUIDE_COLOR, gap == 17) << gap;
    }
}

TEST(HandIcons, DiscsWithRim) {
    EXPECT_EQ(hand_guide_color(NoteHand::left), LEFT_HAND_GUIDE_COLOR);
    EXPECT_EQ(hand_guide_color(NoteHand::right), RIGHT_HAND_GUIDE_COLOR);
    // A note without a hand still gets a usable colour instead of an error.
    EXPECT_EQ(hand_guide_color(NoteHand::none), NOTE_TEXT_COLOR);
    const HandIconCache cache = build_hand_icon_cache();
    // Two sizes for each of two hands; there is no icon for notes without a hand.
    ASSERT_EQ(cache.size(), 4u);
    const Picture& small = cache.at({HandIconSize::small, NoteHand::left});
    const Picture& medium = cache.at({HandIconSize::medium, NoteHand::right});
    EXPECT_EQ(small.width(), 12);
    EXPECT_EQ(small.height(), 12);
    EXPECT_EQ(medium.width(), 16);
    // Small: rim radius 5, fill radius 3 around (6, 6).
    EXPECT_EQ(small.pixel(6, 6), Rgba(LEFT_HAND_GUIDE_COLOR));
    // The rim colour is translucent, so its premultiplied pixels do not read back exactly, while
    // the opaque fill can be compared for equality.
    EXPECT_TRUE(near_rgba(small.pixel(6, 2), HAND_GUIDE_OUTLINE_COLOR));  // 4 above: rim
    EXPECT_EQ(small.pixel(0, 0).a, 0);
    EXPECT_EQ(small.pixel(6, 0).a, 0);                       // 6 above: outside the rim
    // Medium: rim radius 7, fill radius 5 around (8, 8).
    EXPECT_EQ(medium.pixel(8, 4), Rgba(RIGHT_HAND_GUIDE_COLOR));
    EXPECT_TRUE(near_rgba(medium.pixel(8, 2), HAND_GUIDE_OUTLINE_COLOR));
    EXPECT_EQ(medium.pixel(8, 0).a, 0);
    // Tiny pictures keep the minimum radii.
    const Picture tiny = create_hand_icon(NoteHand::left, 4, 4);
    // Scaling the radii down for a 4-pixel picture could leave no fill at all. The minimum keeps
    // the hand's colour at the centre.
    EXPECT_EQ(tiny.pixel(2, 2), Rgba(LEFT_HAND_GUIDE_COLOR));
}

// Adds the keyboard to the falling-note fixture: the plain scene, the black-key overlay, and a
// resting keyboard combined from them. Each test draws on a copy of that resting keyboard and can
// go back to it by cloning again.
class ActiveKeyboard : public FallingNotes {
protected:
    void SetUp() override {
        // Has to run first, since everything below uses the layout, positions, rectangles and
        // fonts that it prepares.
        FallingNotes::SetUp();
        scene = build_static_scene_surfaces(layout.white_keys, layout.black_keys, KEYBOARD_X,
                                            positions);
        key_labels = build_keyboard_note_label_cache(*key_font);
        hand_labels = build_hand_label_cache(*label_font);
        resting = build_resting_keyboard(scene.base, rects, scene.black_keyboard_overlay);
        // A clone, so that drawing on the surface leaves the resting picture unchanged for later
        // copies.
        surface = resting.clone();
    }
    // The keyboard drawn as the main window draws it, over its resting keyboard.
    void draw_keyboard(const ActiveKeyColors& colors, const ActiveKeyHands& hands, bool guidance = true) {
        draw_active_keys_on_resting_keyboard(surface, rects, scene.black_keyboard_overlay, colors, hands, key_labels,
                                             hand_labels, guidance, FALLING_NOTES_REACH);
    }
    StaticSceneSurfaces scene;
    Picture resting;
    KeyboardNoteLabelCache key_labels;
    KeyboardHandLabelCache hand_labels;
};

TEST_F(ActiveKeyboard, SoundingKeysBlackOverlayAndLabels) {
    const Rgb red{200, 30, 30};
    const Rgb green{30, 200, 30};
    // 23 (white, partly under black key 22) and 22 (black) sound; 200 has no key.
    draw_keyboard({{23, red}, {22, green}, {200, red}}, {});
    EXPECT_EQ(rgb_at(surface, 165, 950), red);    // white key 23, below the black keys
    EXPECT_EQ(rgb_at(surface, 150, 900), green);  // black key 22 painted after the overlay
    EXPECT_EQ(rgb_at(surface, 150, 820), (Rgb{0, 0, 0}));  // its outline
    // Key 23 was coloured too, but the black key lies over it here. If white keys were painted
    // after the black ones, this pixel would be red.
    EXPECT_EQ(rgb_at(surface, 152, 900), green);  // the part of key 23 under key 22
    EXPECT_EQ(rgb_at(surface, 152, 960), red);    // white key 23 below black key 22
    EXPECT_EQ(rgb_at(surface, 190, 900), BLACK_KEY_COLOR);  // black key 25, not sounding
    EXPECT_EQ(rgb_at(surface, 139, 950), WHITE_KEY_COLOR);  // key 21 not sounding
    EXPECT_EQ(rgb_at(surface, 150, 990), (Rgb{50, 50, 50}));  // white key outline

    // White key names near the bottom of every white key, sounding or not.
    ASSERT_EQ(key_labels.size(), 52u);
    const Rect c4 = rects.at(60).rect;
    const Picture& name = key_labels.at(60);
    int ink = 0;
    // The name's picture ends 8 rows above the key's bottom edge, so this scans just its rows. The
    // columns leave out the key's outline, which is dark and would count as ink.
    for (int y = c4.bottom() - 8 - name.height(); y < c4.bottom() - 8; ++y) {
        for (int x = c4.x + 1; x < c4.right() - 1; ++x) {
            const Rgb p = rgb_at(surface, x, y);
            if (p.r < 120 && p.g < 120) ++ink;
        }
    }
    EXPECT_GT(ink, 5);
    // Nothing drawn in the 8 rows above the bottom edge except the outline.
    for (int x = c4.x + 1; x < c4.right() - 1; ++x) {
        EXPECT_EQ(rgb_at(surface, x, c4.bottom() - 5), WHITE_KEY_COLOR);
    }
}

TEST_F(ActiveKeyboard, HandLettersOnlyWithGuidance) {
    // One helper counts either ink. The key colour used below, {120, 160, 220}, is too light for
    // the dark test and has too little red for the light one, so the fill itself never counts.
    auto ink_in = [&](const Rect& area, bool dark) {
        int n = 0;
        for (int y = area.y; y < area.bottom(); ++y) {
            for (int x = area.x; x < area.right(); ++x) {
                const Rgb p = rgb_at(surface, x, y);
                if (dark ? (p.r < 90 && p.g < 90 && p.b < 90) : (p.r > 200 && p.g > 200)) ++n;
            }
        }
        return n;
    };
    const Rgb fill{120, 160, 220};
    const Rect white = rects.at(60).rect;
    const Rect black = rects.at(61).rect;
    // Left of black key 61, which covers the white key's right part.
    const Rect white_letter{white.x + 2, white.y + 10, 13, hand_labels.begin()->second.height()};
    const Rect black_letter{black.x + 2, black.y + 6, black.w - 4, hand_labels.begin()->second.height()};
    const ActiveKeyColors colors{{60, fill}, {61, fill}};
    const ActiveKeyHands hands{{60, NoteHand::left}, {61, NoteHand::right}};
    draw_keyboard(colors, hands, true);
    EXPECT_GT(ink_in(white_letter, true), 5);   // black "L" on the white key
    EXPECT_GT(ink_in(black_letter, false), 5);  // white "R" on the black key
    // Goes back to clean keys; otherwise the letters from the first drawing could still be there
    // and the zero counts would mean nothing.
    surface = resting.clone();
    // Same colours and hands with guidance off: the keys still light up and only the letters
    // disappear.
    draw_keyboard(colors, hands, false);
    EXPECT_EQ(ink_in(white_letter, true), 0);
    EXPECT_EQ(ink_in(black_letter, false), 0);
}

// The main window keeps the black keys in its scene and draws again only the keys that are down:
// over anything falling notes left on the keyboard's top rows, it must come out exactly as the
// whole keyboard drawn over the plain scene, the black keys laid over their whole band.
TEST_F(ActiveKeyboard, KeysDownOnTheRestingKeyboardMatchTheWholeKeyboard) {
    const Picture& overlay = scene.black_keyboard_overlay;
    for (int y = 0; y < overlay.height(); ++y) {
        for (int x = 0; x < overlay.width(); ++x) {
            const int a = overlay.pixel(x, y).a;
            // The comparison below depends on this. The kept keyboard may have the overlay laid
            // over black keys that are already in it: an opaque pixel laid down twice looks the
            // same, but a half-transparent one would come out darker.
            ASSERT_TRUE(a == 0 || a == 255) << x << "," << y;
        }
    }
    const Picture resting = build_resting_keyboard(scene.base, rects, overlay);
    // A fixed seed makes every run use the same 40 rounds, so a reported round number can be
    // reproduced.
    std::uint32_t state = 5;
    const auto next = [&state](int bound) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The
        // lowest 8 bits of such a generator repeat after short cycles, so they are shifted out
        // before the remainder gives 0 to bound - 1.
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    };
    for (int round = 0; round < 40; ++round) {
        ActiveKeyColors colors;
        ActiveKeyHands hands;
        const int first = 21 + next(70);
        // The limit is drawn again on every pass, so the number of keys varies and the generator
        // moves on with each check. k reaches 13 at most and first is at most 90, so a run ends by
        // key 103 and stays on the keyboard.
        for (int k = 0; k < 1 + next(14); ++k) {
            const int note = next(3) == 0 ? 21 + next(88) : first + k;  // runs of neighbours and strays
            colors[note] = Rgb{next(256), next(256), next(256)};
            // About a third of the keys get no entry, which covers sounding keys without a known
            // hand.
            if (next(3) != 0) hands[note] = next(2) == 0 ? NoteHand::left : NoteHand::right;
        }
        const bool guidance = next(4) != 0;
        // What falling notes may leave on the keyboard's top rows: halos, markers.
        const auto spill = [&](Picture& p, std::uint32_t seed) {
            // Has its own state, started from the argument, so two calls with the same seed leave
            // identical marks and the outer sequence is not disturbed.
            std::uint32_t s2 = seed;
            for (int i = 0; i < 12; ++i) {
                s2 = s2 * 1664525u + 1013904223u;
                const int x = static_cast<int>((s2 >> 8) % WINDOW_WIDTH);
                // Marks start at the keyboard's top row and are 1 to FALLING_NOTES_REACH rows
                // tall, so they never go deeper than the redraw on the kept keyboard covers. Their
                // alpha runs from 60 to 249, so the picture beneath always shows through.
                p.blend_rect({x, KEYBOARD_Y, 14 + static_cast<int>(s2 % 40), static_cast<int>(1 + (s2 >> 20) % FALLING_NOTES_REACH)},
                             Rgba(Rgb{static_cast<int>(s2 % 256), 200, 90}, 60 + static_cast<int>((s2 >> 4) % 190)));
            }
        };
        // The reference starts from the scene without black keys and passes the full window height
        // as reach, so the overlay is laid over the whole band.
        Picture whole = scene.base.clone();
        spill(whole, static_cast<std::uint32_t>(round));
        draw_active_keys_on_resting_keyboard(whole, rects, overlay, colors, hands, key_labels, hand_labels, guidance,
                                             WINDOW_HEIGHT);
        // The other way starts with the black keys already in place and restores them only within
        // the reach. It gets the same marks, keys and letters, so any difference must come from
        // the shorter redraw.
        Picture kept = resting.clone();
        spill(kept, static_cast<std::uint32_t>(round));
        draw_active_keys_on_resting_keyboard(kept, rects, overlay, colors, hands, key_labels, hand_labels, guidance,
                                             FALLING_NOTES_REACH);
        for (int y = KEYBOARD_Y; y < WINDOW_HEIGHT; ++y) {
            for (int x = 0; x < WINDOW_WIDTH; ++x) {
                ASSERT_EQ(kept.pixel(x, y), whole.pixel(x, y)) << "round " << round << " at " << x << "," << y;
            }
        }
    }
}

// Falling notes draw at most FALLING_NOTES_REACH rows past the visualizer: sounding halos and hand
// markers of notes at the keyboard and of notes just coming in at the top.
TEST_F(FallingNotes, NotesDrawNoFurtherThanTheirReach) {
    NoteList notes;
    const double t = 10.0;
    // The moment at which a note beginning then would just be entering at the top edge of the
    // view.
    const double top_time = t + VISUALIZER_HEIGHT / FALL_PIXELS_PER_SECOND;
    for (int key = 21; key <= 108; ++key) {
        const NoteHand hand = key % 2 ? NoteHand::left : NoteHand::right;
        // These started about half a second ago and end within 0.018 s of now, so their last rows
        // are at the keyboard while the halo still glows. The remainders of key vary the timing
        // from one key to the next, so that different pixel offsets get tried.
        notes.push_back(make_note({.key = key,
                                   .start = t - 0.5 + (key % 5) * 0.01,
                                   .end = t + 0.003 * (key % 7),
                                   .velocity = 90,
                                   .track = key % 4,
                                   .hand = hand}));  // sounding, short
        // Starting up to 0.02 s before the top time, these show at most about 3 rows, so their
        // markers are centred close to the upper edge.
        notes.push_back(make_note({.key = key,
                                   .start = top_time - 0.004 * (key % 6),
                                   .end = top_time + 0.2,
                                   .velocity = 90,
                                   .track = key % 3,
                                   .hand = hand}));  // coming in
        // Spans the entire view, so its halo runs along the full height and meets both edges on
        // every key.
        notes.push_back(make_note({.key = key,
                                   .start = t - 20.0,
                                   .end = t + 20.0,
                                   .velocity = 90,
                                   .track = 1,
                                   .hand = hand}));  // sounding through the whole view
    }
    const TrackRuntime runtime = runtime_of(notes);
    // A new picture is fully transparent, so any alpha above zero was put there by the notes.
    Picture clear(WINDOW_WIDTH, WINDOW_HEIGHT);
    draw_falling_notes(clear, runtime, t, positions, KEYBOARD_X, labels, icons, {}, true);
    for (int y = 0; y < WINDOW_HEIGHT; ++y) {
        // Skips the view and the permitted rows on either side; every other row must be empty
        // right across the window.
        if (y >= VISUALIZER_TOP - FALLING_NOTES_REACH && y < KEYBOARD_Y + FALLING_NOTES_REACH) continue;
        for (int x = 0; x < WINDOW_WIDTH; ++x) ASSERT_EQ(clear.pixel(x, y).a, 0) << x << "," << y;
    }
    // Both start at the opposite extreme so that the first drawn pixel replaces them. y grows
    // downward, so the lowest drawn row has the largest number.
    int lowest = 0, highest = WINDOW_HEIGHT;
    for (int y = 0; y < WINDOW_HEIGHT; ++y) {
        for (int x = 0; x < WINDOW_WIDTH; ++x) {
            if (clear.pixel(x, y).a == 0) continue;
            lowest = std::max(lowest, y);
            highest = std::min(highest, y);
        }
    }
    // They do draw past both edges: the main window must put those rows back.
    EXPECT_GE(lowest, KEYBOARD_Y);
    // If nothing spilled over the edges, the reach limit above would hold trivially; this shows
    // that the chosen notes really do test it.
    EXPECT_LT(highest, VISUALIZER_TOP);
}

TEST_F(FallingNotes, LegendDiscsLabelsAndWidth) {
    // The fraction of x is dropped, so 20.7 places the legend at 20.
    const int right = draw_hand_guidance_legend(surface, 20.7, 476.0, *tiny_font);
    const int left_w = tiny_font->text_width("Left Hand");
    const int right_w = tiny_font->text_width("Right Hand");
    // Each entry is 20 for the disc and its space, then the measured text, then a gap of 22. The
    // gap after the second entry is included, so the result is where something further could be
    // placed.
    EXPECT_EQ(right, 20 + 20 + left_w + 22 + 20 + right_w + 22);
    const int centre = 476 + 9;
    // The disc's centre is 7 to the right of the entry's start and 9 below the given y.
    EXPECT_EQ(rgb_at(surface, 27, centre), LEFT_HAND_GUIDE_COLOR);
    EXPECT_EQ(rgb_at(surface, 27, centre - 7), HAND_GUIDE_OUTLINE_COLOR.rgb());  // rim
    // The second entry begins after the first one's measured text and gap, so its disc moves with
    // the font.
    const int second = 20 + 20 + left_w + 22;
    EXPECT_EQ(rgb_at(surface, second + 7, centre), RIGHT_HAND_GUIDE_COLOR);
    // Ten above the centre is past the rim, so the background there has to be untouched.
    EXPECT_EQ(rgb_at(surface, 27, centre - 10), VISUALIZER_COLOR);
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

TEST(NoteBarFill, SameAsARoundedFillOnOpaquePictures) {
    int differing = 0;
    int worst = 0;
    // Widths 2 and 5 and heights 1 and 5 are less than two corner radii of 3, while 6 is exactly
    // two. There the corners meet or have to shrink, which is where a separate way of filling
    // would most easily differ.
    for (int w : {2, 5, 6, 12, 20}) {
        for (int h : {1, 5, 6, 7, 8, 40, 300}) {
            for (Rgb color : {Rgb{21, 217, 255}, Rgb{60, 20, 120}, Rgb{255, 255, 255}}) {
                Picture a(40, 320);
                Picture b(40, 320);
                a.fill(VISUALIZER_COLOR);
                b.fill(VISUALIZER_COLOR);
                // The ordinary rounded fill with radius 3 is the reference. The tallest bar ends
                // at y 310, inside the 320 rows, so its lower corners are compared too.
                a.fill_rect({10, 10, w, h}, color, 3);
                fill_note_bar(b, {10, 10, w, h}, color);
                for (int y = 0; y < 320; ++y) {
                    for (int x = 0; x < 40; ++x) {
                        const Rgba p = a.pixel(x, y);
                        const Rgba q = b.pixel(x, y);
                        const int d = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g),
                                                std::abs(p.b - q.b), std::abs(p.a - q.a)});
                        // Differences are counted instead of asserted one by one, so a failure
                        // reports how many pixels are off and by how much at worst.
                        differing += d > 0 ? 1 : 0;
                        worst = std::max(worst, d);
                    }
                }
            }
        }
    }
    EXPECT_EQ(differing, 0) << "worst difference " << worst;
    // Clips are honoured like any shape.
    Picture c(40, 40);
    c.set_clip(Rect{0, 0, 40, 15});
    fill_note_bar(c, {10, 10, 20, 20}, Rgb{200, 0, 0});
    // The clip covers rows 0 to 14, and the bar would run from 10 to 29, so row 14 is the last one
    // painted and row 15 remains transparent.
    EXPECT_EQ(c.pixel(20, 14).a, 255);
    EXPECT_EQ(c.pixel(20, 15).a, 0);
}

}  // namespace
}  // namespace arvolin
