// Keyboard-aligned and score-timeline grand staff: frames, colours, grid, labels, guides,
// empty-song messages and the mode dispatch, on real pictures with real fonts.
#include <gtest/gtest.h>

#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/midi_reader.h"
#include "engine/pitch.h"
#include "engine/support/midi_writer.h"
#include "render/drawing_kit.h"
#include "render/staff_stamp.h"
#include "render/staff_views.h"
#include "render/support/pixels.h"
#include "engine/support/player_notes.h"

namespace arvolin {
namespace {

using test::make_note;

using testing::KEYBOARD_X;
using testing::KEYBOARD_W;

// Both panels are centred on x = 700 and start at y = 500, which is where the expected playhead
// and staff tops come from. Their bottoms are 761 and 814.
constexpr Rect EMBEDDED_COMPACT{86, 500, 1228, 261};
constexpr Rect EMBEDDED_EXPANDED{86, 500, 1228, 314};

// Expected tops are written as panel top, plus header offset, plus the layout's own distance, so a
// failing number shows which part moved. The unknown layout name must behave as compact, and its
// offset of -3 must count as 0.
TEST(StaffGeometry, KeyboardAndScoreLayouts) {
    struct Case {
        bool score;
        std::string_view layout;
        // The third case asks for scale 0.5 but gets 0.75. The spacing 9 x 0.75 = 6.75 gives 7,
        // while the tops 62 x 0.75 = 46.5 and 190 x 0.75 = 142.5 give 46 and 142. The last case
        // doubles everything: spacing 9 to 18, notation 1.45 to 2.9.
        double view_scale, offset;
        int spacing, treble_top, bass_top;
        double notation;
    } cases[] = {
        {false, "compact", 1.0, 25, 7, 500 + 25 + 44, 500 + 25 + 154, 1.0},
        {false, "expanded", 1.0, 25, 9, 500 + 25 + 62, 500 + 25 + 190, 1.45},
        {false, "expanded", 0.5, 0, 7, 500 + 46, 500 + 142, 1.45 * 0.75},  // L stays 0.75
        {false, "bogus", 1.0, -3, 7, 500 + 44, 500 + 154, 1.0},
        {true, "compact", 1.0, 25, 7, 500 + 25 + 29, 500 + 25 + 148, 1.0},
        {true, "expanded", 2.0, 0, 18, 500 + 110, 500 + 370, 2.9},
    };
    for (const Case& c : cases) {
        const StaffViewGeometry g =
            c.score ? score_staff_geometry(EMBEDDED_COMPACT, c.layout, KEYBOARD_X, KEYBOARD_W,
                                           c.view_scale, c.offset)
                    : keyboard_staff_geometry(EMBEDDED_COMPACT, c.layout, KEYBOARD_X, KEYBOARD_W,
                                              c.view_scale, c.offset);
        EXPECT_EQ(g.line_spacing, c.spacing) << c.layout << c.view_scale;
        EXPECT_EQ(g.treble_top, c.treble_top) << c.layout << c.view_scale;
        EXPECT_EQ(g.bass_top, c.bass_top) << c.layout << c.view_scale;
        EXPECT_DOUBLE_EQ(g.notation_scale, c.notation) << c.layout << c.view_scale;
        // The staff's side edges come out the same in each case, so neither layout, scale nor
        // offset may move them.
        EXPECT_EQ(g.staff_left, 128);
        EXPECT_EQ(g.staff_right, 1272);
    }
}

TEST(StaffScoreFrame, TimeToX) {
    // At zoom 1 the window reaches two seconds to each side of the time 10.0, so 8.0 to 12.0 is
    // spread over the columns 136 to 1264. That is 282 pixels per second, with the present at
    // column 700.
    const ScoreTimelineFrame f =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 1.0);
    EXPECT_EQ(f.content_left, 136);
    EXPECT_EQ(f.content_right, 1264);
    EXPECT_EQ(f.playhead_x, 700);
    // One second back is 700 - 282 = 418 and half a second ahead is 700 + 141 = 841. Times beyond
    // the window stick to the nearer content edge, and a time that is not a number falls on the
    // playhead.
    struct Case {
        double t;
        int x;
    } cases[] = {{10.0, 700}, {8.0, 136},  {5.0, 136},    {9.0, 418},
                 {11.0, 982}, {12.0, 1264}, {100.0, 1264}, {std::nan(""), 700},
                 {10.5, 841}, {9.5, 559}};
    for (const Case& c : cases) EXPECT_EQ(f.score_time_to_x(c.t), c.x) << c.t;

    const ScoreTimelineFrame z2 =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 2.0);
    // Zoom divides the two seconds on each side: 2.0 leaves one second, and 0.5 gives four. With
    // 564 pixels per second at zoom 2, half a second ahead lands on 700 + 282 = 982.
    EXPECT_DOUBLE_EQ(z2.window_start, 9.0);
    EXPECT_DOUBLE_EQ(z2.window_end, 11.0);
    EXPECT_EQ(z2.score_time_to_x(10.5), 982);
    const ScoreTimelineFrame z05 =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 0.5);
    EXPECT_DOUBLE_EQ(z05.window_start, 6.0);
    EXPECT_DOUBLE_EQ(z05.window_end, 14.0);

    // Too narrow for the inset: content spans the staff. A panel centred elsewhere clamps the
    // playhead into the content.
    const ScoreTimelineFrame narrow =
        make_score_timeline_frame(Rect{100, 0, 40, 100}, 10.0, 12.0, 1.0, 0.0, 1.0);
    // The staff here is only 12 pixels wide, from 10 to 22. The panel's centre is 120, so the
    // playhead is pulled back to 21, one pixel short of the right edge.
    EXPECT_EQ(narrow.content_left, 10);
    EXPECT_EQ(narrow.content_right, 22);
    EXPECT_EQ(narrow.playhead_x, 21);
    // Expanded: the inset grows with the notation scale.
    const ScoreTimelineFrame wide =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.45, 0.0, 1.0);
    // The inset is 8 pixels at notation scale 1, and 8 x 1.45 = 11.6 rounds to 12.
    EXPECT_EQ(wide.content_left, 128 + 12);
}

