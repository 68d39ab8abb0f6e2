// The recognized score view drawn into an offscreen picture: geometry, hit regions and probed
// pixels of a fixed score in the 521-pixel panel of the score tab at 1600 x 980.
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "render/drawing_kit.h"
#include "render/staff.h"
#include "render/text.h"
#include "sheet/manager/review_score_view.h"

namespace arvolin {
namespace {

constexpr Rect PANEL{20, 191, 1153, 521};
constexpr Rgb TREBLE{44, 220, 255};

bool near(Rgba pixel, Rgb color, int tolerance = 40) {
    return std::abs(pixel.r - color.r) <= tolerance && std::abs(pixel.g - color.g) <= tolerance &&
           std::abs(pixel.b - color.b) <= tolerance;
}

ScoreNote make_note(std::int64_t id, int pitch, std::int64_t start, std::int64_t length, std::int64_t staff = 1,
                    const char* type = "quarter") {
    ScoreNote note;
    note.note_id = id;
    note.note = pitch;
    note.start_tick = start;
    note.end_tick = start + length;
    note.staff = staff;
    note.notated_type = type;
    return note;
}

ArvolinScore make_score(std::vector<ScoreNote> notes) {
    ArvolinScore score;
    score.notes = std::move(notes);
    return review_prepare_score(score);
}

class ReviewScoreView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(TTF_Init(), 0);
        tiny = std::make_unique<Font>("Arial", 13);
        header = std::make_unique<Font>("Arial", 18);
        detail = std::make_unique<Font>("Arial", 17);
    }
    static void TearDownTestSuite() {
        clear_text_cache();
        tiny.reset();
        header.reset();
        detail.reset();
        TTF_Quit();
    }
    std::vector<ReviewHitRegion> draw(Picture& picture, const ArvolinScore& score, double view = 0.0,
                                      std::optional<std::int64_t> selected = std::nullopt) {
        picture.fill(BACKGROUND_COLOR);
        return draw_review_recognized_score(picture, PANEL, score, view, 1.0, selected, {*tiny, *header, *detail});
    }
    static inline std::unique_ptr<Font> tiny, header, detail;
};

TEST(ReviewScoreGeometry, StaffSpacingAndTopsFollowThePanelHeight) {
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    EXPECT_EQ(v.spacing, 10);
    EXPECT_EQ(v.treble_top, PANEL.y + 119);
    EXPECT_EQ(v.bass_top, PANEL.y + 307);
    EXPECT_EQ(review_vertical_geometry({0, 0, 800, 900}).spacing, 16);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    EXPECT_EQ(h.staff_left, 94);
    EXPECT_EQ(h.note_left, 132);
    EXPECT_EQ(h.note_right, PANEL.right() - 50);
}

TEST(ReviewScoreGeometry, VisibleBeatsAndTheirLabel) {
    const ArvolinScore score = make_score({make_note(1, 60, 0, 480 * 40)});
    const struct {
        double zoom;
        const char* label;
    } cases[] = {{1.0, "12"}, {1.75, "6.85714"}, {2.5, "4.8"}, {0.5, "24"}};
    for (const auto& c : cases) {
        EXPECT_EQ(review_general_number(review_tick_window(score, 0, c.zoom).beats_visible), c.label) << c.zoom;
    }
    // At 0 the window holds the first 6 beats across the whole band; the playhead is at note left.
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    EXPECT_EQ(w.start, 0);
    EXPECT_EQ(w.end, 6 * 480);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    EXPECT_EQ(review_x_for_tick(w, h, 0), h.note_left);
}

TEST(ReviewScoreGeometry, DragAndClickMapping) {
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    ScoreNote e4 = make_note(1, 64, 0, 480);
    EXPECT_EQ(review_pitch_from_drag_y(e4, v.treble_bottom() - 10, PANEL), 67);  // one line up: G4
    ScoreNote cs4 = make_note(1, 61, 0, 480);
    cs4.step = "C";
    cs4.alter = 1;
    EXPECT_EQ(review_pitch_from_drag_y(cs4, v.treble_bottom(), PANEL), 65);  // E line + sharp: F4
    EXPECT_EQ(review_staff_from_click_y(v.treble_top - 14, PANEL), 1);
    EXPECT_EQ(review_staff_from_click_y(v.bass_bottom() + 14, PANEL), 2);
    // Between the staves, more than 1.5 spacings from both.
    EXPECT_EQ(review_staff_from_click_y((v.treble_bottom() + v.bass_top) / 2.0, PANEL), std::nullopt);
}

