// The timeline scrubber and the playlist panel: time text, bar maths, entry layout and pixels.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/palette.h"
#include "render/panels.h"
#include "render/support/pixels.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

using testing::rgb_at;

// File names count from 1 while indices count from 0: index 3 is "song 4.mid". With n = 0 the list
// is empty.
std::vector<std::string> playlist_of(int n) {
    std::vector<std::string> list;
    for (int i = 0; i < n; ++i) list.push_back("/music/song " + std::to_string(i + 1) + ".mid");
    return list;
}

// Scans row by row and stops at the first hit; right() and bottom() are themselves outside the
// area. The match is exact, so the blended edge pixels of smoothed text do not count, and finding
// a text colour takes at least one fully covered pixel.
bool has_color_in(const Picture& p, const Rect& area, Rgb color) {
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            if (rgb_at(p, x, y) == color) return true;
        }
    }
    return false;
}

TEST(TimelineTime, Format) {
    // Rounding to tenths comes before the split into minutes and seconds, so it can carry: 59.96
    // becomes 60.0 and shows as 1:00.0, never 0:60.0. Minutes keep counting past an hour, as in
    // 60:00.0. Negative values and NaN show as zero.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{-2, "0:00.0"},      {0, "0:00.0"},        {59.94, "0:59.9"},
                 {59.96, "1:00.0"},   {3599.96, "60:00.0"}, {65.34, "1:05.3"},
                 {600, "10:00.0"},    {9.99, "0:10.0"},     {0.04, "0:00.0"},
                 {125.0, "2:05.0"},   {-1e300, "0:00.0"},   {std::nan(""), "0:00.0"}};
    for (const Case& c : cases) EXPECT_EQ(format_timeline_time(c.seconds), c.text) << c.seconds;
    // Absurd lengths still give a plain M:SS.s text.
    const std::string huge = format_timeline_time(1e300);
    EXPECT_NE(huge.find(':'), std::string::npos);
    // Infinity must give the same text as 1e300, which means that both end at one upper limit.
    EXPECT_EQ(format_timeline_time(std::numeric_limits<double>::infinity()), huge);
}

TEST(TimelineTime, FromBarPosition) {
    const Rect bar{470, 401, 555, 8};
    // The time is the pointer's share of the bar's width multiplied by the length: (747.5 - 470) /
    // 555 x 120 = 60. Positions left or right of the bar are held to 0 and the full length. A
    // length of zero or less, or a bar of zero width, gives 0 instead of a division by zero.
    struct Case {
        double x;
        Rect bar;
        double length;
        double time;
    } cases[] = {{400, bar, 120, 0.0},   {470, bar, 120, 0.0},  {1025, bar, 120, 120.0},
                 {2000, bar, 120, 120.0}, {747.5, bar, 120, 60.0}, {600, bar, 0, 0.0},
                 {600, bar, -5, 0.0},    {600, {470, 401, 0, 8}, 120, 0.0}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(timeline_time_from_x(c.x, c.bar, c.length), c.time) << c.x;
    }
}

// Arguments are playback, view, length and follow. Times are held between 0 and the length before
// they are formatted: playback 75 of 60 shows 1:00.0, view -3 shows 0:00.0, and with length 0
// everything is zero. The view time appears in free view alone, since in follow mode the 30 passed
// here is left out.
TEST(TimelineCaption, TextsForBothModes) {
    EXPECT_EQ(timeline_caption_text(5, 30, 60, true), "FOLLOW PLAYBACK   Playback 0:05.0 / 1:00.0");
    EXPECT_EQ(timeline_caption_text(5, 30, 60, false),
              "FREE VIEW   Playback 0:05.0 / 1:00.0   |   View 0:30.0");
    EXPECT_EQ(timeline_caption_text(75, -3, 60, false),
              "FREE VIEW   Playback 1:00.0 / 1:00.0   |   View 0:00.0");
    EXPECT_EQ(timeline_caption_text(12, 12, 0, true), "FOLLOW PLAYBACK   Playback 0:00.0 / 0:00.0");
}