TEST(StaffScoreColors, SoundingUpcomingEndedAndPreviewOff) {
    const ScoreTimelineFrame f =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 1.0);
    const TrackColorMap colors{{0, Rgb{0, 100, 200}}};

    // Colours depend on where the note lies against the frame's present, 10.0, and its window, 8.0
    // to 12.0. The notes below differ only in their times, so each change of colour has that one
    // cause.
    ScoreNoteColors c = score_note_colors(
        make_note({.key = 60, .start = 10.0, .end = 11.0, .velocity = 80, .ticks_per_second = 960}), f, true, colors);
    EXPECT_TRUE(c.sounding);  // starts exactly now
    EXPECT_EQ(c.fill, brighten_track_color(Rgb{0, 100, 200}, 0.22));
    EXPECT_EQ(c.outline, STAFF_NOTE_OUTLINE_COLOR);

    c = score_note_colors(make_note({.key = 60, .start = 9.0, .end = 10.0, .velocity = 80, .ticks_per_second = 960}), f,
                          true, colors);
    // Together with the note that starts at 10.0 this fixes the sounding span as including the
    // start and excluding the end. Two notes that follow each other without a gap therefore never
    // light up together.
    EXPECT_FALSE(c.sounding);  // ended exactly now
    EXPECT_EQ(c.fill, STAFF_PREVIEW_RECENT_PAST_COLOR);
    EXPECT_EQ(c.outline, (Rgb{88, 94, 113}));

    c = score_note_colors(make_note({.key = 60, .start = 5.0, .end = 8.0, .velocity = 80, .ticks_per_second = 960}), f,
                          true, colors);
    EXPECT_EQ(c.fill, STAFF_PREVIEW_FAR_PAST_COLOR);  // ended a whole window ago
    EXPECT_EQ(c.outline, (Rgb{45, 47, 66}));

    c = score_note_colors(make_note({.key = 60, .start = 11.0, .end = 12.0, .velocity = 80, .ticks_per_second = 960}),
                          f, true, colors);
    // A start at 11.0 is halfway from the present to the window's end, so the share is 0.5
    // whichever end it is counted from. The power bends it to about 0.607, which makes the red
    // channel 91 + 141 x 0.607 = 176.6, rounded to 177.
    const double p = std::pow(0.5, 0.72);
    EXPECT_EQ(c.fill, (Rgb{nearest_int(91 + (232 - 91) * p), nearest_int(102 + (238 - 102) * p),
                           nearest_int(140 + (255 - 140) * p)}));
    c = score_note_colors(make_note({.key = 60, .start = 12.0, .end = 13.0, .velocity = 80, .ticks_per_second = 960}),
                          f, true, colors);
    // The fade is complete at the window's end. The note at 15.0 below gets the same colour, so
    // the share must be limited there rather than run on past the end colour.
    EXPECT_EQ(c.fill, STAFF_PREVIEW_FAR_FUTURE_COLOR);
    c = score_note_colors(make_note({.key = 60, .start = 15.0, .end = 16.0, .velocity = 80, .ticks_per_second = 960}),
                          f, true, colors);
    EXPECT_EQ(c.fill, STAFF_PREVIEW_FAR_FUTURE_COLOR);

    // This is the halfway note from above with the preview switched off. It now takes a flat
    // colour and a flat outline, with no fade by distance.
    c = score_note_colors(make_note({.key = 60, .start = 11.0, .end = 12.0, .velocity = 80, .ticks_per_second = 960}),
                          f, false, colors);
    EXPECT_EQ(c.fill, STAFF_SCORE_INACTIVE_COLOR);
    EXPECT_EQ(c.outline, STAFF_INACTIVE_OUTLINE_COLOR);
    // A note without an end never sounds.
    c = score_note_colors(make_note({.key = 60, .start = 10.0, .end = 10.0, .velocity = 80, .ticks_per_second = 960}),
                          f, false, colors);
    // Start and end both equal the present, so the start has been reached but the end is no longer
    // ahead.
    EXPECT_FALSE(c.sounding);
}

// Stands in for real font measuring so that widths can be worked out by hand: seven pixels per
// character, so "M1" is 14 wide and "C#4" is 21, both 12 high.
std::pair<int, int> fake_measure(const std::string& text) {
    return {static_cast<int>(text.size()) * 7, 12};
}

// Builds evenly spaced markers whose measure and beat numbers count from 1. With four beats per
// bar, index 5 becomes measure 2, beat 2.
std::vector<BeatMarker> beat_grid(double first, double step, int count, int beats_per_bar = 4) {
    std::vector<BeatMarker> markers;
    for (int i = 0; i < count; ++i) {
        BeatMarker m;
        // Multiplying the step by the index avoids the rounding error that repeated adding would
        // pile up over hundreds of markers.
        m.time = first + i * step;
        m.measure = i / beats_per_bar + 1;
        m.beat = i % beats_per_bar + 1;
        m.is_measure = i % beats_per_bar == 0;
        markers.push_back(m);
    }
    return markers;
}

TEST(StaffScoreGrid, BeatCaptionsNeedRoom) {
    const ScoreTimelineFrame f =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 1.0);
    // 564 px per 2 s: 20 px apart is 0.0709 s.
    const double step = 20.0 / 282.0;
    // The eight markers stand at columns 700, 720 and so on to 840. Measures begin at the first
    // and fifth, columns 700 and 780.
    const std::vector<BeatMarker> markers = beat_grid(10.0, step, 8);
    const ScoreGridPlan plan = plan_score_beat_grid(markers, f, EMBEDDED_COMPACT, 700, fake_measure);
    // Lack of room costs a beat its caption but not its grid line.
    ASSERT_EQ(plan.lines.size(), 8u);
    std::vector<std::string> texts;
    for (const ScoreGridCaption& c : plan.captions) texts.push_back(c.text);
    // Measures always, beats only with room; the last marker always has room.
    EXPECT_EQ(texts, (std::vector<std::string>{"M1", "M2", "4"}));
    for (const ScoreGridCaption& c : plan.captions) EXPECT_EQ(c.rect.y, 700);

    // A quarter of a second is 70.5 pixels here, enough for a caption on each of the 16 markers.
    // The first opens a measure and the second does not, so their colours must differ.
    const std::vector<BeatMarker> roomy = beat_grid(8.0, 0.25, 16);
    const ScoreGridPlan plan2 = plan_score_beat_grid(roomy, f, EMBEDDED_COMPACT, 700, fake_measure);
    EXPECT_EQ(plan2.captions.size(), 16u);
    EXPECT_EQ(plan2.captions[1].color, STAFF_BEAT_GRID_COLOR);
    EXPECT_EQ(plan2.captions[0].color, STAFF_MEASURE_GRID_COLOR);
}

TEST(StaffScoreGrid, WindowEdgesAndTolerance) {
    const ScoreTimelineFrame f =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 1.0);
    // The times sit just to either side of the allowed slack: 5e-8 seconds past an edge still
    // counts as inside, while 1e-6 seconds does not.
    BeatMarker inside_tol, outside;
    inside_tol.time = 8.0 - 5e-8;
    outside.time = 8.0 - 1e-6;
    BeatMarker late;
    late.time = 12.0 + 5e-8;
    BeatMarker nan_time;
    nan_time.time = std::nan("");
    const ScoreGridPlan plan = plan_score_beat_grid({outside, inside_tol, late, nan_time}, f,
                                                    EMBEDDED_COMPACT, 0, fake_measure);
    // Only the two markers within the slack survive. The late one and the one whose time is not a
    // number come last in the list, so neither may disturb those before it.
    ASSERT_EQ(plan.lines.size(), 2u);
    // A marker accepted slightly outside the window is drawn on the edge column itself, not beyond
    // the content.
    EXPECT_EQ(plan.lines[0].x, f.content_left);
    EXPECT_EQ(plan.lines[1].x, f.content_right);
    // Captions stay inside the panel.
    for (const ScoreGridCaption& c : plan.captions) {
        // The markers stand on the content's edges, where a centred caption comes closest to the
        // panel's border. Two pixels of margin must remain on each side.
        EXPECT_GE(c.rect.left(), EMBEDDED_COMPACT.left() + 2);
        EXPECT_LE(c.rect.right(), EMBEDDED_COMPACT.right() - 2);
    }
}

