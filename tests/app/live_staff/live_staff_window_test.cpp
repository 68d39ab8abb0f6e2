// The detached Live Grand Staff: its geometry and message forms, and the real child process
// (the built executable under SDL's dummy video driver, or the X display when there is one) fed
// and driven through the main window's hub.
#include <gtest/gtest.h>

#include <cairo.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <variant>

#include "app/windows/child_process.h"
#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "app/view/view_options.h"
#include "app/support/player_loads.h"
#include "app/support/tool_window_children.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "render/staff_views.h"
#include "render/support/pixels.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using arvolin::testing::eventually;

// ---- geometry and messages --------------------------------------------------------------------

TEST(LiveStaffGeometry, KeyPositionsScaleWithTheStaffWidth) {
    // The staff spans the 88 piano keys, MIDI notes 21 to 108, and the map is sorted by note, so
    // its two ends give the range. Doubling the width must double each x and key width within
    // floating-point tolerance, which means positions may not be rounded to whole pixels.
    const NotePositions base = scaled_staff_note_positions(1144);
    ASSERT_EQ(base.size(), 88u);
    EXPECT_EQ(base.begin()->first, 21);
    EXPECT_EQ(base.rbegin()->first, 108);
    const NotePositions doubled = scaled_staff_note_positions(2288);
    for (const auto& [note, position] : base) {
        EXPECT_DOUBLE_EQ(doubled.at(note).x, position.x * 2.0) << note;
        EXPECT_DOUBLE_EQ(doubled.at(note).width, position.width * 2.0) << note;
        EXPECT_EQ(doubled.at(note).black, position.black) << note;
    }
    // Widths below one pixel count as one.
    EXPECT_DOUBLE_EQ(scaled_staff_note_positions(0).at(108).x, scaled_staff_note_positions(1).at(108).x);
    // NaN compares false with every number, so a simple "less than one" test would let it through.
    // The result must still hold all 88 keys.
    EXPECT_EQ(scaled_staff_note_positions(std::nan("")).size(), 88u);
}

// The panel is the window less 10 pixels at each side, 48 above and 10 below. The scale in the
// first row is (620 - 58 - 12) / 310 = 550 / 310; compact layout divides by 236 instead. The last
// row would give 30 / 236, and is raised to 1.0.
TEST(LiveStaffGeometry, PanelScaleGutterAndStaffWidth) {
    struct Case {
        int w, h;
        const char* layout;
        double scale;
        int gutter, staff_x, staff_width;
    } cases[] = {
        {1400, 620, "expanded", 550.0 / 310.0, 75, 85, 1291},
        {1400, 958, "expanded", 2.55, 107, 117, 1259},  // a 900-pixel panel: the scale stops at 2.55
        {1400, 620, "compact", 550.0 / 236.0, 98, 108, 1268},
        {1150, 420, "expanded", 350.0 / 310.0, 48, 58, 1068},
        {100, 100, "compact", 1.0, 48, 58, 200},
    };
    for (const Case& c : cases) {
        const StaffWindowLayout layout = staff_window_layout(c.w, c.h, c.layout);
        EXPECT_EQ(layout.panel, (Rect{10, 48, c.w - 20, c.h - 58}));
        EXPECT_NEAR(layout.view_scale, c.scale, 1e-9) << c.w << "x" << c.h << " " << c.layout;
        EXPECT_EQ(layout.clef_gutter, c.gutter) << c.w << "x" << c.h << " " << c.layout;
        // In these rows the staff starts 10 pixels after the gutter and, unless its minimum width
        // applies, ends 24 pixels before the window's right edge: 85 + 1291 = 1376 = 1400 - 24. At
        // a window width of 100 that would leave 18 pixels, so the width stops at 200.
        EXPECT_EQ(layout.staff_x, c.staff_x);
        EXPECT_EQ(layout.staff_width, c.staff_width);
    }
    // The minimum of 1150 by 420 applies to width and height separately: 1600 by 300 keeps its
    // width and only the height is raised.
    EXPECT_EQ(staff_window_size_for(800, 300), (std::pair{1150, 420}));
    EXPECT_EQ(staff_window_size_for(1600, 300), (std::pair{1600, 420}));
    EXPECT_EQ(staff_window_size_for(1400, 620), (std::pair{1400, 620}));
}

TEST(LiveStaffGeometry, ToolbarIsLaidOutFromTheRightEdge) {
    const auto toolbar = staff_toolbar_layout(1400);
    ASSERT_EQ(toolbar.size(), 10u);
    EXPECT_EQ(toolbar.front().button, StaffToolbarButton::dock);
    EXPECT_EQ(toolbar.back().button, StaffToolbarButton::mode);
    EXPECT_EQ(toolbar.back().rect.right(), 1400 - 12);
    // The widths add up to 808 and the nine gaps to 45, so in a window 1400 wide the row runs from
    // x = 535 to 1388. The mode button covers 1296 to 1388, which is why other tests here use the
    // point (1300, 20) as one over a button.
    const int widths[] = {72, 92, 104, 86, 72, 96, 66, 62, 66, 92};
    for (std::size_t i = 0; i < toolbar.size(); ++i) {
        EXPECT_EQ(toolbar[i].rect.w, widths[i]);
        EXPECT_EQ(toolbar[i].rect.y, 9);
        EXPECT_EQ(toolbar[i].rect.h, 28);
        if (i > 0) { EXPECT_EQ(toolbar[i].rect.x, toolbar[i - 1].rect.right() + 5); }
    }
}