TEST(PlaylistLayout, ShownIndices) {
    // At most six entries are shown, with two before the current one where possible. The first
    // index is current - 2, held between 0 and count - 6: for 20 entries and current 10 it is 8,
    // while for 7 entries and current 6 the value 4 is pulled back to 1 so that the window stays
    // full. Out-of-range values such as -1 and 100 land at the nearest end.
    struct Case {
        int count, current;
        std::vector<int> shown;
    } cases[] = {
        {7, 0, {0, 1, 2, 3, 4, 5}},  {7, 3, {1, 2, 3, 4, 5, 6}},  {7, 6, {1, 2, 3, 4, 5, 6}},
        {7, -1, {0, 1, 2, 3, 4, 5}}, {7, 100, {1, 2, 3, 4, 5, 6}}, {3, 2, {0, 1, 2}},
        {0, -1, {}},                 {6, 5, {0, 1, 2, 3, 4, 5}},  {20, 10, {8, 9, 10, 11, 12, 13}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visible_playlist_indices(playlist_of(c.count), c.current), c.shown)
            << c.count << " " << c.current;
    }
}

// Entries fill the left column first, three rows 24 pixels apart (213, 237, 261). The remove box
// starts 4 pixels after the entry: 204 + 515 + 4 = 723, and 795 + 515 + 4 = 1314 in the second
// column.
TEST(PlaylistLayout, EntryRectangles) {
    const auto four = get_playlist_item_rects(playlist_of(4), 0);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0], (PlaylistItemRect{{204, 213, 515, 18}, {723, 213, 54, 18}, 0}));
    EXPECT_EQ(four[1].entry_rect, (Rect{204, 237, 515, 18}));
    EXPECT_EQ(four[2].entry_rect, (Rect{204, 261, 515, 18}));
    // The fourth entry opens the second column at the top.
    EXPECT_EQ(four[3], (PlaylistItemRect{{795, 213, 515, 18}, {1314, 213, 54, 18}, 3}));
    // Entries stay inside the panel row.
    for (const auto& item : get_playlist_item_rects(playlist_of(9), 4)) {
        // The remove box is the rightmost part of an entry, so checking its right edge covers the
        // entry box too.
        EXPECT_LE(item.remove_rect.right(), PLAYLIST_PANEL_RECT.right() - 12);
        EXPECT_LE(item.entry_rect.bottom(), PLAYLIST_PANEL_RECT.bottom());
    }
    // Three entries leave the second column empty; the indices follow the shown ones.
    const auto three = get_playlist_item_rects(playlist_of(3), 1);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& item : three) EXPECT_EQ(item.entry_rect.x, 204);
    const auto shifted = get_playlist_item_rects(playlist_of(9), 8);
    // The index refers to the whole playlist, not to the place on screen. With 9 entries and
    // current 8 the window starts at 9 - 6 = 3, so the first rectangle carries index 3.
    EXPECT_EQ(shifted.front().index, 3);
    EXPECT_EQ(shifted.back().index, 8);
    EXPECT_TRUE(get_playlist_item_rects({}, -1).empty());
}