TEST(StaffScoreGrid, CaptionsNeverOverlapAtAnyZoom) {
    for (double zoom : {0.5, 0.75, 1.0, 1.5, 2.0, 2.5}) {
        for (double tempo_step : {0.25, 0.4, 0.5, 0.75}) {
            const ScoreTimelineFrame f = make_score_timeline_frame(
                EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 30.0, zoom);
            // Even the shortest step reaches 399 x 0.25 = 99.75 seconds, so the window around 30.0
            // is filled at each zoom. At zoom 0.5 that window runs from 26 to 34.
            const std::vector<BeatMarker> markers = beat_grid(0.0, tempo_step, 400, 3);
            const ScoreGridPlan plan =
                plan_score_beat_grid(markers, f, EMBEDDED_COMPACT, 0, [](const std::string& t) {
                    return std::make_pair(static_cast<int>(t.size()) * 7, 12);
                });
            for (std::size_t i = 1; i < plan.captions.size(); ++i) {
                // Comparing neighbours is enough as long as the captions come from left to right
                // in the order of their markers.
                EXPECT_FALSE(plan.captions[i].rect.overlaps(plan.captions[i - 1].rect))
                    << zoom << " " << tempo_step << " " << plan.captions[i].text;
            }
        }
    }
}

// A tiny file whose beat grid has a million markers: 32767 ticks per beat, 0.1 s per beat and a
// 1/65536 signature give a beat every 2 ticks (about 6 microseconds).
std::vector<BeatMarker> flooding_beat_markers() {
    namespace mw = arvolin::test;
    // The directory only has to last until the file is read. The markers are returned by value, so
    // nothing refers to it after this function ends.
    mw::TempDir dir;
    // The note that ends at tick 2,000,000 sets the file's length. At two ticks per beat that
    // makes about a million beats, and at 0.1 seconds per 32767 ticks it lasts about 6.1 seconds.
    const mw::MidiWriterTrack track{mw::set_tempo(0, 100000), mw::time_signature(0, 1, 16),
                                    mw::note_on(0, 0, 60), mw::note_off(2'000'000, 0, 60)};
    const auto path = dir.path() / "flood.mid";
    mw::write_bytes(path, mw::build_midi_file(1, 32767, {track}));
    return inspect_midi_file(path).beat_markers;
}

TEST(StaffScoreGrid, AMillionMarkersGiveAtMostOneLinePerColumnAndCaptionsThatClearEachOther) {
    const std::vector<BeatMarker> markers = flooding_beat_markers();
    // Makes sure the file really floods the grid; with few markers the limits below would hold
    // without any thinning.
    ASSERT_GE(markers.size(), 900'000u);
    for (double zoom : {0.5, 1.0, 2.5}) {
        const ScoreTimelineFrame f =
            make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 3.0, zoom);
        const ScoreGridPlan plan = plan_score_beat_grid(markers, f, EMBEDDED_COMPACT, 700, fake_measure);
        ASSERT_FALSE(plan.lines.empty());
        // The content runs from column 136 to 1264 with both ends counted, so 1129 lines is the
        // ceiling. At zoom 1 the four-second window alone holds over 600,000 markers.
        EXPECT_LE(plan.lines.size(), static_cast<std::size_t>(f.content_right - f.content_left + 1)) << zoom;
        for (std::size_t i = 1; i < plan.lines.size(); ++i) {
            // Strictly rising columns also rule out two lines in one column, which the count alone
            // would not show.
            ASSERT_GT(plan.lines[i].x, plan.lines[i - 1].x) << "one line per column, left to right";
        }
        // At zoom 0.5 the window is -1 to 7 seconds and the file covers only about 0 to 6.1, so
        // the edge columns have no marker. The check applies at zoom 1 and 2.5, where markers fill
        // the whole window.
        if (f.window_start >= 0.0 && f.window_end <= markers.back().time) {  // markers edge to edge
            EXPECT_EQ(plan.lines.front().x, f.content_left) << zoom;
            EXPECT_EQ(plan.lines.back().x, f.content_right) << zoom;
        }
        ASSERT_FALSE(plan.captions.empty());
        // With at most 1129 lines this allows no more than about 112 captions, so captions must be
        // thinned far more strongly than lines.
        EXPECT_LT(plan.captions.size(), plan.lines.size() / 10);
        for (std::size_t i = 1; i < plan.captions.size(); ++i) {
            EXPECT_FALSE(plan.captions[i].rect.overlaps(plan.captions[i - 1].rect)) << plan.captions[i].text;
        }
    }
}

TEST(StaffScoreGrid, OnlyTheWindowsMarkersArePlannedAndFewMarkersKeepEveryLine) {
    // 2000 beats 10 ms apart; the window at 10 s (zoom 1: 8..12 s) holds none of them, at 19 s
    // the last 300, fewer than the content has columns, so each keeps its line.
    const std::vector<BeatMarker> markers = beat_grid(0.0, 0.01, 2000);
    // The present is 30.0 here, so the window is 28 to 32 seconds, while the last of the 2000
    // beats falls at 19.99. The plan has to come back empty rather than keep the nearest marker.
    const ScoreTimelineFrame empty =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 30.0, 1.0);
    EXPECT_TRUE(plan_score_beat_grid(markers, empty, EMBEDDED_COMPACT, 0, fake_measure).lines.empty());
    const ScoreTimelineFrame late =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 19.0, 1.0);
    const ScoreGridPlan plan = plan_score_beat_grid(markers, late, EMBEDDED_COMPACT, 0, fake_measure);
    // Beats 10 ms apart are 2.82 pixels apart at this zoom, so no two share a column and none may
    // be merged.
    EXPECT_EQ(plan.lines.size(), 300u);  // 17.00 .. 19.99 s, all below the line limit: none dropped
    // The window around 19.0 opens at 17.0, so the first planned line is beat 1700 and stands on
    // the content's left edge.
    EXPECT_EQ(plan.lines.front().x, late.score_time_to_x(17.0));
}

TEST(StaffLabels, NudgedAroundEachOtherAndTheTitle) {
    const Rect panel = EMBEDDED_COMPACT;
    const Rect title{96, 505, 170, 21};
    // A cluster of neighbouring keys: C4, C#4, D4, D#4, E4 at 11-pixel steps.
    std::vector<StaffLabelEntry> entries;
    // Labels are 14 or 21 pixels wide but their keys are only 11 apart, so centring each one on
    // its key would make neighbours collide.
    for (int i = 0; i < 5; ++i) entries.push_back({600 + 11 * i, 650, 60 + i, Rgb{10, 20, 30}});
    const auto placed = place_keyboard_staff_note_labels(entries, fake_measure, panel, title, 532);
    ASSERT_EQ(placed.size(), 5u);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        // Each pair is compared, not just neighbours, because a nudged label can pass over the
        // next one and land on another.
        for (std::size_t j = i + 1; j < placed.size(); ++j) {
            EXPECT_FALSE(placed[i].rect.overlaps(placed[j].rect)) << i << " " << j;
        }
        EXPECT_FALSE(placed[i].rect.overlaps(title.inflated(8, 2)));
    }
    EXPECT_EQ(placed[0].text, "C4");
    EXPECT_EQ(placed[1].text, "C#4");
    // The first label placed keeps its ideal spot. "C4" is 14 pixels wide, so its left edge is 7
    // pixels left of the key; the later labels have to give way.
    EXPECT_EQ(placed[0].rect.x, 600 - 7);  // unnudged: centred on its key

    // A label near the title is pushed right, off the title guard.
    const auto near_title = place_keyboard_staff_note_labels({{270, 650, 72, Rgb{}}}, fake_measure,
                                                             panel, title, 515);
    ASSERT_EQ(near_title.size(), 1u);
    EXPECT_FALSE(near_title[0].rect.overlaps(title.inflated(8, 2)));
    EXPECT_GT(near_title[0].rect.x, 270 - 7);

    // A head reaching into the header pushes its label sideways.
    const auto high = place_keyboard_staff_note_labels({{700, 532, 100, Rgb{}}}, fake_measure,
                                                       panel, title, 532);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_FALSE(high[0].rect.inflated(3, 2).overlaps(Rect{690, 524, 21, 17}));
}

