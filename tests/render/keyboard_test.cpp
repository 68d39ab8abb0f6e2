// The 88-key geometry and the pre-rendered static scene, checked on real pictures.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "engine/palette.h"
#include "render/keyboard.h"
#include "render/support/pixels.h"

namespace arvolin {

namespace {

using testing::KEYBOARD_X;
using testing::rgb_at;

// Both lists are ordered by rising note: the first white key is 21 and the last 108, and the black
// keys start at 22 and end at 106. The width follows from the white keys alone, 52 x 22 = 1144, so
// the last one starts at 51 x 22 = 1122. Black keys overlap their neighbours and add nothing to
// it.
TEST(KeyboardLayout, HasTheEightyEightKeys) {
    const KeyboardLayout layout = create_keyboard_layout();
    ASSERT_EQ(layout.white_keys.size(), 52u);
    ASSERT_EQ(layout.black_keys.size(), 36u);
    EXPECT_DOUBLE_EQ(layout.keyboard_width, 1144.0);
    EXPECT_EQ(layout.white_keys.front().note, 21);
    EXPECT_DOUBLE_EQ(layout.white_keys.front().x, 0.0);
    EXPECT_EQ(layout.white_keys.back().note, 108);
    EXPECT_DOUBLE_EQ(layout.white_keys.back().x, 1122.0);
    EXPECT_EQ(layout.black_keys.front().note, 22);
    EXPECT_DOUBLE_EQ(layout.black_keys.front().x, 15.0);
    EXPECT_EQ(layout.black_keys.back().note, 106);
    for (const KeyRecord& k : layout.white_keys) EXPECT_DOUBLE_EQ(k.width, 22.0);
    for (const KeyRecord& k : layout.black_keys) EXPECT_DOUBLE_EQ(k.width, 14.0);
    // Every black key sits 15 pixels right of its lower white neighbour.
    const NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
    for (const KeyRecord& k : layout.black_keys) {
        // ASSERT rather than EXPECT: the lines below call at(), which throws when the note is
        // missing. On this keyboard the note just below a black key is always a white one, so note
        // - 1 is the neighbour to measure from.
        ASSERT_TRUE(positions.count(k.note - 1)) << k.note;
        EXPECT_FALSE(positions.at(k.note - 1).black);
        EXPECT_DOUBLE_EQ(k.x, positions.at(k.note - 1).x + 15.0) << k.note;
    }
}

// Notes just outside the range (20 and 109) and at the ends of the MIDI range (0 and 127) must be
// absent from both maps, so a caller has to check for the key before using at().
TEST(KeyboardLayout, PositionsAndRectsCoverOnlyTheKeyboard) {
    const KeyboardLayout layout = create_keyboard_layout();
    const NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
    const KeyRects rects = build_keyboard_rects(layout.white_keys, layout.black_keys, KEYBOARD_X);
    EXPECT_EQ(positions.size(), 88u);
    EXPECT_EQ(rects.size(), 88u);
    for (int note : {0, 20, 109, 127}) {
        EXPECT_FALSE(positions.count(note)) << note;
        EXPECT_FALSE(rects.count(note)) << note;
    }
    // Expected x is the keyboard's left edge, 128, plus the key's own offset. Note 60 has 23 white
    // keys before it, giving 128 + 23 x 22 = 634, and black key 61 starts 15 pixels further on, at
    // 649. Black keys share the top row 820 but are 111 high instead of 180.
    struct Case {
        int note;
        Rect rect;
        bool black;
    } cases[] = {
        {21, {128, 820, 22, 180}, false},
        {22, {143, 820, 14, 111}, true},
        {23, {150, 820, 22, 180}, false},
        {60, {128 + 23 * 22, 820, 22, 180}, false},
        {61, {128 + 23 * 22 + 15, 820, 14, 111}, true},
        {108, {1250, 820, 22, 180}, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(rects.count(c.note)) << c.note;
        EXPECT_EQ(rects.at(c.note).rect, c.rect) << c.note;
        EXPECT_EQ(rects.at(c.note).black, c.black) << c.note;
        EXPECT_EQ(positions.at(c.note).black, c.black) << c.note;
    }
    // A fractional offset keeps the fraction until the rectangle is made.
    const KeyRects shifted = build_keyboard_rects(layout.white_keys, layout.black_keys, 128.6);
    EXPECT_EQ(shifted.at(22).rect.x, 143);  // trunc(15.0 + 128.6)
    // Truncation again: 0.0 + 128.6 becomes 128, where rounding to nearest would give 129, and 144
    // for note 22 above.
    EXPECT_EQ(shifted.at(21).rect.x, 128);
}

TEST(KeyboardGrid, LinesOnCKeysAndOneSecondApart) {
    const KeyboardLayout layout = create_keyboard_layout();
    const NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
    EXPECT_EQ(grid_vertical_lines(KEYBOARD_X, positions),
              (std::vector<int>{172, 326, 480, 634, 788, 942, 1096, 1250}));
    // Listed from the keyboard upwards. The 464 pixels between 820 and 356 hold three steps of
    // about 154.67, so the exact rows 665.33 and 510.67 lose their fractions and the gaps come out
    // as 155, 155 and 154.
    EXPECT_EQ(grid_horizontal_lines(), (std::vector<int>{820, 665, 510, 356}));

    // Drawn: exactly those columns and rows carry the grid colour.
    Picture p(WINDOW_WIDTH, WINDOW_HEIGHT);
    p.fill(BACKGROUND_COLOR);
    draw_grid(p, KEYBOARD_X, positions);
    std::vector<int> columns;
    for (int x = 0; x < WINDOW_WIDTH; ++x) {
        // Row 400 lies between two horizontal lines, so a hit here can only come from a vertical
        // one.
        if (rgb_at(p, x, 400) == GRID_COLOR) columns.push_back(x);
    }
    EXPECT_EQ(columns, grid_vertical_lines(KEYBOARD_X, positions));
    std::vector<int> rows;
    for (int y = 0; y < WINDOW_HEIGHT; ++y) {
        // Column 50 is left of the first vertical line at 172, so just the horizontal lines are
        // met. The scan runs downwards, which is why the expected rows are in the reverse order of
        // grid_horizontal_lines().
        if (rgb_at(p, 50, y) == GRID_COLOR) rows.push_back(y);
    }
    EXPECT_EQ(rows, (std::vector<int>{356, 510, 665, 820}));
    // Vertical lines run from the top of the falling-notes area to the keyboard, no further.
    EXPECT_EQ(rgb_at(p, 172, 356), GRID_COLOR);
    EXPECT_EQ(rgb_at(p, 172, 820), GRID_COLOR);
    EXPECT_EQ(rgb_at(p, 172, 355), BACKGROUND_COLOR);
    EXPECT_EQ(rgb_at(p, 172, 821), BACKGROUND_COLOR);
    // Horizontal lines are not limited to the keyboard's width: this point lies far right of its
    // edge at 128 + 1144 = 1272.
    EXPECT_EQ(rgb_at(p, 1399, 665), GRID_COLOR);
}

class StaticScene : public ::testing::Test {
protected:
    // Order matters: the positions are built from the layout's key lists, and the scene needs
    // both. GoogleTest makes a new fixture object for each test, so no test sees a scene changed
    // by another.
    void SetUp() override {
        layout = create_keyboard_layout();
        positions = build_note_positions(layout.white_keys, layout.black_keys);
        scene = build_static_scene_surfaces(layout.white_keys, layout.black_keys, KEYBOARD_X,
                                            positions);
    }
    KeyboardLayout layout;
    NotePositions positions;
    StaticSceneSurfaces scene;
};

TEST_F(StaticScene, BaseIsOpaqueWindowPicture) {
    const Picture& base = scene.base;
    ASSERT_EQ(base.width(), WINDOW_WIDTH);
    ASSERT_EQ(base.height(), WINDOW_HEIGHT);
    // Samples a coarse lattice instead of the whole picture. The steps 37 and 41 are unlike the
    // layout's own spacings, so the samples drift across keys and lines instead of landing on the
    // same part each time.
    for (int y = 0; y < WINDOW_HEIGHT; y += 37) {
        for (int x = 0; x < WINDOW_WIDTH; x += 41) ASSERT_EQ(base.pixel(x, y).a, 255) << x << "," << y;
    }
    // Points are chosen so that one element decides the colour. Row 400 misses the horizontal grid
    // lines, and x = 100 misses the vertical ones. The point (152, 850) belongs to white key 23
    // but also lies inside black key 22, which spans 143 to 156, so it would turn dark if black
    // keys were painted into the base.
    struct Case {
        int x, y;
        Rgb color;
        const char* what;
    } cases[] = {
        {5, 5, PANEL_COLOR, "control panel"},
        {5, 355, PANEL_BORDER_COLOR, "panel's last row"},
        {30, 353, VELT_CYAN, "accent rule, first segment"},
        {1370, 354, VELT_MAGENTA, "accent rule, last segment"},
        {100, 400, VISUALIZER_COLOR, "falling-notes area"},
        {172, 400, GRID_COLOR, "grid on C1"},
        {100, 665, GRID_COLOR, "grid one second up"},
        {20 + 170, 220, PANEL_BORDER_COLOR, "playlist label divider"},
        {20 + 170, 160, PANEL_BORDER_COLOR, "file row divider"},
        {20 + 170, 320, PANEL_BORDER_COLOR, "controls row divider"},
        {100, 202, PANEL_BORDER_COLOR, "playlist frame top"},
        {100, 250, PANEL_COLOR, "inside playlist frame"},
        {139, 950, WHITE_KEY_COLOR, "white key 21"},
        {128, 950, Rgb{50, 50, 50}, "white key outline"},
        {152, 850, WHITE_KEY_COLOR, "base holds no black keys"},
    };
    for (const Case& c : cases) EXPECT_EQ(rgb_at(base, c.x, c.y), c.color) << c.what;
}

// The overlay has the window's size, so its pixels use the same coordinates as the base and it
// needs no offset when laid on top. Outside the black keys its alpha must be 0, or it would hide
// the scene beneath.
TEST_F(StaticScene, OverlayHoldsOnlyTheBlackKeys) {
    const Picture& overlay = scene.black_keyboard_overlay;
    ASSERT_EQ(overlay.width(), WINDOW_WIDTH);
    ASSERT_EQ(overlay.height(), WINDOW_HEIGHT);
    EXPECT_EQ(overlay.pixel(150, 850), Rgba(BLACK_KEY_COLOR));        // inside key 22
    EXPECT_EQ(overlay.pixel(143, 850), Rgba(0, 0, 0, 255));            // its outline
    EXPECT_EQ(overlay.pixel(150, 930), Rgba(0, 0, 0, 255));            // bottom row 820 + 110
    EXPECT_EQ(overlay.pixel(150, 931).a, 0);                           // below the key
    EXPECT_EQ(overlay.pixel(139, 950).a, 0);                           // white key
    EXPECT_EQ(overlay.pixel(700, 400).a, 0);                           // falling-notes area
    // Every black key is opaque at its centre.
    const KeyRects rects = build_keyboard_rects(layout.white_keys, layout.black_keys, KEYBOARD_X);
    for (const auto& [note, key] : rects) {
        // White keys are skipped because the overlay leaves them out.
        if (!key.black) continue;
        EXPECT_EQ(overlay.pixel(key.rect.center_x(), key.rect.center_y()), Rgba(BLACK_KEY_COLOR))
            << note;
    }
}

}  // namespace
}  // namespace arvolin
