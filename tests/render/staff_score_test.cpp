// The score view's engraved notation by pixels: a short two-clef passage (a chord, a dotted
// quarter, a down-stem eighth and a beamed sixteenth pair) drawn with the Advanced switch on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/note_index.h"
#include "render/staff_views.h"
#include "render/support/pixels.h"

namespace arvolin {
namespace {

using testing::KEYBOARD_X;
using testing::KEYBOARD_W;

constexpr Rect PANEL{86, 500, 1228, 261};  // the main window's compact staff
constexpr int TPB = 480;
constexpr double QUARTER_SECONDS = 0.5;
// With the upcoming preview off, heads, stems and flags of notes not sounding take this colour.
constexpr Rgba INK(STAFF_SCORE_INACTIVE_COLOR, 255);

PlayerNote note_at(int pitch, int start_tick, int length_ticks) {
    PlayerNote n;
    n.note = pitch;
    n.start_tick = start_tick;
    n.end_tick = start_tick + length_ticks;
    n.start = start_tick * QUARTER_SECONDS / TPB;
    n.end = n.end_tick * QUARTER_SECONDS / TPB;
    n.velocity = 90;
    return n;
}

class EngravedScore : public ::testing::Test {
protected:
    void SetUp() override {
        notes_ = {
            note_at(72, 240, 480), note_at(76, 240, 480), note_at(79, 240, 480),  // C5 E5 G5 chord, quarters
            note_at(48, 480, 120), note_at(50, 600, 120),                         // C3 D3 sixteenths
            note_at(74, 720, 720),                                                // D5 dotted quarter
            note_at(77, 1440, 240),                                               // F5 eighth
        };
        std::stable_sort(notes_.begin(), notes_.end(), [](const PlayerNote& a, const PlayerNote& b) {
            return std::tie(a.start, a.track_index, a.note) < std::tie(b.start, b.track_index, b.note);
        });
        runtime_ = std::make_unique<TrackRuntime>(std::make_shared<const NoteList>(notes_));
        LiveStaffDisplay display;
        display.show_advanced_score = true;
        display.show_beat_grid = false;
        display.show_note_durations = false;
        display.show_upcoming_preview = false;
        display.content_top_offset = 25;
        // Nothing sounds at 0 s: every head is drawn in the same ink, all upcoming.
        draw_score_timeline_grand_staff(surface_, PANEL, runtime_.get(), 0.0, {}, StaffFonts{tiny_, header_, detail_},
                                        "compact", KEYBOARD_X, KEYBOARD_W, {}, display);
        geometry_ = score_staff_geometry(PANEL, "compact", KEYBOARD_X, KEYBOARD_W, 1.0, 25);
        frame_ = make_score_timeline_frame(PANEL, KEYBOARD_X, KEYBOARD_W, geometry_.notation_scale, 0.0, 1.0);
    }

    int head_x(const PlayerNote& n) const { return frame_.score_time_to_x(n.start); }
    // The head's centre row: steps above the bottom line of its staff at half a line spacing each.
    int head_y(int pitch) const {
        const StaffClef clef = _staff_clef_for_note(pitch, NoteHand::none);
        const int bottom_note = clef == StaffClef::treble ? 64 : 43;
        const int step = _staff_diatonic_number(pitch) - _staff_diatonic_number(bottom_note);
        return nearest_int(geometry_.bottom_line_for(clef) - step * (geometry_.line_spacing / 2.0));
    }
    // Rows of the longest run of ink in a column within top..bottom, as (first, last).
    std::pair<int, int> ink_run(int x, int top, int bottom) const {
        std::pair<int, int> best{0, -1};
        for (int y = top; y <= bottom;) {
            if (surface_.pixel(x, y) != INK) {
                ++y;
                continue;
            }
            const int first = y;
            while (y <= bottom && surface_.pixel(x, y) == INK) ++y;
            if (y - first > best.second - best.first + 1) best = {first, y - 1};
        }
        return best;
    }
    int ink_in(const Rect& box) const {
        int count = 0;
        for (int y = box.y; y < box.y + box.h; ++y) {
            for (int x = box.x; x < box.x + box.w; ++x) count += surface_.pixel(x, y) == INK;
        }
        return count;
    }
    const PlayerNote& find(int pitch) const {
        return *std::find_if(notes_.begin(), notes_.end(), [pitch](const PlayerNote& n) { return n.note == pitch; });
    }