TEST(PlaylistLayout, LabelsAndCounter) {
    // 120 entries, so that index 99 exists and gives a three-digit number; shorter numbers are
    // padded to two digits.
    std::vector<std::string> list = playlist_of(120);
    list[99] = "/music/Etude.mid";
    EXPECT_EQ(playlist_entry_label(list, 0), "01. song 1.mid");
    EXPECT_EQ(playlist_entry_label(list, 99), "100. Etude.mid");
    // Longer than 38 characters: the first 35 and "...".
    list[1] = "/music/" + std::string(40, 'x') + ".mid";
    // The number counts towards the limit: "02. " takes 4 of the 35 kept characters, which leaves
    // 31 for the name.
    EXPECT_EQ(playlist_entry_label(list, 1), "02. " + std::string(31, 'x') + "...");
    list[2] = "/music/" + std::string(30, 'y') + ".mid";  // exactly 38 with its number
    EXPECT_EQ(playlist_entry_label(list, 2), "03. " + std::string(30, 'y') + ".mid");
    // The cut counts characters, never bytes: a name of two-byte letters is cut whole.
    std::string accented;
    // Each letter is two bytes. A cut after 35 bytes would leave 31 for the letters, fifteen and a
    // half of them, and the result would no longer be valid UTF-8. Cut by characters, the label
    // has 38 of them in 4 + 62 + 3 = 69 bytes.
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";  // é
    list[3] = "/music/" + accented + ".mid";
    const std::string cut = playlist_entry_label(list, 3);
    EXPECT_TRUE(utf8_valid(cut));
    EXPECT_EQ(utf8_length(cut), 38u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    list[4] = "/music/\xF0\x9F\x8E\xB9 piano.mid";  // a four-byte character, short enough
    EXPECT_EQ(playlist_entry_label(list, 4), "05. \xF0\x9F\x8E\xB9 piano.mid");

    EXPECT_EQ(playlist_counter_text({}, -1), "0 / 0");
    EXPECT_EQ(playlist_counter_text(playlist_of(7), 2), "3 / 7");
    // The counter shows current + 1, and 0 when no valid entry is current. Both -1 and 7, one past
    // the last index of seven entries, count as none.
    EXPECT_EQ(playlist_counter_text(playlist_of(7), -1), "0 / 7");
    EXPECT_EQ(playlist_counter_text(playlist_of(7), 7), "0 / 7");
}

class PanelPixels : public ::testing::Test {
protected:
    // The fonts are loaded once for the whole suite and shared, as the tests just draw with them.
    // They are released after its last test instead of at program exit.
    static void SetUpTestSuite() {
        font = std::make_unique<Font>("Arial", 15);
        tiny = std::make_unique<Font>("Arial", 13);
    }
    static void TearDownTestSuite() {
        font.reset();
        tiny.reset();
    }
    // Runs before each test and is also called by hand in tests that draw twice. Without that
    // refill, pixels of the first drawing could satisfy or spoil the checks on the second.
    void SetUp() override {
        surface = Picture(WINDOW_WIDTH, WINDOW_HEIGHT);
        surface.fill(VISUALIZER_COLOR);
    }
    void scrub(double playback, double view, double length, bool follow) {
        draw_timeline_scrubber(surface, TIMELINE_PANEL_RECT, TIMELINE_BAR_RECT, playback, view,
                               length, follow, *tiny);
    }
    static std::unique_ptr<Font> font;
    static std::unique_ptr<Font> tiny;
    Picture surface;
};
// Static members declared in the class need a definition outside it. The pointers stay null until
// SetUpTestSuite fills them.
std::unique_ptr<Font> PanelPixels::font;
std::unique_ptr<Font> PanelPixels::tiny;

TEST_F(PanelPixels, ScrubberWithoutSongHasNoKnob) {
    scrub(0, 0, 0, true);
    const Rect bar = TIMELINE_BAR_RECT;
    EXPECT_EQ(rgb_at(surface, bar.x + 20, bar.center_y()), BUTTON_DISABLED_COLOR);
    EXPECT_EQ(rgb_at(surface, bar.x + 200, bar.y), BUTTON_BORDER_COLOR);
    // The area reaches 8 pixels beyond the bar on all sides, so a knob sitting at the very start,
    // half outside the bar, would be found as well. It must stay clear of the caption, which uses
    // STATUS_COLOR too in follow mode.
    EXPECT_FALSE(has_color_in(surface, {bar.x - 8, bar.y - 8, bar.w + 16, bar.h + 16}, STATUS_COLOR));
    EXPECT_FALSE(has_color_in(surface, {bar.x - 8, bar.y - 8, bar.w + 16, bar.h + 16},
                              BUTTON_ACTIVE_COLOR));
    // The caption is drawn in the follow colour above the bar.
    EXPECT_TRUE(has_color_in(surface, {bar.x, TIMELINE_PANEL_RECT.y + 5, 200, tiny->height()},
                             STATUS_COLOR));
    // Translucent panel over the falling-notes area, with its outline.
    const Rgb inside = rgb_at(surface, 30, 390);
    // The two checks work together: the colour is no longer the background's, yet its red is
    // within 2 of the panel's, so the panel is blended on with little of the background showing
    // through.
    EXPECT_NE(inside, VISUALIZER_COLOR);
    EXPECT_NEAR(inside.r, PANEL_COLOR.r, 2);
    EXPECT_EQ(rgb_at(surface, 300, TIMELINE_PANEL_RECT.y), PANEL_BORDER_COLOR);
}

TEST_F(PanelPixels, ScrubberPlayedPartKnobAndViewMarker) {
    const Rect bar = TIMELINE_BAR_RECT;
    scrub(30, 90, 120, false);
    const int knob = bar.x + 139;  // nearest(555 x 0.25) = 139
    // Sample points keep their distance from the knob at 139: 60 is well inside the played part,
    // and 30 pixels past the knob is the part still to come.
    EXPECT_EQ(rgb_at(surface, bar.x + 60, bar.center_y()), BUTTON_ACTIVE_COLOR);
    EXPECT_EQ(rgb_at(surface, knob, bar.center_y()), STATUS_COLOR);
    EXPECT_EQ(rgb_at(surface, knob + 30, bar.center_y()), BUTTON_DISABLED_COLOR);
    const int view = bar.x + 416;  // nearest(555 x 0.75) = 416
    EXPECT_EQ(rgb_at(surface, view, bar.center_y()), WARNING_COLOR);
    // The view marker is taller than the bar, so it is checked above and below it as well.
    EXPECT_EQ(rgb_at(surface, view, bar.y - 5), WARNING_COLOR);
    EXPECT_EQ(rgb_at(surface, view, bar.bottom() + 4), WARNING_COLOR);
    EXPECT_TRUE(has_color_in(surface, {bar.x, TIMELINE_PANEL_RECT.y + 5, 120, tiny->height()},
                             WARNING_COLOR));

    // Following: no view marker. Beyond the end: knob at the bar's right end.
    SetUp();
    // Playback 500 of 120 is held to the full length. The view time 90 is still passed, and would
    // put a marker at bar.x + 416 if follow mode did not suppress it; the last check covers the
    // height such a marker takes up.
    scrub(500, 90, 120, true);
    EXPECT_EQ(rgb_at(surface, bar.right(), bar.center_y()), STATUS_COLOR);
    EXPECT_EQ(rgb_at(surface, bar.right() - 20, bar.center_y()), BUTTON_ACTIVE_COLOR);
    EXPECT_FALSE(has_color_in(surface, {bar.x, bar.y - 6, bar.w, bar.h + 12}, WARNING_COLOR));
}

TEST_F(PanelPixels, PlaylistEntriesAndHover) {
    const auto list = playlist_of(7);
    // With seven entries and current 3 the window starts at index 1, so rects[i] belongs to
    // playlist index i + 1 throughout this test.
    const auto rects = get_playlist_item_rects(list, 3);
    // Pointer over the Remove box of the first shown entry (index 1).
    const Rect remove = rects[0].remove_rect;
    const auto drawn =
        draw_playlist_panel(surface, *font, *tiny, {remove.x + 3, remove.y + 3}, list, 3);
    // The panel returns the rectangles it drew, and they must equal those computed separately from
    // the same list and current index.
    EXPECT_EQ(drawn, rects);
    // Samples near the top right corner, inside the outline and away from the label, which starts
    // at the left.
    const auto fill_of = [&](const Rect& r) { return rgb_at(surface, r.right() - 3, r.y + 2); };
    EXPECT_EQ(fill_of(rects[2].entry_rect), BUTTON_ACTIVE_COLOR);  // current (index 3)
    EXPECT_EQ(fill_of(rects[1].entry_rect), BUTTON_COLOR);
    EXPECT_EQ(rgb_at(surface, remove.x + 3, remove.y + 3), REMOVE_BUTTON_HOVER_COLOR);
    // Hover is decided per box: the neighbour's remove box keeps its normal colour.
    EXPECT_EQ(rgb_at(surface, rects[1].remove_rect.x + 3, rects[1].remove_rect.y + 3),
              REMOVE_BUTTON_COLOR);
    EXPECT_EQ(rgb_at(surface, remove.x + 20, remove.y), BUTTON_BORDER_COLOR);
    // Labels in the text colour.
    EXPECT_TRUE(has_color_in(surface, {rects[1].entry_rect.x + 5, rects[1].entry_rect.y + 1, 60, 15},
                             TEXT_COLOR));
    // Hovering an entry that is not current.
    SetUp();
    // rects[4] is index 5, in the second column. The pointer is 10 pixels inside the entry's right
    // edge, so it is not over the remove box, which begins 4 pixels beyond that edge.
    const Rect hover = rects[4].entry_rect;
    draw_playlist_panel(surface, *font, *tiny, {hover.right() - 10, hover.y + 5}, list, 3);
    EXPECT_EQ(fill_of(hover), BUTTON_HOVER_COLOR);
    // The heading and the counter.
    EXPECT_TRUE(has_color_in(surface, {32, 210, 80, font->height()}, MUTED_TEXT_COLOR));
    // Heading and counter sit one above the other, left of the divider at x = 190, so entry labels
    // cannot supply these colours.
    EXPECT_TRUE(has_color_in(surface, {32, 233, 90, font->height()}, STATUS_COLOR));
}

TEST_F(PanelPixels, EmptyPlaylistShowsHint) {
    const auto drawn = draw_playlist_panel(surface, *font, *tiny, {0, 0}, {}, -1);
    EXPECT_TRUE(drawn.empty());
    EXPECT_TRUE(has_color_in(surface, {204, 237, 300, tiny->height()}, MUTED_TEXT_COLOR));
    // The area spans both columns and all three rows, from 204 to 1314 + 54 = 1368 and from 213 to
    // 261 + 18 = 279, so an entry box in the normal colour would be found in any slot.
    EXPECT_FALSE(has_color_in(surface, {204, 213, 1164, 66}, BUTTON_COLOR));
}

}  // namespace
}  // namespace arvolin