TEST(LiveStaffMessages, NotesMarkersAndColoursSurviveTheQueueForm) {
    // The three notes differ in hand, track, velocity and times, so a field swapped or taken from
    // a neighbouring note shows up. One has no hand, which has to come back as none and not as a
    // side.
    const NoteList notes{{60, 0.5, 1.0, 240, 480, 90, 0, NoteHand::left},
                         {64, 0.5, 2.0, 240, 960, 70, 3, NoteHand::none},
                         {67, 1.0, 1.5, 480, 720, 127, 1, NoteHand::right}};
    // Through the real text form of a queue frame.
    WindowMessage message("session", {{"notes", notes_to_message(notes)}});
    // Track 12 follows track 0 without the tracks between, so the colours must travel with their
    // track numbers and not by position in a list.
    message.set("track_colors", track_colors_to_message({{0, {255, 0, 10}}, {12, {1, 2, 3}}}));
    message.set("beat_markers", beat_markers_to_message({{0.0, 1, 1, 3, 4, true}, {0.5, 1, 2, 3, 4, false}}));
    const WindowMessage back = decode_window_message(encode_window_message(message));
    const NoteList decoded = notes_from_message(back.find("notes"));
    ASSERT_EQ(decoded.size(), 3u);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(decoded[i].note, notes[i].note);
        // Times are compared without tolerance. The values used are exact in binary, so any
        // difference comes from the message form.
        EXPECT_EQ(decoded[i].start, notes[i].start);
        EXPECT_EQ(decoded[i].end, notes[i].end);
        EXPECT_EQ(decoded[i].end_tick, notes[i].end_tick);
        EXPECT_EQ(decoded[i].velocity, notes[i].velocity);
        EXPECT_EQ(decoded[i].track_index, notes[i].track_index);
        EXPECT_EQ(decoded[i].hand, notes[i].hand);
    }
    const TrackColorMap colors = track_colors_from_message(back.find("track_colors"));
    EXPECT_EQ(colors.size(), 2u);
    EXPECT_EQ(colors.at(12).b, 3);
    const auto markers = beat_markers_from_message(back.find("beat_markers"));
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[1].beat, 2);
    EXPECT_FALSE(markers[1].is_measure);
    EXPECT_EQ(markers[0].numerator, 3);

    // Entries that are not notes are skipped, not fatal; ends before starts are mended.
    const MessageValue junk(MessageList{MessageValue("x"), MessageValue(MessageList{1, 2}),
                                        MessageValue(MessageList{200, 3.0, 1.0, 0, 0, 0, -5, 7})});
    // The string is no list and {1, 2} is too short, so both are dropped. In the third entry note
    // 200 becomes 127, the end 1.0 is raised to the start 3.0, velocity 0 becomes 1 and track -5
    // becomes 0.
    const NoteList mended = notes_from_message(&junk);
    ASSERT_EQ(mended.size(), 1u);
    EXPECT_EQ(mended[0].note, 127);
    EXPECT_EQ(mended[0].end, 3.0);
    EXPECT_EQ(mended[0].velocity, 1);
    EXPECT_EQ(mended[0].track_index, 0);
}

TEST(LiveStaffToolbar, PressesChangeTheViewAndNameTheEvent) {
    // One view is carried through all the presses, so their order matters: each expectation builds
    // on the state the earlier presses left. It starts in keyboard mode with the expanded layout
    // and the beat grid on.
    StaffWindowView view;
    const auto rects = staff_toolbar_layout(1400);
    auto at = [&](StaffToolbarButton button) {
        for (const auto& e : rects) if (e.button == button) return e.rect;
        // A button missing from the layout gives an empty rectangle, so the press lands at (2, 2),
        // above the row that starts at y = 9, and the check on its event fails.
        return Rect{};
    };
    auto press = [&](StaffToolbarButton button) {
        const Rect r = at(button);
        return press_staff_toolbar(view, 1400, r.x + 2, r.y + 2);
    };
    // Keyboard view: the zoom buttons do nothing.
    EXPECT_FALSE(press(StaffToolbarButton::zoom_up).event);
    EXPECT_DOUBLE_EQ(view.score_zoom, 1.0);
    // Switching to score view comes before the zoom checks because the zoom buttons act only
    // there.
    auto mode = press(StaffToolbarButton::mode);
    ASSERT_TRUE(mode.event);
    EXPECT_EQ(mode.event->type(), "staff_mode");
    EXPECT_EQ(mode.event->get_string("value"), "score");
    view.score_zoom = 2.5;
    auto zoom = press(StaffToolbarButton::zoom_up);
    ASSERT_TRUE(zoom.event);
    EXPECT_EQ(zoom.event->type(), "staff_score_zoom");
    EXPECT_DOUBLE_EQ(zoom.event->get_double("value"), 2.5);  // at the bound, sent again
    // The value button resets the zoom from 2.5 to 1.0, and the next press takes one step of 0.25
    // down from that, giving 0.75.
    EXPECT_DOUBLE_EQ(press(StaffToolbarButton::zoom_value).event->get_double("value"), 1.0);
    EXPECT_DOUBLE_EQ(press(StaffToolbarButton::zoom_down).event->get_double("value"), 0.75);
    auto layout = press(StaffToolbarButton::layout);
    EXPECT_EQ(layout.event->get_string("value"), "compact");
    auto grid = press(StaffToolbarButton::grid);
    EXPECT_EQ(grid.event->type(), "show_beat_grid");
    // The default passed here is the opposite of the expected value, so an event without the field
    // fails instead of passing by accident.
    EXPECT_FALSE(grid.event->get_bool("value", true));
    EXPECT_EQ(press(StaffToolbarButton::advanced).event->type(), "show_advanced_score");
    EXPECT_EQ(press(StaffToolbarButton::preview).event->type(), "show_upcoming_preview");
    EXPECT_EQ(press(StaffToolbarButton::duration).event->type(), "show_note_durations");
    auto dock = press(StaffToolbarButton::dock);
    // Docking is reported twice: the flag tells the caller in the window, and the event is what
    // goes to the main window.
    EXPECT_TRUE(dock.dock);
    EXPECT_EQ(dock.event->type(), "dock");
    EXPECT_FALSE(press_staff_toolbar(view, 1400, 20, 200).event);  // below the toolbar
}

// `count` beats of 4/4 at 120 beats a minute.
decltype(StaffWindowView::beat_markers) four_four_beats(int count) {
    // The type is taken from the view's field, so this helper follows if the container changes.
    // With i = 5 the beat is at 2.5 s and is beat 2 of measure 2; i = 4 is at 2.0 s and opens that
    // measure.
    decltype(StaffWindowView::beat_markers) beats;
    for (int i = 0; i < count; ++i) {
        BeatMarker m;
        m.time = i * 0.5;
        m.beat = i % 4 + 1;
        m.measure = i / 4 + 1;
        m.is_measure = i % 4 == 0;
        beats.push_back(m);
    }
    return beats;
}