TEST(StaffLabels, OnePerPitchAndNeverDropped) {
    const Rect panel{0, 0, 400, 100};
    const Rect title{5, 5, 60, 20};
    // The same pitch twice: one label in the later entry's colour.
    const auto one = place_keyboard_staff_note_labels(
        {{200, 80, 60, Rgb{1, 1, 1}}, {200, 80, 60, Rgb{2, 2, 2}}}, fake_measure, panel, title, 40);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].color, (Rgb{2, 2, 2}));
    // Far more labels than room: all are still placed (overlapping), inside the panel.
    std::vector<StaffLabelEntry> crowd;
    // The usable width is 397 - 3 = 394 pixels, which holds at most 28 labels of 14 pixels side by
    // side. Forty therefore cannot all stand clear in one row, and overlap is preferred to losing
    // a name.
    for (int i = 0; i < 40; ++i) crowd.push_back({100 + 3 * i, 90, 40 + i, Rgb{}});
    const auto placed = place_keyboard_staff_note_labels(crowd, fake_measure, panel, title, 40);
    EXPECT_EQ(placed.size(), 40u);
    for (const PlacedStaffLabel& l : placed) {
        EXPECT_GE(l.rect.left(), 3);
        EXPECT_LE(l.rect.right(), 397);
    }
    // With nothing held there is nothing to place, and the call must return an empty list.
    EXPECT_TRUE(place_keyboard_staff_note_labels({}, fake_measure, panel, title, 40).empty());
}

TEST(StaffHits, TopmostRegionWins) {
    PlayerNote a = make_note({.key = 60, .start = 0, .end = 1, .velocity = 80, .ticks_per_second = 960}),
               b = make_note({.key = 62, .start = 0, .end = 1, .velocity = 80, .ticks_per_second = 960});
    // The two boxes share the square from 5 to 10. Regions are listed in drawing order, so the
    // later one is on top and must be found first at (7, 7), while (2, 2) lies in the first one
    // only.
    const std::vector<StaffHitRegion> regions{{Rect{0, 0, 10, 10}, a}, {Rect{5, 5, 10, 10}, b}};
    ASSERT_NE(find_staff_hit(regions, 7, 7), nullptr);
    EXPECT_EQ(find_staff_hit(regions, 7, 7)->note.note, 62);
    EXPECT_EQ(find_staff_hit(regions, 2, 2)->note.note, 60);
    // A point outside all regions gives a null pointer, so callers must test the result before
    // using it.
    EXPECT_EQ(find_staff_hit(regions, 30, 30), nullptr);
}

// ---- drawn panels -------------------------------------------------------------------------

class StaffPanels : public ::testing::Test {
protected:
    // Runs once for the whole suite, because opening fonts and building the keyboard layout for
    // each test would be repeated work. The font library has to be started before the first font
    // is opened.
    static void SetUpTestSuite() {
        ASSERT_EQ(TTF_Init(), 0);
        tiny = std::make_unique<Font>("Arial", 13);
        header = std::make_unique<Font>("Arial", 18);
        detail = std::make_unique<Font>("Arial", 15);
        const KeyboardLayout layout = create_keyboard_layout();
        positions = build_note_positions(layout.white_keys, layout.black_keys);
    }
    static void TearDownTestSuite() {
        // The text cache is emptied while the fonts are still alive, so no cached text outlasts
        // the font it was made with.
        clear_text_cache();
        tiny.reset();
        header.reset();
        detail.reset();
    }
    StaffFonts fonts() const { return {*tiny, *header, *detail}; }
    // Returns a new picture on each call, filled with the opaque background colour. Pixels a panel
    // leaves alone can then be compared with that colour directly.
    static Picture frame() {
        Picture p(1400, 1000);
        p.fill(Rgba(BACKGROUND_COLOR, 255));
        return p;
    }
    // Key positions are relative to the keyboard, so its left edge is added to get a picture
    // column. The note must be one of the keyboard's keys. The result may be fractional and
    // callers round it.
    static double key_center(int note) {
        const NotePosition& p = positions.at(note);
        return KEYBOARD_X + p.x + p.width / 2.0;
    }
    // Pixels in the rectangle close to the colour.
    static int count_near(const Picture& p, const Rect& r, Rgb c, int tolerance = 40) {
        int n = 0;
        for (int y = r.y; y < r.bottom(); ++y) {
            for (int x = r.x; x < r.right(); ++x) {
                const Rgba px = p.pixel(x, y);
                if (std::abs(px.r - c.r) + std::abs(px.g - c.g) + std::abs(px.b - c.b) <= tolerance) ++n;
            }
        }
        return n;
    }
    // Exact equality, alpha included. The tests use it where two ways of drawing must agree to the
    // last pixel.
    static bool same_pixels(const Picture& a, const Picture& b) {
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
            }
        }
        return true;
    }
    // Display settings for a panel below a header: only the top offset differs from the defaults.
    // The geometry check for the keyboard view passes the same shift as the plain number 25.
    LiveStaffDisplay embedded() const {
        LiveStaffDisplay d;
        d.content_top_offset = STAFF_EMBEDDED_HEADER_EXTRA;
        return d;
    }

    // Shared by all tests of the suite, since the static set-up fills them. Tests only read them,
    // so the order in which they run does not matter.
    static inline std::unique_ptr<Font> tiny, header, detail;
    static inline NotePositions positions;
};