    Font tiny_{"Arial", 13};
    Font header_{"Arial", 18};
    Font detail_{"Arial", 15};
    NoteList notes_;
    std::unique_ptr<TrackRuntime> runtime_;
    Picture surface_{1400, 1000};
    StaffViewGeometry geometry_;
    ScoreTimelineFrame frame_;
};

TEST_F(EngravedScore, EachHeadSitsOnTheRowOfItsPitch) {
    // The filled head's inner ink is 6 rows high, centred on the head's row.
    for (int pitch : {72, 76, 79, 48, 50, 74, 77}) {
        const PlayerNote& n = find(pitch);
        const int x = head_x(n);
        const int y = head_y(pitch);
        const auto [first, last] = ink_run(x, y - 6, y + 6);
        ASSERT_LE(first, last) << "no head of " << pitch << " at x " << x;
        EXPECT_NEAR((first + last) / 2.0, y, 1.0) << pitch;
        EXPECT_LE(last - first + 1, 7) << pitch << ": one head, not two run together";
    }
    // The chord's three heads stand in one column, C5 to G5 a line spacing apart twice over.
    const int chord_x = head_x(find(72));
    EXPECT_EQ(head_x(find(76)), chord_x);
    EXPECT_EQ(head_x(find(79)), chord_x);
    EXPECT_EQ(head_y(72) - head_y(79), 2 * geometry_.line_spacing);
    std::filesystem::create_directories(std::string(ARVOLIN_BINARY_DIR) + "/test-artifacts");
    surface_.save_png(std::string(ARVOLIN_BINARY_DIR) + "/test-artifacts/engraved-score.png");
}

TEST_F(EngravedScore, TheDottedQuarterHasItsDotAndTheOthersNone) {
    const double v = std::max(0.8, geometry_.notation_scale);
    auto dot_centre = [&](int pitch) {
        const int outer_w = std::max(16, nearest_int(16 * v));
        return std::make_pair(head_x(find(pitch)) + outer_w / 2 + std::max(4, nearest_int(4 * v)),
                              head_y(pitch) - std::max(0, nearest_int(v)));
    };
    const auto [dx, dy] = dot_centre(74);
    EXPECT_EQ(surface_.pixel(dx, dy), INK);
    // The quarter chord's top head (its dot place is clear of the stem, which is on the left).
    const auto [qx, qy] = dot_centre(79);
    EXPECT_EQ(ink_in({qx - 1, qy - 1, 3, 3}), 0);
}

TEST_F(EngravedScore, ADownStemEighthHasItsFlagOnTheRightOfTheStemsFoot) {
    // F5 lies above the treble's middle line: the stem goes down on the left of the head, and its
    // flag stands to the right of the stem, as engravers set it for either direction.
    const PlayerNote& eighth = find(77);
    const int x = head_x(eighth);
    const int y = head_y(77);
    const int s = 1;  // scale 1: offset 6, length 28, flag sweep 9 and drop 12
    ASSERT_EQ(geometry_.notation_scale, 1.0);
    const int stem_x = x - std::max(6, 6 * s);
    const int foot = y + std::max(27, 28 * s);
    EXPECT_EQ(surface_.pixel(stem_x, y + 14), INK) << "stem below the head";
    EXPECT_EQ(ink_in({x + 4, y + 6, 6, 8}), 0) << "no stem on the right";
    EXPECT_GT(ink_in({stem_x + 1, foot - 12, 9, 12}), 8) << "the flag rises to the right of the foot";
    EXPECT_EQ(ink_in({stem_x - 12, foot - 12, 10, 14}), 0) << "nothing to the left of the foot";
    // The chord of quarters has a stem but no flag: right of its foot stays clear.
    const int chord_x = head_x(find(72));
    const int chord_foot = head_y(72) + std::max(27, 28 * s);
    EXPECT_EQ(ink_in({chord_x - 6 + 2, chord_foot - 12, 9, 8}), 0);
}

TEST_F(EngravedScore, TheSixteenthPairSharesTwoBeamsAboveUpStems) {
    // C3 and D3 lie on or below the bass middle line: stems up on the right, joined by beams.
    const int x0 = head_x(find(48)) + 6;
    const int x1 = head_x(find(50)) + 6;
    ASSERT_GT(x1 - x0, 20);
    const int middle = (x0 + x1) / 2;
    // Between the stems, above the heads: a primary and a secondary beam, two separate runs.
    const int top = head_y(50) - 40;
    const int bottom = head_y(50) - 15;
    int runs = 0;
    bool in_run = false;
    for (int y = top; y <= bottom; ++y) {
        const bool ink = surface_.pixel(middle, y) == INK;
        runs += ink && !in_run;
        in_run = ink;
    }
    EXPECT_EQ(runs, 2);
    // Beamed notes carry no flags: right of the second stem's top stays clear.
    EXPECT_EQ(ink_in({x1 + 3, top, 10, bottom - top}), 0);
}

}  // namespace
}  // namespace arvolin