// The window keeps its unchanging parts between frames; every frame must still be the one drawn
// whole, through changes of size, view, layout, switches, zoom and the pointer over the buttons.
TEST(LiveStaffFrame, AKeptBackdropDrawsTheSameFramesAsDrawingWhole) {
    NoteList list;
    // A note starts every 0.1 s and lasts 0.1 to 0.4 s, so neighbours overlap. The notes reach
    // past 6 s, beyond the last time drawn below, 2.0 + 0.37 * 7 = 4.59 s.
    for (int i = 0; i < 64; ++i) {
        PlayerNote n;
        n.note = 40 + (i * 7) % 50;
        n.start = i * 0.1;
        n.end = n.start + ((i % 4) + 1) * 0.1;
        n.start_tick = i * 96;
        n.end_tick = n.start_tick + ((i % 4) + 1) * 96;
        n.track_index = i % 2;
        n.hand = i % 2 ? NoteHand::left : NoteHand::right;
        list.push_back(n);
    }
    StaffWindowView view;
    view.runtime = std::make_shared<TrackRuntime>(std::make_shared<const NoteList>(list));
    view.beat_markers = four_four_beats(16);
    view.track_colors = {{0, Rgb{0, 200, 255}}, {1, Rgb{255, 80, 160}}};
    const StaffWindowFonts fonts;
    // The backdrop outlives the steps. Anything it wrongly keeps from one step would show up in
    // the frame of the next.
    StaffWindowBackdrop backdrop;

    struct Step {
        int w, h;
        const char* mode;
        const char* layout;
        bool advanced, grid;
        double zoom;
        int mouse_x, mouse_y;
    } steps[] = {
        {1400, 620, "keyboard", "expanded", false, true, 1.0, 0, 0},
        {1400, 620, "keyboard", "expanded", false, true, 1.0, 0, 0},  // unchanged: kept
        {1400, 620, "score", "expanded", false, true, 1.0, 0, 0},
        {1400, 620, "score", "expanded", true, true, 1.5, 0, 0},
        {1400, 620, "score", "compact", true, false, 1.5, 0, 0},
        {1400, 620, "score", "compact", true, false, 1.5, 1300, 20},  // over a button
        {1150, 420, "score", "compact", true, false, 1.5, 1300, 20},
        {1600, 900, "keyboard", "expanded", false, true, 2.5, 0, 0},
    };
    std::size_t redraws = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        view.staff_mode = s.mode;
        view.staff_layout_mode = s.layout;
        view.show_advanced_score = s.advanced;
        view.show_beat_grid = s.grid;
        view.score_zoom = s.zoom;
        // The time moves on even in the step marked unchanged. A new position and new sounding
        // notes alone must therefore not make the backdrop redraw; they belong to the part drawn
        // on each frame.
        view.visual_time = 2.0 + 0.37 * static_cast<double>(i);
        view.active_notes.clear();
        for (const RuntimeEntry& e : view.runtime->active_entries_at(view.visual_time)) view.active_notes.push_back(*e.note);
        // Both pictures are new in each step, so the backdrop is the one thing that can bring
        // pixels over from an earlier step.
        Picture whole(s.w, s.h), kept(s.w, s.h);
        draw_staff_window_frame(whole, fonts, view, s.mouse_x, s.mouse_y);
        // The same call with a backdrop: the frame above is drawn without one and serves as the
        // reference. The pointer position goes to both, since a button under it looks different.
        draw_staff_window_frame(kept, fonts, view, s.mouse_x, s.mouse_y, &backdrop);
        bool same = true;
        // The outer condition and the break end the search at the first differing pixel, so a bad
        // step gives one failure and not one per pixel.
        for (int y = 0; y < s.h && same; ++y) {
            for (int x = 0; x < s.w; ++x) {
                if (!(whole.pixel(x, y) == kept.pixel(x, y))) {
                    ADD_FAILURE() << "step " << i << ": first difference at " << x << "," << y;
                    same = false;
                    break;
                }
            }
        }
        if (i == 1) { EXPECT_EQ(backdrop.redraw_count(), redraws) << "an unchanged frame reuses the backdrop"; }
        // The count runs over all steps, so it is remembered here for the comparison in the next
        // one.
        redraws = backdrop.redraw_count();
    }
    // Eight steps with one of them reused make seven redraws. Moving the pointer onto a button
    // counts as a change. In the step 1150 wide the pointer at x = 1300 lies beyond the window, so
    // that button is no longer lit.
    EXPECT_EQ(redraws, std::size(steps) - 1);
}

using testing::first_difference;