TEST_F(StaffPanels, EmptyMessagesOfBothViews) {
    // A strip of 300 by 20 pixels about the panel's centre, columns 550 to 849 and rows 627 to
    // 646, where the message is expected.
    const Rect message_band{EMBEDDED_COMPACT.center_x() - 150, EMBEDDED_COMPACT.center_y() - 3, 300, 20};
    Picture keyboard = frame();
    draw_keyboard_aligned_grand_staff(keyboard, EMBEDDED_COMPACT, {}, {}, fonts(), "compact",
                                      positions, KEYBOARD_X, KEYBOARD_W, 820, embedded());
    // Counting pixels near the text colour proves that something is written there without tying
    // the test to exact letter shapes.
    EXPECT_GT(count_near(keyboard, message_band, MUTED_TEXT_COLOR), 30);

    Picture score = frame();
    // A null runtime stands for no song at all and must be drawn, not refused.
    draw_score_timeline_grand_staff(score, EMBEDDED_COMPACT, nullptr, 3.0, {}, fonts(), "compact",
                                    KEYBOARD_X, KEYBOARD_W, {}, embedded());
    EXPECT_GT(count_near(score, message_band, MUTED_TEXT_COLOR), 30);
    EXPECT_FALSE(same_pixels(keyboard, score));  // different messages, NOW, playhead

    // A runtime whose notes lie outside the window also shows the message; one inside does not.
    const auto notes = std::make_shared<const NoteList>(
        NoteList{make_note({.key = 60, .start = 20.0, .end = 21.0, .velocity = 80, .ticks_per_second = 960})});
    const TrackRuntime runtime(notes);
    Picture outside = frame();
    draw_score_timeline_grand_staff(outside, EMBEDDED_COMPACT, &runtime, 3.0, {}, fonts(),
                                    "compact", KEYBOARD_X, KEYBOARD_W, {}, embedded());
    // At 3.0 the window is 1 to 5 seconds and the note starts at 20. The picture must equal the
    // one drawn without a song, so a song with nothing in view adds no marks of its own.
    EXPECT_TRUE(same_pixels(outside, score));
    Picture inside = frame();
    std::vector<StaffHitRegion> hits;
    draw_score_timeline_grand_staff(inside, EMBEDDED_COMPACT, &runtime, 19.5, {}, fonts(),
                                    "compact", KEYBOARD_X, KEYBOARD_W, {}, embedded(), &hits);
    // At 19.5 the window reaches 21.5 and the note is in view, so the message must be gone. The
    // tighter limit of 10 keeps merely similar colours from being counted as text.
    EXPECT_EQ(count_near(inside, message_band, MUTED_TEXT_COLOR, 10), 0);
    EXPECT_EQ(hits.size(), 1u);
}

TEST_F(StaffPanels, UnknownModesDrawTheKeyboardView) {
    const NoteList active{
        make_note({.key = 60, .start = 0.0, .end = 1.0, .velocity = 80, .ticks_per_second = 960}),
        make_note({.key = 67, .start = 0.0, .end = 1.0, .velocity = 80, .track = 1, .ticks_per_second = 960})};
    const auto notes = std::make_shared<const NoteList>(active);
    const TrackRuntime runtime(notes);
    Picture direct = frame();
    draw_keyboard_aligned_grand_staff(direct, EMBEDDED_EXPANDED, active, {}, fonts(), "expanded",
                                      positions, KEYBOARD_X, KEYBOARD_W, 820, embedded());
    // The name has to match exactly: "Score" with a capital is as unknown as an empty string, and
    // both fall back to the keyboard view.
    for (std::string_view mode : {"keyboard", "", "Score", "timeline"}) {
        Picture p = frame();
        // Two things are checked: the returned kind tells the caller which view was drawn, and the
        // pixels prove that it really was that one.
        EXPECT_EQ(draw_live_grand_staff(p, EMBEDDED_EXPANDED, mode, &runtime, 0.5, active, {},
                                        fonts(), "expanded", positions, KEYBOARD_X, KEYBOARD_W, 820,
                                        {}, embedded()),
                  StaffViewKind::keyboard)
            << mode;
        EXPECT_TRUE(same_pixels(p, direct)) << mode;
    }
    Picture score_direct = frame();
    draw_score_timeline_grand_staff(score_direct, EMBEDDED_EXPANDED, &runtime, 0.5, {}, fonts(),
                                    "expanded", KEYBOARD_X, KEYBOARD_W, {}, embedded());
    Picture score = frame();
    // No sounding notes are passed here, yet the result must equal the direct drawing, because the
    // score view takes its notes from the runtime. The keyboard view depends on that list instead.
    EXPECT_EQ(draw_live_grand_staff(score, EMBEDDED_EXPANDED, "score", &runtime, 0.5, {}, {},
                                    fonts(), "expanded", positions, KEYBOARD_X, KEYBOARD_W, 820, {},
                                    embedded()),
              StaffViewKind::score);
    EXPECT_TRUE(same_pixels(score, score_direct));
    // Guards the comparisons above: if both views drew the same picture, the dispatch would prove
    // nothing.
    EXPECT_FALSE(same_pixels(score, direct));
}

TEST_F(StaffPanels, KeyboardViewPlacesNotesUnderTheirKeys) {
    // C4 held by two tracks, a right-hand 52 and a left-hand 73.
    const TrackColorMap colors{{0, Rgb{200, 0, 0}}, {1, Rgb{0, 0, 200}}};
    // The higher track of the shared key is listed first on purpose, so the expected order can
    // only come from sorting. The hands of 52 and 73 are set against their pitch to show that
    // pitch picks the staff.
    const NoteList active{
        make_note({.key = 60, .start = 0, .end = 1, .velocity = 80, .track = 1, .ticks_per_second = 960}),
        make_note({.key = 60, .start = 0, .end = 1, .velocity = 80, .track = 0, .ticks_per_second = 960}),
        make_note({.key = 52,
                   .start = 0,
                   .end = 1,
                   .velocity = 80,
                   .track = 0,
                   .hand = NoteHand::right,
                   .ticks_per_second = 960}),
        make_note({.key = 73,
                   .start = 0,
                   .end = 1,
                   .velocity = 80,
                   .track = 1,
                   .hand = NoteHand::left,
                   .ticks_per_second = 960}),
        make_note({.key = 110, .start = 0, .end = 1, .velocity = 80, .ticks_per_second = 960})};
    Picture p = frame();
    std::vector<StaffHitRegion> hits;
    draw_keyboard_aligned_grand_staff(p, EMBEDDED_EXPANDED, active, colors, fonts(), "expanded",
                                      positions, KEYBOARD_X, KEYBOARD_W, 820, embedded(), &hits);
    ASSERT_EQ(hits.size(), 4u);  // 110 lies beyond the keyboard
    const StaffViewGeometry g = keyboard_staff_geometry(EMBEDDED_EXPANDED, "expanded", KEYBOARD_X,
                                                        KEYBOARD_W, 1.0, 25);
    // Drawn in (note, track) order: 52, 60/0, 60/1, 73.
    EXPECT_EQ(hits[0].note.note, 52);
    EXPECT_EQ(hits[1].note.track_index, 0);
    EXPECT_EQ(hits[2].note.track_index, 1);
    // The head is centred on the middle of its key, rounded to a whole pixel.
    EXPECT_EQ(hits[0].rect.center_x(), nearest_int(key_center(52)));
    // 52 with the right hand sits on the bass staff (E3: step 5 above G2).
    EXPECT_NEAR(hits[0].rect.center_y(), g.bass_bottom() - 5 * 4.5, 1.0);
    // 73 with the left hand sits on the treble staff (C#5: step 5 above E4).
    EXPECT_NEAR(hits[3].rect.center_y(), g.treble_bottom() - 5 * 4.5, 1.0);
    // The higher track's head is on top.
    const int cx = hits[2].rect.center_x(), cy = hits[2].rect.center_y();
    // Both heads of key 60 share this spot, so the visible colour shows which was drawn last.
    EXPECT_EQ(p.pixel(cx, cy).rgb(), brighten_track_color(Rgb{0, 0, 200}, 0.18));

    // One guide per key, in the lower track's colour, from panel bottom + 2 to 817.
    const Rgb red = brighten_track_color(Rgb{200, 0, 0}, 0.18);
    // The guide mixes 68 percent of the dark colour (3, 9, 24) with 32 percent of the brightened
    // track colour, and each channel is cut to a whole number, not rounded.
    const Rgb guide{trunc_int(3 * 0.68 + red.r * 0.32), trunc_int(9 * 0.68 + red.g * 0.32),
                    trunc_int(24 * 0.68 + red.b * 0.32)};
    const int gx = nearest_int(key_center(60));
    EXPECT_EQ(p.pixel(gx, 816).rgb(), guide);
    // Row 817 is three above the keyboard's top at 820 and is the guide's last row. The check five
    // columns to the side shows that the guide is a thin line.
    EXPECT_EQ(p.pixel(gx, 817).rgb(), guide);
    EXPECT_EQ(p.pixel(gx + 5, 816).rgb(), BACKGROUND_COLOR);
    // In this 9 by 9 box a bare one-pixel line ending at row 817 would give only five pixels, so
    // more than eight means the end mark was drawn too.
    EXPECT_GT(count_near(p, Rect{gx - 4, 813, 9, 9}, guide, 30), 8);  // the circle
}