TEST_F(ReviewScoreView, HitRegionsCoverEveryVisibleHeadAndFindTheTopOne) {
    const ArvolinScore score = make_score({make_note(1, 60, 0, 480), make_note(2, 81, 960, 480),
                                           make_note(3, 43, 480, 480, 2), make_note(4, 72, 480 * 30, 480)});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 3u);  // the note at beat 30 lies outside the window
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    for (const ReviewHitRegion& region : regions) {
        const int bottom = region.note.staff == 1 ? v.treble_bottom() : v.bass_bottom();
        const int cx = nearest_int(review_x_for_tick(w, h, region.note.start_tick));
        const int step = _staff_diatonic_number(region.note.note) - _staff_diatonic_number(region.note.staff == 1 ? 64 : 43);
        const int cy = nearest_int(bottom - step * 5.0);
        EXPECT_TRUE(region.rect.contains(cx, cy)) << region.note.note_id;
        EXPECT_GE(region.rect.w, 19 + 12);
        const ReviewHitRegion* hit = find_review_hit(regions, cx, cy);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->note.note_id, region.note.note_id);
        EXPECT_TRUE(near(picture.pixel(cx, cy), region.note.staff == 1 ? TREBLE : Rgb{57, 148, 255}));
    }
    EXPECT_EQ(find_review_hit(regions, PANEL.x + 5, PANEL.y + 5), nullptr);
}

TEST_F(ReviewScoreView, LedgerLinesOnlyBeyondTheStaff) {
    // C4 two steps below the treble staff, A5 at step 10 above it, D4 just below (no ledger line).
    const ArvolinScore score =
        make_score({make_note(1, 60, 0, 480), make_note(2, 81, 960, 480), make_note(3, 62, 1920, 480)});
    Picture picture(1600, 980);
    draw(picture, score);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    auto ledger_at = [&](std::int64_t tick, int y) {
        const int x = nearest_int(review_x_for_tick(w, h, tick)) - 11;  // left of the head, on the ledger
        return near(picture.pixel(x, y), REVIEW_LEDGER_COLOR, 10);
    };
    EXPECT_TRUE(ledger_at(0, v.treble_bottom() + 10));
    EXPECT_FALSE(ledger_at(0, v.treble_bottom() + 20));
    EXPECT_TRUE(ledger_at(960, v.treble_top - 10));
    EXPECT_FALSE(ledger_at(960, v.treble_top - 20));
    EXPECT_FALSE(ledger_at(1920, v.treble_bottom() + 10));
}

TEST_F(ReviewScoreView, AStrayContinueGetsAFlagWhileBeginEndIsBeamed) {
    auto eighth = [](std::int64_t id, std::int64_t start, const char* beam) {
        ScoreNote note = make_note(id, 64, start, 240, 1, "eighth");
        note.stem = "up";
        ScoreBeam first;
        first.type = beam;
        note.beams.push_back(first);
        return note;
    };
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const int stem_length = 32;
    auto stem_x_of = [&](const ArvolinScore& score, std::int64_t tick) {
        const int cx = nearest_int(review_x_for_tick(review_tick_window(score, 0, 1.0), h, tick));
        return cx - 19 / 2 + 19;  // head right
    };
    const int end_y = v.treble_bottom() - stem_length;

    const ArvolinScore stray = make_score({eighth(1, 0, "continue")});
    Picture a(1600, 980);
    draw(a, stray);
    const int sx = stem_x_of(stray, 0);
    EXPECT_TRUE(near(a.pixel(sx, end_y + 2), TREBLE, 60));           // its own stem
    EXPECT_TRUE(near(a.pixel(sx + 6, end_y + 3), TREBLE, 80));       // and its flag

    const ArvolinScore beamed = make_score({eighth(1, 0, "begin"), eighth(2, 240, "end")});
    Picture b(1600, 980);
    draw(b, beamed);
    const int x0 = stem_x_of(beamed, 0), x1 = stem_x_of(beamed, 240);
    EXPECT_TRUE(near(b.pixel((x0 + x1) / 2, end_y), TREBLE, 60));   // the primary beam between the stems
    EXPECT_FALSE(near(b.pixel(x1 + 6, end_y + 3), TREBLE, 80));      // no flag on the last one
}

TEST_F(ReviewScoreView, SelectedNoteGetsACyanRing) {
    const ArvolinScore score = make_score({make_note(1, 71, 0, 480)});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score, 0, 1);
    ASSERT_EQ(regions.size(), 1u);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const int cx = review_score_horizontal_geometry(PANEL).note_left;
    const int cy = v.treble_top + 2 * v.spacing;  // B4 on the middle line
    bool ring = false;
    for (int dx = 12; dx <= 15; ++dx) ring = ring || near(picture.pixel(cx + dx, cy), VELT_CYAN, 50);
    EXPECT_TRUE(ring);
}

TEST_F(ReviewScoreView, AnEmptyWindowHasNoHitRegions) {
    const ArvolinScore score = make_score({make_note(1, 60, 480 * 40, 480)});
    Picture picture(1600, 980);
    EXPECT_TRUE(draw(picture, score).empty());
    EXPECT_TRUE(draw(picture, make_score({})).empty());
}

}  // namespace
}  // namespace arvolin