// Frames drawn over the last one only where something changed: through a long random session
// (playing, seeking, switching the view's options, the pointer over the buttons, resizing) every
// frame equals the one drawn whole, and the damaged rectangles alone, copied to what the window
// showed, make that frame.
TEST(LiveStaffFrame, DamagedRegionFramesMatchWholeFramesThroughALongSession) {
    NoteList list;
    // The 480 notes start 0.125 s apart and fill 60 s, as do the 120 beats. Since 7 divides 56
    // there are just eight pitches, 36 to 85, and each returns after one second. No note lasts
    // over 0.625 s, so a pitch does not overlap itself, but keys are often struck again.
    for (int i = 0; i < 480; ++i) {
        PlayerNote n;
        n.note = 36 + (i * 7) % 56;
        n.start = i * 0.125;
        n.end = n.start + ((i % 5) + 1) * 0.125;
        n.start_tick = i * 60;
        n.end_tick = n.start_tick + ((i % 5) + 1) * 60;
        n.velocity = 60 + i % 60;
        n.track_index = i % 3;
        n.hand = i % 2 ? NoteHand::left : NoteHand::right;
        list.push_back(n);
    }
    StaffWindowView view;
    view.runtime = std::make_shared<TrackRuntime>(std::make_shared<const NoteList>(list));
    view.beat_markers = four_four_beats(120);
    const StaffWindowFonts fonts;
    const std::vector<std::pair<int, int>> sizes{{1400, 620}, {1150, 420}, {1500, 700}};
    // Fixed seeds make a failing session repeatable with the same standard library. The traces
    // name the seed and the frame to look at.
    for (const unsigned seed : {20261218u, 99u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Every call takes a number from the shared generator, so adding, removing or reordering a
        // chance below changes the whole session that follows.
        auto chance = [&random](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        auto any = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        std::pair<int, int> size = sizes[0];
        // Three pictures are compared: the one drawn over from frame to frame, the one drawn from
        // nothing, and the window's own, which receives only the damaged rectangles.
        Picture kept(size.first, size.second), whole(size.first, size.second);
        Picture window(size.first, size.second);  // what the window shows: only the damage reaches it
        StaffWindowBackdrop backdrop;
        // The cache carries what is known of the last frame and returns the damage. It belongs to
        // the content of the kept picture, so the two have to be renewed together.
        StaffWindowFrameCache cache;
        // The view is shared by both seeds. Only the mode and the time are set back here; layout,
        // switches, zoom and colours go on from where the first session left them, so the second
        // starts from another state.
        view.staff_mode = std::string(STAFF_MODE_KEYBOARD);
        view.visual_time = 1.0;
        bool playing = true;
        int mouse_x = 700, mouse_y = 300;
        int partial = 0, unchanged = 0;
        const int frames = 500;
        for (int frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            if (playing) view.visual_time += 1.0 / 60.0;
            // Seeks go to 0 to 55 s in steps of 0.1 s, both forwards and backwards, so sounding
            // notes can vanish and others appear without the frames between.
            if (chance(2)) view.visual_time = any(0, 550) * 0.1;  // a seek
            if (chance(2)) playing = !playing;
            if (chance(2)) {
                view.staff_mode = std::string(view.staff_mode == STAFF_MODE_SCORE ? STAFF_MODE_KEYBOARD : STAFF_MODE_SCORE);
            }
            if (chance(1)) {
                view.staff_layout_mode = std::string(view.staff_layout_mode == STAFF_LAYOUT_COMPACT ? STAFF_LAYOUT_EXPANDED
                                                                                                    : STAFF_LAYOUT_COMPACT);
            }
            if (chance(1)) view.show_advanced_score = !view.show_advanced_score;
            if (chance(1)) view.show_beat_grid = !view.show_beat_grid;
            if (chance(1)) view.show_note_durations = !view.show_note_durations;
            if (chance(1)) view.show_upcoming_preview = !view.show_upcoming_preview;
            // The raw values run from 0.5 to 3.0 and are clamped as the toolbar would: 3.0 becomes
            // 2.5.
            if (chance(1)) view.score_zoom = clamp_staff_score_zoom(any(5, 30) * 0.1);
            // The colour map starts empty, so the first hit on a track adds an entry and later
            // ones replace it. Both must reach the screen.
            if (chance(1)) view.track_colors[any(0, 2)] = Rgb{any(0, 255), 120, 200};
            if (chance(8)) {
                mouse_x = any(0, size.first - 1);
                mouse_y = any(0, size.second - 1);
            }
            // The buttons are 28 pixels high in a window of at least 420, so random points seldom
            // hit one. Aiming at a centre makes highlights come and go often enough to be tested.
            if (chance(8)) {  // onto a button
                const std::vector<StaffToolbarEntry> toolbar = staff_toolbar_layout(size.first);
                const Rect r = toolbar[static_cast<std::size_t>(any(0, int(toolbar.size()) - 1))].rect;
                mouse_x = r.center_x();
                mouse_y = r.center_y();
            }
            if (chance(1)) {
                // A new size gives the window a new picture: nothing of the last frame is kept.
                size = sizes[static_cast<std::size_t>(any(0, int(sizes.size()) - 1))];
                kept = Picture(size.first, size.second);
                whole = Picture(size.first, size.second);
                window = Picture(size.first, size.second);
                // The new pictures are blank even when the same size is drawn again. Without this
                // call the cache would still take the last frame as present and paint only the
                // changes over an empty picture. The pointer is not moved, so after shrinking it
                // may lie outside the window.
                cache.invalidate();
            }
            view.active_notes.clear();
            for (const RuntimeEntry& e : view.runtime->active_entries_at(view.visual_time)) {
                view.active_notes.push_back(*e.note);
            }

            // The backdrop is not reset on a new size, so it has to notice by itself that the
            // picture no longer fits what it holds.
            compose_staff_window_frame(kept, fonts, view, mouse_x, mouse_y, backdrop, cache);
            for (const Rect& rect : cache.damage) {
                // Assertions are used from here on because each frame is drawn over the last one:
                // after one wrong frame the following ones would only repeat the error.
                ASSERT_FALSE(rect.empty());
                // A rectangle that lies within the frame is its own intersection with it; one that
                // sticks out is cut smaller and no longer equal.
                ASSERT_EQ(rect.intersection(kept.rect()), rect) << "damage outside the frame";
                window.copy_area_from(kept, rect);
            }
            // Drawn without backdrop or cache, so nothing from an earlier frame can affect the
            // reference.
            draw_staff_window_frame(whole, fonts, view, mouse_x, mouse_y);
            // This finds stale pixels: something that changed but was not painted again in the
            // kept picture.
            const auto drawn = first_difference(kept, whole);
            ASSERT_FALSE(drawn.has_value()) << "the frame drawn over the last one differs at (" << drawn->first << ", "
                                            << drawn->second << ")";
            // This finds the other mistake: the kept picture is right, but the change was not
            // reported, so a window that copies only the damage would still show the old pixels.
            const auto shown = first_difference(window, whole);
            ASSERT_FALSE(shown.has_value()) << "a change was left out of the damage at (" << shown->first << ", "
                                            << shown->second << ")";
            // No damage means the frame was left alone, and a single rectangle as large as the
            // picture means it was drawn whole. Everything else counts as partial.
            if (cache.damage.empty()) {
                ++unchanged;
            } else if (!(cache.damage.size() == 1 && cache.damage.front() == kept.rect())) {
                ++partial;
            }
        }
        // The keyboard view changes only with the sounding notes, the toolbar only under the
        // pointer: many frames draw little or nothing again.
        EXPECT_GT(partial + unchanged, frames / 2) << partial << " partial, " << unchanged << " unchanged";
        // Drawing everything each time would pass the pixel checks, so these counts guard the
        // saving itself: over 250 of the 500 frames must be less than whole, and some must cost
        // nothing.
        EXPECT_GT(unchanged, 0);
    }
}

// ---- the real child -----------------------------------------------------------------------------

std::vector<std::uint8_t> chord_song(int seconds, int notes_per_second = 4) {
    mw::MidiWriterTrack right{mw::track_name(0, "Right")};
    mw::MidiWriterTrack left{mw::track_name(0, "Left")};
    // The file has 480 ticks to a beat and sets no tempo, so the MIDI default of 120 beats a
    // minute applies and a second is 960 ticks. Four steps a second take 240 ticks each, 64 take
    // 15; the division is exact only for divisors of 960.
    const std::uint32_t step = 960 / notes_per_second;
    for (int i = 0; i < seconds * notes_per_second; ++i) {
        // Times are relative to the previous event in the track. The two notes start together with
        // delta 0, the first release carries the whole step and the second follows it with 0. With
        // the left hand that makes three notes per step, so eight seconds at the usual rate hold
        // 96 notes.
        right.push_back(mw::note_on(0, 0, 64 + i % 12, 90));
        right.push_back(mw::note_on(0, 0, 67 + i % 12, 80));
        right.push_back(mw::note_off(step, 0, 64 + i % 12));
        right.push_back(mw::note_off(0, 0, 67 + i % 12));
        left.push_back(mw::note_on(0, 1, 40 + i % 7, 70));
        left.push_back(mw::note_off(step, 1, 40 + i % 7));
    }
    return mw::build_midi_file(1, 480, {right, left});
}

// Each test gets its own player, hub, queues and temporary folder. The hub runs in this process
// and talks to a real child, so the tests wait for conditions rather than assume that a command
// has been carried out.
class LiveStaffWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        arvolin::testing::use_offscreen_tool_window_children();
    }

    void SetUp() override {
        player_ = std::make_unique<PlayerApplication>(synth_);
        // The hub reads its time from now_, so the tests decide when a state is due by moving that
        // value. Waiting for the child still happens in real time.
        hub_ = std::make_unique<LiveGrandStaffHub>(*player_, queues_, [this] { return now_; });
    }
    void TearDown() override {
        // The hub holds a reference to the player, so it has to go first.
        hub_.reset();
        player_.reset();
    }

    std::string song_file(const std::string& name, int seconds = 8) {
        const fs::path path = dir_.file(name);
        mw::write_bytes(path, chord_song(seconds));
        return path.string();
    }
    void load_song(const std::string& path) {
        ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2)) << player_->status_message;
        ASSERT_TRUE(testing::add_and_wait(*player_, {path})) << player_->status_message;
        ASSERT_TRUE(player_->midi_filename.has_value()) << player_->status_message;
    }
    // The two questions differ: exists() holds as soon as the window has been opened, while the
    // tests wait for alive() before they talk to the child. At the end a dead child still exists
    // for the hub until the events are processed.
    void open_window() {
        ASSERT_TRUE(hub_->open_live_grand_staff_window());
        ASSERT_TRUE(hub_->exists());
    }

    // Asks the child for its view; other events that arrive meanwhile are kept for the hub test
    // that expects none.
    WindowMessage report() {
        EXPECT_TRUE(hub_->staff_window()->send(WindowMessage("test_report")));
        const auto deadline = Clock::now() + testing::PATIENCE;
        while (Clock::now() < deadline) {
            // Waiting in slices of 50 ms lets the loop check its deadline when the child is
            // silent.
            if (auto event = queues_.staff_window_events.get(50ms)) {
                if (event->message.type() == "test_report") return event->message;
                stray_.push_back(event->message);
            }
        }
        // The empty message returned after this makes the caller's getters fall back to their
        // defaults, so further failures may follow from this one.
        ADD_FAILURE() << "no report from the staff window";
        return {};
    }
    // Lets the child apply what was sent (a report answers after the commands before it).
    void settle() { report(); }

    // The drain until the condition holds.
    template <typename Condition>
    bool drain_until(Condition condition, std::chrono::milliseconds timeout = testing::PATIENCE) {
        // Events arrive from another process at any time, so each attempt first processes what has
        // come in and then looks at the condition.
        return eventually([&] {
            hub_->process_staff_window_events();
            return condition();
        }, timeout);
    }

    void click(StaffToolbarButton button) {
        // The positions are computed for the width at which the window opens, 1400, so this works
        // only while the window has not been resized. The 4 pixels put the point inside the
        // button.
        for (const auto& entry : staff_toolbar_layout(LIVE_GRAND_STAFF_WINDOW.width)) {
            if (entry.button == button) {
                hub_->staff_window()->send(
                    WindowMessage("test_click", {{"x", entry.rect.x + 4}, {"y", entry.rect.y + 4}}));
            }
        }
    }

    mw::TempDir dir_;
    arvolin::testing::RecordingSynth synth_;
    WindowEventQueues queues_;
    double now_ = 100.0;
    std::unique_ptr<PlayerApplication> player_;
    std::unique_ptr<LiveGrandStaffHub> hub_;
    std::vector<WindowMessage> stray_;
};