TEST_F(StaffPanels, NoGuidesWhenTheKeyboardIsClose) {
    const NoteList active{make_note({.key = 60, .start = 0, .end = 1, .velocity = 80, .ticks_per_second = 960})};
    Picture p = frame();
    draw_keyboard_aligned_grand_staff(p, EMBEDDED_COMPACT, active, {}, fonts(), "compact",
                                      positions, KEYBOARD_X, KEYBOARD_W,
                                      EMBEDDED_COMPACT.bottom() + 5, embedded());
    const int gx = nearest_int(key_center(60));
    for (int y = EMBEDDED_COMPACT.bottom(); y < EMBEDDED_COMPACT.bottom() + 8; ++y) {
        EXPECT_EQ(p.pixel(gx, y).rgb(), BACKGROUND_COLOR) << y;
    }
    Picture q = frame();
    draw_keyboard_aligned_grand_staff(q, EMBEDDED_COMPACT, active, {}, fonts(), "compact",
                                      positions, KEYBOARD_X, KEYBOARD_W,
                                      EMBEDDED_COMPACT.bottom() + 6, embedded());
    // One more pixel of gap gives rows 763 to 764, and the guide appears at its first row.
    EXPECT_NE(q.pixel(gx, EMBEDDED_COMPACT.bottom() + 2).rgb(), BACKGROUND_COLOR);
}

TEST_F(StaffPanels, ScoreViewDrawsSoundingNotesOnTopAndLongTails) {
    const TrackColorMap colors{{0, Rgb{0, 200, 0}}, {1, Rgb{200, 0, 200}}};
    // An upcoming note and a sounding one at the same pitch and x; a long note from 10 s ago.
    NoteList list{
        make_note({.key = 40, .start = 0.0, .end = 30.0, .velocity = 80, .track = 1, .ticks_per_second = 960}),
        make_note({.key = 64, .start = 10.0, .end = 10.5, .velocity = 80, .track = 0, .ticks_per_second = 960}),
        make_note({.key = 64, .start = 10.0, .end = 11.0, .velocity = 80, .track = 1, .ticks_per_second = 960}),
        make_note({.key = 72, .start = 11.0, .end = 11.5, .velocity = 80, .track = 0, .ticks_per_second = 960})};
    const auto notes = std::make_shared<const NoteList>(list);
    const TrackRuntime runtime(notes);
    Picture p = frame();
    std::vector<StaffHitRegion> hits;
    LiveStaffDisplay display = embedded();
    draw_score_timeline_grand_staff(p, EMBEDDED_COMPACT, &runtime, 10.0, colors, fonts(),
                                    "compact", KEYBOARD_X, KEYBOARD_W, {}, display, &hits);
    ASSERT_EQ(hits.size(), 4u);
    // Not sounding first: the 72 ahead; then the sounding ones by start and pitch.
    EXPECT_EQ(hits[0].note.note, 72);
    EXPECT_EQ(hits.back().note.note, 64);
    EXPECT_EQ(hits.back().note.track_index, 1);
    const ScoreTimelineFrame f =
        make_score_timeline_frame(EMBEDDED_COMPACT, KEYBOARD_X, KEYBOARD_W, 1.0, 10.0, 1.0);
    // The long note stands at the left edge of the content; its tail runs past the playhead.
    const StaffHitRegion& long_note = hits[1];
    EXPECT_EQ(long_note.note.note, 40);
    // It started at 0.0, far before the window opens at 8.0, so its head is held at the left edge
    // instead of being dropped.
    EXPECT_EQ(long_note.rect.center_x(), f.content_left);
    const int y = long_note.rect.center_y();
    const Rgb long_fill = brighten_track_color(Rgb{200, 0, 200}, 0.22);
    EXPECT_EQ(p.pixel(f.playhead_x + 40, y).rgb(), long_fill);
    // The note lasts until 30.0 and the window ends at 12.0, so the tail is cut at the content's
    // edge and still filled just before it.
    EXPECT_EQ(p.pixel(f.content_right - 1, y).rgb(), long_fill);
    // The head at the playhead shows the sounding track-1 colour.
    const StaffHitRegion& top = hits.back();
    // The notes on 64 differ in track colour, so this pixel shows that the higher track lies on
    // top.
    EXPECT_EQ(p.pixel(top.rect.center_x(), top.rect.center_y()).rgb(),
              brighten_track_color(Rgb{200, 0, 200}, 0.22));

    // With the preview off the upcoming note is drawn in the inactive colour with its tail grey.
    Picture q = frame();
    display.show_upcoming_preview = false;
    // Emptied so that the first entry below surely belongs to the new drawing.
    hits.clear();
    draw_score_timeline_grand_staff(q, EMBEDDED_COMPACT, &runtime, 10.0, colors, fonts(),
                                    "compact", KEYBOARD_X, KEYBOARD_W, {}, display, &hits);
    const StaffHitRegion& ahead = hits[0];
    EXPECT_EQ(q.pixel(ahead.rect.center_x(), ahead.rect.center_y()).rgb(), STAFF_SCORE_INACTIVE_COLOR);
    // The note lasts half a second, or 141 pixels, so 20 pixels right of the centre is past the
    // head and still on the tail.
    EXPECT_EQ(q.pixel(ahead.rect.center_x() + 20, ahead.rect.center_y()).rgb(),
              STAFF_DURATION_INACTIVE_COLOR);
    // Durations off: no tail.
    Picture r = frame();
    display.show_note_durations = false;
    draw_score_timeline_grand_staff(r, EMBEDDED_COMPACT, &runtime, 10.0, colors, fonts(),
                                    "compact", KEYBOARD_X, KEYBOARD_W, {}, display);
    // No regions are collected in this drawing, so the position taken from the previous one stays
    // valid and points at the spot where the tail used to be.
    EXPECT_NE(r.pixel(ahead.rect.center_x() + 20, ahead.rect.center_y()).rgb(),
              STAFF_DURATION_INACTIVE_COLOR);
}