TEST_F(LiveStaffWindowTest, PopOutShowsTheStaffExpandsTheLayoutAndFocusesASecondTime) {
    player_->show_grand_staff = false;
    open_window();
    EXPECT_TRUE(player_->show_grand_staff);
    EXPECT_EQ(player_->staff_layout_mode, "expanded");
    EXPECT_EQ(player_->status_message, "Live Grand Staff popped out into a resizable window.");
    const auto pid = hub_->staff_window()->pid();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    // The note count is asked with a default of -1, so a report without the field cannot pass for
    // an empty song.
    const WindowMessage start = report();
    // Start values before any song or state.
    EXPECT_EQ(start.get_int("note_count", -1), 0);
    EXPECT_EQ(start.get_string("staff_mode"), "keyboard");
    EXPECT_EQ(start.get_string("staff_layout_mode"), "expanded");
    EXPECT_EQ(start.get_int("width"), 1400);
    EXPECT_EQ(start.get_int("height"), 620);
    EXPECT_EQ(start.get_string("title"), "Arvolin: MIDI Visualizer - Live Grand Staff");

    // Opening a window expands the layout, but asking for it again must leave the choice made
    // since then alone. Compact is set here to tell the two apart.
    player_->staff_layout_mode = "compact";
    EXPECT_TRUE(hub_->open_live_grand_staff_window());
    EXPECT_EQ(hub_->staff_window()->pid(), pid);  // no second child
    EXPECT_EQ(player_->status_message, "Detached Live Grand Staff focused.");
    EXPECT_EQ(player_->staff_layout_mode, "compact");
    EXPECT_EQ(report().get_string("title"), LIVE_GRAND_STAFF_WINDOW.title);  // "focus" only sets the caption again
}

TEST_F(LiveStaffWindowTest, TheSongGoesOncePerLoadAndTheStateAtMostThirtyTimesASecond) {
    const std::string path = song_file("song.mid");
    load_song(path);
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));

    // The options are set away from what a new window shows, so each value in the report must have
    // come with the state. The zoom of 9.0 has to arrive as 2.5.
    player_->visual_time = 1.1;
    player_->staff_mode = "score";
    player_->staff_score_zoom = 9.0;  // clamped on the way
    player_->show_staff_beat_grid = false;
    player_->staff_layout_mode = "compact";  // the window starts expanded
    player_->show_staff_note_durations = false;
    player_->show_staff_upcoming_preview = false;
    player_->show_advanced_score = true;
    const NoteList sounding{(*player_->notes)[0], (*player_->notes)[1]};
    hub_->feed_frame(sounding);
    WindowMessage view = report();
    EXPECT_EQ(view.get_int("sessions_received"), 1);
    EXPECT_EQ(view.get_int("note_count"), static_cast<std::int64_t>(player_->notes->size()));
    EXPECT_EQ(view.get_int("beat_marker_count"),
              static_cast<std::int64_t>(player_->midi_track_summary->beat_markers.size()));
    EXPECT_EQ(view.get_int("ticks_per_beat"), 480);
    EXPECT_DOUBLE_EQ(view.get_double("visual_time"), 1.1);  // the first state goes out at once
    EXPECT_EQ(notes_from_message(view.find("active_notes")).size(), 2u);
    EXPECT_EQ(track_colors_from_message(view.find("track_colors")).size(), 2u);
    EXPECT_EQ(view.get_string("staff_mode"), "score");
    EXPECT_FALSE(view.get_bool("show_beat_grid", true));
    EXPECT_DOUBLE_EQ(view.get_double("score_zoom"), 2.5);
    EXPECT_EQ(view.get_string("staff_layout_mode"), "compact");
    EXPECT_FALSE(view.get_bool("show_note_durations", true));
    EXPECT_FALSE(view.get_bool("show_upcoming_preview", true));
    EXPECT_TRUE(view.get_bool("show_advanced_score", false));

    // 60 frames a second (16.667 ms apart): a state every second frame, the song never again.
    int states = 0;
    const double start = now_;
    for (int frame = 1; frame <= 60; ++frame) {
        // Two frames are 33.334 ms, just over the 33.333 ms between states, so each second frame
        // is due. With exactly 1/60 s, rounding could make a pair fall short and shift the
        // pattern.
        now_ = start + frame * 0.016667;
        player_->visual_time = 1.1 + frame;
        // Asked before feeding, because sending the state starts the next waiting period.
        if (hub_->staff_window()->state_due()) ++states;
        hub_->feed_frame({});
        if (frame % 10 == 0) {
            // Every tenth frame is an even one, whose state was sent.
            EXPECT_DOUBLE_EQ(report().get_double("visual_time"), player_->visual_time) << frame;
        }
    }
    EXPECT_EQ(states, 30);
    view = report();
    EXPECT_EQ(view.get_int("sessions_received"), 1);

    // Within 1/30 s of the last state nothing goes; then the next one does.
    now_ += 1.0;
    player_->visual_time = 5.0;
    hub_->feed_frame({});
    now_ += 0.01;
    player_->visual_time = 6.0;
    hub_->feed_frame({});
    // The time 6.0 was fed 10 ms after the last state and held back. It goes with the next feed,
    // which reads the player's current values; nothing is kept from the skipped frame.
    EXPECT_DOUBLE_EQ(report().get_double("visual_time"), 5.0);
    now_ += 1.0 / 30.0;
    hub_->feed_frame({});
    EXPECT_DOUBLE_EQ(report().get_double("visual_time"), 6.0);

    // The same file loaded again is a new song; so is another file.
    ASSERT_TRUE(player_->load_midi(path));
    // The path is the same as before, so the hub must tell songs apart by the load and not by the
    // file name.
    hub_->feed_frame({});
    EXPECT_EQ(report().get_int("sessions_received"), 2);
    player_->add_midi_files({song_file("other.mid", 2)});
    // Index 1 is the second file of the list. It lasts two seconds and holds 24 notes against 96,
    // so the note count shows which song the window has.
    ASSERT_TRUE(testing::load_and_wait(*player_, 1));
    hub_->feed_frame({});
    view = report();
    EXPECT_EQ(view.get_int("sessions_received"), 3);
    EXPECT_EQ(view.get_int("note_count"), static_cast<std::int64_t>(player_->notes->size()));

    // A hidden staff is not fed.
    player_->show_grand_staff = false;
    player_->add_midi_files({song_file("third.mid", 1)});
    ASSERT_TRUE(testing::load_and_wait(*player_, 2));
    // A new song is loaded and a state is long due, so only the hidden staff can be the reason
    // that nothing is sent.
    now_ += 1.0;
    hub_->feed_frame({});
    EXPECT_EQ(report().get_int("sessions_received"), 3);
    EXPECT_TRUE(stray_.empty());
}