TEST_F(StaffPanels, AdvancedScoreDrawsStemsOverTails) {
    // Two beamed eighths above the treble middle line: stems down on the left.
    NoteList list{make_note({.key = 76, .start = 10.25, .end = 10.5, .velocity = 80, .ticks_per_second = 960}),
                  make_note({.key = 77, .start = 10.5, .end = 10.75, .velocity = 80, .ticks_per_second = 960})};
    // Written note values come from ticks while places come from seconds. The ticks are
    // overwritten so that the two notes follow each other from tick 0, while their times keep them
    // ahead of the playhead.
    list[0].start_tick = 0;
    list[0].end_tick = 240;
    list[1].start_tick = 240;
    list[1].end_tick = 480;
    const auto notes = std::make_shared<const NoteList>(list);
    const TrackRuntime runtime(notes);
    LiveStaffDisplay display = embedded();
    display.show_advanced_score = true;
    // With the preview off, heads, stems and beam share one flat colour. The checks below can then
    // compare exact pixels without working out a fade.
    display.show_upcoming_preview = false;
    Picture p = frame();
    std::vector<StaffHitRegion> hits;
    draw_score_timeline_grand_staff(p, EMBEDDED_COMPACT, &runtime, 10.0, {}, fonts(), "compact",
                                    KEYBOARD_X, KEYBOARD_W, {}, display, &hits);
    ASSERT_EQ(hits.size(), 2u);
    const int x0 = hits[0].rect.center_x();
    // A downward stem hangs on the left side of the head, six pixels from its centre.
    const int stem_x = x0 - 6;
    const int head_y = hits[0].rect.center_y();
    // The stem runs from the head down to the beam, at least the default 28 pixels.
    for (int dy = 3; dy <= 27; dy += 6) {
        EXPECT_EQ(p.pixel(stem_x, head_y + dy).rgb(), STAFF_SCORE_INACTIVE_COLOR) << dy;
    }
    // The beam joins the two stems below the heads.
    const int x1 = hits[1].rect.center_x() - 6;
    int beam_pixels = 0;
    // Starts two columns right of the first stem and stops before the second, so the stems do not
    // count towards the beam.
    for (int x = stem_x + 2; x < x1; ++x) {
        for (int y = head_y + 20; y < head_y + 40; ++y) {
            beam_pixels += count_near(p, Rect{x, y, 1, 1}, STAFF_SCORE_INACTIVE_COLOR, 30);
        }
    }
    // Asks for more than three beam pixels per column on average. The stems are about 70 columns
    // apart, so over 200 are needed, which stray dots could not reach.
    EXPECT_GT(beam_pixels, (x1 - stem_x - 2) * 3);
}

// A busy passage: chords in both hands with black keys, ledger-line notes, short and long values.
NoteList busy_passage() {
    // Fills six seconds with 48 steps of an eighth of a second. Remainders of the step number vary
    // keys and lengths, so the passage looks irregular and is still the same on each call.
    NoteList list;
    for (int i = 0; i < 48; ++i) {
        const double t = i * 0.125;
        // The test for five comes first, so step 15, which divides by both, lasts 0.75 and not a
        // sixth. Many notes outlast their step, which makes several sound at once.
        const double len = (i % 5 == 0) ? 0.75 : (i % 3 == 0 ? 1.0 / 6 : 0.125);
        list.push_back(make_note({.key = 72 + (i * 5) % 24,
                                  .start = t,
                                  .end = t + len,
                                  .velocity = 80,
                                  .track = 0,
                                  .hand = NoteHand::right,
                                  .ticks_per_second = 960}));
        list.push_back(make_note({.key = 61 + (i * 7) % 13,
                                  .start = t,
                                  .end = t + len,
                                  .velocity = 80,
                                  .track = 0,
                                  .hand = NoteHand::right,
                                  .ticks_per_second = 960}));
        // The left hand plays on each second step with doubled lengths, up to 1.5 seconds, so its
        // notes overlap the faster right hand.
        if (i % 2 == 0) {
            list.push_back(make_note({.key = 30 + (i * 3) % 20,
                                      .start = t,
                                      .end = t + 2 * len,
                                      .velocity = 80,
                                      .track = 1,
                                      .hand = NoteHand::left,
                                      .ticks_per_second = 960}));
            list.push_back(make_note({.key = 49 + i % 6,
                                      .start = t,
                                      .end = t + 2 * len,
                                      .velocity = 80,
                                      .track = 1,
                                      .hand = NoteHand::left,
                                      .ticks_per_second = 960}));
        }
    }
    // Within a step the higher right-hand note is added before the lower one, so the list is put
    // in order of start, then track, then key. Notes equal in all three keep the order in which
    // they were added.
    std::stable_sort(list.begin(), list.end(), [](const PlayerNote& a, const PlayerNote& b) {
        return std::tie(a.start, a.track_index, a.note) < std::tie(b.start, b.track_index, b.note);
    });
    return list;
}

std::vector<BeatMarker> half_second_beats(int count) {
    // Beats half a second apart in bars of four. Sixteen of them reach 7.5 seconds, beyond the
    // passage's last starts.
    std::vector<BeatMarker> markers;
    for (int i = 0; i < count; ++i) {
        BeatMarker m;
        m.time = i * 0.5;
        m.measure = i / 4 + 1;
        m.beat = i % 4 + 1;
        m.is_measure = i % 4 == 0;
        markers.push_back(m);
    }
    return markers;
}

TEST_F(StaffPanels, AKeptBackdropGivesTheSamePixelsAsTheWholePanel) {
    const auto notes = std::make_shared<const NoteList>(busy_passage());
    const TrackRuntime runtime(notes);
    const std::vector<BeatMarker> beats = half_second_beats(16);
    const TrackColorMap colors{{0, Rgb{0, 200, 255}}, {1, Rgb{255, 60, 200}}};
    const double t = 3.03;
    NoteList sounding;
    // Copies the notes that the runtime reports as sounding, since the keyboard view wants a plain
    // list of notes and not runtime entries.
    for (const RuntimeEntry& e : runtime.active_entries_at(t)) sounding.push_back(*e.note);
    // Without several sounding notes the keyboard cases would compare almost empty panels, so the
    // test stops here.
    ASSERT_GT(sounding.size(), 2u);
    struct Case {
        Rect panel;
        const char* mode;
        const char* layout;
        bool advanced;
        double view_scale;
        double offset;
    } cases[] = {
        {EMBEDDED_EXPANDED, "score", "expanded", false, 1.0, STAFF_EMBEDDED_HEADER_EXTRA},
        {EMBEDDED_COMPACT, "score", "compact", true, 1.0, STAFF_EMBEDDED_HEADER_EXTRA},
        {EMBEDDED_EXPANDED, "keyboard", "expanded", true, 1.0, STAFF_EMBEDDED_HEADER_EXTRA},
        {Rect{10, 48, 1380, 562}, "score", "expanded", true, 550.0 / 310.0, 0},
        {Rect{10, 48, 1380, 562}, "keyboard", "compact", false, 550.0 / 236.0, 0},
    };
    for (const Case& c : cases) {
        LiveStaffDisplay display;
        display.show_advanced_score = c.advanced;
        display.view_scale = c.view_scale;
        display.content_top_offset = c.offset;
        display.ticks_per_beat = 960;
        // The keyboard is placed relative to the panel, so the embedded and the large panels can
        // share one call. For the large one it starts at 70 and is 1300 wide.
        const double kx = c.panel.x + 60, kw = c.panel.w - 80;
        Picture whole = frame();
        std::vector<StaffHitRegion> whole_hits;
        draw_live_grand_staff(whole, c.panel, c.mode, &runtime, t, sounding, colors, fonts(), c.layout,
                              positions, kx, kw, c.panel.bottom() + 6, beats, display, &whole_hits);
        Picture kept = frame();
        // The backdrop goes onto a fresh frame first, with the same panel, layout and display as
        // the full drawing. Any difference there would show as a seam between backdrop and notes.
        draw_live_grand_staff_backdrop(kept, c.panel, c.mode, fonts(), c.layout, kx, kw, display);
        LiveStaffDisplay moving = display;
        // Tells the second call to leave out what is already on the picture. The flag is the only
        // difference between the two display settings.
        moving.backdrop_drawn = true;
        std::vector<StaffHitRegion> kept_hits;
        draw_live_grand_staff(kept, c.panel, c.mode, &runtime, t, sounding, colors, fonts(), c.layout,
                              positions, kx, kw, c.panel.bottom() + 6, beats, moving, &kept_hits);
        EXPECT_GT(whole_hits.size(), 2u);
        EXPECT_EQ(kept_hits.size(), whole_hits.size()) << c.mode << " " << c.layout;
        // The regions are counted as well as the pixels compared, because a kept backdrop must
        // change neither what is seen nor what can be pointed at.
        EXPECT_TRUE(same_pixels(whole, kept)) << c.mode << " " << c.layout << " advanced " << c.advanced;
    }
}