TEST_F(LiveStaffWindowTest, StatesWaitBehindTheirSongAndANewerSongSupersedesAnOlderOne) {
    const std::string path = song_file("song.mid");
    load_song(path);
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    LiveGrandStaffWindow& window = *hub_->staff_window();

    // The song waits at the sender (as while it is being encoded); the state of the same frame
    // and the next load's song and state queue behind it.
    window.hold_sender(true);
    player_->visual_time = 1.5;
    hub_->feed_frame({(*player_->notes)[0]});
    // False is the expected answer: it shows that the song really is waiting and not already on
    // its way.
    EXPECT_FALSE(window.wait_until_sent(50ms));
    ASSERT_TRUE(player_->load_midi(path));  // the same file again: a new song
    // More than 1/30 s passes, so the second state is due as well and is not dropped by the rate
    // limit.
    now_ += 0.1;
    player_->visual_time = 2.5;
    hub_->feed_frame({(*player_->notes)[1], (*player_->notes)[2]});
    EXPECT_EQ(window.sessions_superseded(), 1u);
    window.hold_sender(false);
    ASSERT_TRUE(window.wait_until_sent(testing::PATIENCE));
    // Two songs were fed, one was superseded and one put. A superseded song is taken out of the
    // line, but the state that came with it still goes, after the newer song.
    EXPECT_EQ(window.sessions_put(), 1u);

    WindowMessage view = report();
    EXPECT_EQ(view.get_int("sessions_received"), 1);  // the older song never went
    EXPECT_EQ(view.get_int("note_count"), static_cast<std::int64_t>(player_->notes->size()));
    EXPECT_EQ(view.get_int("last_state_session"), 1);  // both states came after the song
    EXPECT_DOUBLE_EQ(view.get_double("visual_time"), 2.5);
    EXPECT_EQ(notes_from_message(view.find("active_notes")).size(), 2u);

    // A large song still being built when a small one is loaded: whichever went, the window ends
    // with the small one and its state after it.
    mw::write_bytes(dir_.file("large.mid"), chord_song(300, 64));
    player_->add_midi_files({dir_.file("large.mid").string()});
    ASSERT_TRUE(testing::load_and_wait(*player_, 1));
    const std::size_t large_notes = player_->notes->size();
    ASSERT_GT(large_notes, 50000u);
    now_ += 0.1;
    hub_->feed_frame({});
    ASSERT_TRUE(testing::load_and_wait(*player_, 0));
    now_ += 0.1;
    player_->visual_time = 3.5;
    hub_->feed_frame({});
    ASSERT_TRUE(window.wait_until_sent(testing::PATIENCE));
    // Four songs were fed in all: the first, its reload, the large one and the small one again.
    // Whether the large one got out before it was replaced depends on timing, so only the sum is
    // fixed.
    EXPECT_EQ(window.sessions_put() + window.sessions_superseded(), 4u);
    view = report();
    EXPECT_EQ(view.get_int("note_count"), static_cast<std::int64_t>(player_->notes->size()));
    EXPECT_EQ(view.get_int("last_state_session"), view.get_int("sessions_received"));
    EXPECT_DOUBLE_EQ(view.get_double("visual_time"), 3.5);
    EXPECT_TRUE(stray_.empty());
}

TEST_F(LiveStaffWindowTest, ShutdownStopsTheSenderBeforeTheQueueCloses) {
    load_song(song_file("song.mid"));
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    // The pid is copied now because the window is gone after the shutdown.
    const pid_t pid = *hub_->staff_window()->pid();
    hub_->staff_window()->hold_sender(true);  // a song and a state wait at the sender
    hub_->feed_frame({});
    // A shutdown that waited for the held sender would never return.
    auto shut = std::async(std::launch::async, [&] { hub_->shutdown(); });
    // The shutdown runs on a thread of its own so that a hang becomes a failed wait with a
    // message.
    ASSERT_EQ(shut.wait_for(testing::PATIENCE), std::future_status::ready) << "shutdown waited for the held sender";
    EXPECT_FALSE(hub_->exists());
    // Signal 0 delivers nothing and only asks whether the process exists. It still succeeds for a
    // child that has ended but was not waited for, so the failure proves both.
    EXPECT_NE(::kill(pid, 0), 0);  // the child has ended and was reaped
}

TEST_F(LiveStaffWindowTest, ToolbarChangesReachThePlayerWithoutStatus) {
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    player_->set_status("before");
    click(StaffToolbarButton::zoom_up);  // keyboard view: nothing
    click(StaffToolbarButton::mode);
    click(StaffToolbarButton::zoom_up);
    click(StaffToolbarButton::layout);
    click(StaffToolbarButton::grid);
    click(StaffToolbarButton::advanced);
    // The advanced switch was clicked last and events arrive in order, so once it is seen the
    // earlier clicks have been applied too.
    ASSERT_TRUE(drain_until([&] { return player_->show_advanced_score; }));
    EXPECT_EQ(player_->staff_mode, "score");
    // One step up from 1.0. Had the first click counted in keyboard view, this would be 1.5.
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 1.25);
    EXPECT_EQ(player_->staff_layout_mode, "compact");
    EXPECT_FALSE(player_->show_staff_beat_grid);
    EXPECT_EQ(player_->status_message, "before");

    // Toolbar changes apply whatever the staff's visibility; values are checked.
    player_->show_grand_staff = false;
    hub_->staff_window()->send(WindowMessage(
        "test_send", {{"event", MessageMap{{std::string("type"), "staff_score_zoom"}, {std::string("value"), 40.0}}}}));
    hub_->staff_window()->send(WindowMessage(
        "test_send", {{"event", MessageMap{{std::string("type"), "staff_mode"}, {std::string("value"), "bogus"}}}}));
    // The child passes on both events as given. The bad mode was sent second and falls back to
    // "keyboard", so when that shows, the zoom of 40.0 has been handled as well and stands at 2.5.
    ASSERT_TRUE(drain_until([&] { return player_->staff_mode == "keyboard"; }));
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 2.5);
}

// Each view option the staff window has reaches it with the state, and a press of its toolbar
// button (where it has one) comes back to the player as the value the window then shows.
TEST_F(LiveStaffWindowTest, EveryStaffOptionGoesToTheWindowAndBackFromItsButton) {
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    int options = 0;
    // The loop takes each option by reference because its toolbar button is found below by the
    // address of the table entry; a copy would match none.
    for (const ViewOption& option : VIEW_OPTIONS) {
        if (option.staff_field.empty()) continue;
        ++options;
        SCOPED_TRACE(std::string(option.key));
        const std::string field(option.staff_field);
        std::visit(
            [&](const auto& members) {
                // The option names its field as a pointer to member, so this is a reference into
                // the player. It changes when the child's event is processed.
                auto& held = (*player_).*members.player;
                using T = std::decay_t<decltype(held)>;
                // A value other than the one held (for the zoom: one within its bounds).
                if constexpr (std::is_same_v<T, bool>) {
                    held = !held;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    held = next_view_option_choice(option, held);
                } else {
                    held = static_cast<T>(held == 1.5 ? 2 : 1.5);
                }
                // A copy, since the field itself is about to change and the wait below needs the
                // old value to compare with.
                const T sent = held;
                now_ += 1.0;
                hub_->feed_frame({});
                const WindowMessage before = report();
                EXPECT_EQ(before.get(field), MessageValue(sent));
                const auto toolbar = staff_toolbar_layout(LIVE_GRAND_STAFF_WINDOW.width);
                const auto button = std::find_if(toolbar.begin(), toolbar.end(),
                                                 [&](const StaffToolbarEntry& e) { return e.option == &option; });
                // This leaves only the lambda: an option without a button has been checked in one
                // direction, and the loop goes on with the next.
                if (button == toolbar.end()) return;
                click(button->button);
                ASSERT_TRUE(drain_until([&] { return held != sent; }));
                const WindowMessage after = report();
                EXPECT_EQ(after.get(field), MessageValue(held));
            },
            option.field);
    }
    // A fixed count, so an option that loses its window field, and would be skipped without
    // notice, fails here.
    EXPECT_EQ(options, 7);
    EXPECT_TRUE(stray_.empty());
}

TEST_F(LiveStaffWindowTest, DockAndCloseEndTheWindowWithTheirStatus) {
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    click(StaffToolbarButton::dock);
    ASSERT_TRUE(drain_until([&] { return !hub_->exists(); }));
    EXPECT_EQ(player_->status_message, "Live Grand Staff docked in the main visualizer.");

    // Opening again after docking also shows that the hub can start a second child once the first
    // is gone.
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    hub_->staff_window()->send(WindowMessage("test_close_request"));
    ASSERT_TRUE(drain_until([&] { return !hub_->exists(); }));
    EXPECT_EQ(player_->status_message, "Detached Live Grand Staff closed; embedded staff restored.");
}

TEST_F(LiveStaffWindowTest, HidingTheStaffClosesTheWindowSilentlyAndTheDeadChildRuleReportsIt) {
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    player_->show_grand_staff = false;
    player_->set_status("hidden");
    hub_->close_live_grand_staff_window(false);  // a request: the child still runs
    EXPECT_TRUE(hub_->exists());
    // The child is watched directly, without processing events, so that the hub learns of the end
    // only in the next call.
    ASSERT_TRUE(eventually([&] { return !hub_->staff_window()->is_alive(); }));
    hub_->process_staff_window_events();
    EXPECT_FALSE(hub_->exists());
    EXPECT_EQ(player_->status_message, "Detached Live Grand Staff closed; embedded staff restored.");
    // The child said nothing after "close".
    EXPECT_FALSE(queues_.staff_window_events.get(200ms).has_value());
}

TEST_F(LiveStaffWindowTest, ALateDockFromAReplacedWindowLeavesTheNewOneOpen) {
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    const auto old_pid = hub_->staff_window()->pid();
    click(StaffToolbarButton::dock);  // the old window docks and ends; its "dock" waits unread
    // Here too nothing is processed while waiting. Otherwise the hub would act on the "dock" at
    // once and no late event would be left to test.
    ASSERT_TRUE(eventually([&] { return !hub_->staff_window()->is_alive(); }));
    open_window();  // replaces the ended window
    EXPECT_NE(hub_->staff_window()->pid(), old_pid);
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    player_->set_status("new window");
    // Until the old window's words are all read: its channel is gone.
    ASSERT_TRUE(eventually([&] {
        hub_->process_staff_window_events();
        return !hub_->exists() || queues_.staff_window_events.channel_count() == 1;
    }));
    EXPECT_TRUE(hub_->exists());
    EXPECT_TRUE(hub_->alive());
    EXPECT_EQ(player_->status_message, "new window");
}

TEST_F(LiveStaffWindowTest, ResizeKeepsTheMinimumAndAScreenshotIsKept) {
    load_song(song_file("song.mid"));
    open_window();
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    hub_->staff_window()->send(WindowMessage("test_resize", {{"width", 800}, {"height", 300}}));
    // The resize takes effect some time after the command, so the child is asked again until both
    // sizes are right.
    ASSERT_TRUE(eventually([&] {
        const WindowMessage view = report();
        return view.get_int("width") == 1150 && view.get_int("height") == 420;
    }));
    // Back to the opening size, because the picture below is expected to be 1400 by 620.
    hub_->staff_window()->send(WindowMessage("test_resize", {{"width", 1400}, {"height", 620}}));
    ASSERT_TRUE(eventually([&] { return report().get_int("width") == 1400; }));

    player_->staff_mode = "score";
    player_->visual_time = 2.0;
    hub_->feed_frame(NoteList{(*player_->notes)[16], (*player_->notes)[17], (*player_->notes)[18]});
    settle();
    // The folder lies in the build tree and not in the temporary one, so the picture can still be
    // looked at after the test.
    const fs::path folder = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(folder);
    const fs::path png = folder / "live_grand_staff_window.png";
    // A picture left by an earlier run must not be taken for this one's.
    fs::remove(png);
    hub_->staff_window()->send(WindowMessage("test_screenshot", {{"path", png.string()}}));
    std::optional<WindowMessage> done;
    ASSERT_TRUE(eventually([&] {
        if (auto event = queues_.staff_window_events.get(50ms); event && event->message.type() == "test_screenshot_done")
            done = event->message;
        return done.has_value();
    }));
    EXPECT_FALSE(done->contains("error")) << done->get_string("error");
    const Picture shot = Picture::load(png.string());
    EXPECT_EQ(shot.width(), 1400);
    EXPECT_EQ(shot.height(), 620);
    // Something was drawn in the staff panel beside the background.
    int differing = 0;
    // The panel starts at x = 10, so this point in the left margin shows the plain window
    // background.
    const Rgba background = shot.pixel(2, 300);
    // Every seventh pixel each way gives 172 by 78 = 13416 samples, of which more than 500 must
    // differ from the background.
    for (int x = 100; x < 1300; x += 7) {
        for (int y = 60; y < 600; y += 7) {
            const Rgba p = shot.pixel(x, y);
            if (p.r != background.r || p.g != background.g || p.b != background.b) ++differing;
        }
    }
    EXPECT_GT(differing, 500);
}

}  // namespace
}  // namespace arvolin