// The staff's shortcuts (row runs in stamps, lines as boxes) and the drawing layer's own change no
// pixel of a busy panel in either view.
TEST_F(StaffPanels, ShortcutsDrawTheSamePanelsAsThePlainWays) {
    const auto notes = std::make_shared<const NoteList>(busy_passage());
    const TrackRuntime runtime(notes);
    const std::vector<BeatMarker> beats = half_second_beats(16);
    const TrackColorMap colors{{0, Rgb{0, 200, 255}}, {1, Rgb{255, 60, 200}}};
    // Keeps the returned value of the staff's switch and reads the layer's, so both can be put
    // back at the end. Other tests share these switches.
    const bool staff_before = set_staff_shortcuts(true);
    const bool layer_before = drawing_shortcuts();
    for (const char* mode : {"score", "keyboard"}) {
        for (bool advanced : {false, true}) {
            for (double t : {1.01, 3.03}) {
                NoteList sounding;
                for (const RuntimeEntry& e : runtime.active_entries_at(t)) sounding.push_back(*e.note);
                LiveStaffDisplay display;
                display.show_advanced_score = advanced;
                display.view_scale = 550.0 / 310.0;
                display.ticks_per_beat = 960;
                const Rect panel{10, 48, 1380, 562};
                // Each of the eight combinations of view, notation and time gets its own pair of
                // frames, so an earlier drawing cannot hide a difference.
                Picture fast = frame(), plain = frame();
                for (bool on : {true, false}) {
                    // Both switches are set together just before each drawing, and the loop's flag
                    // also picks the picture, so all other arguments are the same.
                    set_staff_shortcuts(on);
                    set_drawing_shortcuts(on);
                    draw_live_grand_staff(on ? fast : plain, panel, mode, &runtime, t, sounding, colors, fonts(),
                                          "expanded", positions, 85, 1291, panel.bottom(), beats, display);
                }
                EXPECT_TRUE(same_pixels(fast, plain)) << mode << " advanced " << advanced << " at " << t;
            }
        }
    }
    // The checks in this test do not leave it on failure, so these lines are reached and later
    // tests find the switches as they were.
    set_staff_shortcuts(staff_before);
    set_drawing_shortcuts(layer_before);
}

TEST_F(StaffPanels, AbsurdInputsDrawAndHitOnlyTheNotesGiven) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    NoteList list{make_note({.key = 60, .start = 1.0, .end = 2.0, .velocity = 80, .ticks_per_second = 960}),
                  make_note({.key = -5, .start = 1.0, .end = 2.0, .velocity = 80, .ticks_per_second = 960}),
                  make_note({.key = 300, .start = 1.0, .end = 2.0, .velocity = 80, .ticks_per_second = 960}),
                  make_note({.key = 64,
                             .start = 1.5,
                             .end = 1.0,
                             .velocity = 80,
                             .ticks_per_second = 960})};  // the last one ends before it starts
    // Subtracting these two ticks does not fit in 64 bits, so a length taken from them without
    // care would overflow. The colour below likewise lies outside 0 to 255, and one track number
    // is negative.
    list[0].start_tick = std::numeric_limits<std::int64_t>::max();
    list[0].end_tick = std::numeric_limits<std::int64_t>::min();
    list[3].track_index = -7;
    const auto notes = std::make_shared<const NoteList>(list);
    const TrackRuntime runtime(notes);
    const TrackColorMap colors{{0, Rgb{900, -40, 12}}};
    BeatMarker marker;
    marker.time = 1.5;
    // The largest integer makes a very long caption, and adding one to it would overflow.
    marker.measure = std::numeric_limits<int>::max();
    // One value spoils scale, beat length and offset at once. With four zooms and two views this
    // gives 40 rounds of two drawings each.
    for (double scale : {nan, -5.0, 0.0, 1e9, inf}) {
        for (double zoom : {nan, inf, -inf, 0.0}) {
            LiveStaffDisplay d;
            d.view_scale = scale;
            d.score_zoom = zoom;
            d.ticks_per_beat = scale;
            d.content_top_offset = scale;
            d.show_advanced_score = true;
            for (std::string_view mode : {"score", "keyboard"}) {
                Picture p(300, 200);
                std::vector<StaffHitRegion> hits;
                // The panel sticks out of the 300-pixel picture on both sides. The keyboard has no
                // usable place, a negative width and an infinite top, so only the drawing code's
                // own limits keep it within bounds.
                draw_live_grand_staff(p, Rect{-50, 20, 400, 150}, mode, &runtime, 1.6, list, colors,
                                      fonts(), "expanded", positions, nan, -1000.0, inf, {marker},
                                      d, &hits);
                // A region counts as given when key, start and end all match a note in the list.
                // Made-up or damaged notes are caught, while leaving some notes out is allowed.
                const auto given = [&](const StaffHitRegion& hit) {
                    return std::any_of(list.begin(), list.end(), [&](const PlayerNote& n) {
                        return n.note == hit.note.note && n.start == hit.note.start && n.end == hit.note.end;
                    });
                };
                for (const StaffHitRegion& hit : hits) EXPECT_TRUE(given(hit)) << mode << " key " << hit.note.note;
                // An empty panel and a present that is not a number. The regions are not cleared
                // before this call, and the check below holds whether the call adds to them or
                // replaces them.
                draw_live_grand_staff(p, Rect{0, 0, 0, 0}, mode, &runtime, nan, list, colors,
                                      fonts(), "compact", positions, 1e300, 1e300, -inf, {marker},
                                      d, &hits);
                for (const StaffHitRegion& hit : hits) EXPECT_TRUE(given(hit)) << mode << " key " << hit.note.note;
            }
        }
    }
}

}  // namespace
}  // namespace arvolin
